/*
 * Runs each frame through its stages in the caller's buffer: learning and detection read it before
 * the decorator changes it, and the marks are drawn last, over the adjusted picture.
 */
#include "support/ReferencePipeline.h"

#include <cstring>

namespace kestrova::reference {

void Pipeline::Start(int32_t width, int32_t height) {
  const int32_t stride = ((width * 24 + 31) & ~31) / 8;
  for (auto& buffer : raw) buffer.assign(static_cast<size_t>(stride) * height, 0);
  decorator.SetFrameSize(width, height);
  SetMarkingSize(model, width, height);
  model.LearningBackground = true;
  model.FirstFramePending = true;
  AllocateBackground(model, width, height);
}

int32_t Pipeline::Run(uint8_t* frame, int32_t length) {
  toggle ^= 1;
  std::memcpy(raw[toggle].data(), frame, static_cast<size_t>(length));
  if (model.LearningBackground) LearnFrame(model, frame);
  if (eventDetectionEnable) DetectRegions(model, frame);
  decorator.Decorate(frame, length);
  // lastEventCount starts at -1, so the first count is reported even when it is 0.
  int32_t reported = -2;
  if (eventDetectionEnable) {
    const int32_t previous = lastEventCount;
    const int32_t count = MergeRegions(model);
    lastEventCount = count;
    if (count != previous) reported = count;
    MarkRegions(model, frame);
  }
  return reported;
}

}  // namespace kestrova::reference
