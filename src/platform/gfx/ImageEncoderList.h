// The built-in encoders as GdipGetImageEncoders lists them and
// GdipSaveImageToFile finds them: one fixed table, read-only, so any thread
// may use it at any time.
#pragma once

#include <cstddef>
#include <span>

#include "platform/gfx/Gdiplus.h"
#include "platform/gfx/ImageEncoding.h"

namespace kp::gfx {

struct EncoderEntry {
  CLSID clsid;
  GUID formatId;
  ImageFormat format;
  const WCHAR* codecName;
  const WCHAR* formatDescription;
  const WCHAR* filenameExtension;
  const WCHAR* mimeType;
  // signatureCount patterns of signatureSize bytes, one after the other.
  DWORD signatureCount;
  DWORD signatureSize;
  const BYTE* signatures;
};

class ImageEncoderList {
 public:
  // In list order: BMP, JPEG, GIF, TIFF, PNG.
  static std::span<const EncoderEntry> Entries();
  // The encoder of a class id, or null.
  static const EncoderEntry* Find(const CLSID& clsid);
  // The bytes the whole list takes in a caller's buffer.
  static size_t ListBytes();
  // Writes the list into a buffer of ListBytes() bytes, aligned for
  // ImageCodecInfo; every pointer written points into that buffer.
  static void WriteList(ImageCodecInfo* buffer);
};

}  // namespace kp::gfx
