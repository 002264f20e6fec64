#include "platform/gfx/Bitmap.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kp::gfx {
namespace {

constexpr UINT kKnownLockFlags = ImageLockModeRead | ImageLockModeWrite | ImageLockModeUserInputBuf;

int64_t Magnitude(INT stride) { return stride < 0 ? -static_cast<int64_t>(stride) : stride; }

void ColourBytes(ARGB colour, uint8_t (&bytes)[4]) {
  bytes[0] = static_cast<uint8_t>(colour);
  bytes[1] = static_cast<uint8_t>(colour >> 8);
  bytes[2] = static_cast<uint8_t>(colour >> 16);
  bytes[3] = static_cast<uint8_t>(colour >> 24);
}

// dst + (c - dst) x coverage / 255, rounded to nearest. The sum has no
// exact halves (255 is odd), so adding 127 before the division rounds every
// value correctly.
uint8_t Mix(uint8_t dst, uint8_t c, uint32_t coverage) {
  return static_cast<uint8_t>((dst * (255u - coverage) + c * coverage + 127u) / 255u);
}

}  // namespace

int Bitmap::BytesPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat24bppRGB: return 3;
    case PixelFormat32bppRGB:
    case PixelFormat32bppARGB: return 4;
    default: return 0;
  }
}

Bitmap::Bitmap(int width, int height, PixelFormat format, BYTE* scan0, ptrdiff_t stride,
               OwnedPixels owned)
    : Object(kKind),
      width_(width),
      height_(height),
      format_(format),
      bytesPerPixel_(BytesPerPixel(format)),
      scan0_(scan0),
      stride_(stride),
      owned_(std::move(owned)) {}

GpStatus Bitmap::Create(INT width, INT height, INT stride, PixelFormat format, BYTE* scan0,
                        std::unique_ptr<Bitmap>& made) {
  const int bytesPerPixel = BytesPerPixel(format);
  if (bytesPerPixel == 0 || width <= 0 || height <= 0) return InvalidParameter;
  const int64_t rowBytes = static_cast<int64_t>(width) * bytesPerPixel;
  if (scan0 != nullptr) {
    // Rows that overlap would make one pixel two; the stride's size alone
    // bounds the row, since |stride| fits an INT.
    if (Magnitude(stride) < rowBytes) return InvalidParameter;
    made.reset(new Bitmap(width, height, format, scan0, stride, nullptr));
    return Ok;
  }
  const int64_t natural = (rowBytes + 3) / 4 * 4;
  // The stride handed out by a lock must be able to say the row length.
  if (natural > std::numeric_limits<INT>::max()) return InvalidParameter;
  if (stride != 0 && stride != natural) return InvalidParameter;
  const uint64_t bytes = static_cast<uint64_t>(natural) * static_cast<uint64_t>(height);
  if (bytes > kMaxOwnedBytes) return OutOfMemory;
  // calloc rather than a zero-filled new: the pages are zero without being
  // touched, so a big bitmap costs memory only where it is drawn on.
  OwnedPixels pixels(static_cast<BYTE*>(std::calloc(static_cast<size_t>(bytes), 1)));
  if (!pixels) return OutOfMemory;
  BYTE* first = pixels.get();
  made.reset(
      new Bitmap(width, height, format, first, static_cast<ptrdiff_t>(natural), std::move(pixels)));
  return Ok;
}

GpStatus Bitmap::Lock(const GpRect* rect, UINT flags, PixelFormat format, BitmapData& data) {
  if (format != format_) return InvalidParameter;
  // The mode matters only to a lock into the caller's buffer, where it says
  // which way to copy. A lock of the bitmap's own pixels hands them out as
  // they are, so a mode of 0 locks them as well as any.
  if ((flags & ~kKnownLockFlags) != 0) return InvalidParameter;
  const GpRect area = rect != nullptr ? *rect : GpRect{0, 0, width_, height_};
  if (area.X < 0 || area.Y < 0 || area.Width <= 0 || area.Height <= 0 ||
      static_cast<int64_t>(area.X) + area.Width > width_ ||
      static_cast<int64_t>(area.Y) + area.Height > height_) {
    return InvalidParameter;
  }
  const size_t areaBytes = static_cast<size_t>(area.Width) * bytesPerPixel_;
  BYTE* user = nullptr;
  ptrdiff_t userStride = 0;
  if ((flags & ImageLockModeUserInputBuf) != 0) {
    user = static_cast<BYTE*>(data.Scan0);
    userStride = data.Stride;
    if (user == nullptr || Magnitude(data.Stride) < static_cast<int64_t>(areaBytes)) {
      return InvalidParameter;
    }
  }
  if (locked_) return ObjectBusy;

  BYTE* first = Row(area.Y) + static_cast<ptrdiff_t>(area.X) * bytesPerPixel_;
  if (user != nullptr && (flags & ImageLockModeRead) != 0) {
    for (int y = 0; y < area.Height; ++y) {
      std::memcpy(user + y * userStride, first + y * stride_, areaBytes);
    }
  }
  locked_ = true;
  ++lockId_;
  lockFlags_ = flags;
  lockRect_ = area;
  userBuffer_ = user;
  userStride_ = userStride;

  data.Width = static_cast<UINT>(area.Width);
  data.Height = static_cast<UINT>(area.Height);
  data.PixelFormat = format_;
  if (user == nullptr) {
    data.Stride = static_cast<INT>(stride_);
    data.Scan0 = first;
  }
  data.Reserved = lockId_;
  return Ok;
}

