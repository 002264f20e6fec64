// The vector instruction sets the picture kernels may use, from the plainest
// to the widest, and the one this process uses.
//
// The level is chosen once, on first use: the best the processor and the
// operating system offer, or a lower one named by KESTROVA_CPU (scalar,
// sse2, avx2 or avx512). A name the processor cannot honour, or one that is
// not a level at all, is logged and the detected level stays. Every level
// gives the same bytes; they differ only in speed.
#pragma once

#include "platform/com/Types.h"

namespace kp::cpu {

enum class Level : int {
  // Plain byte loops, kept out of the compiler's vectoriser.
  kScalar = 0,
  // The x86-64 baseline: the same loops as the compiler vectorises them.
  kSse2 = 1,
  // AVX2, with SSSE3's byte shuffles in every 16-byte lane.
  kAvx2 = 2,
  // AVX-512 F, BW and VBMI (byte permutes over 64 and 128 bytes).
  kAvx512 = 3,
};

// The best level this processor runs.
KP_API Level DetectedLevel();
// The level in use: DetectedLevel() lowered by KESTROVA_CPU.
KP_API Level ActiveLevel();
// "scalar", "sse2", "avx2" or "avx512".
KP_API const char* LevelName(Level level);
// Reads a level's name (any case); false for anything else.
KP_API bool ParseLevel(const char* text, Level* level);
// The level for `requested` (a name, or null for none) on a processor whose
// best level is `detected`: the requested one when it is known and not
// above the detected one, otherwise the detected one, with a warning.
KP_API Level ChooseLevel(Level detected, const char* requested);

// Makes `level` the one in use, lowered to the detected one if it is above
// it, and answers the level now in use. For tests and benchmarks that run
// the kernels at each level in one process; the control never calls it.
KP_API Level ForceLevel(Level level);

}  // namespace kp::cpu
