#include "pipeline/EventRegionList.h"

#include <algorithm>
#include <limits>
#include <new>

#include "pipeline/FrameBuffers.h"

namespace kestrova {
namespace {

constexpr REAL kPenWidth = 2.0f;

// Edges are summed in 64 bits: a region handed in from outside may lie
// anywhere, and its far edges must not wrap.
int64_t Right(const EventRegion& r) { return int64_t{r.X} + r.Width; }
int64_t Bottom(const EventRegion& r) { return int64_t{r.Y} + r.Height; }

bool Contains(const EventRegion& a, const EventRegion& b) {
  return a.X <= b.X && Right(b) <= Right(a) && a.Y <= b.Y && Bottom(b) <= Bottom(a);
}

// Strict comparisons: rectangles that only share an edge do not overlap.
bool Overlap(const EventRegion& a, const EventRegion& b) {
  return a.X < Right(b) && a.Y < Bottom(b) && Right(a) > b.X && Bottom(a) > b.Y;
}

EventRegion Union(const EventRegion& a, const EventRegion& b) {
  const int32_t x = std::min(a.X, b.X);
  const int32_t y = std::min(a.Y, b.Y);
  return EventRegion{x, y, static_cast<int32_t>(std::max(Right(a), Right(b)) - x),
                     static_cast<int32_t>(std::max(Bottom(a), Bottom(b)) - y)};
}

}  // namespace

EventRegionList::EventRegionList() = default;

EventRegionList::~EventRegionList() {
  ReleaseSurface();
  ReleasePen();
}

void EventRegionList::SetEventColor(uint32_t oleColor) {
  const uint32_t red = oleColor & 0xFF;
  const uint32_t green = (oleColor >> 8) & 0xFF;
  const uint32_t blue = (oleColor >> 16) & 0xFF;
  eventColor_ = 0xFF000000u | (red << 16) | (green << 8) | blue;
  // A list that has never had a surface has drawn nothing and needs no pen
  // yet; SetMarkingSize makes one with the colour of that moment.
  ReleasePen();
  if (surface_ != nullptr) CreatePen();
}

uint32_t EventRegionList::EventColor() const {
  const uint32_t red = (eventColor_ >> 16) & 0xFF;
  const uint32_t green = (eventColor_ >> 8) & 0xFF;
  const uint32_t blue = eventColor_ & 0xFF;
  return red | (green << 8) | (blue << 16);
}

bool EventRegionList::CreatePen() {
  if (GdipCreatePen1(eventColor_, kPenWidth, UnitWorld, &pen_) != Ok) pen_ = nullptr;
  return pen_ != nullptr;
}

void EventRegionList::ReleasePen() {
  if (pen_ != nullptr) GdipDeletePen(pen_);
  pen_ = nullptr;
}

void EventRegionList::ReleaseSurface() {
  if (graphics_ != nullptr) GdipDeleteGraphics(graphics_);
  if (view_ != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(view_));
  if (surface_ != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(surface_));
  graphics_ = nullptr;
  view_ = nullptr;
  surface_ = nullptr;
  surfacePixels_ = nullptr;
  markingStride_ = 0;
}

bool EventRegionList::SetMarkingSize(int32_t width, int32_t height) {
  ReleaseSurface();
  markingWidth_ = width;
  markingHeight_ = height;
  if (FrameLength(width, height) == 0) return false;
  if (GdipCreateBitmapFromScan0(width, height, 0, PixelFormat24bppRGB, nullptr, &surface_) != Ok) {
    surface_ = nullptr;
    return false;
  }
  BitmapData bits{};
  if (GdipBitmapLockBits(surface_, nullptr, ImageLockModeRead | ImageLockModeWrite,
                         PixelFormat24bppRGB, &bits) != Ok) {
    ReleaseSurface();
    return false;
  }
  GdipBitmapUnlockBits(surface_, &bits);
  surfacePixels_ = static_cast<BYTE*>(bits.Scan0);
  markingStride_ = bits.Stride;
  // The view's rows run first to last in memory, which is the order the
  // regions' rows are counted in, so a frame needs no flip to be marked.
  if (markingStride_ != FrameStride(width) ||
      GdipCreateBitmapFromScan0(width, height, markingStride_, PixelFormat24bppRGB, surfacePixels_,
                                &view_) != Ok) {
    view_ = nullptr;
    ReleaseSurface();
    return false;
  }
  if (GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(view_), &graphics_) != Ok) {
    graphics_ = nullptr;
    ReleaseSurface();
    return false;
  }
  if (pen_ == nullptr && !CreatePen()) {
    ReleaseSurface();
    return false;
  }
  return true;
}

void EventRegionList::Append(const EventRegion& region) {
  if (count_ == capacity_) {
    if (capacity_ > std::numeric_limits<int32_t>::max() / 2) return;
    const int32_t grown = capacity_ == 0 ? 1 : 2 * count_;
    std::unique_ptr<EventRegion[]> larger(new (std::nothrow) EventRegion[grown]);
    if (!larger) return;
    std::copy(regions_.get(), regions_.get() + count_, larger.get());
    regions_ = std::move(larger);
    capacity_ = grown;
  }
  regions_[count_++] = region;
}

// Each pass looks for the first pair (i, j), in the order i then j, in
// which region i contains region j or overlaps it; a containment removes j,
// an overlap replaces both by their union at the end of the list, and the
// next pass starts again from the first pair. Rows that a pass went through
// without a find stay without one against every region that was already
// there, so the next pass tests them only against the union it added: the
// pair it finds is the one a pass from the start would find.
int32_t EventRegionList::MergeRegions() {
  EventRegion* r = regions_.get();
  // Rows [0, clean) have no partner among the regions [0, fresh).
  int32_t clean = 0;
  int32_t fresh = count_;
  for (;;) {
    bool changed = false;
    for (int32_t i = 0; i < count_ && !changed; ++i) {
      const EventRegion a = r[i];
      for (int32_t j = i < clean ? fresh : 0; j < count_; ++j) {
        if (j == i) continue;
        const EventRegion b = r[j];
        if (Contains(a, b)) {
          std::copy(r + j + 1, r + count_, r + j);
          --count_;
          clean = j < i ? i - 1 : i;
          fresh = count_;
          changed = true;
          break;
        }
        if (Overlap(a, b)) {
          // The others keep their order; the union goes last.
          const int32_t lo = std::min(i, j);
          const int32_t hi = std::max(i, j);
          std::copy(r + lo + 1, r + hi, r + lo);
          std::copy(r + hi + 1, r + count_, r + hi - 1);
          r[count_ - 2] = Union(a, b);
          --count_;
          clean = j < i ? i - 1 : i;
          fresh = count_ - 1;
          changed = true;
          break;
        }
      }
    }
    if (!changed) return count_;
  }
}

void EventRegionList::MarkRegions(uint8_t* buffer, uint32_t length) {
  if (count_ < 1 || graphics_ == nullptr || pen_ == nullptr || buffer == nullptr) return;
  if (static_cast<int64_t>(length) != static_cast<int64_t>(markingStride_) * markingHeight_) {
    Clear();
    return;
  }
  if (KpBitmapSetScan0(view_, markingStride_, buffer) != Ok) return;
  GdipDrawRectanglesI(graphics_, pen_, reinterpret_cast<const GpRect*>(regions_.get()), count_);
  // The view rests on the surface's own pixels again, so it never refers to
  // a frame that its owner may free.
  KpBitmapSetScan0(view_, markingStride_, surfacePixels_);
}

}  // namespace kestrova
