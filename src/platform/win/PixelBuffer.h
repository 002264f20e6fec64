// A window's surface: 32-bit XRGB pixels (0x00RRGGBB), row after row, as big
// as the window's client area. It has its own lock because presenters read it
// from other threads while the owning thread draws. Every change marks the
// display (DisplayChanges), which is how a presenter learns of new pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/sync/Mutex.h"
#include "platform/win/DisplayChanges.h"
#include "platform/win/Win.h"

namespace kp::win {

class PixelBuffer {
 public:
  // Larger surfaces are cut to this size: drawing beyond it is clipped. It
  // keeps an absurd window size from exhausting memory.
  static constexpr int kMaxDimension = 8192;

  static uint32_t ToPixel(COLORREF color);
  static COLORREF ToColor(uint32_t pixel);

  // Keeps the pixels where old and new size overlap; new area is black.
  void Resize(int width, int height);
  // Fills the part of rect (clipped further by clip) that lies on the surface.
  void Fill(const RECT& rect, const RECT& clip, uint32_t pixel);
  // False when the point is outside the surface or the clip.
  bool Set(int x, int y, const RECT& clip, uint32_t pixel);
  bool Get(int x, int y, const RECT& clip, uint32_t& pixel) const;

  void CopyOut(std::vector<uint32_t>& pixels, int& width, int& height) const;
  // Runs visit with the pixels under the lock.
  void Visit(const std::function<void(const uint32_t*, int, int)>& visit) const;
  // Runs draw(pixels, width, height) under the lock, for drawing in place
  // (a blit, a drawing context on the window); draw keeps the top byte of
  // every pixel zero. A template, so that the per-frame blits neither
  // allocate nor go through an indirect call.
  template <class Draw>
  void Edit(Draw&& draw) {
    {
      MutexLock lock(mutex_);
      draw(pixels_.data(), width_, height_);
    }
    DisplayChanges::Instance().Mark();
  }

 private:
  mutable Mutex mutex_{kSurfaceLockLevel};
  int width_ GUARDED_BY(mutex_) = 0;
  int height_ GUARDED_BY(mutex_) = 0;
  std::vector<uint32_t> pixels_ GUARDED_BY(mutex_);
};

}  // namespace kp::win
