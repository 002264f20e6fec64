// WmvFileRecorder: the Windows Media writer that records to a file. For
// now it is its profile list (WmvWriterBase); recording comes with the
// writer's encoding.
//
// Threads: the control's thread only.
#pragma once

#include "wmv/WmvWriterBase.h"

namespace kestrova {

class WmvFileRecorder final : public WmvWriterBase {
 public:
  WmvFileRecorder();
  ~WmvFileRecorder() override;
};

}  // namespace kestrova
