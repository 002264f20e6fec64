// WmvFileRecorder: the Windows Media writer that records the live picture
// and the captured sound into a file. One recorder lives as long as its
// control; each recording names its file anew.
//
// Threads: the control's thread; the samples arrive on the capture thread
// through the sink calls of WmvWriterBase.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "wmv/WmvWriterBase.h"

namespace kestrova {

class WmvFileRecorder : public WmvWriterBase {
 public:
  static constexpr const char16_t* kDefaultFileName = u"C:\\Capture1.wmv";

  WmvFileRecorder();
  // Ends a recording that still runs, which completes its file.
  ~WmvFileRecorder() override;

  // The file the next StartWriting writes; null for none, which the
  // platform writer refuses.
  void SetOutputFileName(std::optional<std::u16string> name) { outputFileName_ = std::move(name); }
  const std::optional<std::u16string>& OutputFileName() const { return outputFileName_; }

  // Hands the file name to the platform writer, then starts as every writer
  // does; false when the name is refused or the start fails (a file that
  // cannot be made among them).
  bool StartWriting() override;

 private:
  std::optional<std::u16string> outputFileName_{kDefaultFileName};
};

}  // namespace kestrova
