// A 24-bit picture told in at most 256 colours, as a GIF holds it: a palette
// and one palette index a pixel.
//
// A picture of at most 256 distinct colours is told exactly: the palette is
// those colours, in the order they first appear (rows top to bottom, each
// left to right), so nothing is lost. A picture of more colours is
// quantized by a median cut: the colours are counted in a histogram of 32
// levels a channel, the occupied cells are split into boxes, always cutting
// the box with the longest side across that side at the pixel count's
// median, and each box's palette entry is the mean of the full 8-bit colours
// of the pixels in it, rounded, so that no level is lost to the histogram's
// coarser grid. Pure white and pure black are kept out of the cut and each
// given an entry of their own when the picture has them: a camera's clipped
// highlights and shadows and a stamp's text are exactly those colours, and
// an entry averaged with their neighbours would grey them.
//
// Every step is integer arithmetic in a fixed order, so the same picture
// always gives the same palette and indices. Stateless; any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/gfx/ImageEncoding.h"

namespace kp::gfx {

struct PaletteColour {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};

class IndexedPicture {
 public:
  static constexpr int kMostColours = 256;

  // The picture (a view IsReadableView accepts) in palette form. Throws
  // std::bad_alloc.
  explicit IndexedPicture(const PixelView& picture);

  int Width() const { return width_; }
  int Height() const { return height_; }
  // 1 to 256 entries; every index in the rows is below Colours().
  int Colours() const { return colours_; }
  const PaletteColour* Palette() const { return palette_; }
  // Row y (0 the top row): Width() indices. Writable, since giflib masks
  // the rows it is given in place.
  uint8_t* Row(int y) {
    return indices_.get() + static_cast<size_t>(y) * static_cast<size_t>(width_);
  }
  const uint8_t* Row(int y) const {
    return indices_.get() + static_cast<size_t>(y) * static_cast<size_t>(width_);
  }

 private:
  // Answers false, with the rows partly written, once a 257th colour shows.
  bool TellExactly(const PixelView& picture);
  void Quantize(const PixelView& picture);

  int width_ = 0;
  int height_ = 0;
  int colours_ = 0;
  PaletteColour palette_[kMostColours] = {};
  std::unique_ptr<uint8_t[]> indices_;
};

}  // namespace kp::gfx
