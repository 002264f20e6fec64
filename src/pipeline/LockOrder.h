// The control's locks, by their names in the one table of levels
// (platform/sync/LockLevels.h), where the whole order is written.
//
// The capture thread runs each frame's stages under the pipeline lock and
// hands the frame to the sinks once it is released, so no sink's lock is
// taken under it there. It stays the lowest lock of the process: no thread
// takes it while it holds a sink's lock. Debug builds check the order on
// every lock.
#pragma once

#include "platform/sync/Mutex.h"

namespace kestrova {

using kp::kDisplayLockLevel;
using kp::kPipelineLockLevel;

}  // namespace kestrova
