// Puts every pipeline stage to work at one frame size, as a running
// preview with the stamp, StartBackgroundDetect and EventDetectionEnable
// leaves them: non-neutral tables, grey, stamp, learning, detection, marks.
// Call with the pipeline lock held (inside FramePump::WithStages).
#pragma once

#include <cstdint>

#include "pipeline/FramePump.h"

namespace kestrova::test {

inline bool EnableEveryStage(PipelineStages& s, int32_t width, int32_t height) {
  s.decorator.CreateDrawingTools();
  s.decorator.SetFrameSize(width, height);
  s.decorator.SetBrightness(20);
  s.decorator.SetContrast(130);
  s.decorator.SetGamma(1.4);
  s.decorator.SetDesaturate(true);
  s.decorator.SetShowDateTime(true);
  s.detector.SetLearningBackground(true);
  s.detector.SetFirstFramePending(true);
  s.eventDetectionEnable = true;
  return s.regions.SetMarkingSize(width, height) && s.detector.AllocateBackground(width, height);
}

}  // namespace kestrova::test
