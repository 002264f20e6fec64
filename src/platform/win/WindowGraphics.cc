// The drawing library's contexts over windows and device contexts. They
// are the drawing library's objects, but windows and device contexts belong
// to the window manager, which lies above the drawing library: so what
// reaches a window is defined here, where both are known.
#include "platform/gfx/Graphics.h"
#include "platform/win/GdiObjectTable.h"
#include "platform/win/WindowManager.h"

namespace kp::gfx {

std::unique_ptr<Graphics> Graphics::OnWindow(HWND hwnd) {
  if (!win::WindowManager::Instance().Find(hwnd)) return nullptr;
  return std::unique_ptr<Graphics>(new Graphics(hwnd, nullptr));
}

std::unique_ptr<Graphics> Graphics::OnDeviceContext(HDC hdc) {
  if (!win::GdiObjectTable::Instance().FindDc(hdc)) return nullptr;
  return std::unique_ptr<Graphics>(new Graphics(nullptr, hdc));
}

GpStatus Graphics::EditSurface(SurfaceEdit edit, void* context) const {
  HWND hwnd = hwnd_;
  constexpr LONG kFar = 0x7FFFFFFF;
  RECT clip{-kFar, -kFar, kFar, kFar};
  if (hdc_ != nullptr) {
    auto dc = win::GdiObjectTable::Instance().FindDc(hdc_);
    if (!dc) return WrongState;
    hwnd = dc->hwnd;
    clip = dc->clip;
  }
  auto window = win::WindowManager::Instance().Find(hwnd);
  if (!window) return WrongState;
  window->surface.Edit([&](uint32_t* pixels, int width, int height) {
    edit(context, Surface{pixels, width, height, clip.left, clip.top, clip.right, clip.bottom});
  });
  return Ok;
}

}  // namespace kp::gfx
