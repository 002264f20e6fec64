// A bitmap: rows of pixels in one of the three formats, either its own
// (zero-filled at creation) or the caller's memory at the caller's stride.
// Rows are addressed from the first row of the picture as drawn, so a
// negative stride shows a bottom-up picture upright and every drawing
// operation depends only on pixel positions, never on the memory layout.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/gfx/Gdiplus.h"
#include "platform/gfx/Object.h"

namespace kp::gfx {

class Bitmap final : public Object {
 public:
  static constexpr Kind kKind = Kind::Bitmap;
  // Owned pixels beyond this are refused as OutOfMemory: a nonsense size
  // must not commit the process's memory (16384 x 16384 at 32 bits fits).
  static constexpr uint64_t kMaxOwnedBytes = uint64_t{1} << 30;

  // 3 or 4 bytes a pixel; 0 for a format the library does not know.
  static int BytesPerPixel(PixelFormat format);

  static GpStatus Create(INT width, INT height, INT stride, PixelFormat format, BYTE* scan0,
                         std::unique_ptr<Bitmap>& made);

  int Width() const { return width_; }
  int Height() const { return height_; }
  PixelFormat Format() const { return format_; }
  bool Locked() const { return locked_; }
  // The pixels where they are, for readers that take them in place (the
  // encoders): the picture's first row and the distance between rows.
  const BYTE* FirstRow() const { return scan0_; }
  ptrdiff_t Stride() const { return stride_; }

  GpStatus Lock(const GpRect* rect, UINT flags, PixelFormat format, BitmapData& data);
  GpStatus Unlock(const BitmapData& data);
  GpStatus RotateFlip(RotateFlipType type);
  GpStatus SetScan0(INT stride, BYTE* scan0);

  // Writes the colour's bytes (B, G, R and, in 32-bit formats, A) into the
  // rectangle [left, right) x [top, bottom), clipped to the bitmap.
  void Fill(int64_t left, int64_t top, int64_t right, int64_t bottom, ARGB colour);
  // Blends the colour onto the pixels under an 8-bit coverage mask whose
  // top-left pixel lands on (x, y); clipped to the bitmap.
  void Blend(int64_t x, int64_t y, const uint8_t* coverage, int width, int rows, ARGB colour);

 private:
  struct FreePixels {
    void operator()(BYTE* pixels) const { std::free(pixels); }
  };
  using OwnedPixels = std::unique_ptr<BYTE, FreePixels>;

  Bitmap(int width, int height, PixelFormat format, BYTE* scan0, ptrdiff_t stride,
         OwnedPixels owned);

  BYTE* Row(int64_t y) const { return scan0_ + static_cast<ptrdiff_t>(y) * stride_; }
  size_t RowBytes() const { return static_cast<size_t>(width_) * bytesPerPixel_; }

  const int width_;
  const int height_;
  const PixelFormat format_;
  const int bytesPerPixel_;
  BYTE* scan0_;
  ptrdiff_t stride_;
  OwnedPixels owned_;

  // The lock in force, if any: its rectangle and, for a lock into the
  // caller's buffer, where that buffer is.
  bool locked_ = false;
  uintptr_t lockId_ = 0;
  UINT lockFlags_ = 0;
  GpRect lockRect_{};
  BYTE* userBuffer_ = nullptr;
  ptrdiff_t userStride_ = 0;
};

}  // namespace kp::gfx
