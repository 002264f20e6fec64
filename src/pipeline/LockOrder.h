// The control's locks, by their names in the one table of levels
// (platform/sync/LockLevels.h), where the whole order is written.
//
// The capture thread runs each frame under the pipeline lock and hands it
// to the sinks, which take their own locks inside it: the pipeline lock
// comes first, below every other lock of the process. The control thread
// follows the same order: it never takes the pipeline lock while it holds a
// sink's lock. Debug builds check the order on every lock.
#pragma once

#include "platform/sync/Mutex.h"

namespace kestrova {

using kp::kDisplayLockLevel;
using kp::kPipelineLockLevel;

}  // namespace kestrova
