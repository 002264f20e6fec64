#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/capwindow/CapWindow.h"
#include "platform/capwindow/CaptureDriver.h"

namespace kp {
namespace {

std::mutex& ListMutex() {
  static std::mutex mutex;
  return mutex;
}

// The installed list, when a host installed one; otherwise the drivers found
// on the machine (none are found yet: cameras and the test pattern join the
// machine's list with the capture devices).
std::optional<std::vector<std::shared_ptr<CaptureDriver>>>& InstalledDrivers() {
  static std::optional<std::vector<std::shared_ptr<CaptureDriver>>> drivers;
  return drivers;
}

}  // namespace

// Copies text into a NUL-terminated buffer of `size` bytes, cut to fit at a
// character boundary so that the copy stays valid UTF-8.
void CopyText(const std::string& text, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  size_t count = std::min(text.size(), static_cast<size_t>(size - 1));
  if (count < text.size()) {
    while (count > 0 && (static_cast<unsigned char>(text[count]) & 0xC0) == 0x80) --count;
  }
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
}

CaptureDriver::~CaptureDriver() = default;

void InstallCaptureDrivers(std::vector<std::shared_ptr<CaptureDriver>> drivers) {
  if (drivers.size() > static_cast<size_t>(kMaxCaptureDrivers)) drivers.resize(kMaxCaptureDrivers);
  std::lock_guard lock(ListMutex());
  InstalledDrivers() = std::move(drivers);
}

void ResetCaptureDrivers() {
  std::lock_guard lock(ListMutex());
  InstalledDrivers().reset();
}

std::shared_ptr<CaptureDriver> CaptureDriverAt(int index) {
  if (index < 0 || index >= kMaxCaptureDrivers) return nullptr;
  std::lock_guard lock(ListMutex());
  const auto& installed = InstalledDrivers();
  if (!installed) return nullptr;
  if (static_cast<size_t>(index) >= installed->size()) return nullptr;
  return (*installed)[index];
}

}  // namespace kp

BOOL capGetDriverDescriptionA(WORD wDriverIndex, char* lpszName, int cbName, char* lpszVer,
                              int cbVer) {
  const std::shared_ptr<kp::CaptureDriver> driver = kp::CaptureDriverAt(wDriverIndex);
  if (!driver) return FALSE;
  kp::CopyText(driver->Name(), lpszName, cbName);
  kp::CopyText(driver->Version(), lpszVer, cbVer);
  return TRUE;
}
