// A capture driver as the capture window sees it: a device with a name and a
// version that a capture window connects to and disconnects from. Real
// devices, the built-in test pattern and the programmable fake all sit
// behind this interface.
//
// Threads: a driver is connected and disconnected on the thread of the
// capture window that uses it; the driver list may be replaced from any
// thread, and a driver stays alive while a capture window holds it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/com/Types.h"

namespace kp {

class KP_API CaptureDriver {
 public:
  virtual ~CaptureDriver();

  virtual std::string Name() const = 0;
  virtual std::string Version() const = 0;

  // Answers true when the device is there and now belongs to the caller
  // until Disconnect.
  virtual bool Connect() = 0;
  virtual void Disconnect() = 0;
};

// The installed drivers by index. Without an installed list, the drivers
// found on the machine are listed. A null entry leaves a gap at its index.
KP_API void InstallCaptureDrivers(std::vector<std::shared_ptr<CaptureDriver>> drivers);
// Back to the drivers found on the machine.
KP_API void ResetCaptureDrivers();
// The driver at an index (0 to 9), or null.
KP_API std::shared_ptr<CaptureDriver> CaptureDriverAt(int index);

}  // namespace kp
