// The GIF writer, on giflib: the picture is reduced to at most 256 colours by
// giflib's quantizer (Heckbert's median cut over a 5-bit-a-channel
// histogram, no dithering), then written as one GIF89a frame whose global
// colour table is the palette, rounded up to a power of two entries.
//
// The quantizer keeps the axis it sorts along in a static variable of the
// library, so two quantizations at once would sort by each other's axis.
// A lock of our own lets one through at a time; the rest of the encoding
// runs in parallel.
#include <gif_lib.h>

#include <memory>

#include "platform/gfx/ImageEncoders.h"
#include "platform/sync/Mutex.h"

namespace kp::gfx {
namespace {

// GIF sizes are 16-bit fields.
constexpr int kLargestDimension = 0xFFFF;
constexpr int kPaletteEntries = 256;

Mutex& QuantizerMutex() {
  static Mutex mutex;
  return mutex;
}

// What giflib's output function sees of the sink. giflib does not check
// every write it makes (the trailer's, for one), so the failure is kept here
// as well and looked at once the file is closed.
struct GifOutput {
  ImageSink* sink = nullptr;
  bool failed = false;
};

int WriteToSink(GifFileType* gif, const GifByteType* bytes, int count) {
  auto* output = static_cast<GifOutput*>(gif->UserData);
  if (count < 0 || !output->sink->Write(bytes, static_cast<size_t>(count))) {
    output->failed = true;
    return 0;
  }
  return count;
}

struct FreeColourMap {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

// Closing writes the trailer and frees the structure; an encoder that fails
// on the way closes it all the same.
struct CloseGif {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    EGifCloseFile(gif, &ignored);
  }
};

}  // namespace

bool EncodeGif(const PixelView& picture, ImageSink& sink) {
  const int width = picture.width;
  const int height = picture.height;
  if (width > kLargestDimension || height > kLargestDimension) return false;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);

  // The quantizer reads the picture as three planes, red, green and blue.
  auto planes = std::make_unique_for_overwrite<GifByteType[]>(pixels * 3);
  auto indices = std::make_unique_for_overwrite<GifByteType[]>(pixels);
  GifByteType* red = planes.get();
  GifByteType* green = red + pixels;
  GifByteType* blue = green + pixels;
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = PictureRow(picture, y);
    const size_t start = static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x, p += 3) {
      blue[start + x] = p[0];
      green[start + x] = p[1];
      red[start + x] = p[2];
    }
  }

  GifColorType colours[kPaletteEntries] = {};
  int colourCount = kPaletteEntries;
  {
    MutexLock lock(QuantizerMutex());
    if (GifQuantizeBuffer(static_cast<unsigned>(width), static_cast<unsigned>(height),
                          &colourCount, red, green, blue, indices.get(), colours) != GIF_OK) {
      return false;
    }
  }
  planes.reset();
  if (colourCount < 1 || colourCount > kPaletteEntries) return false;
  // A colour table has a power of two entries, at least two; the entries
  // past the palette are black, and no pixel uses them.
  const int tableSize = 1 << GifBitSize(colourCount);
  std::unique_ptr<ColorMapObject, FreeColourMap> palette(GifMakeMapObject(tableSize, colours));
  if (!palette) return false;

  GifOutput output{&sink, false};
  int error = 0;
  std::unique_ptr<GifFileType, CloseGif> gif(EGifOpen(&output, WriteToSink, &error));
  if (!gif) return false;
  EGifSetGifVersion(gif.get(), true);
  if (EGifPutScreenDesc(gif.get(), width, height, 8, 0, palette.get()) != GIF_OK ||
      EGifPutImageDesc(gif.get(), 0, 0, width, height, false, nullptr) != GIF_OK) {
    return false;
  }
  for (int y = 0; y < height; ++y) {
    if (EGifPutLine(gif.get(), indices.get() + static_cast<size_t>(y) * width, width) !=
        GIF_OK) {
      return false;
    }
  }
  if (EGifCloseFile(gif.release(), &error) != GIF_OK) return false;
  return !output.failed;
}

}  // namespace kp::gfx
