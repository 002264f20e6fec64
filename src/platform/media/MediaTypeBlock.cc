/*
 * Builds, copies, checks and writes out media types whose format block is held in a vector of
 * their own, so that the structure's embedded pointer is never relied on. A block starts in
 * DefaultFor, from a profile's input, or in CopyOf, from a caller's structure. AcceptableFor then
 * decides whether an input can use it, and WriteTo lays structure and format block out as one
 * contiguous buffer. CopyOf checks only the format block's presence and size, so a copied type has
 * to pass AcceptableFor before its format is read as a header.
 */
#include "platform/media/MediaTypeBlock.h"

#include <cstring>

namespace kp::media {
namespace {

constexpr size_t kMaxFormatSize = 64 * 1024;

// The row length of a 24-bit bitmap, padded to 4 bytes.
constexpr int64_t Stride24(int64_t width) { return ((width * 24 + 31) & ~int64_t{31}) / 8; }

// Copies the header out instead of casting, since a byte vector promises no alignment for T. The
// caller must have checked that the format holds at least sizeof(T) bytes.
template <class T>
T FormatAs(const std::vector<BYTE>& format) {
  T value{};
  std::memcpy(&value, format.data(), sizeof(T));
  return value;
}

}  // namespace

MediaTypeBlock MediaTypeBlock::DefaultFor(const ProfileInput& input) {
  MediaTypeBlock block;
  WM_MEDIA_TYPE& t = block.type_;
  t.bFixedSizeSamples = TRUE;
  t.bTemporalCompression = FALSE;
  if (input.kind == InputKind::Sound) {
    WAVEFORMATEX wave{};
    wave.wFormatTag = WAVE_FORMAT_PCM;
    wave.nChannels = input.channels;
    wave.nSamplesPerSec = input.samplesPerSecond;
    wave.wBitsPerSample = 16;
    wave.nBlockAlign = static_cast<WORD>(input.channels * 2);
    // Stereo at 44100 Hz gives a block of 4 bytes and 176400 bytes per second, the same relations
    // AcceptableFor checks.
    wave.nAvgBytesPerSec = wave.nBlockAlign * input.samplesPerSecond;
    wave.cbSize = 0;
    t.majortype = WMMEDIATYPE_Audio;
    t.subtype = WMMEDIASUBTYPE_PCM;
    t.lSampleSize = wave.nBlockAlign;
    t.formattype = WMFORMAT_WaveFormatEx;
    block.format_.resize(sizeof wave);
    std::memcpy(block.format_.data(), &wave, sizeof wave);
  } else {
    // Rows are padded before multiplying: at 322 x 240 a row of 966 bytes becomes 968 and the
    // image 232320 bytes.
    const int64_t imageSize = Stride24(input.width) * input.height;
    VIDEOINFOHEADER video{};
    video.rcSource = {0, 0, input.width, input.height};
    video.rcTarget = video.rcSource;
    // Bits per second of the raw frames: 230400 bytes at 400000 units of 100 ns (25 frames a
    // second) give 46080000. The frame duration divides here, so it must not be zero.
    video.dwBitRate = static_cast<DWORD>(imageSize * 8 * 10'000'000 / input.frameDuration);
    video.AvgTimePerFrame = input.frameDuration;
    video.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    video.bmiHeader.biWidth = input.width;
    video.bmiHeader.biHeight = input.height;
    video.bmiHeader.biPlanes = 1;
    video.bmiHeader.biBitCount = 24;
    video.bmiHeader.biCompression = BI_RGB;
    video.bmiHeader.biSizeImage = static_cast<DWORD>(imageSize);
    t.majortype = WMMEDIATYPE_Video;
    t.subtype = WMMEDIASUBTYPE_RGB24;
    t.lSampleSize = static_cast<ULONG>(imageSize);
    t.formattype = WMFORMAT_VideoInfo;
    block.format_.resize(sizeof video);
    std::memcpy(block.format_.data(), &video, sizeof video);
  }
  t.cbFormat = static_cast<ULONG>(block.format_.size());
  return block;
}

std::optional<MediaTypeBlock> MediaTypeBlock::CopyOf(const WM_MEDIA_TYPE& type) {
  if (type.cbFormat > kMaxFormatSize) return std::nullopt;
  if (type.cbFormat > 0 && type.pbFormat == nullptr) return std::nullopt;
  MediaTypeBlock block;
  // The structure copy brings the caller's pointers along. Both are cleared next, as no reference
  // is taken on pUnk and pbFormat points into the caller's memory.
  block.type_ = type;
  block.type_.pUnk = nullptr;
  block.type_.pbFormat = nullptr;
  block.format_.assign(type.pbFormat, type.pbFormat + type.cbFormat);
  return block;
}

bool MediaTypeBlock::AcceptableFor(InputKind kind) const {
  const WM_MEDIA_TYPE& t = type_;
  if (kind == InputKind::Sound) {
    // The size test has to come before FormatAs, which copies a whole header without checking.
    if (t.majortype != WMMEDIATYPE_Audio || t.subtype != WMMEDIASUBTYPE_PCM ||
        t.formattype != WMFORMAT_WaveFormatEx || format_.size() < sizeof(WAVEFORMATEX))
      return false;
    const auto wave = FormatAs<WAVEFORMATEX>(format_);
    if (wave.wFormatTag != WAVE_FORMAT_PCM) return false;
    if (wave.nChannels < 1 || wave.nChannels > 8) return false;
    if (wave.wBitsPerSample != 8 && wave.wBitsPerSample != 16) return false;
    if (wave.nSamplesPerSec < 1000 || wave.nSamplesPerSec > 192000) return false;
    const uint32_t blockAlign = wave.nChannels * wave.wBitsPerSample / 8u;
    return wave.nBlockAlign == blockAlign &&
           wave.nAvgBytesPerSec == blockAlign * wave.nSamplesPerSec && t.lSampleSize == blockAlign;
  }
  if (t.majortype != WMMEDIATYPE_Video || t.subtype != WMMEDIASUBTYPE_RGB24 ||
      t.formattype != WMFORMAT_VideoInfo || format_.size() < sizeof(VIDEOINFOHEADER))
    return false;
  const auto video = FormatAs<VIDEOINFOHEADER>(format_);
  const BITMAPINFOHEADER& h = video.bmiHeader;
  if (h.biSize != sizeof(BITMAPINFOHEADER) || h.biPlanes != 1 || h.biBitCount != 24 ||
      h.biCompression != BI_RGB)
    return false;
  // Requiring a positive height rules out top-down bitmaps, which have a negative one. The upper
  // bounds keep the image size at or below 50331648 bytes, well within a DWORD.
  if (h.biWidth < 2 || h.biWidth > 4096 || h.biHeight < 2 || h.biHeight > 4096) return false;
  const int64_t imageSize = Stride24(h.biWidth) * h.biHeight;
  return h.biSizeImage == imageSize && t.lSampleSize == imageSize && video.AvgTimePerFrame > 0;
}

HRESULT MediaTypeBlock::WriteTo(WM_MEDIA_TYPE* type, DWORD* size) const {
  if (size == nullptr) return E_POINTER;
  const DWORD needed = static_cast<DWORD>(sizeof(WM_MEDIA_TYPE) + format_.size());
  if (type == nullptr) {
    *size = needed;
    return S_OK;
  }
  // A short buffer is left untouched; only the size needed is reported, so the caller can allocate
  // and call again.
  if (*size < needed) {
    *size = needed;
    return E_NOT_SUFFICIENT_BUFFER;
  }
  auto* bytes = reinterpret_cast<BYTE*>(type);
  std::memcpy(type, &type_, sizeof type_);
  type->pUnk = nullptr;
  type->cbFormat = static_cast<ULONG>(format_.size());
  // Points into the caller's own buffer, right behind the structure, so it holds only while that
  // buffer stays in place.
  type->pbFormat = format_.empty() ? nullptr : bytes + sizeof(WM_MEDIA_TYPE);
  if (!format_.empty()) std::memcpy(bytes + sizeof(WM_MEDIA_TYPE), format_.data(), format_.size());
  *size = needed;
  return S_OK;
}

}  // namespace kp::media
