/*
 * Keeps the fixed table of built-in encoders and serves it in two ways: as entries to walk or find
 * by class id, and as one flat block in a caller's buffer. The block holds the ImageCodecInfo
 * array, then all strings, then each entry's signature patterns followed by their masks. A caller
 * sizes the buffer with ListBytes and then fills it with WriteList. Both must count the same
 * parts, so a string or pattern added to one has to be added to the other.
 */
#include "platform/gfx/ImageEncoderList.h"

#include <cstring>
#include <string>

namespace kp::gfx {
namespace {

// Signatures: the bytes a file of the format starts with.
constexpr BYTE kBmpSignature[] = {'B', 'M'};
// Three bytes only: the start-of-image marker and the 0xFF that opens the next marker, whose
// second byte differs between files.
constexpr BYTE kJpegSignature[] = {0xFF, 0xD8, 0xFF};
// Two patterns of 6 bytes back to back, so the table gives count 2 and size 6 by hand; sizeof
// would give 12.
constexpr BYTE kGifSignatures[] = {'G', 'I', 'F', '8', '7', 'a', 'G', 'I', 'F', '8', '9', 'a'};
// The little-endian and the big-endian header, 4 bytes each.
constexpr BYTE kTiffSignatures[] = {'I', 'I', 0x2A, 0x00, 'M', 'M', 0x00, 0x2A};
constexpr BYTE kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// The class ids and format ids are Kestrova's own; callers find the
// encoders by MIME type, so only their being fixed matters.
constexpr EncoderEntry kEntries[] = {
    {{0x3766E5AE, 0x9C26, 0x4A91, {0x9E, 0x45, 0x66, 0x74, 0x43, 0x22, 0x85, 0x1A}},
     {0x95FC95F9, 0x8D1F, 0x4FDB, {0x92, 0x61, 0x70, 0xA7, 0x7C, 0xD9, 0x2F, 0xE2}},
     ImageFormat::Bmp,
     u"Kestrova BMP Encoder",
     u"BMP",
     u"*.BMP;*.DIB",
     u"image/bmp",
     1,
     sizeof kBmpSignature,
     kBmpSignature},
    {{0x585FECC5, 0xAA71, 0x4141, {0x81, 0x88, 0x93, 0x64, 0x20, 0x25, 0x37, 0x1E}},
     {0x8CEA05A6, 0xEE90, 0x4A28, {0x92, 0xA6, 0x12, 0x18, 0xB8, 0x98, 0x9F, 0x8F}},
     ImageFormat::Jpeg,
     u"Kestrova JPEG Encoder",
     u"JPEG",
     u"*.JPG;*.JPEG;*.JPE;*.JFIF",
     u"image/jpeg",
     1,
     sizeof kJpegSignature,
     kJpegSignature},
    {{0x7DA11AB4, 0x0D1B, 0x4E7F, {0xB0, 0x49, 0xF4, 0xE9, 0x05, 0xA2, 0x0D, 0x26}},
     {0xA9A46213, 0xB427, 0x4455, {0x9B, 0xDA, 0x89, 0x24, 0x64, 0x75, 0x8D, 0x5B}},
     ImageFormat::Gif,
     u"Kestrova GIF Encoder",
     u"GIF",
     u"*.GIF",
     u"image/gif",
     2,
     6,
     kGifSignatures},
    {{0xF4E61571, 0xFCF9, 0x408A, {0xB4, 0x39, 0x5D, 0xFE, 0xFA, 0x32, 0x47, 0xCC}},
     {0x62A830D0, 0xD58F, 0x4680, {0x9F, 0x15, 0xF0, 0x9F, 0x82, 0xB1, 0x7B, 0x24}},
     ImageFormat::Tiff,
     u"Kestrova TIFF Encoder",
     u"TIFF",
     u"*.TIF;*.TIFF",
     u"image/tiff",
     2,
     4,
     kTiffSignatures},
    {{0x49460F6D, 0x8456, 0x4608, {0xA7, 0xFA, 0x2E, 0x5F, 0x4D, 0xD0, 0x3F, 0xCF}},
     {0x83545276, 0xEBC9, 0x463E, {0xB6, 0xD5, 0x55, 0x04, 0xEA, 0x99, 0x93, 0x78}},
     ImageFormat::Png,
     u"Kestrova PNG Encoder",
     u"PNG",
     u"*.PNG",
     u"image/png",
     1,
     sizeof kPngSignature,
     kPngSignature},
};

// Shared by every entry; the decoder flag is left out, as the list offers encoders alone.
constexpr DWORD kFlags =
    ImageCodecFlagsEncoder | ImageCodecFlagsSupportBitmap | ImageCodecFlagsBuiltin;

// Counts the terminating zero too: "BMP" takes (3 + 1) * 2 = 8 bytes.
size_t TextBytes(const WCHAR* text) {
  return (std::char_traits<WCHAR>::length(text) + 1) * sizeof(WCHAR);
}

// The size of all patterns together, 2 * 6 = 12 for GIF. The masks take as much again.
size_t SignatureBytes(const EncoderEntry& entry) {
  return static_cast<size_t>(entry.signatureCount) * entry.signatureSize;
}

// Copies bytes to the cursor and moves it on, answering where they went.
template <class T>
const T* Place(BYTE*& cursor, const T* from, size_t bytes) {
  // The cursor is the caller's own variable, so successive calls lay their pieces end to end.
  // Alignment for T is up to the caller.
  std::memcpy(cursor, from, bytes);
  const T* placed = reinterpret_cast<const T*>(cursor);
  cursor += bytes;
  return placed;
}

}  // namespace

// The table is static, so the span and the pointers in it stay valid for the whole run.
std::span<const EncoderEntry> ImageEncoderList::Entries() { return kEntries; }

const EncoderEntry* ImageEncoderList::Find(const CLSID& clsid) {
  for (const EncoderEntry& entry : kEntries) {
    if (entry.clsid == clsid) return &entry;
  }
  return nullptr;
}

size_t ImageEncoderList::ListBytes() {
  size_t bytes = sizeof kEntries / sizeof kEntries[0] * sizeof(ImageCodecInfo);
  for (const EncoderEntry& entry : kEntries) {
    // For GIF the strings take 42 + 8 + 12 + 20 = 82 bytes, and patterns and masks 2 * 12 = 24,
    // which makes 106 on top of its array element.
    bytes += TextBytes(entry.codecName) + TextBytes(entry.formatDescription) +
             TextBytes(entry.filenameExtension) + TextBytes(entry.mimeType) +
             2 * SignatureBytes(entry);
  }
  return bytes;
}

void ImageEncoderList::WriteList(ImageCodecInfo* buffer) {
  constexpr size_t kCount = sizeof kEntries / sizeof kEntries[0];
  // The strings follow the array (they need only WCHAR's alignment, which
  // the array's size keeps), and the signature bytes follow the strings.
  BYTE* text = reinterpret_cast<BYTE*>(buffer + kCount);
  // The strings are measured before anything is written, because the signatures start where the
  // last string ends. After that the two cursors advance independently, one entry at a time.
  size_t textBytes = 0;
  for (const EncoderEntry& entry : kEntries) {
    textBytes += TextBytes(entry.codecName) + TextBytes(entry.formatDescription) +
                 TextBytes(entry.filenameExtension) + TextBytes(entry.mimeType);
  }
  BYTE* signatures = text + textBytes;
  for (size_t i = 0; i < kCount; ++i) {
    const EncoderEntry& entry = kEntries[i];
    ImageCodecInfo info{};
    info.Clsid = entry.clsid;
    info.FormatID = entry.formatId;
    info.CodecName = Place(text, entry.codecName, TextBytes(entry.codecName));
    // The encoders are built in, so there is no library name to store, and ListBytes counts none.
    info.DllName = nullptr;
    info.FormatDescription =
        Place(text, entry.formatDescription, TextBytes(entry.formatDescription));
    info.FilenameExtension =
        Place(text, entry.filenameExtension, TextBytes(entry.filenameExtension));
    info.MimeType = Place(text, entry.mimeType, TextBytes(entry.mimeType));
    info.Flags = kFlags;
    info.Version = 1;
    info.SigCount = entry.signatureCount;
    info.SigSize = entry.signatureSize;
    const size_t signatureBytes = SignatureBytes(entry);
    // Place has moved the cursor past the patterns, so the mask starts right behind them: for GIF,
    // 12 pattern bytes and then 12 bytes of 0xFF.
    info.SigPattern = Place(signatures, entry.signatures, signatureBytes);
    // Every byte of a signature counts.
    BYTE* mask = signatures;
    std::memset(mask, 0xFF, signatureBytes);
    info.SigMask = mask;
    // The mask was set in place rather than copied by Place, so the cursor is moved by hand. After
    // the last entry it stands exactly ListBytes() bytes past the start of the buffer.
    signatures += signatureBytes;
    std::memcpy(&buffer[i], &info, sizeof info);
  }
}

}  // namespace kp::gfx
