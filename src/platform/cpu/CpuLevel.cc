/*
 * Finds the best vector level the processor runs and holds the level in use for the whole process.
 * Detection is cached in one function-local static; the level in use sits in another, an atomic
 * first filled from the environment through ChooseLevel. ForceLevel can replace it later, capped
 * at the detected level.
 */
#include "platform/cpu/CpuLevel.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>

#include "platform/log/Log.h"

namespace kp::cpu {
namespace {

// Indexed by Level's numeric value, so the order must match the enum; ParseLevel casts the index
// back.
constexpr const char* kNames[] = {"scalar", "sse2", "avx2", "avx512"};

Level Detect() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // The compiler's run-time check also asks the operating system whether it
  // saves the wide registers, so a level found here is one that can run.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi")) {
    return Level::kAvx512;
  }
  if (__builtin_cpu_supports("avx2")) return Level::kAvx2;
  return Level::kSse2;
#else
  return Level::kScalar;
#endif
}

std::atomic<int>& Active() {
  // Initialised once even if threads race here; later changes to the variable have no effect.
  static std::atomic<int> level{
      static_cast<int>(ChooseLevel(DetectedLevel(), std::getenv("KESTROVA_CPU")))};
  return level;
}

}  // namespace

Level DetectedLevel() {
  static const Level detected = Detect();
  return detected;
}

Level ActiveLevel() { return static_cast<Level>(Active().load(std::memory_order_relaxed)); }

const char* LevelName(Level level) {
  const int i = static_cast<int>(level);
  return i >= 0 && i < 4 ? kNames[i] : "unknown";
}

bool ParseLevel(const char* text, Level* level) {
  if (text == nullptr) return false;
  for (int i = 0; i < 4; ++i) {
    if (strcasecmp(text, kNames[i]) == 0) {
      *level = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

Level ChooseLevel(Level detected, const char* requested) {
  if (requested == nullptr || *requested == '\0') return detected;
  Level wanted = detected;
  if (!ParseLevel(requested, &wanted)) {
    Log(KP_LOG_WARNING, "KESTROVA_CPU=%s is not a level (scalar, sse2, avx2, avx512); using %s",
        requested, LevelName(detected));
    return detected;
  }
  // Levels compare by number: avx2 (2) is refused where sse2 (1) was detected, scalar (0) is
  // accepted.
  if (wanted > detected) {
    Log(KP_LOG_WARNING, "KESTROVA_CPU=%s is above what this processor runs; using %s", requested,
        LevelName(detected));
    return detected;
  }
  return wanted;
}

Level ForceLevel(Level level) {
  const Level chosen = level > DetectedLevel() ? DetectedLevel() : level;
  // On first use, Active() evaluates the environment before this store overrides it.
  Active().store(static_cast<int>(chosen), std::memory_order_relaxed);
  return chosen;
}

}  // namespace kp::cpu
