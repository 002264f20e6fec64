// --fake-devices: simulated capture devices in place of the machine's, in
// the platform's grammar (platform/capwindow/SimulatedDevices.h, which
// `kestrova --help` repeats).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capwindow/CaptureDriver.h"

namespace kestrova::host {

// Reads WIDTHxHEIGHT, each 1 to 8192, with nothing after it. The command
// line's own sizes are read the same way.
bool ParseSize(std::string_view text, int32_t& width, int32_t& height);

// Answers the devices of spec in order, or false with error set to one line
// that says what is wrong and where.
bool ParseFakeDevices(const std::string& spec,
                      std::vector<std::shared_ptr<kp::CaptureDriver>>& devices, std::string& error);

}  // namespace kestrova::host
