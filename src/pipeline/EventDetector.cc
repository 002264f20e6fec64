#include "pipeline/EventDetector.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "pipeline/FrameBuffers.h"
#include "platform/cpu/PixelKernels.h"

namespace kestrova {
namespace {

// The flood fill looks at a cell's neighbours without testing the grid's
// edges: only tested cells are ever set, and with a ring of at least one
// untested cell every neighbour of a tested cell lies inside the grid.
static_assert(EventDetector::BorderCells >= 1);
static_assert(EventDetector::CellSize == 4, "the row masks count 4-pixel cells");

constexpr int32_t kPixelBytes = 3;
constexpr int32_t kCellRowBytes = EventDetector::CellSize * kPixelBytes;

}  // namespace

EventDetector::EventDetector(EventRegionList& regions) : regions_(regions) {}

EventDetector::~EventDetector() = default;

void EventDetector::ReleaseBackground() {
  background_.reset();
  cellGrid_.reset();
  rowMask_.reset();
  rowCounts_.reset();
  front_.reset();
  nextFront_.reset();
  width_ = height_ = size_ = 0;
  cols_ = rows_ = 0;
}

bool EventDetector::AllocateBackground(int32_t width, int32_t height) {
  ReleaseBackground();
  const int32_t size = FrameLength(width, height);
  if (size == 0) return false;
  const int32_t cols = width / CellSize;
  const int32_t rows = height / CellSize;
  // Both factors are below the frame length, and so is their product.
  const size_t cells = static_cast<size_t>(cols) * static_cast<size_t>(rows);
  // The working rows hold the bytes of one pixel row of whole cells.
  const size_t rowBytes = static_cast<size_t>(cols) * kCellRowBytes;

  background_.reset(new (std::nothrow) uint8_t[size]());
  cellGrid_.reset(new (std::nothrow) uint8_t[cells]());
  rowMask_.reset(new (std::nothrow) uint8_t[rowBytes]());
  rowCounts_.reset(new (std::nothrow) uint8_t[rowBytes]());
  front_.reset(new (std::nothrow) int32_t[cells]);
  nextFront_.reset(new (std::nothrow) int32_t[cells]);
  if (!background_ || !cellGrid_ || !rowMask_ || !rowCounts_ || !front_ || !nextFront_) {
    ReleaseBackground();
    return false;
  }
  width_ = width;
  height_ = height;
  size_ = size;
  cols_ = cols;
  rows_ = rows;
  return true;
}

void EventDetector::LearnFrame(const uint8_t* frame, uint32_t length) {
  if (!background_ || frame == nullptr || length < static_cast<uint32_t>(size_)) return;
  uint8_t* background = background_.get();
  const size_t n = static_cast<size_t>(size_);
  if (firstFramePending_) {
    std::memcpy(background, frame, n);
    firstFramePending_ = false;
    return;
  }
  kp::cpu::ActiveKernels().learn(background, frame, n);
}

void EventDetector::DetectRegions(const uint8_t* frame, uint32_t length) {
  if (!background_ || frame == nullptr || length < static_cast<uint32_t>(size_)) return;
  MarkChangedCells(frame, false);
  regions_.Clear();
  CollectGroups();
}

void EventDetector::LearnAndDetect(const uint8_t* frame, uint32_t length, bool detect) {
  if (!background_ || frame == nullptr || length < static_cast<uint32_t>(size_)) return;
  if (!detect) {
    if (learningBackground_) LearnFrame(frame, length);
    return;
  }
  // The first frame becomes the background whole; it is then compared with
  // itself, and only a negative level finds anything in it.
  bool learn = learningBackground_;
  if (learn && firstFramePending_) {
    LearnFrame(frame, length);
    learn = false;
  }
  MarkChangedCells(frame, learn);
  regions_.Clear();
  CollectGroups();
}

// Marks in the grid every tested cell with at least kCellThreshold changed
// pixels, learning the frame on the way when `learn` is set: the bytes of
// the tested cells are learned just before they are compared, and those
// around them in the same walk through the frame, so the frame and the
// background are read once, and each comparison sees the background as
// learning alone would have left it.
//
// The pixels of a cell row are counted one pixel row at a time over the
// whole row of tested cells, which vectorises; the order in which a cell's
// pixels are counted does not change whether the count reaches the
// threshold. Pixel (x, y) is read at (y x width + x) x 3, and since a row of
// a frame is at least width x 3 bytes long, every pixel of a whole cell lies
// inside BackgroundSize: no pixel is ever cut off at its end.
void EventDetector::MarkChangedCells(const uint8_t* frame, bool learn) {
  const kp::cpu::PixelKernels& kernels = kp::cpu::ActiveKernels();
  uint8_t* background = background_.get();
  const size_t n = static_cast<size_t>(size_);
  const int32_t c0 = BorderCells;
  const int32_t c1 = cols_ - BorderCells;
  const int32_t r0 = BorderCells;
  const int32_t r1 = rows_ - BorderCells;
  // A negative level makes every pixel changed, and no byte difference
  // exceeds 254; between them a byte differs when it exceeds the level.
  if (c1 <= c0 || r1 <= r0 || level_ < 0 || level_ >= 255) {
    if (learn) kernels.learn(background, frame, n);
    if (c1 <= c0 || r1 <= r0) return;
    const uint8_t mark = level_ < 0 ? 1 : 0;
    for (int32_t r = r0; r < r1; ++r) {
      std::memset(cellGrid_.get() + static_cast<size_t>(r) * cols_ + c0, mark,
                  static_cast<size_t>(c1 - c0));
    }
    return;
  }
  const int32_t cells = c1 - c0;
  const size_t bytes = static_cast<size_t>(cells) * kCellRowBytes;
  const size_t rowLength = static_cast<size_t>(width_) * kPixelBytes;
  const uint8_t level = static_cast<uint8_t>(level_);
  uint8_t* grid = cellGrid_.get();
  uint8_t* mask = rowMask_.get();
  uint8_t* counts = rowCounts_.get();
  // Bytes [0, learned) of the background have learned this frame.
  size_t learned = 0;
  for (int32_t r = r0; r < r1; ++r) {
    for (int32_t dy = 0; dy < CellSize; ++dy) {
      const size_t start = static_cast<size_t>(r * CellSize + dy) * rowLength +
                           static_cast<size_t>(c0) * kCellRowBytes;
      if (learn) kernels.learn(background + learned, frame + learned, start - learned);
      // Counted at a pixel's first byte: whether any of its three bytes
      // differs; the values at its other two bytes are never read.
      kernels.compareAndCount(background + start, frame + start, bytes, level, learn, mask, counts,
                              dy == 0);
      learned = start + bytes;
    }
    kernels.markCells(counts, static_cast<size_t>(cells), kCellThreshold,
                      grid + static_cast<size_t>(r) * cols_ + c0);
  }
  if (learn) kernels.learn(background + learned, frame + learned, n - learned);
}

// Collects the 8-connected groups of changed cells, scanning row by row, and
// appends a region for each group of more than EventDetectionMinSquare
// cells. Every cell is cleared when it joins a group, so each belongs to
// exactly one and the grid is all zero afterwards.
void EventDetector::CollectGroups() {
  const int32_t cols = cols_;
  const int32_t c0 = BorderCells;
  const int32_t c1 = cols_ - BorderCells;
  const int32_t r0 = BorderCells;
  const int32_t r1 = rows_ - BorderCells;
  if (c1 <= c0 || r1 <= r0) return;
  uint8_t* grid = cellGrid_.get();
  int32_t* front = front_.get();
  int32_t* next = nextFront_.get();
  // Neighbours in the order up, up-right, right, down-right, down,
  // down-left, left, up-left ("up" being the previous row of cells).
  const int32_t dxs[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  const int32_t dys[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
  int32_t offsets[8];
  for (int k = 0; k < 8; ++k) offsets[k] = dys[k] * cols + dxs[k];

  for (int32_t r = r0; r < r1; ++r) {
    for (int32_t c = c0; c < c1; ++c) {
      // Changed cells are few: eight unchanged ones are passed over at once.
      for (uint64_t eight = 0; c + 8 <= c1; c += 8) {
        std::memcpy(&eight, grid + static_cast<size_t>(r) * cols + c, sizeof eight);
        if (eight != 0) break;
      }
      if (c >= c1) break;
      const int32_t start = r * cols + c;
      if (grid[start] == 0) continue;
      grid[start] = 0;
      int32_t n = 1;
      int32_t minX = c, maxX = c, minY = r, maxY = r;
      front[0] = start;
      int32_t frontCount = 1;
      while (frontCount > 0) {
        int32_t nextCount = 0;
        for (int32_t f = 0; f < frontCount; ++f) {
          const int32_t cell = front[f];
          const int32_t x = cell % cols;
          const int32_t y = cell / cols;
          for (int k = 0; k < 8; ++k) {
            const int32_t neighbour = cell + offsets[k];
            if (grid[neighbour] == 0) continue;
            grid[neighbour] = 0;
            next[nextCount++] = neighbour;
            ++n;
            minX = std::min(minX, x + dxs[k]);
            maxX = std::max(maxX, x + dxs[k]);
            minY = std::min(minY, y + dys[k]);
            maxY = std::max(maxY, y + dys[k]);
          }
        }
        std::swap(front, next);
        frontCount = nextCount;
      }
      if (n > minSquare_) {
        // Two pixels before the group's first pixel column and row, four
        // past its last.
        regions_.Append(EventRegion{CellSize * minX - 2, CellSize * minY - 2,
                                    CellSize * (maxX - minX + 1) + 5,
                                    CellSize * (maxY - minY + 1) + 5});
      }
    }
  }
}

}  // namespace kestrova
