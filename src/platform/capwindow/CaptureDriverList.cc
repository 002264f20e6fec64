#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/capwindow/CapWindow.h"
#include "platform/capwindow/CaptureDriver.h"
#include "platform/capwindow/SimulatedDevices.h"
#include "platform/capwindow/TestPatternDriver.h"
#include "platform/sync/Mutex.h"

namespace kp {
namespace {

kp::Mutex& ListMutex() {
  static kp::Mutex mutex{kp::kCaptureDriverListLockLevel};
  return mutex;
}

// The installed list, when a host installed one.
std::optional<std::vector<std::shared_ptr<CaptureDriver>>>& InstalledDrivers() {
  static std::optional<std::vector<std::shared_ptr<CaptureDriver>>> drivers;
  return drivers;
}

// The drivers found on the machine: its V4L2 cameras, then the test pattern,
// which is always there, unless KESTROVA_SIMULATED_DEVICES names devices in
// their place (`simulated`, read before the lock is taken). They are looked
// for once, when first asked for under the list's lock, and kept, so that an
// index names the same device for the life of the process and a window that
// holds one keeps it.
const std::vector<std::shared_ptr<CaptureDriver>>& MachineDrivers(
    const std::vector<std::shared_ptr<CaptureDriver>>& simulated) {
  static std::optional<std::vector<std::shared_ptr<CaptureDriver>>> drivers;
  if (!drivers && !simulated.empty()) drivers = simulated;
  if (!drivers) {
    std::vector<std::shared_ptr<CaptureDriver>> found = FindV4l2Cameras();
    // The test pattern keeps the last place.
    if (found.size() > static_cast<size_t>(kMaxCaptureDrivers - 1)) {
      found.resize(kMaxCaptureDrivers - 1);
    }
    found.push_back(std::make_shared<TestPatternDriver>());
    drivers = std::move(found);
  }
  return *drivers;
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
  kp::MutexLock lock(ListMutex());
  InstalledDrivers() = std::move(drivers);
}

void ResetCaptureDrivers() {
  kp::MutexLock lock(ListMutex());
  InstalledDrivers().reset();
}

std::shared_ptr<CaptureDriver> CaptureDriverAt(int index) {
  if (index < 0 || index >= kMaxCaptureDrivers) return nullptr;
  // The environment is read, and a bad value logged, without the lock.
  const auto& simulated = SimulatedDevicesFromEnvironment();
  kp::MutexLock lock(ListMutex());
  const auto& installed = InstalledDrivers();
  const auto& drivers = installed ? *installed : MachineDrivers(simulated);
  if (static_cast<size_t>(index) >= drivers.size()) return nullptr;
  return drivers[static_cast<size_t>(index)];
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