GpStatus Bitmap::Unlock(const BitmapData& data) {
  if (!locked_) return WrongState;
  // Only the lock's own record ends it; the rest of the record is the
  // caller's to scribble on.
  if (data.Reserved != lockId_) return InvalidParameter;
  if (userBuffer_ != nullptr && (lockFlags_ & ImageLockModeWrite) != 0) {
    const size_t areaBytes = static_cast<size_t>(lockRect_.Width) * bytesPerPixel_;
    BYTE* first = Row(lockRect_.Y) + static_cast<ptrdiff_t>(lockRect_.X) * bytesPerPixel_;
    for (int y = 0; y < lockRect_.Height; ++y) {
      std::memcpy(first + y * stride_, userBuffer_ + y * userStride_, areaBytes);
    }
  }
  locked_ = false;
  userBuffer_ = nullptr;
  userStride_ = 0;
  return Ok;
}

GpStatus Bitmap::RotateFlip(RotateFlipType type) {
  if (type < RotateNoneFlipNone || type > 7) return InvalidParameter;
  if (locked_) return ObjectBusy;
  if (type == RotateNoneFlipNone) return Ok;
  if (type != RotateNoneFlipY) return NotImplemented;
  // Only the pixels move; the bytes that pad a row stay where they are.
  const size_t rowBytes = RowBytes();
  for (int top = 0, bottom = height_ - 1; top < bottom; ++top, --bottom) {
    std::swap_ranges(Row(top), Row(top) + rowBytes, Row(bottom));
  }
  return Ok;
}

GpStatus Bitmap::SetScan0(INT stride, BYTE* scan0) {
  if (owned_) return InvalidParameter;
  if (locked_) return ObjectBusy;
  if (scan0 == nullptr || Magnitude(stride) < static_cast<int64_t>(RowBytes())) {
    return InvalidParameter;
  }
  scan0_ = scan0;
  stride_ = stride;
  return Ok;
}

void Bitmap::Fill(int64_t left, int64_t top, int64_t right, int64_t bottom, ARGB colour) {
  left = std::max<int64_t>(left, 0);
  top = std::max<int64_t>(top, 0);
  right = std::min<int64_t>(right, width_);
  bottom = std::min<int64_t>(bottom, height_);
  if (left >= right || top >= bottom) return;
  uint8_t bytes[4];
  ColourBytes(colour, bytes);
  const size_t n = static_cast<size_t>(bytesPerPixel_);
  for (int64_t y = top; y < bottom; ++y) {
    BYTE* p = Row(y) + left * bytesPerPixel_;
    for (int64_t x = left; x < right; ++x, p += n) std::memcpy(p, bytes, n);
  }
}

void Bitmap::Blend(int64_t x, int64_t y, const uint8_t* coverage, int width, int rows,
                   ARGB colour) {
  const int64_t left = std::max<int64_t>(x, 0);
  const int64_t top = std::max<int64_t>(y, 0);
  const int64_t right = std::min<int64_t>(x + width, width_);
  const int64_t bottom = std::min<int64_t>(y + rows, height_);
  if (left >= right || top >= bottom) return;
  uint8_t c[4];
  ColourBytes(colour, c);
  const uint32_t alpha = c[3];
  const bool fourth = bytesPerPixel_ == 4;
  for (int64_t py = top; py < bottom; ++py) {
    const uint8_t* mask = coverage + (py - y) * width + (left - x);
    BYTE* p = Row(py) + left * bytesPerPixel_;
    for (int64_t px = left; px < right; ++px, ++mask, p += bytesPerPixel_) {
      uint32_t cov = *mask;
      if (alpha != 255) cov = (cov * alpha + 127u) / 255u;
      if (cov == 0) continue;
      p[0] = Mix(p[0], c[0], cov);
      p[1] = Mix(p[1], c[1], cov);
      p[2] = Mix(p[2], c[2], cov);
      // The fourth byte is coverage laid over the pixel's own: it moves
      // toward opaque by the same rule.
      if (fourth) p[3] = Mix(p[3], 255, cov);
    }
  }
}

}  // namespace kp::gfx
