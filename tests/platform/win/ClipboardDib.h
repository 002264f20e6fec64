// Pictures for the clipboard's tests, placed as the control's Copy places
// them: a movable global block holding a BITMAPINFOHEADER, the 24-bit rows
// bottom-up, each padded to 4 bytes, and 4 unused bytes at the end.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/win/Win.h"

namespace kp::test {

// An upright picture, top row first, 3 bytes a pixel in blue, green, red
// order. Every byte is a hash of its place, so that a flipped, shifted or
// truncated picture never matches and a PNG of it does not shrink much.
inline std::vector<uint8_t> PatternBgr(int width, int height, uint32_t seed) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  for (size_t i = 0; i < pixels.size(); ++i) {
    uint32_t v = static_cast<uint32_t>(i) * 2654435761u ^ seed * 40503u;
    v ^= v >> 15;
    v *= 2246822519u;
    v ^= v >> 13;
    pixels[i] = static_cast<uint8_t>(v);
  }
  return pixels;
}

inline size_t DibStride(int width) { return (static_cast<size_t>(width) * 3 + 3) & ~size_t{3}; }

// The block's bytes for an upright picture.
inline std::vector<uint8_t> DibBytes(const std::vector<uint8_t>& upright, int width, int height) {
  const size_t stride = DibStride(width);
  std::vector<uint8_t> dib(sizeof(BITMAPINFOHEADER) + stride * static_cast<size_t>(height) + 4);
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(stride * static_cast<size_t>(height));
  std::memcpy(dib.data(), &header, sizeof header);
  for (int y = 0; y < height; ++y) {
    // Memory row 0 is the bottom of the picture.
    std::memcpy(dib.data() + sizeof header + static_cast<size_t>(height - 1 - y) * stride,
                upright.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 3,
                static_cast<size_t>(width) * 3);
  }
  return dib;
}

// A movable block holding bytes, or null.
inline HGLOBAL BlockOf(const std::vector<uint8_t>& bytes) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (block == nullptr) return nullptr;
  void* p = GlobalLock(block);
  if (p == nullptr) return block;
  std::memcpy(p, bytes.data(), bytes.size());
  GlobalUnlock(block);
  return block;
}

// The whole of Copy: open with the owner, empty, hand the block over,
// close. False, the block freed, when any step fails.
inline bool PlaceOnClipboard(HWND owner, HGLOBAL block, UINT format = CF_DIB) {
  if (!OpenClipboard(owner)) {
    GlobalFree(block);
    return false;
  }
  EmptyClipboard();
  const bool set = SetClipboardData(format, block) == block;
  if (!set) GlobalFree(block);
  CloseClipboard();
  return set;
}

}  // namespace kp::test
