// The table of drawing objects: device contexts, brushes and bitmaps. Every
// handle passed in by a caller is looked up here, so a stale or made-up
// handle is refused instead of followed. Any thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/sync/Mutex.h"
#include "platform/win/Win.h"

namespace kp::win {

struct DeviceContext {
  HWND hwnd = nullptr;
  // Client coordinates. GetDC's context reaches the whole client area; the
  // one from BeginPaint only the region being painted.
  RECT clip{};
  bool fromBeginPaint = false;
};

// A bitmap's pixels: 32 bits a pixel (blue, green, red and a fourth byte),
// rows from the top of the picture down, each width x 4 bytes long and
// following the last without a gap. The platform never changes them once the
// bitmap is made. The table and every reader share them, so a reader that
// holds them may go on after the handle is deleted.
struct BitmapPixels {
  struct FreeBits {
    void operator()(uint8_t* block) const { std::free(block); }
  };

  int width = 0;
  int height = 0;
  std::unique_ptr<uint8_t[], FreeBits> bits;

  size_t RowBytes() const { return static_cast<size_t>(width) * 4; }
  size_t Bytes() const { return RowBytes() * static_cast<size_t>(height); }
};

class GdiObjectTable {
 public:
  static GdiObjectTable& Instance();

  HDC CreateDc(const DeviceContext& dc) EXCLUDES(mutex_);
  std::optional<DeviceContext> FindDc(HDC hdc) EXCLUDES(mutex_);
  // Replaces a context's clip with `clip`; false for any other handle.
  bool SetDcClip(HDC hdc, const RECT& clip) EXCLUDES(mutex_);
  // Removes a context of hwnd made by GetDC (or, with fromBeginPaint, by
  // BeginPaint); false for any other handle.
  bool ReleaseDc(HWND hwnd, HDC hdc, bool fromBeginPaint) EXCLUDES(mutex_);

  HBRUSH CreateBrush(COLORREF color) EXCLUDES(mutex_);
  std::optional<COLORREF> BrushColor(HBRUSH brush) EXCLUDES(mutex_);

  // Bitmaps above this many bytes of pixels are refused: a nonsense size
  // must not commit the process's memory (16384 x 16384 fits).
  static constexpr uint64_t kMaxBitmapBytes = uint64_t{1} << 30;
  // Answers the size's pixel memory, zero-filled, or null for a width or
  // height below 1 or more than kMaxBitmapBytes. Throws std::bad_alloc.
  static std::unique_ptr<BitmapPixels> AllocateBitmap(int width, int height);
  // Takes the pixels over as a new bitmap. Throws std::bad_alloc.
  HBITMAP CreateBitmap(std::unique_ptr<BitmapPixels> pixels) EXCLUDES(mutex_);
  // A live bitmap's pixels, or null for any other handle.
  std::shared_ptr<const BitmapPixels> FindBitmap(HBITMAP bitmap) EXCLUDES(mutex_);

  // Deletes a brush or a bitmap. Device contexts are not objects one
  // deletes.
  bool DeleteObject(HGDIOBJ object) EXCLUDES(mutex_);

  // The contexts of destroyed windows go with them.
  void ForgetWindows(const std::vector<HWND>& hwnds) EXCLUDES(mutex_);

 private:
  struct Brush {
    COLORREF color = 0;
  };
  struct Bitmap {
    std::shared_ptr<const BitmapPixels> pixels;
  };
  using Object = std::variant<DeviceContext, Brush, Bitmap>;

  Mutex mutex_{kGdiObjectLockLevel};
  std::unordered_map<HGDIOBJ, Object> objects_ GUARDED_BY(mutex_);
};

}  // namespace kp::win
