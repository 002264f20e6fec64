// The motion measure: do the two most recent raw frames differ by at least
// `level` on average in some group of four samples? One byte in ten is
// sampled (offsets 0, 10, 20, ...), whatever pixel or colour it falls on;
// the samples form consecutive groups of four, and the first group whose
// mean absolute difference (integer division) reaches the level answers
// TRUE. Samples after the last complete group are never compared.
#pragma once

#include "pipeline/FrameBuffers.h"
#include "platform/com/Types.h"

namespace kestrova {

// Answers VARIANT_TRUE or VARIANT_FALSE; FALSE without two frames.
VARIANT_BOOL MeasureMotion(const FrameBuffers& frames, int32_t level);

}  // namespace kestrova
