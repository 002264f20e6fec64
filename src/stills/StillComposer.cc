/*
 * Builds a still in a private buffer in two phases. Under the pump's lock, ComposeStill copies the
 * newest raw frame and CopyLiveSettings takes over the live settings and marks. After the lock is
 * released, the private decorator and then the mark list draw on that copy, so slow drawing does
 * not hold up the pump.
 */
#include "stills/StillComposer.h"

#include <cstring>
#include <new>

namespace kestrova {

int32_t StillComposer::Stride() const { return FrameStride(width_); }

void StillComposer::CopyLiveSettings(const PipelineStages& live) {
  const FrameDecorator& d = live.decorator;
  // The setters rebuild the tables from the live values; they run only when
  // a value differs, since the gamma table costs 255 powers.
  if (decorator_.Brightness() != d.Brightness()) decorator_.SetBrightness(d.Brightness());
  if (decorator_.Contrast() != d.Contrast()) decorator_.SetContrast(d.Contrast());
  if (decorator_.Gamma() != d.Gamma()) decorator_.SetGamma(d.Gamma());
  decorator_.SetDesaturate(d.Desaturate());
  decorator_.SetShowDateTime(d.ShowDateTime());

  // The marks of the last live frame, when they belong to this size.
  marks_.Clear();
  markRegions_ = live.eventDetectionEnable && live.regions.MarkingWidth() == width_ &&
                 live.regions.MarkingHeight() == height_;
  // The list was cleared above, so a still without matching marks carries none over from an
  // earlier call.
  if (!markRegions_) return;
  if (marks_.EventColorArgb() != live.regions.EventColorArgb()) {
    marks_.SetEventColor(live.regions.EventColor());
  }
  const EventRegion* regions = live.regions.Regions();
  for (int32_t i = 0; i < live.regions.RegionCount(); ++i) marks_.Append(regions[i]);
}

bool StillComposer::ComposeStill(FramePump& pump, int32_t width, int32_t height) {
  KP_DCHECK_CALLED_ON(ownerThread_);
  const int32_t length = FrameLength(width, height);
  if (length <= 0) return false;
  // The buffer only grows: after 640 x 480 (1920 * 480 = 921600 bytes), a 320 x 240 still (230400
  // bytes) reuses it.
  if (length > capacity_) {
    pixels_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
    capacity_ = pixels_ != nullptr ? length : 0;
    if (pixels_ == nullptr) return false;
  }
  // Set before the copy, because CopyLiveSettings compares the live marking size with these
  // members.
  width_ = width;
  height_ = height;
  const bool copied =
      pump.WithFramesAndStages([&](const FrameBuffers& frames, const PipelineStages& live) {
        if (!frames.Allocated() || frames.validCount < 1 || frames.bufferLength != length) {
          return false;
        }
        std::memcpy(pixels_.get(), frames.Newest(), static_cast<size_t>(length));
        CopyLiveSettings(live);
        return true;
      });
  if (!copied) {
    // A zero length marks the composer as empty; MakeStillBitmap tests it and returns null.
    length_ = 0;
    return false;
  }
  length_ = length;

  if (!toolsMade_) {
    decorator_.CreateDrawingTools();
    toolsMade_ = true;
  }
  if (decorator_.Width() != width || decorator_.Height() != height) {
    decorator_.SetFrameSize(width, height);
  }
  decorator_.Decorate(pixels_.get(), length);
  if (markRegions_) {
    if (marks_.MarkingWidth() != width || marks_.MarkingHeight() != height) {
      marks_.SetMarkingSize(width, height);
    }
    marks_.MarkRegions(pixels_.get(), static_cast<uint32_t>(length));
  }
  return true;
}

}  // namespace kestrova
