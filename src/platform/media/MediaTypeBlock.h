// A media type with its own copy of the format block: what an input holds,
// what GetMediaType hands out and what SetMediaType takes in. Internal to
// the platform.
#pragma once

#include <optional>
#include <vector>

#include "platform/media/ProfileDescription.h"
#include "platform/media/WindowsMedia.h"

namespace kp::media {

class MediaTypeBlock {
 public:
  // The default input format of a profile's input: 16-bit PCM with its
  // channels and rate, or bottom-up RGB24 of its size and frame duration.
  static MediaTypeBlock DefaultFor(const ProfileInput& input);
  // A copy of a caller's media type; nothing when its format block is
  // missing or larger than 64 KiB.
  static std::optional<MediaTypeBlock> CopyOf(const WM_MEDIA_TYPE& type);

  const GUID& MajorType() const { return type_.majortype; }
  // The format block, read as the structure its format type names; only
  // for a block AcceptableFor has taken.
  const std::vector<BYTE>& Format() const { return format_; }
  ULONG SampleSize() const { return type_.lSampleSize; }
  // Whether an input of this kind takes it: exactly the PCM WAVEFORMATEX
  // (8 or 16 bits, block alignment and byte rate consistent) on a sound
  // input, exactly the bottom-up RGB24 VIDEOINFOHEADER (size, image size,
  // sample size and a positive frame duration consistent) on a video input.
  bool AcceptableFor(InputKind kind) const;

  // The size-then-buffer protocol of IWMMediaProps::GetMediaType.
  HRESULT WriteTo(WM_MEDIA_TYPE* type, DWORD* size) const;

 private:
  WM_MEDIA_TYPE type_{};  // pbFormat unused: the block is format_
  std::vector<BYTE> format_;
};

}  // namespace kp::media
