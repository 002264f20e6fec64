#include "platform/win/Composer.h"

#include <algorithm>
#include <cstring>

namespace kp::win {
namespace {

struct CopyJob {
  uint32_t* out;
  int width;
  int height;
  ptrdiff_t stride;
  const PlacedWindow* placed;
};

// Copies the part of a surface that its placement leaves visible and that
// lies on the buffer. The surface may have changed size since it was
// placed; only the pixels it has are copied.
void CopySurface(const CopyJob& job, const uint32_t* pixels, int surfaceWidth, int surfaceHeight) {
  const PlacedWindow& p = *job.placed;
  const int64_t left = std::max<int64_t>({p.clip.left, 0, p.origin.x});
  const int64_t top = std::max<int64_t>({p.clip.top, 0, p.origin.y});
  const int64_t right =
      std::min<int64_t>({p.clip.right, job.width, static_cast<int64_t>(p.origin.x) + surfaceWidth});
  const int64_t bottom = std::min<int64_t>(
      {p.clip.bottom, job.height, static_cast<int64_t>(p.origin.y) + surfaceHeight});
  if (left >= right || top >= bottom) return;
  const size_t bytes = static_cast<size_t>(right - left) * sizeof(uint32_t);
  for (int64_t y = top; y < bottom; ++y) {
    const uint32_t* from = pixels + (y - p.origin.y) * surfaceWidth + (left - p.origin.x);
    std::memcpy(job.out + y * job.stride + left, from, bytes);
  }
}

}  // namespace

bool Composer::Compose(HWND root, uint32_t* out, int width, int height, ptrdiff_t stride) {
  WindowManager& manager = WindowManager::Instance();
  if (!manager.PlaceTree(root, placed_)) return false;
  // Black wherever the root's own surface does not reach: outside its client
  // area, or all of it while it has no pixels.
  int rootWidth = 0;
  int rootHeight = 0;
  if (auto window = manager.Find(root)) {
    window->surface.Visit([&rootWidth, &rootHeight](const uint32_t*, int w, int h) {
      rootWidth = w;
      rootHeight = h;
    });
  }
  for (int y = 0; y < height; ++y) {
    uint32_t* row = out + y * stride;
    if (y >= rootHeight || placed_.empty()) {
      std::fill(row, row + width, 0u);
    } else if (rootWidth < width) {
      std::fill(row + rootWidth, row + width, 0u);
    }
  }
  for (const PlacedWindow& p : placed_) {
    auto window = manager.Find(p.hwnd);
    if (!window) continue;
    const CopyJob job{out, width, height, stride, &p};
    // One pointer captured, so the visitor fits the function object's own
    // storage and composing allocates nothing.
    const CopyJob* jobPointer = &job;
    window->surface.Visit([jobPointer](const uint32_t* pixels, int w, int h) {
      CopySurface(*jobPointer, pixels, w, h);
    });
  }
  return true;
}

}  // namespace kp::win
