// --fake-devices: simulated capture devices in place of the machine's, so
// that a host's own tests and a machine without a camera reach every path.
//
//   SPEC   := DEVICE (';' DEVICE)*           at most 10 devices
//   DEVICE := 'pattern'                      the built-in test pattern
//           | 'fake' [':' OPTION (',' OPTION)*]
//   OPTION := 'name=' TEXT                   default "Kestrova Fake Camera N"
//           | 'version=' TEXT                default "1.0"
//           | 'sizes=' WxH ('/' WxH)*        the sizes it accepts; default all
//           | 'refuse=' N                    refuses its first N connections
//           | 'fps=' N                       1 to 120, default 30
//           | 'sound'                        2 channels, 44100 Hz, 16 bits
//           | 'nosound'                      no sound (the default)
//           | 'noframes'                     streams, but never sends a picture
//           | 'noise'                        pictures of noise
//
// TEXT runs to the next ',' or ';'. A fake paints a moving square on a
// gradient, so that motion and changed regions have something to find; with
// noise, a new noise each frame, which no encoder makes small, so that a
// recording's file grows as fast as its profile's bit rate allows.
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
// that says what is wrong.
bool ParseFakeDevices(const std::string& spec,
                      std::vector<std::shared_ptr<kp::CaptureDriver>>& devices, std::string& error);

}  // namespace kestrova::host
