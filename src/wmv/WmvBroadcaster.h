// WmvBroadcaster: the Windows Media writer that serves the stream to
// network clients. For now it is a writer with its profile list
// (WmvWriterBase), which the control's profile properties read; the
// broadcast comes with the network sink.
//
// Threads: the control's thread only.
#pragma once

#include "wmv/WmvWriterBase.h"

namespace kestrova {

class WmvBroadcaster final : public WmvWriterBase {
 public:
  WmvBroadcaster();
  ~WmvBroadcaster() override;
};

}  // namespace kestrova
