#include "platform/gfx/IndexedPicture.h"

#include <algorithm>
#include <vector>

#include "platform/gfx/ImageEncoders.h"

namespace kp::gfx {
namespace {

// The histogram's grid: 32 levels a channel, 15 bits a cell, red in the
// high bits, then green, then blue.
constexpr int kLevelBits = 5;
constexpr int kLevels = 1 << kLevelBits;
constexpr int kCells = 1 << (3 * kLevelBits);
constexpr int kAxes = 3;

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBlack = 0;

// A pixel's bytes (blue, green, red) as one value, blue lowest.
inline uint32_t ColourAt(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16;
}

inline uint32_t CellOf(uint32_t colour) {
  const uint32_t blue = (colour >> 3) & 31;
  const uint32_t green = (colour >> 11) & 31;
  const uint32_t red = (colour >> 19) & 31;
  return red << 10 | green << 5 | blue;
}

// A cell's level along an axis: 0 red, 1 green, 2 blue.
inline int Level(uint32_t cell, int axis) {
  return static_cast<int>(cell >> (kLevelBits * (2 - axis))) & (kLevels - 1);
}

// A cell holds a count of pixels. Even a picture of 65535 x 65535 pixels
// has fewer than 2^32.
using Count = uint32_t;

// The occupied cells from begin to end of the cut's list, and the smallest
// box of the grid around them.
struct Box {
  size_t begin;
  size_t end;
  uint64_t count;
  int low[kAxes];
  int high[kAxes];
};

Box MakeBox(const std::vector<uint16_t>& occupied, const Count* cells, size_t begin, size_t end) {
  Box box{begin, end, 0, {kLevels, kLevels, kLevels}, {-1, -1, -1}};
  for (size_t i = begin; i < end; ++i) {
    box.count += cells[occupied[i]];
    for (int axis = 0; axis < kAxes; ++axis) {
      const int level = Level(occupied[i], axis);
      if (level < box.low[axis]) box.low[axis] = level;
      if (level > box.high[axis]) box.high[axis] = level;
    }
  }
  return box;
}

// Orders a box's cells by their level along axis, keeping the order of
// cells of one level (a counting sort, stable, so the cut never depends on
// anything but the picture).
void SortAlong(std::vector<uint16_t>& occupied, std::vector<uint16_t>& scratch, const Box& box,
               int axis) {
  size_t starts[kLevels + 1] = {};
  for (size_t i = box.begin; i < box.end; ++i) ++starts[Level(occupied[i], axis) + 1];
  for (int level = 0; level < kLevels; ++level) starts[level + 1] += starts[level];
  for (size_t i = box.begin; i < box.end; ++i) {
    scratch[box.begin + starts[Level(occupied[i], axis)]++] = occupied[i];
  }
  std::copy(scratch.begin() + static_cast<ptrdiff_t>(box.begin),
            scratch.begin() + static_cast<ptrdiff_t>(box.end),
            occupied.begin() + static_cast<ptrdiff_t>(box.begin));
}

// Where a sorted box is cut: at the first change of level once the cells
// before it hold half the box's pixels, or, when the last change comes
// before that, at the last change. The box has two levels at least along
// the axis, so there is a change.
size_t CutOf(const std::vector<uint16_t>& occupied, const Count* cells, const Box& box, int axis) {
  const uint64_t half = box.count / 2;
  uint64_t before = cells[occupied[box.begin]];
  size_t lastChange = box.begin + 1;
  for (size_t i = box.begin + 1; i < box.end; ++i) {
    if (Level(occupied[i], axis) != Level(occupied[i - 1], axis)) {
      if (before >= half) return i;
      lastChange = i;
    }
    before += cells[occupied[i]];
  }
  return lastChange;
}

inline uint8_t Mean(uint64_t sum, uint64_t count) {
  return static_cast<uint8_t>((sum + count / 2) / count);
}

}  // namespace

IndexedPicture::IndexedPicture(const PixelView& picture)
    : width_(picture.width),
      height_(picture.height),
      indices_(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(picture.width) *
                                                         static_cast<size_t>(picture.height))) {
  if (!TellExactly(picture)) Quantize(picture);
}

