#include "platform/win/DrawDib.h"

#include <algorithm>
#include <limits>

#include "platform/gfx/PixelRows.h"
#include "platform/win/GdiObjectTable.h"
#include "platform/win/Handles.h"
#include "platform/win/WindowManager.h"

namespace kp::win {
namespace {

struct Table {
  Mutex mutex{kDrawDibLockLevel};
  std::unordered_map<HDRAWDIB, std::shared_ptr<DrawDib>> open GUARDED_BY(mutex);
};

Table& TheTable() {
  // Never destroyed: a handle may be closed during process exit.
  static auto* table = new Table;
  return *table;
}

// The layout of a picture whose header passed the checks.
struct Picture {
  const uint8_t* bits;
  int64_t width;
  int64_t height;
  int64_t stride;
  bool bottomUp;

  const uint8_t* Row(int64_t y) const { return bits + (bottomUp ? height - 1 - y : y) * stride; }
};

bool CheckHeader(const BITMAPINFOHEADER& h, const void* bits, Picture& picture) {
  if (h.biSize != sizeof(BITMAPINFOHEADER) || h.biPlanes != 1 || h.biBitCount != 24 ||
      h.biCompression != BI_RGB || h.biWidth <= 0 || h.biHeight == 0) {
    return false;
  }
  const int64_t height = h.biHeight < 0 ? -static_cast<int64_t>(h.biHeight) : h.biHeight;
  const int64_t stride = (static_cast<int64_t>(h.biWidth) * 3 + 3) / 4 * 4;
  // Both factors are below 2^33, so the product cannot overflow; a picture
  // that biSizeImage could not describe is refused.
  const uint64_t bytes = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
  if (bytes > std::numeric_limits<DWORD>::max()) return false;
  if (h.biSizeImage != 0 && h.biSizeImage < bytes) return false;
  picture = Picture{static_cast<const uint8_t*>(bits), h.biWidth, height, stride, h.biHeight > 0};
  return true;
}

// A size argument: -1 stands for `whole`; other negative values are refused.
bool ResolveSize(int given, int64_t whole, int64_t& size) {
  if (given == -1) {
    size = whole;
    return whole >= 0;
  }
  size = given;
  return given >= 0;
}

}  // namespace

HDRAWDIB DrawDib::Open() {
  auto state = std::make_shared<DrawDib>();
  const HDRAWDIB handle = NewHandle<HDRAWDIB>();
  Table& table = TheTable();
  MutexLock lock(table.mutex);
  table.open.emplace(handle, std::move(state));
  return handle;
}

bool DrawDib::Close(HDRAWDIB handle) {
  std::shared_ptr<DrawDib> closed;
  Table& table = TheTable();
  MutexLock lock(table.mutex);
  auto it = table.open.find(handle);
  if (it == table.open.end()) return false;
  // Released after the lock, by the last draw still using it if there is one.
  closed = std::move(it->second);
  table.open.erase(it);
  return true;
}

std::shared_ptr<DrawDib> DrawDib::Find(HDRAWDIB handle) {
  if (handle == nullptr) return nullptr;
  Table& table = TheTable();
  MutexLock lock(table.mutex);
  auto it = table.open.find(handle);
  return it == table.open.end() ? nullptr : it->second;
}

bool DrawDib::Draw(HDC hdc, int xDst, int yDst, int dxDst, int dyDst,
                   const BITMAPINFOHEADER& header, const void* bits, int xSrc, int ySrc, int dxSrc,
                   int dySrc) {
  Picture picture{};
  if (bits == nullptr || !CheckHeader(header, bits, picture)) return false;
  int64_t srcWidth = 0;
  int64_t srcHeight = 0;
  if (xSrc < 0 || ySrc < 0 || !ResolveSize(dxSrc, picture.width - xSrc, srcWidth) ||
      !ResolveSize(dySrc, picture.height - ySrc, srcHeight) || xSrc + srcWidth > picture.width ||
      ySrc + srcHeight > picture.height) {
    return false;
  }
  int64_t dstWidth = 0;
  int64_t dstHeight = 0;
  if (!ResolveSize(dxDst, srcWidth, dstWidth) || !ResolveSize(dyDst, srcHeight, dstHeight)) {
    return false;
  }
  auto dc = GdiObjectTable::Instance().FindDc(hdc);
  if (!dc) return false;
  auto window = WindowManager::Instance().Find(dc->hwnd);
  if (!window) return false;
  if (srcWidth == 0 || srcHeight == 0 || dstWidth == 0 || dstHeight == 0) return true;

  const bool stretched = srcWidth != dstWidth || srcHeight != dstHeight;
  const RECT clip = dc->clip;
  window->surface.Edit([&](uint32_t* pixels, int width, int height) {
    const int64_t left = std::max<int64_t>({xDst, clip.left, 0});
    const int64_t top = std::max<int64_t>({yDst, clip.top, 0});
    const int64_t right = std::min<int64_t>({xDst + dstWidth, clip.right, width});
    const int64_t bottom = std::min<int64_t>({yDst + dstHeight, clip.bottom, height});
    if (left >= right || top >= bottom) return;
    const size_t count = static_cast<size_t>(right - left);
    if (!stretched) {
      for (int64_t y = top; y < bottom; ++y) {
        const uint8_t* src = picture.Row(ySrc + (y - yDst)) + (xSrc + (left - xDst)) * 3;
        auto* dst = reinterpret_cast<uint8_t*>(pixels + y * width + left);
        gfx::ConvertRow(src, 3, dst, 4, count, 0);
      }
      return;
    }
    // Nearest source pixel: the one under the destination pixel's centre.
    // 128-bit products, since a far-off destination origin makes the
    // distances as large as 2^32 and the sizes 2^31.
    auto sample = [](int64_t offset, int64_t dst, int64_t src) {
      const auto scaled = (static_cast<__int128>(offset) * 2 + 1) * src / (dst * 2);
      return static_cast<int64_t>(scaled);
    };
    // resize() of a vector that is large enough keeps its memory.
    columns_.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const int64_t sx = xSrc + sample(left + static_cast<int64_t>(i) - xDst, dstWidth, srcWidth);
      columns_[i] = static_cast<uint32_t>(sx * 3);
    }
    for (int64_t y = top; y < bottom; ++y) {
      const uint8_t* src = picture.Row(ySrc + sample(y - yDst, dstHeight, srcHeight));
      uint32_t* dst = pixels + y * width + left;
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = src + columns_[i];
        dst[i] = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16);
      }
    }
  });
  return true;
}

}  // namespace kp::win

extern "C" {

HDRAWDIB DrawDibOpen() {
  try {
    return kp::win::DrawDib::Open();
  } catch (...) {
    return nullptr;
  }
}

BOOL DrawDibClose(HDRAWDIB hdd) { return kp::win::DrawDib::Close(hdd) ? TRUE : FALSE; }

BOOL DrawDibDraw(HDRAWDIB hdd, HDC hdc, int xDst, int yDst, int dxDst, int dyDst,
                 const BITMAPINFOHEADER* lpbi, const void* lpBits, int xSrc, int ySrc, int dxSrc,
                 int dySrc, UINT) {
  auto state = kp::win::DrawDib::Find(hdd);
  if (!state || lpbi == nullptr) return FALSE;
  try {
    return state->Draw(hdc, xDst, yDst, dxDst, dyDst, *lpbi, lpBits, xSrc, ySrc, dxSrc, dySrc)
               ? TRUE
               : FALSE;
  } catch (...) {
    // Only the column table allocates; without memory the frame is not drawn.
    return FALSE;
  }
}

}  // extern "C"
