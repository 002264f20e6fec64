// The background model and the changed-region detection that compares
// every frame with it.
//
// The model learns from raw frames: the first frame after FirstFramePending
// is set becomes the background, and every later one is averaged into it
// byte by byte with weight one half. Detection divides the picture into
// 4 x 4 cells, marks a cell changed when at least 12 of its pixels differ
// from the background by more than EventDetectionLevel in one of their
// colour bytes, groups changed cells that touch (diagonally too), and puts a
// region with a small margin around every group of more than
// EventDetectionMinSquare cells into the region list, in the order in which
// a row-by-row scan meets each group.
//
// Threads. The frame pump learns and detects on the capture thread; the
// control thread allocates and releases the model and changes the
// parameters. Every call is made with the pipeline lock held, so the arrays
// are never replaced under a frame and a parameter changes only between two
// frames. The object has no lock of its own.
//
// Storage. AllocateBackground makes everything detection needs (the
// background, the cell grid, the per-row working rows and the flood-fill
// fronts, each front as large as the grid), so learning and detection never
// allocate; only the region list grows, and it keeps its capacity.
#pragma once

#include <cstdint>
#include <memory>

#include "pipeline/EventRegionList.h"

namespace kestrova {

class EventDetector {
 public:
  // Side of the square cells, in pixels, and the ring of cells along each
  // edge of the grid that is never tested; no property sets either.
  static constexpr int32_t CellSize = 4;
  static constexpr int32_t BorderCells = 1;
  // Changed pixels that make a cell changed: three quarters of its pixels.
  static constexpr int32_t kCellThreshold = (CellSize * CellSize * 3) / 4;

  explicit EventDetector(EventRegionList& regions);
  ~EventDetector();
  EventDetector(const EventDetector&) = delete;
  EventDetector& operator=(const EventDetector&) = delete;

  // Any value is stored as it is: a negative level makes every pixel
  // changed, a level of 255 or more none; a negative minimum lets every
  // group become a region.
  int32_t EventDetectionMinSquare() const { return minSquare_; }
  void SetEventDetectionMinSquare(int32_t value) { minSquare_ = value; }
  int32_t EventDetectionLevel() const { return level_; }
  void SetEventDetectionLevel(int32_t value) { level_ = value; }

  bool LearningBackground() const { return learningBackground_; }
  void SetLearningBackground(bool on) { learningBackground_ = on; }
  bool FirstFramePending() const { return firstFramePending_; }
  void SetFirstFramePending(bool on) { firstFramePending_ = on; }

  // 0 while there is no model.
  int32_t BackgroundWidth() const { return width_; }
  int32_t BackgroundHeight() const { return height_; }
  int32_t BackgroundSize() const { return size_; }
  // Laid out like a frame of the model's size; null while there is no model.
  const uint8_t* Background() const { return background_.get(); }

  // Makes a zero-filled model for a frame size, with all working storage of
  // the detection. Answers false, leaving no model, for a size without a
  // frame length or when memory runs out. The two flags are not touched.
  bool AllocateBackground(int32_t width, int32_t height);
  // Frees the model; the flags stay as they are.
  void ReleaseBackground();

  // Learns a raw frame. Does nothing without a model or for a frame shorter
  // than BackgroundSize, so it never reads past the frame.
  void LearnFrame(const uint8_t* frame, uint32_t length);

  // Replaces the list's regions with those of a raw frame. Does nothing,
  // leaving the list as it is, without a model or for a frame shorter than
  // BackgroundSize.
  void DetectRegions(const uint8_t* frame, uint32_t length);

  // The frame pump's pass: LearnFrame when learning, then, with `detect`,
  // DetectRegions, both in one walk through the frame and the background.
  // Gives the model, the grid and the regions of the two calls in turn.
  void LearnAndDetect(const uint8_t* frame, uint32_t length, bool detect);

 private:
  void MarkChangedCells(const uint8_t* frame, bool learn);
  void CollectGroups();

  EventRegionList& regions_;
  int32_t minSquare_ = 8;
  int32_t level_ = 42;
  bool learningBackground_ = false;
  bool firstFramePending_ = true;

  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t size_ = 0;
  int32_t cols_ = 0;
  int32_t rows_ = 0;
  std::unique_ptr<uint8_t[]> background_;
  // One byte per cell, 1 for changed. Between passes it is all zero: the
  // ring is never set, and every set cell is cleared when its group is
  // collected.
  std::unique_ptr<uint8_t[]> cellGrid_;
  // Per pixel row: whether each colour byte differs by more than the level;
  // per cell row: the changed pixels counted at each pixel's first byte.
  std::unique_ptr<uint8_t[]> rowMask_;
  std::unique_ptr<uint8_t[]> rowCounts_;
  // The current and the next flood-fill front, as cell indices.
  std::unique_ptr<int32_t[]> front_;
  std::unique_ptr<int32_t[]> nextFront_;
};

}  // namespace kestrova