bool IndexedPicture::TellExactly(const PixelView& picture) {
  // An open-addressed table four times the most colours: probes stay
  // short, and it lives on the stack. A key is the colour plus one, so 0
  // marks a free slot.
  constexpr uint32_t kSlots = 4 * kMostColours;
  uint32_t keys[kSlots] = {};
  uint8_t values[kSlots];
  int count = 0;
  // Neighbouring pixels are mostly alike: the last colour is looked up once.
  uint32_t last = ~uint32_t{0};
  uint8_t lastIndex = 0;
  for (int y = 0; y < height_; ++y) {
    const uint8_t* p = PictureRow(picture, y);
    uint8_t* out = indices_.get() + static_cast<size_t>(y) * static_cast<size_t>(width_);
    for (int x = 0; x < width_; ++x, p += 3) {
      const uint32_t colour = ColourAt(p);
      if (colour != last) {
        const uint32_t key = colour + 1;
        uint32_t slot = (colour * 0x9E3779B1u) >> 22;
        while (keys[slot] != key) {
          if (keys[slot] == 0) {
            if (count == kMostColours) return false;
            keys[slot] = key;
            values[slot] = static_cast<uint8_t>(count);
            palette_[count] = PaletteColour{p[2], p[1], p[0]};
            ++count;
            break;
          }
          slot = (slot + 1) & (kSlots - 1);
        }
        last = colour;
        lastIndex = values[slot];
      }
      out[x] = lastIndex;
    }
  }
  colours_ = count;
  return true;
}

void IndexedPicture::Quantize(const PixelView& picture) {
  auto cells = std::make_unique<Count[]>(kCells);
  uint64_t whites = 0;
  uint64_t blacks = 0;
  for (int y = 0; y < height_; ++y) {
    const uint8_t* p = PictureRow(picture, y);
    for (int x = 0; x < width_; ++x, p += 3) {
      const uint32_t colour = ColourAt(p);
      if (colour == kWhite) {
        ++whites;
      } else if (colour == kBlack) {
        ++blacks;
      } else {
        ++cells[CellOf(colour)];
      }
    }
  }
  colours_ = 0;
  int blackIndex = 0;
  int whiteIndex = 0;
  if (blacks != 0) {
    blackIndex = colours_;
    palette_[colours_++] = PaletteColour{0, 0, 0};
  }
  if (whites != 0) {
    whiteIndex = colours_;
    palette_[colours_++] = PaletteColour{255, 255, 255};
  }

  std::vector<uint16_t> occupied;
  occupied.reserve(kCells);
  for (int cell = 0; cell < kCells; ++cell) {
    if (cells[cell] != 0) occupied.push_back(static_cast<uint16_t>(cell));
  }
  std::vector<Box> boxes;
  boxes.reserve(kMostColours);
  if (!occupied.empty()) boxes.push_back(MakeBox(occupied, cells.get(), 0, occupied.size()));
  std::vector<uint16_t> scratch(occupied.size());
  const size_t mostBoxes = static_cast<size_t>(kMostColours - colours_);
  while (boxes.size() < mostBoxes) {
    // The box with the longest side, of those with two cells or more; the
    // first of equals, so that the order of the cut is fixed.
    size_t chosen = boxes.size();
    int axis = 0;
    int longest = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (boxes[i].end - boxes[i].begin < 2) continue;
      for (int a = 0; a < kAxes; ++a) {
        const int side = boxes[i].high[a] - boxes[i].low[a];
        if (side > longest) {
          longest = side;
          chosen = i;
          axis = a;
        }
      }
    }
    if (chosen == boxes.size()) break;
    const Box box = boxes[chosen];
    SortAlong(occupied, scratch, box, axis);
    const size_t cut = CutOf(occupied, cells.get(), box, axis);
    boxes[chosen] = MakeBox(occupied, cells.get(), box.begin, cut);
    boxes.push_back(MakeBox(occupied, cells.get(), cut, box.end));
  }

  // Every cell of a box points at the box's entry. The entries themselves
  // are the means of the pixels' own colours, summed while the rows are
  // written.
  auto cellIndex = std::make_unique_for_overwrite<uint8_t[]>(kCells);
  const int firstBox = colours_;
  for (const Box& box : boxes) {
    for (size_t i = box.begin; i < box.end; ++i) {
      cellIndex[occupied[i]] = static_cast<uint8_t>(colours_);
    }
    ++colours_;
  }
  struct Sums {
    uint64_t blue;
    uint64_t green;
    uint64_t red;
    uint64_t count;
  };
  Sums sums[kMostColours] = {};
  for (int y = 0; y < height_; ++y) {
    const uint8_t* p = PictureRow(picture, y);
    uint8_t* out = indices_.get() + static_cast<size_t>(y) * static_cast<size_t>(width_);
    for (int x = 0; x < width_; ++x, p += 3) {
      const uint32_t colour = ColourAt(p);
      if (colour == kWhite) {
        out[x] = static_cast<uint8_t>(whiteIndex);
      } else if (colour == kBlack) {
        out[x] = static_cast<uint8_t>(blackIndex);
      } else {
        const uint8_t index = cellIndex[CellOf(colour)];
        out[x] = index;
        Sums& s = sums[index];
        s.blue += p[0];
        s.green += p[1];
        s.red += p[2];
        ++s.count;
      }
    }
  }
  for (int i = firstBox; i < colours_; ++i) {
    const Sums& s = sums[i];
    palette_[i] =
        PaletteColour{Mean(s.red, s.count), Mean(s.green, s.count), Mean(s.blue, s.count)};
  }
}

}  // namespace kp::gfx
