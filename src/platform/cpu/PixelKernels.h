// The frame pipeline's byte loops, one set for each vector level, chosen at
// run time. Every set gives the same bytes as the scalar one for any input,
// any length and any alignment: the vector sets do whole blocks and leave
// what is left over to the scalar loops.
//
// The kernels allocate nothing and keep no state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/Types.h"
#include "platform/cpu/CpuLevel.h"

namespace kp::cpu {

struct PixelKernels {
  // The picture adjustments over n bytes of a frame, in place: each byte
  // through `table` (256 entries; null for none), then, with `grey`, every
  // complete group of three bytes set to the mean of its three (rounded
  // down); the one or two bytes after the last group get only the table.
  // With `raw`, the n bytes as they came in are copied there first, in the
  // same pass (raw and frame must not overlap).
  void (*adjust)(uint8_t* frame, uint8_t* raw, size_t n, const uint8_t* table, bool grey);
  // background[i] = (background[i] + frame[i]) / 2, rounded down.
  void (*learn)(uint8_t* background, const uint8_t* frame, size_t n);
  // For each byte, learned first when `learn` is set: mask[i] is 1 when
  // background and frame differ by more than `level`, otherwise 0.
  void (*compare)(uint8_t* background, const uint8_t* frame, size_t n, uint8_t level, bool learn,
                  uint8_t* mask);
  // For each i with i + 2 < n, whether any of mask[i .. i + 2] is set,
  // written to counts[i] (`first`) or added to it.
  void (*countPixels)(uint8_t* counts, const uint8_t* mask, size_t n, bool first);
  // compare, then countPixels over its mask, in one pass where the level
  // allows; `mask` (n bytes) is scratch, its contents afterwards unspecified.
  void (*compareAndCount)(uint8_t* background, const uint8_t* frame, size_t n, uint8_t level,
                          bool learn, uint8_t* mask, uint8_t* counts, bool first);
  // For each of `cells` runs of 12 counts (four pixels of three bytes),
  // cells[c] = 1 when the counts at the pixels' first bytes add up to
  // `threshold` or more, otherwise 0.
  void (*markCells)(const uint8_t* counts, size_t cells, uint8_t threshold, uint8_t* marks);
};

KP_API const PixelKernels& KernelsFor(Level level);
inline const PixelKernels& ActiveKernels() { return KernelsFor(ActiveLevel()); }

}  // namespace kp::cpu
