/*
 * Looks a window up by its handle and gives the caller its surface's pixels, either as a copy or
 * in place through a callback.
 */
#include "platform/win/Surface.h"

#include "platform/win/WindowManager.h"

namespace kp {

bool ReadWindowSurface(HWND hwnd, std::vector<uint32_t>& pixels, int& width, int& height) {
  auto window = win::WindowManager::Instance().Find(hwnd);
  if (!window) return false;
  window->surface.CopyOut(pixels, width, height);
  return true;
}

bool VisitWindowSurface(HWND hwnd, const std::function<void(const SurfaceView&)>& visit) {
  auto window = win::WindowManager::Instance().Find(hwnd);
  if (!window || !visit) return false;
  window->surface.Visit([&visit](const uint32_t* pixels, int width, int height) {
    // Rows are packed without gaps, so the stride equals the width.
    visit(SurfaceView{pixels, width, height, width});
  });
  return true;
}

}  // namespace kp
