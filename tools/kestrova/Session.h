// The start every command that captures shares: a host opened with the
// command's options, the driver of --device connected at the size of
// --size (or the size the command's rule picks), and the preview started.
// Each step that fails prints its one line ("kestrova: ...") and answers
// false, so that the command only answers 1. A session belongs to the
// thread that makes it, the host's, like everything the control does.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Host.h"
#include "Options.h"

namespace kestrova::host {

struct FrameSize {
  int32_t width = 0;
  int32_t height = 0;
};

// What a recording or a broadcast without a video size of its own aims
// at, and the demo and a still: a picture of the usual camera size.
inline constexpr FrameSize kUsualSize{640, 480};
// The capture window's own size: a preview larger than it would be cut.
inline constexpr FrameSize kPreviewLargest{800, 600};

// How a command picks the device's size when --size names none: the size
// nearest a target, or the largest that fits within one.
struct SizeRule {
  enum class Kind { kNearest, kLargestWithin } kind;
  FrameSize target;
  static SizeRule Nearest(FrameSize target) { return {Kind::kNearest, target}; }
  static SizeRule LargestWithin(FrameSize bound) { return {Kind::kLargestWithin, bound}; }
};

// The index in `sizes` that the rule picks; -1 for an empty list. Nearest
// is measured as the width's and the height's differences together, a tie
// going to the larger size, which the writer scales down rather than up. A
// bound no size fits within falls back to the size nearest it.
int32_t PickSize(const std::vector<FrameSize>& sizes, SizeRule rule);

// The options every command starts from: the module it found, and no event
// printed as it arrives (only the demo shows them).
HostOptions CommandOptions(const Arguments& args);

// Prints `error` as the command's one line and answers the failure's status.
int Fail(const std::string& error);

bool DisplaySet();

// The address of client `index` of the broadcast, as the control writes it.
std::string ClientAddress(IVideoCapture* c, LONG index);

class Session {
 public:
  explicit Session(HostOptions options) : host_(std::move(options)) {}

  // Loads, creates and sites the control.
  [[nodiscard]] bool Open();
  // Connects the driver of --device and selects the size of --size, or
  // without one the size the rule picks. Fails when the driver, or the
  // size of --size, does not exist, or the driver refuses the connection.
  [[nodiscard]] bool SelectDevice(const Arguments& args, SizeRule rule);
  // Starts the preview; its refusal names `device` when one is given.
  [[nodiscard]] bool StartPreview(const std::string& device = {});
  // Copies the picture on show to the clipboard, trying again for up to
  // 5 s while no frame has arrived yet (the control's Copy then leaves the
  // clipboard as it was).
  [[nodiscard]] bool CopyStill();
  // Stops the preview, says so, and answers the interruption's status.
  int LeaveInterrupted();

  std::string DeviceName() const;
  FrameSize VideoSize() const;

  IVideoCapture* Control() const { return host_.Control(); }
  HWND Window() const { return host_.Window(); }
  bool Run(uint32_t milliseconds) { return host_.Run(milliseconds); }
  bool Closed() const { return host_.Closed(); }

 private:
  Host host_;
};

}  // namespace kestrova::host
