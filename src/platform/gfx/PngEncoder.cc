// The PNG writer, on libpng. libpng reports errors by calling our handler,
// which must not return: it jumps back to the setjmp in EncodePng, where the
// write is torn down. Warnings are dropped. Everything libpng needs lives in
// this call's own structures, so calls on several threads do not meet.
#include <png.h>
#include <zlib.h>

#include <csetjmp>

#include "platform/gfx/ImageEncoders.h"

namespace kp::gfx {
namespace {

// Chosen for speed on camera pictures (bench/EncoderBench.cc): the Sub
// filter, then zlib's run-length strategy, which looks for runs only (the
// level then matters only in being above 0). Sensor noise leaves deflate's
// string matches little to find in the filtered rows, so the Huffman codes
// do the work: an 800 x 600 frame is written about a seventh faster than at
// level 1 with zlib's default strategy and some 13 times faster than at
// libpng's defaults, in a file a sixth smaller than level 1's and 3 % larger
// than the defaults'. Flat areas filter to runs of zeros, which the strategy
// is made for. The file is a standard PNG whatever the choice.
constexpr int kCompressionLevel = 1;
constexpr int kFilters = PNG_FILTER_SUB;
constexpr int kStrategy = Z_RLE;

// libpng's own ceiling for either dimension (2^31 - 1), instead of its
// default limit of a million pixels, which is meant for readers.
constexpr png_uint_32 kLargestDimension = 0x7FFFFFFF;

[[noreturn]] void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

void WriteToSink(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<ImageSink*>(png_get_io_ptr(png));
  if (!sink->Write(data, length)) png_error(png, "write failed");
}

void FlushSink(png_structp) {}

// The owner of a write structure and its info structure.
class PngWrite {
 public:
  PngWrite() {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~PngWrite() {
    if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
  }
  PngWrite(const PngWrite&) = delete;
  PngWrite& operator=(const PngWrite&) = delete;

  bool Made() const { return png_ != nullptr && info_ != nullptr; }
  png_structp Png() const { return png_; }
  png_infop Info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace

bool EncodePng(const PixelView& picture, ImageSink& sink) {
  PngWrite write;
  if (!write.Made()) return false;
  png_structp png = write.Png();
  png_infop info = write.Info();
  // Nothing between here and the end has a destructor to be skipped by the
  // jump; the owner above is torn down on return either way.
  if (setjmp(png_jmpbuf(png)) != 0) return false;

  png_set_write_fn(png, &sink, WriteToSink, FlushSink);
  png_set_user_limits(png, kLargestDimension, kLargestDimension);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
               static_cast<png_uint_32>(picture.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kCompressionLevel);
  png_set_compression_strategy(png, kStrategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, kFilters);
  png_write_info(png, info);
  // libpng copies each row before transforming it, so the caller's pixels
  // are only read.
  png_set_bgr(png);
  for (int y = 0; y < picture.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(PictureRow(picture, y)));
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace kp::gfx
