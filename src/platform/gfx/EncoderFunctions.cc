// The flat API of the image encoders: the encoder list, and saving a bitmap
// as a file. Every argument is checked before anything is created; the
// pixels are read where the bitmap keeps them and stream through the
// encoder into the file being saved. No exception crosses the API.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/com/Automation.h"
#include "platform/gfx/Bitmap.h"
#include "platform/gfx/Gdiplus.h"
#include "platform/gfx/Guarded.h"
#include "platform/gfx/ImageEncoderList.h"
#include "platform/gfx/ImageEncoding.h"
#include "platform/gfx/ObjectTable.h"
#include "platform/gfx/PixelRows.h"
#include "platform/gfx/ReplacingFile.h"

using kp::gfx::Bitmap;
using kp::gfx::EncodeOptions;
using kp::gfx::EncoderEntry;
using kp::gfx::Guarded;
using kp::gfx::ImageEncoderList;
using kp::gfx::ImageFormat;
using kp::gfx::ObjectTable;
using kp::gfx::PixelView;
using kp::gfx::ReplacingFile;

namespace {

// What a stock JPEG encoder uses when the caller names no quality.
constexpr int kDefaultJpegQuality = 75;

// The options a parameter list asks the encoder of format for; false for a
// list that encoder refuses.
bool ReadParameters(ImageFormat format, const EncoderParameters* parameters,
                    EncodeOptions& options) {
  options.jpegQuality = kDefaultJpegQuality;
  if (parameters == nullptr) return true;
  bool qualitySeen = false;
  for (UINT i = 0; i < parameters->Count; ++i) {
    const EncoderParameter& p = parameters->Parameter[i];
    if (p.Value == nullptr || p.NumberOfValues == 0) return false;
    if (format != ImageFormat::Jpeg || !(p.Guid == EncoderQuality)) continue;
    if (qualitySeen || p.Type != EncoderParameterValueTypeLong || p.NumberOfValues != 1) {
      return false;
    }
    ULONG quality = 0;
    std::memcpy(&quality, p.Value, sizeof quality);
    if (quality > 100) return false;
    options.jpegQuality = static_cast<int>(quality);
    qualitySeen = true;
  }
  return true;
}

// The UTF-8 path of a UTF-16 name; false for an empty name or a surrogate
// without its partner, which no path can spell.
bool PathOf(const WCHAR* name, std::string& path) {
  const std::u16string_view text(name);
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
  }
  path = kp::Utf16ToUtf8(text);
  return true;
}

// The bitmap as the encoders read it. A 24-bit bitmap is its own rows; a
// 32-bit one is packed into copy first, its fourth byte dropped.
PixelView ViewOf(const Bitmap& bitmap, std::unique_ptr<uint8_t[]>& copy) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  if (bitmap.Format() == PixelFormat24bppRGB) {
    return PixelView{bitmap.FirstRow(), width, height, bitmap.Stride()};
  }
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  copy = std::make_unique_for_overwrite<uint8_t[]>(rowBytes * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    kp::gfx::ConvertRow(bitmap.FirstRow() + static_cast<ptrdiff_t>(y) * bitmap.Stride(), 4,
                        copy.get() + rowBytes * static_cast<size_t>(y), 3,
                        static_cast<size_t>(width), kp::gfx::kKeepFourth);
  }
  return PixelView{copy.get(), width, height, static_cast<ptrdiff_t>(rowBytes)};
}

}  // namespace

extern "C" {

GpStatus GdipGetImageEncodersSize(UINT* numEncoders, UINT* size) {
  if (numEncoders == nullptr || size == nullptr) return InvalidParameter;
  *numEncoders = static_cast<UINT>(ImageEncoderList::Entries().size());
  *size = static_cast<UINT>(ImageEncoderList::ListBytes());
  return Ok;
}

GpStatus GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders) {
  if (encoders == nullptr || numEncoders != ImageEncoderList::Entries().size()) {
    return InvalidParameter;
  }
  if (reinterpret_cast<uintptr_t>(encoders) % alignof(ImageCodecInfo) != 0) {
    return InvalidParameter;
  }
  if (size < ImageEncoderList::ListBytes()) return InsufficientBuffer;
  ImageEncoderList::WriteList(encoders);
  return Ok;
}

GpStatus GdipSaveImageToFile(GpImage* image, const WCHAR* filename, const CLSID* clsidEncoder,
                             const EncoderParameters* encoderParams) {
  return Guarded([&] {
    Bitmap* bitmap = ObjectTable::Instance().Find<Bitmap>(image);
    if (bitmap == nullptr || filename == nullptr || clsidEncoder == nullptr) {
      return InvalidParameter;
    }
    const EncoderEntry* encoder = ImageEncoderList::Find(*clsidEncoder);
    if (encoder == nullptr) return FileNotFound;
    EncodeOptions options;
    std::string path;
    if (!ReadParameters(encoder->format, encoderParams, options) || !PathOf(filename, path)) {
      return InvalidParameter;
    }
    if (bitmap->Locked()) return ObjectBusy;

    std::unique_ptr<uint8_t[]> copy;
    const PixelView view = ViewOf(*bitmap, copy);
    ReplacingFile file;
    if (GpStatus status = file.Open(path); status != Ok) return status;
    if (!kp::gfx::EncodeImage(encoder->format, view, options, file)) {
      // The file's own failure says more than the encoder's giving up.
      const GpStatus failure = file.Failure();
      return failure != Ok ? failure : GenericError;
    }
    return file.Commit();
  });
}

}  // extern "C"
