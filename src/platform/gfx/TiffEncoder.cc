// The TIFF writer, on libtiff: one directory, 8-bit RGB with contiguous
// samples, LZW, in libtiff's default strips. libtiff writes through
// procedures of ours onto the sink. Its errors and warnings go to handlers
// given with this file's open options, which keep them from the library's
// process-wide handlers (and so from the standard error stream); a failure
// is seen in the calls' results.
#include <tiffio.h>

#include <cstdio>
#include <memory>

#include "platform/gfx/ImageEncoders.h"

namespace kp::gfx {
namespace {

ImageSink& SinkOf(thandle_t handle) { return *static_cast<ImageSink*>(handle); }

tmsize_t ReadFromSink(thandle_t, void*, tmsize_t) {
  // A file opened for writing alone is never read.
  return -1;
}

tmsize_t WriteToSink(thandle_t handle, void* bytes, tmsize_t count) {
  if (count < 0) return -1;
  return SinkOf(handle).Write(bytes, static_cast<size_t>(count)) ? count : -1;
}

toff_t SeekInSink(thandle_t handle, toff_t offset, int whence) {
  ImageSink& sink = SinkOf(handle);
  uint64_t base = 0;
  if (whence == SEEK_CUR) {
    base = sink.Position();
  } else if (whence == SEEK_END) {
    base = sink.Size();
  } else if (whence != SEEK_SET) {
    return static_cast<toff_t>(-1);
  }
  // libtiff passes a backward move as the offset's two's complement.
  const uint64_t target = base + offset;
  if (!sink.Seek(target)) return static_cast<toff_t>(-1);
  return target;
}

int CloseSink(thandle_t) { return 0; }
toff_t SinkSize(thandle_t handle) { return SinkOf(handle).Size(); }
int MapNothing(thandle_t, void**, toff_t*) { return 0; }
void UnmapNothing(thandle_t, void*, toff_t) {}

// Answering 1 tells libtiff the message has been dealt with.
int Swallow(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct FreeOptions {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// Frees the structure without writing anything more: what is complete has
// been written by TIFFWriteDirectory.
struct CleanUpTiff {
  void operator()(TIFF* tiff) const { TIFFCleanup(tiff); }
};

}  // namespace

bool EncodeTiff(const PixelView& picture, ImageSink& sink) {
  const size_t rowBytes = static_cast<size_t>(picture.width) * 3;
  auto row = std::make_unique_for_overwrite<uint8_t[]>(rowBytes);

  std::unique_ptr<TIFFOpenOptions, FreeOptions> options(TIFFOpenOptionsAlloc());
  if (!options) return false;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), Swallow, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), Swallow, nullptr);
  std::unique_ptr<TIFF, CleanUpTiff> tiff(
      TIFFClientOpenExt("image", "w", &sink, ReadFromSink, WriteToSink, SeekInSink, CloseSink,
                        SinkSize, MapNothing, UnmapNothing, options.get()));
  if (!tiff) return false;
  TIFF* t = tiff.get();
  const bool described =
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(picture.width)) == 1 &&
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(picture.height)) == 1 &&
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8) == 1 &&
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3) == 1 &&
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) == 1 &&
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
      TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1 &&
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1 &&
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0)) == 1;
  if (!described) return false;
  for (int y = 0; y < picture.height; ++y) {
    // TIFF's RGB is red first.
    const uint8_t* p = PictureRow(picture, y);
    uint8_t* q = row.get();
    for (int x = 0; x < picture.width; ++x, p += 3, q += 3) {
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
    }
    if (TIFFWriteScanline(t, row.get(), static_cast<uint32_t>(y), 0) < 0) return false;
  }
  return TIFFWriteDirectory(t) == 1;
}

}  // namespace kp::gfx
