// A literal rendering of the background model, the changed-region
// detection, the merge and the marking, kept deliberately simple: pixels
// walked cell by cell and column by column with the early stop at the
// threshold, the grid cleared and the region array freed on every pass, a
// merge that rebuilds the list into a new array on every union, and marks
// drawn on an owned surface that the frame is copied into and back out of.
// The fast EventDetector and EventRegionList must give the same regions and
// the same bytes; the benchmarks measure against this.
//
// Frames are taken to be of the model's size (LearnFrame, DetectRegions) or
// of the marking size (MarkRegions): nothing here checks a length.
#pragma once

#include <cstdint>
#include <ostream>

#include "pipeline/EventRegionList.h"
#include "platform/gfx/Gdiplus.h"

namespace kestrova {

// Regions print as {X, Y, Width, Height} in test failures.
void PrintTo(const EventRegion& region, std::ostream* os);

}  // namespace kestrova

namespace kestrova::reference {

struct Model {
  Model() = default;
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The detector's fields.
  int32_t EventDetectionMinSquare = 8;
  int32_t BorderCells = 1;
  int32_t EventDetectionLevel = 42;
  int32_t CellSize = 4;
  int32_t BackgroundWidth = 0;
  int32_t BackgroundHeight = 0;
  int32_t BackgroundSize = 0;
  uint8_t* Background = nullptr;
  uint8_t* CellGrid = nullptr;
  bool LearningBackground = false;
  bool FirstFramePending = true;

  // The region list's fields.
  EventRegion* regions = nullptr;
  int32_t regionCount = 0;
  int32_t capacity = 0;
  uint32_t EventColor = 0xFFFF0000;
  GpBitmap* markingSurface = nullptr;
  int32_t markingWidth = 0;
  int32_t markingHeight = 0;
};

void AllocateBackground(Model& m, int32_t width, int32_t height);
void ReleaseBackground(Model& m);
void LearnFrame(Model& m, const uint8_t* frame);

void DetectRegions(Model& m, const uint8_t* frame);
int32_t MergeRegions(Model& m);
// The OLE colour 0x00BBGGRR into EventColor.
void PutEventColor(Model& m, uint32_t oleColor);
void SetMarkingSize(Model& m, int32_t width, int32_t height);
void MarkRegions(Model& m, uint8_t* buffer);
// Appends one record, growing the array by doubling.
void AppendRegion(Model& m, const EventRegion& region);
void FreeRegions(Model& m);

}  // namespace kestrova::reference
