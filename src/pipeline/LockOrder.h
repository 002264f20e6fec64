// The order in which the control's locks are taken. A thread that holds a
// lock may take only a lock of a higher level, never one of a lower or the
// same level, so no two threads can wait for each other.
//
// The capture thread runs each frame under the pipeline lock and hands it
// to the sinks, which take their own locks inside it: the pipeline lock
// comes first. The control thread follows the same order: it never takes
// the pipeline lock while it holds a sink's lock. Debug builds check the
// order on every lock (kp::Mutex with a level).
#pragma once

#include "platform/sync/Mutex.h"

namespace kestrova {

inline constexpr kp::LockLevel kPipelineLockLevel{10};
inline constexpr kp::LockLevel kDisplayLockLevel{20};

}  // namespace kestrova
