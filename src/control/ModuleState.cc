/*
 * Holds the process-wide motion level and reference count as atomics, reached through the
 * functions below and changed without a lock.
 */
#include "control/ModuleState.h"

namespace kestrova {
namespace {

std::atomic<int32_t> motionDetectionLevel{40};
std::atomic<int32_t> moduleReferences{0};

}  // namespace

std::atomic<int32_t>& MotionDetectionLevel() { return motionDetectionLevel; }

void ModuleAddRef() { moduleReferences.fetch_add(1); }
void ModuleRelease() { moduleReferences.fetch_sub(1); }
int32_t ModuleReferences() { return moduleReferences.load(); }

}  // namespace kestrova
