// EncodeImage: the view's checks, then the encoder of the format. The memory
// form writes through a sink that grows the caller's vector.
#include "platform/gfx/ImageEncoding.h"

#include <cstring>
#include <limits>
#include <new>

#include "platform/gfx/ImageEncoders.h"

namespace kp::gfx {
namespace {

// The caller's vector as a sink. Growth that fails (bad_alloc) ends the
// encoding as any failed write does.
class MemorySink final : public ImageSink {
 public:
  explicit MemorySink(std::vector<uint8_t>& out) : out_(out) {}

  bool Write(const void* bytes, size_t count) noexcept override {
    if (count == 0) return true;
    try {
      if (position_ > out_.size()) out_.resize(position_, 0);
      const size_t end = position_ + count;
      if (end < position_) return false;
      if (end > out_.size()) out_.resize(end);
      std::memcpy(out_.data() + position_, bytes, count);
      position_ = end;
      return true;
    } catch (...) {
      return false;
    }
  }
  bool Seek(uint64_t position) noexcept override {
    if (position > std::numeric_limits<size_t>::max()) return false;
    position_ = static_cast<size_t>(position);
    return true;
  }
  uint64_t Position() const noexcept override { return position_; }
  uint64_t Size() const noexcept override { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
  size_t position_ = 0;
};

uint64_t Magnitude(ptrdiff_t stride) {
  return stride < 0 ? uint64_t{0} - static_cast<uint64_t>(stride) : static_cast<uint64_t>(stride);
}

// A first guess at the file's size, so that the vector seldom grows while
// the encoder writes: exact for BMP, generous for the others.
size_t ExpectedBytes(ImageFormat format, const PixelView& picture) {
  const uint64_t pixels = static_cast<uint64_t>(picture.width) * picture.height;
  uint64_t bytes = 0;
  switch (format) {
    case ImageFormat::Bmp:
      bytes = 54 + (static_cast<uint64_t>(picture.width) * 3 + 3) / 4 * 4 * picture.height;
      break;
    case ImageFormat::Jpeg: bytes = pixels / 2 + 1024; break;
    case ImageFormat::Gif: bytes = pixels + 1024; break;
    case ImageFormat::Tiff:
    case ImageFormat::Png: bytes = pixels * 3 + 4096; break;
  }
  // A reservation is only a hint; a huge one is left to growth.
  constexpr uint64_t kMostReserved = uint64_t{1} << 28;
  return static_cast<size_t>(bytes < kMostReserved ? bytes : kMostReserved);
}

}  // namespace

bool IsReadableView(const PixelView& picture) {
  if (picture.scan0 == nullptr || picture.width < 1 || picture.height < 1) return false;
  const uint64_t rowBytes = static_cast<uint64_t>(picture.width) * 3;
  const uint64_t step = Magnitude(picture.stride);
  if (step < rowBytes) return false;
  // From the lowest address any row starts at to the end of the highest
  // row: it must fit a ptrdiff_t and lie inside the address space.
  uint64_t between = 0;
  uint64_t span = 0;
  if (__builtin_mul_overflow(step, static_cast<uint64_t>(picture.height - 1), &between) ||
      __builtin_add_overflow(between, rowBytes, &span) ||
      span > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) {
    return false;
  }
  // Row 0 is the highest row when the stride is negative, the lowest
  // otherwise.
  const auto first = reinterpret_cast<uintptr_t>(picture.scan0);
  constexpr uintptr_t kTop = std::numeric_limits<uintptr_t>::max();
  if (picture.stride < 0) return first >= between && first <= kTop - rowBytes;
  return first <= kTop - span;
}

bool EncodeImage(ImageFormat format, const PixelView& picture, const EncodeOptions& options,
                 ImageSink& sink) {
  if (!IsReadableView(picture)) return false;
  // The encoders allocate their work buffers before any library call, so
  // an allocation that fails is thrown from our own frames only.
  try {
    switch (format) {
      case ImageFormat::Bmp: return EncodeBmp(picture, sink);
      case ImageFormat::Jpeg:
        if (options.jpegQuality < 0 || options.jpegQuality > 100) return false;
        return EncodeJpeg(picture, options.jpegQuality, sink);
      case ImageFormat::Gif: return EncodeGif(picture, sink);
      case ImageFormat::Tiff: return EncodeTiff(picture, sink);
      case ImageFormat::Png: return EncodePng(picture, sink);
    }
  } catch (...) {
  }
  return false;
}

bool EncodeImage(ImageFormat format, const PixelView& picture, const EncodeOptions& options,
                 std::vector<uint8_t>& out) {
  out.clear();
  if (!IsReadableView(picture)) return false;
  bool done = false;
  try {
    out.reserve(ExpectedBytes(format, picture));
    MemorySink sink(out);
    done = EncodeImage(format, picture, options, sink);
  } catch (...) {
    done = false;
  }
  if (!done) out.clear();
  return done;
}

}  // namespace kp::gfx
