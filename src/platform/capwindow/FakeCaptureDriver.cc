#include "platform/capwindow/FakeCaptureDriver.h"

namespace kp {

FakeCaptureDriver::FakeCaptureDriver(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {}

FakeCaptureDriver::~FakeCaptureDriver() = default;

std::string FakeCaptureDriver::Name() const { return name_; }
std::string FakeCaptureDriver::Version() const { return version_; }

bool FakeCaptureDriver::Connect() {
  int left = refusalsLeft_.load();
  while (left > 0) {
    if (refusalsLeft_.compare_exchange_weak(left, left - 1)) return false;
  }
  if (connected_.exchange(true)) return false;  // one capture window at a time
  connectCount_.fetch_add(1);
  return true;
}

void FakeCaptureDriver::Disconnect() { connected_.store(false); }

void FakeCaptureDriver::RefuseConnections(int count) { refusalsLeft_.store(count < 0 ? 0 : count); }
bool FakeCaptureDriver::Connected() const { return connected_.load(); }
int FakeCaptureDriver::ConnectCount() const { return connectCount_.load(); }

}  // namespace kp
