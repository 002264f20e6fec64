// The headless presenter: windows stay in memory, and any window can be
// composed and saved as a screenshot, whichever presenter runs.
#include <png.h>

#include <cstring>
#include <new>
#include <vector>

#include "platform/gfx/PixelRows.h"
#include "platform/win/Composer.h"
#include "platform/win/Presenter.h"

namespace kp {

bool ComposeWindow(HWND hwnd, std::vector<uint32_t>& out, int& width, int& height) {
  try {
    auto size = win::WindowManager::Instance().ClientSize(hwnd);
    if (!size) return false;
    std::vector<uint32_t> picture(static_cast<size_t>(size->cx) * static_cast<size_t>(size->cy));
    win::Composer composer;
    if (!composer.Compose(hwnd, picture.data(), size->cx, size->cy, size->cx)) return false;
    out = std::move(picture);
    width = size->cx;
    height = size->cy;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace kp

extern "C" {

bool KpSaveWindowScreenshot(HWND hwnd, const char* pngPath) {
  if (pngPath == nullptr) return false;
  std::vector<uint32_t> pixels;
  int width = 0;
  int height = 0;
  if (!kp::ComposeWindow(hwnd, pixels, width, height) || width <= 0 || height <= 0) return false;
  try {
    // The surface's bytes are blue, green, red, zero; the file wants three
    // bytes a pixel, which libpng's BGR layout writes as RGB.
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    std::vector<uint8_t> rows(rowBytes * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
      kp::gfx::ConvertRow(
          reinterpret_cast<const uint8_t*>(pixels.data() + static_cast<size_t>(y) * width), 4,
          rows.data() + y * rowBytes, 3, static_cast<size_t>(width), kp::gfx::kKeepFourth);
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_BGR;
    const int written = png_image_write_to_file(&image, pngPath, 0, rows.data(),
                                                static_cast<png_int_32>(rowBytes), nullptr);
    png_image_free(&image);
    return written != 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // extern "C"
