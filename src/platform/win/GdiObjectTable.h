// The table of drawing objects: device contexts and brushes. Every handle
// passed in by a caller is looked up here, so a stale or made-up handle is
// refused instead of followed.
#pragma once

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

class GdiObjectTable {
 public:
  static GdiObjectTable& Instance();

  HDC CreateDc(const DeviceContext& dc) EXCLUDES(mutex_);
  std::optional<DeviceContext> FindDc(HDC hdc) EXCLUDES(mutex_);
  // Removes a context of hwnd made by GetDC (or, with fromBeginPaint, by
  // BeginPaint); false for any other handle.
  bool ReleaseDc(HWND hwnd, HDC hdc, bool fromBeginPaint) EXCLUDES(mutex_);

  HBRUSH CreateBrush(COLORREF color) EXCLUDES(mutex_);
  std::optional<COLORREF> BrushColor(HBRUSH brush) EXCLUDES(mutex_);
  // Deletes a brush. Device contexts are not objects one deletes.
  bool DeleteObject(HGDIOBJ object) EXCLUDES(mutex_);

  // The contexts of destroyed windows go with them.
  void ForgetWindows(const std::vector<HWND>& hwnds) EXCLUDES(mutex_);

 private:
  struct Brush {
    COLORREF color = 0;
  };
  using Object = std::variant<DeviceContext, Brush>;

  Mutex mutex_;
  std::unordered_map<HGDIOBJ, Object> objects_ GUARDED_BY(mutex_);
};

}  // namespace kp::win
