/*
 * Turns the difference between a frame and a learned background into a list of rectangles and
 * draws them on the frame. The state sits in the Model passed along: LearnFrame fills Background,
 * DetectRegions compares a frame with it and rebuilds regions, MergeRegions joins those that
 * overlap, and MarkRegions draws what is left. AllocateBackground has to come before learning and
 * detection, and SetMarkingSize before marking; until then those functions return without effect.
 * Model owns its arrays and surface through raw pointers, which its destructor frees.
 */
#include "support/ReferenceRegions.h"

#include <cstdlib>
#include <cstring>

namespace kestrova {

void PrintTo(const EventRegion& region, std::ostream* os) {
  *os << "{" << region.X << ", " << region.Y << ", " << region.Width << ", " << region.Height
      << "}";
}

}  // namespace kestrova

namespace kestrova::reference {
namespace {

// Bytes in a 24-bit row padded to four bytes: width 6 is 144 bits, rounded up to 160, so 20 bytes.
int32_t Stride(int32_t width) { return ((width * 24 + 31) & ~31) / 8; }

int32_t AbsoluteDifference(uint8_t a, uint8_t b) {
  const int32_t d = static_cast<int32_t>(a) - static_cast<int32_t>(b);
  return d < 0 ? -d : d;
}

// Shared edges count as inside, so of two equal regions each contains the other. The 64-bit sums
// keep a far edge from overflowing.
bool Contains(const EventRegion& a, const EventRegion& b) {
  return a.X <= b.X && int64_t{b.X} + b.Width <= int64_t{a.X} + a.Width && a.Y <= b.Y &&
         int64_t{b.Y} + b.Height <= int64_t{a.Y} + a.Height;
}

// The comparisons are strict: regions that only touch, such as X 0 with Width 10 beside X 10, do
// not overlap.
bool Overlap(const EventRegion& a, const EventRegion& b) {
  return a.X < int64_t{b.X} + b.Width && a.Y < int64_t{b.Y} + b.Height &&
         int64_t{a.X} + a.Width > b.X && int64_t{a.Y} + a.Height > b.Y;
}

}  // namespace

Model::~Model() {
  ReleaseBackground(*this);
  FreeRegions(*this);
  if (markingSurface != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(markingSurface));
}

// FirstFramePending is left as it is; a caller who wants learning to begin afresh sets it, as
// Pipeline::Start does.
void AllocateBackground(Model& m, int32_t width, int32_t height) {
  ReleaseBackground(m);
  m.BackgroundWidth = width;
  m.BackgroundHeight = height;
  m.BackgroundSize = Stride(width) * height;
  m.Background = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(m.BackgroundSize), 1));
  // One spare byte, so that a size without whole cells still has a grid.
  m.CellGrid = static_cast<uint8_t*>(
      std::malloc(static_cast<size_t>((height / m.CellSize) * (width / m.CellSize)) + 1));
}

void ReleaseBackground(Model& m) {
  std::free(m.Background);
  std::free(m.CellGrid);
  m.Background = nullptr;
  m.CellGrid = nullptr;
  m.BackgroundWidth = m.BackgroundHeight = m.BackgroundSize = 0;
}

void LearnFrame(Model& m, const uint8_t* frame) {
  if (m.Background == nullptr) return;
  // Copying the first frame keeps the zeros from calloc out of the average.
  if (m.FirstFramePending) {
    std::memcpy(m.Background, frame, static_cast<size_t>(m.BackgroundSize));
    m.FirstFramePending = false;
    return;
  }
  for (int32_t i = 0; i < m.BackgroundSize; ++i) {
    // The newest frame weighs as much as all earlier ones together, and halves are dropped: 100
    // and 201 give 150.
    const int32_t sum = m.Background[i] + frame[i];
    m.Background[i] = static_cast<uint8_t>(sum >> 1);
  }
}

void FreeRegions(Model& m) {
  std::free(m.regions);
  m.regions = nullptr;
  m.regionCount = 0;
  m.capacity = 0;
}

void AppendRegion(Model& m, const EventRegion& region) {
  if (m.regionCount == m.capacity) {
    const int32_t grown = m.capacity == 0 ? 1 : 2 * m.regionCount;
    void* larger = std::realloc(m.regions, sizeof(EventRegion) * static_cast<size_t>(grown));
    // The old array is still valid when realloc fails, so the list stays as it was and this region
    // is left out.
    if (larger == nullptr) return;
    m.regions = static_cast<EventRegion*>(larger);
    m.capacity = grown;
  }
  m.regions[m.regionCount++] = region;
}

