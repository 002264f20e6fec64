#include "FakeDevices.h"

#include "platform/capwindow/SimulatedDevices.h"

namespace kestrova::host {

bool ParseSize(std::string_view text, int32_t& width, int32_t& height) {
  return kp::ParseCaptureSize(text, width, height);
}

bool ParseFakeDevices(const std::string& spec,
                      std::vector<std::shared_ptr<kp::CaptureDriver>>& devices,
                      std::string& error) {
  // An empty value is a usage slip of the command line, told as such.
  if (spec.empty()) {
    devices.clear();
    error = "--fake-devices wants at least one device";
    return false;
  }
  if (kp::ParseSimulatedDevices(spec, devices, error)) return true;
  error = "--fake-devices: " + error;
  return false;
}

}  // namespace kestrova::host
