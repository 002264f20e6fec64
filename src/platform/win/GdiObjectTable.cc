#include "platform/win/GdiObjectTable.h"

#include <algorithm>
#include <new>

#include "platform/win/Handles.h"

namespace kp::win {

GdiObjectTable& GdiObjectTable::Instance() {
  // Never destroyed: other threads may still draw while the process exits.
  static auto* table = new GdiObjectTable;
  return *table;
}

HDC GdiObjectTable::CreateDc(const DeviceContext& dc) {
  const auto handle = NewHandle<HGDIOBJ>();
  MutexLock lock(mutex_);
  objects_.emplace(handle, dc);
  return reinterpret_cast<HDC>(handle);
}

std::optional<DeviceContext> GdiObjectTable::FindDc(HDC hdc) {
  MutexLock lock(mutex_);
  auto it = objects_.find(reinterpret_cast<HGDIOBJ>(hdc));
  if (it == objects_.end()) return std::nullopt;
  if (const auto* dc = std::get_if<DeviceContext>(&it->second)) return *dc;
  return std::nullopt;
}

bool GdiObjectTable::SetDcClip(HDC hdc, const RECT& clip) {
  MutexLock lock(mutex_);
  auto it = objects_.find(reinterpret_cast<HGDIOBJ>(hdc));
  if (it == objects_.end()) return false;
  auto* dc = std::get_if<DeviceContext>(&it->second);
  if (dc == nullptr) return false;
  dc->clip = clip;
  return true;
}

bool GdiObjectTable::ReleaseDc(HWND hwnd, HDC hdc, bool fromBeginPaint) {
  MutexLock lock(mutex_);
  auto it = objects_.find(reinterpret_cast<HGDIOBJ>(hdc));
  if (it == objects_.end()) return false;
  const auto* dc = std::get_if<DeviceContext>(&it->second);
  if (dc == nullptr || dc->hwnd != hwnd || dc->fromBeginPaint != fromBeginPaint) return false;
  objects_.erase(it);
  return true;
}

HBRUSH GdiObjectTable::CreateBrush(COLORREF color) {
  const auto handle = NewHandle<HGDIOBJ>();
  MutexLock lock(mutex_);
  objects_.emplace(handle, Brush{color});
  return handle;
}

std::optional<COLORREF> GdiObjectTable::BrushColor(HBRUSH brush) {
  MutexLock lock(mutex_);
  auto it = objects_.find(brush);
  if (it == objects_.end()) return std::nullopt;
  if (const auto* b = std::get_if<Brush>(&it->second)) return b->color;
  return std::nullopt;
}

std::unique_ptr<BitmapPixels> GdiObjectTable::AllocateBitmap(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  // Both sizes are below 2^31, so 4 x width x height fits 64 bits.
  const uint64_t bytes = uint64_t{4} * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (bytes > kMaxBitmapBytes) return nullptr;
  auto pixels = std::make_unique<BitmapPixels>();
  pixels->width = width;
  pixels->height = height;
  // calloc rather than a zero-filled new: a big block comes as pages that
  // are zero without being touched, so a black bitmap costs nothing to make.
  pixels->bits.reset(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(bytes), 1)));
  if (!pixels->bits) throw std::bad_alloc();
  return pixels;
}

HBITMAP GdiObjectTable::CreateBitmap(std::unique_ptr<BitmapPixels> pixels) {
  const auto handle = NewHandle<HGDIOBJ>();
  Bitmap bitmap{std::shared_ptr<const BitmapPixels>(std::move(pixels))};
  MutexLock lock(mutex_);
  objects_.emplace(handle, std::move(bitmap));
  return handle;
}

std::shared_ptr<const BitmapPixels> GdiObjectTable::FindBitmap(HBITMAP bitmap) {
  MutexLock lock(mutex_);
  auto it = objects_.find(bitmap);
  if (it == objects_.end()) return nullptr;
  if (const auto* b = std::get_if<Bitmap>(&it->second)) return b->pixels;
  return nullptr;
}

bool GdiObjectTable::DeleteObject(HGDIOBJ object) {
  // A bitmap's pixels may be the last reference; they are freed after the
  // lock is let go, so that other threads' lookups do not wait for it.
  std::shared_ptr<const BitmapPixels> doomed;
  MutexLock lock(mutex_);
  auto it = objects_.find(object);
  if (it == objects_.end()) return false;
  if (auto* bitmap = std::get_if<Bitmap>(&it->second)) {
    doomed = std::move(bitmap->pixels);
  } else if (!std::holds_alternative<Brush>(it->second)) {
    return false;
  }
  objects_.erase(it);
  return true;
}

void GdiObjectTable::ForgetWindows(const std::vector<HWND>& hwnds) {
  if (hwnds.empty()) return;
  MutexLock lock(mutex_);
  std::erase_if(objects_, [&hwnds](const auto& entry) {
    const auto* dc = std::get_if<DeviceContext>(&entry.second);
    return dc != nullptr && std::find(hwnds.begin(), hwnds.end(), dc->hwnd) != hwnds.end();
  });
}

}  // namespace kp::win