void DetectRegions(Model& m, const uint8_t* frame) {
  if (m.Background == nullptr) return;
  const int32_t cs = m.CellSize;
  // With a CellSize of 4, 12 of the 16 pixels must differ; both pixel loops stop once that many
  // are found.
  const int32_t threshold = (cs * cs * 3) / 4;
  const int32_t cols = m.BackgroundWidth / cs;
  const int32_t rows = m.BackgroundHeight / cs;
  // Only changed cells are written below, so the zeros of the others, the border included, come
  // from here.
  std::memset(m.CellGrid, 0, static_cast<size_t>(cols * rows));

  for (int32_t r = m.BorderCells; r < rows - m.BorderCells; ++r) {
    for (int32_t c = m.BorderCells; c < cols - m.BorderCells; ++c) {
      int32_t count = 0;
      for (int32_t dx = 0; dx < cs && count < threshold; ++dx) {
        for (int32_t dy = 0; dy < cs && count < threshold; ++dy) {
          const int32_t x = cs * c + dx;
          const int32_t y = cs * r + dy;
          const int32_t offset = (y * m.BackgroundWidth + x) * 3;
          if (offset >= m.BackgroundSize) break;
          const int32_t blue = AbsoluteDifference(m.Background[offset], frame[offset]);
          const int32_t green = AbsoluteDifference(m.Background[offset + 1], frame[offset + 1]);
          const int32_t red = AbsoluteDifference(m.Background[offset + 2], frame[offset + 2]);
          // A pixel counts once, however many channels differ, and a difference equal to the level
          // is not enough.
          if (red > m.EventDetectionLevel) {
            ++count;
          } else if (green > m.EventDetectionLevel) {
            ++count;
          } else if (blue > m.EventDetectionLevel) {
            ++count;
          }
        }
      }
      if (count >= threshold) m.CellGrid[r * cols + c] = 1;
    }
  }

  // Drops the previous frame's regions, merged ones included, so each pass starts from an empty
  // list.
  FreeRegions(m);

  const int32_t dxs[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  const int32_t dys[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
  for (int32_t r = m.BorderCells; r < rows - m.BorderCells; ++r) {
    for (int32_t c = m.BorderCells; c < cols - m.BorderCells; ++c) {
      if (m.CellGrid[r * cols + c] != 1) continue;
      m.CellGrid[r * cols + c] = 0;
      int32_t n = 1;
      int32_t minX = c, maxX = c, minY = r, maxY = r;
      // The fronts are arrays that grow by doubling, as the region array.
      int32_t* front = static_cast<int32_t*>(std::malloc(2 * sizeof(int32_t)));
      int32_t frontCount = 1;
      front[0] = c;
      front[1] = r;
      // Collects the connected cells front by front. All eight neighbours are tried, so cells that
      // meet only at a corner belong to one region.
      while (frontCount > 0) {
        int32_t* next = nullptr;
        int32_t nextCount = 0, nextCapacity = 0;
        for (int32_t f = 0; f < frontCount; ++f) {
          const int32_t x = front[2 * f];
          const int32_t y = front[2 * f + 1];
          for (int k = 0; k < 8; ++k) {
            const int32_t nx = x + dxs[k];
            const int32_t ny = y + dys[k];
            if (nx < 0 || nx >= cols || ny < 0 || ny >= rows) continue;
            if (m.CellGrid[ny * cols + nx] != 1) continue;
            // Cleared as soon as it is found, so that another cell of the front cannot add it
            // again.
            m.CellGrid[ny * cols + nx] = 0;
            if (nextCount == nextCapacity) {
              nextCapacity = nextCapacity == 0 ? 1 : 2 * nextCount;
              next = static_cast<int32_t*>(
                  std::realloc(next, 2 * sizeof(int32_t) * static_cast<size_t>(nextCapacity)));
            }
            next[2 * nextCount] = nx;
            next[2 * nextCount + 1] = ny;
            ++nextCount;
            ++n;
            if (nx < minX) minX = nx;
            if (nx > maxX) maxX = nx;
            if (ny < minY) minY = ny;
            if (ny > maxY) maxY = ny;
          }
        }
        std::free(front);
        front = next;
        frontCount = nextCount;
      }
      std::free(front);
      // n counts cells, not pixels, and must exceed the minimum: with 8, a region needs at least 9
      // cells.
      if (n > m.EventDetectionMinSquare) {
        // Turns cells into pixels with a margin of 2 before and 3 after. For cells 2 to 4 of size
        // 4, X is 6 and Width 17: the cells cover pixels 8 to 19, the region 6 to 22.
        AppendRegion(m, EventRegion{cs * minX - 2, cs * minY - 2, cs * (maxX - minX + 1) + 5,
                                    cs * (maxY - minY + 1) + 5});
      }
    }
  }
}

// Repeats until no pair overlaps. Every change shifts the indexes, so the search restarts from the
// first region; each also shortens the list by one, so the loop ends.
int32_t MergeRegions(Model& m) {
  bool changed = true;
  while (changed) {
    changed = false;
    for (int32_t i = 0; i < m.regionCount && !changed; ++i) {
      const EventRegion a = m.regions[i];
      for (int32_t j = 0; j < m.regionCount; ++j) {
        if (j == i) continue;
        const EventRegion b = m.regions[j];
        if (Contains(a, b)) {
          for (int32_t k = j; k + 1 < m.regionCount; ++k) m.regions[k] = m.regions[k + 1];
          --m.regionCount;
          changed = true;
          break;
        }
        // Also takes the case where b contains a: the union then equals b, but moves to the end of
        // the list. {0, 0, 10, 10} and {5, 5, 10, 10} become {0, 0, 15, 15}.
        if (Overlap(a, b)) {
          EventRegion u;
          u.X = a.X < b.X ? a.X : b.X;
          u.Y = a.Y < b.Y ? a.Y : b.Y;
          const int32_t right = a.X + a.Width > b.X + b.Width ? a.X + a.Width : b.X + b.Width;
          const int32_t bottom = a.Y + a.Height > b.Y + b.Height ? a.Y + a.Height : b.Y + b.Height;
          u.Width = right - u.X;
          u.Height = bottom - u.Y;
          // Rebuild into a new list: the others in their order, then U.
          Model rebuilt;
          for (int32_t k = 0; k < m.regionCount; ++k) {
            if (k != i && k != j) AppendRegion(rebuilt, m.regions[k]);
          }
          AppendRegion(rebuilt, u);
          FreeRegions(m);
          m.regions = rebuilt.regions;
          m.regionCount = rebuilt.regionCount;
          m.capacity = rebuilt.capacity;
          // The array now belongs to m; without this, rebuilt's destructor would free it.
          rebuilt.regions = nullptr;
          rebuilt.regionCount = rebuilt.capacity = 0;
          changed = true;
          break;
        }
      }
    }
  }
  return m.regionCount;
}

void PutEventColor(Model& m, uint32_t oleColor) {
  const uint32_t red = oleColor & 0xFF;
  const uint32_t green = (oleColor >> 8) & 0xFF;
  const uint32_t blue = (oleColor >> 16) & 0xFF;
  // OLE keeps red in the low byte, GDI+ wants it above green and blue under an alpha byte:
  // 0x000000FF becomes 0xFFFF0000, opaque red.
  m.EventColor = 0xFF000000u + red * 0x10000u + green * 0x100u + blue;
}

void SetMarkingSize(Model& m, int32_t width, int32_t height) {
  if (m.markingSurface != nullptr) {
    GdipDisposeImage(reinterpret_cast<GpImage*>(m.markingSurface));
    m.markingSurface = nullptr;
  }
  m.markingWidth = width;
  m.markingHeight = height;
  if (GdipCreateBitmapFromScan0(width, height, 0, PixelFormat24bppRGB, nullptr,
                                &m.markingSurface) != Ok) {
    // A null surface makes MarkRegions leave frames unmarked.
    m.markingSurface = nullptr;
  }
}

void MarkRegions(Model& m, uint8_t* buffer) {
  if (m.regionCount < 1 || m.markingSurface == nullptr) return;
  const int32_t stride = Stride(m.markingWidth);
  const size_t size = static_cast<size_t>(stride) * static_cast<size_t>(m.markingHeight);

  BitmapData bits{};
  if (GdipBitmapLockBits(m.markingSurface, nullptr, ImageLockModeWrite, PixelFormat24bppRGB,
                         &bits) != Ok) {
    return;
  }
  // One copy for the whole picture relies on the surface's rows having the same padding as the
  // frame's.
  std::memcpy(bits.Scan0, buffer, size);
  GdipBitmapUnlockBits(m.markingSurface, &bits);

  GpGraphics* graphics = nullptr;
  GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(m.markingSurface), &graphics);
  GpPen* pen = nullptr;
  GdipCreatePen1(m.EventColor, 2.0f, UnitWorld, &pen);
  GpRect* copy =
      static_cast<GpRect*>(std::malloc(sizeof(GpRect) * static_cast<size_t>(m.regionCount)));
  // The raw copy relies on EventRegion and GpRect having the same layout.
  std::memcpy(copy, m.regions, sizeof(GpRect) * static_cast<size_t>(m.regionCount));
  GdipDrawRectanglesI(graphics, pen, copy, m.regionCount);
  std::free(copy);
  GdipDeletePen(pen);
  GdipDeleteGraphics(graphics);

  if (GdipBitmapLockBits(m.markingSurface, nullptr, ImageLockModeRead, PixelFormat24bppRGB,
                         &bits) != Ok) {
    return;
  }
  std::memcpy(buffer, bits.Scan0, size);
  GdipBitmapUnlockBits(m.markingSurface, &bits);
}

}  // namespace kestrova::reference
