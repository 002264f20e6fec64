// A programmable capture driver for tests and demos: its name and version
// are chosen by the test, and it can refuse a number of connections before
// it accepts one, as a device does that is unplugged and plugged in again.
//
// All members may be called from any thread.
#pragma once

#include <atomic>
#include <string>

#include "platform/capwindow/CaptureDriver.h"

namespace kp {

class KP_API FakeCaptureDriver : public CaptureDriver {
 public:
  FakeCaptureDriver(std::string name, std::string version);
  ~FakeCaptureDriver() override;

  std::string Name() const override;
  std::string Version() const override;
  bool Connect() override;
  void Disconnect() override;

  // The next `count` connections are refused.
  void RefuseConnections(int count);
  bool Connected() const;
  int ConnectCount() const;  // accepted connections so far

 private:
  const std::string name_;
  const std::string version_;
  std::atomic<int> refusalsLeft_{0};
  std::atomic<bool> connected_{false};
  std::atomic<int> connectCount_{0};
};

}  // namespace kp
