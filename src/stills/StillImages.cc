#include "stills/StillImages.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/com/Automation.h"

namespace kestrova {

bool StillImages::ComposeCurrentStill(std::optional<FrameSize> stream) {
  if (!stream) return false;
  return composer_.ComposeStill(pump_, stream->width, stream->height);
}

GpBitmap* StillImages::MakeStillBitmap() {
  if (composer_.Length() <= 0) return nullptr;
  // The composed rows are bottom-up; seen from the last row with a negative
  // stride they are the picture the right way up, without a flip.
  const int32_t stride = composer_.Stride();
  BYTE* top = composer_.Pixels() + static_cast<ptrdiff_t>(composer_.Height() - 1) * stride;
  GpBitmap* bitmap = nullptr;
  if (GdipCreateBitmapFromScan0(composer_.Width(), composer_.Height(), -stride, PixelFormat24bppRGB,
                                top, &bitmap) != Ok) {
    return nullptr;
  }
  return bitmap;
}

bool StillImages::SaveCurFrame(std::optional<FrameSize> stream, BSTR fileName, int32_t type,
                               int32_t jpegQuality, std::string& why) {
  // The encoders by type; any other type writes nothing.
  static constexpr const char16_t* kMimeTypes[] = {u"image/bmp", u"image/jpeg", u"image/gif",
                                                   u"image/tiff", u"image/png"};
  if (type < 0 || type > 4) {
    why = "the type " + std::to_string(type) + " is none of 0 to 4 (BMP, JPEG, GIF, TIFF, PNG)";
    return false;
  }
  if (kp::BstrView(fileName).find(u'\0') != std::u16string_view::npos) {
    why = "the file name holds a NUL character";
    return false;
  }
  if (!stream) {
    why = "no preview runs";
    return false;
  }
  if (!ComposeCurrentStill(stream)) {
    why = "no picture has come from the device yet";
    return false;
  }
  CLSID encoder{};
  if (FindEncoder(kMimeTypes[type], encoder) < 0) {
    why = "there is no encoder for the type";
    return false;
  }
  GpBitmap* still = MakeStillBitmap();
  if (still == nullptr) {
    why = "there is no memory for the picture";
    return false;
  }
  LONG quality = jpegQuality;
  EncoderParameters parameters{};
  parameters.Count = 1;
  parameters.Parameter[0] = {EncoderQuality, 1, EncoderParameterValueTypeLong, &quality};
  // The name goes to the encoder as it stands: its extension is not
  // compared with the type. A failed save leaves an existing file alone.
  const char16_t* name = fileName != nullptr ? fileName : u"";
  errno = 0;
  const GpStatus status = GdipSaveImageToFile(reinterpret_cast<GpImage*>(still), name, &encoder,
                                              type == 1 ? &parameters : nullptr);
  // The drawing library answers a status; the system's error it met is
  // still in errno.
  const int error = errno;
  GdipDisposeImage(reinterpret_cast<GpImage*>(still));
  if (status == Ok) return true;
  std::string path;
  try {
    path = kp::Utf16ToUtf8(kp::BstrView(fileName));
  } catch (const std::bad_alloc&) {
  }
  why = "the file '" + path + "' cannot be written: ";
  if (path.empty()) {
    why += "the name is empty";
  } else if (error != 0) {
    why += std::strerror(error);
  } else if (status == AccessDenied) {
    why += "access is denied";
  } else if (status == OutOfMemory) {
    why += "there is no memory for it";
  } else {
    why += "the drawing library's status " + std::to_string(static_cast<int>(status));
  }
  return false;
}

BITMAPINFOHEADER StillImages::StillHeader() const {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = composer_.Width();
  header.biHeight = composer_.Height();  // positive: rows bottom-up, as composed
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(composer_.Length());
  return header;
}

HGLOBAL StillImages::ComposedDib() {
  const BITMAPINFOHEADER header = StillHeader();
  const int32_t length = composer_.Length();
  // The 40-byte header, the pixels with no colour table, 4 unused bytes.
  const SIZE_T bytes = sizeof header + static_cast<SIZE_T>(length) + 4;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  void* memory = block != nullptr ? GlobalLock(block) : nullptr;
  if (memory == nullptr) {
    if (block != nullptr) GlobalFree(block);
    return nullptr;
  }
  auto* p = static_cast<uint8_t*>(memory);
  std::memcpy(p, &header, sizeof header);
  std::memcpy(p + sizeof header, composer_.Pixels(), static_cast<size_t>(length));
  std::memset(p + sizeof header + length, 0, 4);
  GlobalUnlock(block);
  return block;
}

bool StillImages::Copy(std::optional<FrameSize> stream, HWND owner) {
  if (!stream) return false;
  if (!OpenClipboard(owner)) return true;
  // The clipboard stays open across the composition. Without a picture
  // (no frame of this stream yet) what another program put there stays.
  if (ComposeCurrentStill(stream)) {
    EmptyClipboard();
    if (HGLOBAL block = ComposedDib(); block != nullptr) {
      // The clipboard owns the block from here; a block it refused is ours
      // to free.
      if (SetClipboardData(CF_DIB, block) == nullptr) GlobalFree(block);
    }
  }
  CloseClipboard();
  return true;
}

HGLOBAL StillImages::MakeDib(std::optional<FrameSize> stream) {
  if (!ComposeCurrentStill(stream)) return nullptr;
  return ComposedDib();
}

bool StillImages::Draw(std::optional<FrameSize> stream, HDC hdc, const RECT& bounds) {
  if (!ComposeCurrentStill(stream)) return false;
  const BITMAPINFOHEADER header = StillHeader();
  HDRAWDIB drawer = DrawDibOpen();
  if (drawer == nullptr) return false;
  const BOOL drawn = DrawDibDraw(drawer, hdc, bounds.left, bounds.top, bounds.right - bounds.left,
                                 bounds.bottom - bounds.top, &header, composer_.Pixels(), 0, 0,
                                 header.biWidth, header.biHeight, 0);
  DrawDibClose(drawer);
  return drawn != FALSE;
}

HRESULT StillImages::GetCurFrame(std::optional<FrameSize> stream, FrameSize arraySize,
                                 SAFEARRAY** out) {
  *out = nullptr;
  const uint64_t bytes = uint64_t{4} * static_cast<uint32_t>(arraySize.width) *
                         static_cast<uint32_t>(arraySize.height);
  if (arraySize.width <= 0 || arraySize.height <= 0 || bytes > UINT32_MAX) return E_OUTOFMEMORY;
  SAFEARRAYBOUND bound{static_cast<ULONG>(bytes), 0};
  SAFEARRAY* array = SafeArrayCreate(VT_UI1, 1, &bound);
  // An array that cannot be made is an error of its own, not a picture.
  if (array == nullptr) return E_OUTOFMEMORY;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data)) || data == nullptr) {
    SafeArrayDestroy(array);
    return E_OUTOFMEMORY;
  }
  bool drawn = false;
  if (ComposeCurrentStill(stream)) {
    // The upright view drawn 1:1 into a 32-bit bitmap over the array's
    // memory: every pixel gets the still's colour and alpha 255, top row
    // first, with no copy between.
    GpBitmap* still = MakeStillBitmap();
    GpBitmap* target = nullptr;
    GpGraphics* graphics = nullptr;
    if (still != nullptr &&
        GdipCreateBitmapFromScan0(arraySize.width, arraySize.height, arraySize.width * 4,
                                  PixelFormat32bppARGB, static_cast<BYTE*>(data), &target) == Ok &&
        GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(target), &graphics) == Ok) {
      drawn = GdipDrawImageI(graphics, reinterpret_cast<GpImage*>(still), 0, 0) == Ok;
    }
    if (graphics != nullptr) GdipDeleteGraphics(graphics);
    if (target != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(target));
    if (still != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(still));
  }
  if (!drawn) {
    // Opaque black: every fourth byte, the alpha, 255.
    auto* p = static_cast<uint8_t*>(data);
    for (uint64_t k = 0; k < bytes; k += 4) {
      p[k] = p[k + 1] = p[k + 2] = 0;
      p[k + 3] = 255;
    }
  }
  SafeArrayUnaccessData(array);
  *out = array;
  return S_OK;
}

