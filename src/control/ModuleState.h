// What the module holds once for the whole process: the motion threshold
// (one value for every control, 40 from load) and the counts that tell
// whether the module may be unloaded. Every member may be used from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrova {

std::atomic<int32_t>& MotionDetectionLevel();

// Live objects and server locks; DllCanUnloadNow answers S_OK at zero.
void ModuleAddRef();
void ModuleRelease();
int32_t ModuleReferences();

}  // namespace kestrova
