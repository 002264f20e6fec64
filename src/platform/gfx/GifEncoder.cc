// The GIF writer, on giflib: the picture told in at most 256 colours by
// IndexedPicture (its own colours when it has no more, else a median cut
// with full 8-bit entries, no dithering), written as one GIF89a frame whose
// global colour table is the palette, rounded up to a power of two entries.
// giflib's own quantizer is not used: it would give each entry the value of
// its 5-bit histogram cell, so that even white would come out as 248, and it
// keeps its sort axis in a static of the library, which would force one
// quantization at a time.
#include <gif_lib.h>

#include <memory>

#include "platform/gfx/ImageEncoders.h"
#include "platform/gfx/IndexedPicture.h"

namespace kp::gfx {
namespace {

// GIF sizes are 16-bit fields.
constexpr int kLargestDimension = 0xFFFF;
constexpr int kPaletteEntries = 256;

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
  IndexedPicture indexed(picture);
  const int colourCount = indexed.Colours();
  if (colourCount < 1 || colourCount > kPaletteEntries) return false;
  GifColorType colours[kPaletteEntries] = {};
  for (int i = 0; i < colourCount; ++i) {
    const PaletteColour& c = indexed.Palette()[i];
    colours[i] = GifColorType{c.red, c.green, c.blue};
  }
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
    if (EGifPutLine(gif.get(), indexed.Row(y), width) != GIF_OK) {
      return false;
    }
  }
  if (EGifCloseFile(gif.release(), &error) != GIF_OK) return false;
  return !output.failed;
}

}  // namespace kp::gfx