void StillImages::CaptureToVBPicture(std::optional<FrameSize> stream, IPictureDisp** out) {
  *out = nullptr;
  if (!ComposeCurrentStill(stream)) return;
  GpBitmap* still = MakeStillBitmap();
  if (still == nullptr) return;
  HBITMAP handle = nullptr;
  if (GdipCreateHBITMAPFromBitmap(still, &handle, 0xFFFFFFFF) == Ok && handle != nullptr) {
    PICTDESC description{};
    description.cbSizeofstruct = sizeof description;
    description.picType = PICTYPE_BITMAP;
    description.bmp.hbitmap = handle;
    description.bmp.hpal = nullptr;
    // The picture owns the handle from here; a picture that was not made
    // leaves it to us.
    if (FAILED(OleCreatePictureIndirect(&description, IID_IPictureDisp, TRUE,
                                        reinterpret_cast<void**>(out)))) {
      *out = nullptr;
      DeleteObject(handle);
    }
  }
  GdipDisposeImage(reinterpret_cast<GpImage*>(still));
}

int32_t StillImages::FindEncoder(const char16_t* mime, CLSID& clsid) {
  UINT count = 0;
  UINT size = 0;
  if (GdipGetImageEncodersSize(&count, &size) != Ok || size == 0) return -1;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (buffer == nullptr) return -1;
  auto* encoders = reinterpret_cast<ImageCodecInfo*>(buffer.get());
  if (GdipGetImageEncoders(count, size, encoders) != Ok) return -1;
  const std::u16string_view wanted(mime);
  for (UINT i = 0; i < count; ++i) {
    if (encoders[i].MimeType != nullptr && wanted == encoders[i].MimeType) {
      clsid = encoders[i].Clsid;
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

}  // namespace kestrova
