#include "platform/win/GdiObjectTable.h"

#include <algorithm>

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

bool GdiObjectTable::DeleteObject(HGDIOBJ object) {
  MutexLock lock(mutex_);
  auto it = objects_.find(object);
  if (it == objects_.end() || !std::holds_alternative<Brush>(it->second)) return false;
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
