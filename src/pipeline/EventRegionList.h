// The changed regions of the current frame, their merging, and the marks
// that outline them on a frame in EventColor.
//
// Threads. The frame pump clears, fills, merges and marks the list on the
// capture thread; the EventColor put, SetMarkingSize and the still outputs'
// marking run on the control thread. Every one of those calls is made with
// the pipeline lock held, so the list, its surface and its pen change only
// between two frames. The object has no lock of its own.
//
// After a call: Clear and Append keep the array's capacity, so a warm list
// allocates nothing per frame; MergeRegions works in place and allocates
// nothing at all; MarkRegions draws straight into the frame's rows through
// one bitmap made over caller memory, which gives the same bytes as copying
// the frame into a surface, drawing there and copying it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "platform/gfx/Gdiplus.h"

namespace kestrova {

// One rectangle in frame pixels, rows in memory order. Laid out exactly as
// the drawing library's integer rectangle, so that the array is handed to
// the drawing call unchanged.
struct EventRegion {
  int32_t X, Y, Width, Height;

  friend bool operator==(const EventRegion&, const EventRegion&) = default;
};

static_assert(std::is_standard_layout_v<EventRegion> && std::is_standard_layout_v<GpRect>);
static_assert(sizeof(EventRegion) == sizeof(GpRect) && alignof(EventRegion) == alignof(GpRect));
static_assert(offsetof(EventRegion, X) == offsetof(GpRect, X) &&
              offsetof(EventRegion, Y) == offsetof(GpRect, Y) &&
              offsetof(EventRegion, Width) == offsetof(GpRect, Width) &&
              offsetof(EventRegion, Height) == offsetof(GpRect, Height));

class EventRegionList {
 public:
  // Opaque red, read back as the OLE colour 0x000000FF.
  static constexpr uint32_t kDefaultEventColorArgb = 0xFFFF0000;

  EventRegionList();
  ~EventRegionList();
  EventRegionList(const EventRegionList&) = delete;
  EventRegionList& operator=(const EventRegionList&) = delete;

  // The colour comes in as an OLE colour (0x00BBGGRR; the top byte, a
  // system-colour flag, is ignored) and is kept as opaque ARGB. The pen is
  // remade here, so that marking never creates one per frame.
  void SetEventColor(uint32_t oleColor);
  uint32_t EventColor() const;
  uint32_t EventColorArgb() const { return eventColor_; }

  // Remakes the marking surface for a frame size and stores the size, also
  // when the surface cannot be made; answers false then, and marking stays
  // off until the next call. The regions are not touched.
  bool SetMarkingSize(int32_t width, int32_t height);
  int32_t MarkingWidth() const { return markingWidth_; }
  int32_t MarkingHeight() const { return markingHeight_; }

  // Empties the list but keeps its array. Also the way to drop regions that
  // belong to a frame size no longer delivered.
  void Clear() { count_ = 0; }
  // Appends one region; a full array grows to one record when empty, else to
  // twice the count. When that allocation fails the region is lost.
  void Append(const EventRegion& region);
  int32_t RegionCount() const { return count_; }
  const EventRegion* Regions() const { return regions_.get(); }

  // Merges, in place, regions that contain or overlap one another until no
  // two do (rectangles that only share an edge stay apart), and answers the
  // region count.
  int32_t MergeRegions();

  // Outlines every region on a 24-bit frame of the marking size, in place,
  // with a 2-pixel pen of EventColor centred on each rectangle. Does nothing
  // without regions or a surface. A frame whose length is not that of the
  // marking size is never touched, and its regions, which came from a frame
  // of another size, are dropped so that they are neither counted nor drawn
  // again.
  void MarkRegions(uint8_t* buffer, uint32_t length);

 private:
  void ReleaseSurface();
  void ReleasePen();
  bool CreatePen();

  std::unique_ptr<EventRegion[]> regions_;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  uint32_t eventColor_ = kDefaultEventColorArgb;
  int32_t markingWidth_ = 0;
  int32_t markingHeight_ = 0;
  int32_t markingStride_ = 0;
  // The surface owns pixels of the marking size; the view is a bitmap over
  // caller memory that rests on those pixels between frames and is pointed
  // at each frame's rows while that frame is marked.
  GpBitmap* surface_ = nullptr;
  BYTE* surfacePixels_ = nullptr;
  GpBitmap* view_ = nullptr;
  GpGraphics* graphics_ = nullptr;
  GpPen* pen_ = nullptr;
};

}  // namespace kestrova
