/*
 * Holds a window's pixels and carries out clipped drawing, reading and resizing on them. Each
 * operation that touches the pixels takes the buffer's lock for its whole length, so a reader on
 * another thread sees size and pixels that belong together. Fill, Set and Resize mark the display
 * once they have written, and skip the mark when they return early with nothing changed.
 */
#include "platform/win/PixelBuffer.h"

#include <algorithm>
#include <new>

namespace kp::win {
namespace {

// Right and bottom lie outside: {0,0,10,10} holds (9,9) but not (10,9).
bool Contains(const RECT& r, int x, int y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

}  // namespace

// COLORREF keeps red in the low byte, the surface keeps blue there: RGB(0x11, 0x22, 0x33) is
// 0x00332211 and becomes 0x00112233.
uint32_t PixelBuffer::ToPixel(COLORREF color) {
  return (static_cast<uint32_t>(GetRValue(color)) << 16) |
         (static_cast<uint32_t>(GetGValue(color)) << 8) | GetBValue(color);
}

COLORREF PixelBuffer::ToColor(uint32_t pixel) {
  return RGB(static_cast<uint8_t>(pixel >> 16), static_cast<uint8_t>(pixel >> 8),
             static_cast<uint8_t>(pixel));
}

void PixelBuffer::Resize(int width, int height) {
  width = std::clamp(width, 0, kMaxDimension);
  height = std::clamp(height, 0, kMaxDimension);
  MutexLock lock(mutex_);
  if (width == width_ && height == height_) return;
  std::vector<uint32_t> resized;
  try {
    resized.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0u);
  } catch (const std::bad_alloc&) {
    // Without memory the window keeps no surface: drawing then clips to
    // nothing instead of failing the resize.
    width = height = 0;
  }
  const int keepWidth = std::min(width, width_);
  const int keepHeight = std::min(height, height_);
  // Copied row by row because the two strides differ. Going from 4 by 3 to 2 by 5 keeps two
  // columns of three rows; the rest stays zero.
  for (int y = 0; y < keepHeight; ++y) {
    std::copy_n(pixels_.begin() + static_cast<ptrdiff_t>(y) * width_, keepWidth,
                resized.begin() + static_cast<ptrdiff_t>(y) * width);
  }
  pixels_ = std::move(resized);
  width_ = width;
  height_ = height;
  DisplayChanges::Instance().Mark();
}

void PixelBuffer::Fill(const RECT& rect, const RECT& clip, uint32_t pixel) {
  MutexLock lock(mutex_);
  // The limits 0, width_ and height_ keep the iterators below inside the vector, even for an
  // unbounded clip.
  const int left = std::max({rect.left, clip.left, 0});
  const int top = std::max({rect.top, clip.top, 0});
  const int right = std::min({rect.right, clip.right, static_cast<LONG>(width_)});
  const int bottom = std::min({rect.bottom, clip.bottom, static_cast<LONG>(height_)});
  if (left >= right || top >= bottom) return;
  for (int y = top; y < bottom; ++y) {
    auto row = pixels_.begin() + static_cast<ptrdiff_t>(y) * width_;
    std::fill(row + left, row + right, pixel);
  }
  DisplayChanges::Instance().Mark();
}

bool PixelBuffer::Set(int x, int y, const RECT& clip, uint32_t pixel) {
  MutexLock lock(mutex_);
  if (!Contains(clip, x, y) || x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  pixels_[static_cast<size_t>(y) * width_ + x] = pixel;
  DisplayChanges::Instance().Mark();
  return true;
}

bool PixelBuffer::Get(int x, int y, const RECT& clip, uint32_t& pixel) const {
  MutexLock lock(mutex_);
  if (!Contains(clip, x, y) || x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  pixel = pixels_[static_cast<size_t>(y) * width_ + x];
  return true;
}

void PixelBuffer::CopyOut(std::vector<uint32_t>& pixels, int& width, int& height) const {
  MutexLock lock(mutex_);
  pixels = pixels_;
  width = width_;
  height = height_;
}

// The callback must not call back into this buffer, as the mutex is not recursive, nor keep the
// pointer, which a later Resize invalidates.
void PixelBuffer::Visit(const std::function<void(const uint32_t*, int, int)>& visit) const {
  MutexLock lock(mutex_);
  visit(pixels_.data(), width_, height_);
}

}  // namespace kp::win
