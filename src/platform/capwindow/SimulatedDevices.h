// Simulated capture devices in place of the machine's, so that a host's own
// tests and a machine without a camera reach every path: a host installs
// them with one call (KpInstallSimulatedDevices), a script through the
// scripting host, the kestrova tool with --fake-devices, and a host that can
// call nothing through the environment variable KESTROVA_SIMULATED_DEVICES,
// read once when the driver list is first asked for.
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
//           | 'scene=' ('moving' | 'still')  the picture; moving by default
//           | 'motion=' PERIOD ((',' | '/') PERIOD)*   at most 32 periods
//   PERIOD := ('still' | 'move') ':' N ('s' | 'ms')    1 ms to 3600 s
//
// TEXT runs to the next ',' or ';'; N is the fake's index in the list. A fake
// paints a moving square on a gradient, so that motion and changed regions
// have something to find; with noise, a new noise each frame, which no
// encoder makes small, so that a recording's file grows as fast as its
// profile's bit rate allows.
//
// The scripted scenes are for a host that tests its motion handling. The
// still scene is one fixed picture, in which motion detection finds
// nothing. With motion periods the still picture alternates with a bright
// square: it appears at the left edge when a move period begins, crosses to
// the right edge (crossing again when a long period leaves time) and is
// gone when the period ends; the periods repeat. A scene is timed by frames,
// not by the clock: a period of D at F frames a second lasts D x F frames (at
// least one) from the stream's first frame, so a test that steps frames
// knows which frame moves. The square moves at least 4 pixels a frame and
// differs from the still picture by at least 160 in every byte, so that the
// control's motion measure sees every moving frame at its default level
// (given a picture at least 4 pixels wider than the square, a sixth of its
// height). Only one of scene, motion and noise may be given.
//
// Nothing is allocated per frame: a fake's picture is painted in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../../../include/kestrova/SimulatedDevices.h"
#include "platform/capwindow/CaptureDriver.h"
#include "platform/com/Types.h"

namespace kp {

// Reads WIDTHxHEIGHT, each 1 to 8192, with nothing after it.
KP_API bool ParseCaptureSize(std::string_view text, int32_t& width, int32_t& height);

// The devices of spec in order, or false with `error` set to one sentence
// that says what is wrong and where ("at character 12 (device 2): ...").
KP_API bool ParseSimulatedDevices(std::string_view spec,
                                  std::vector<std::shared_ptr<CaptureDriver>>& devices,
                                  std::string& error);

// KpInstallSimulatedDevices with its reason: on a refusal, `error` (when
// given) receives the sentence that was logged.
KP_API HRESULT InstallSimulatedDevices(const char* spec, std::string* error);

// The devices that KESTROVA_SIMULATED_DEVICES names, read and parsed once
// (later calls answer the same list); empty when it is unset or empty, or
// when it breaks the grammar, which is logged once at warning. Called with
// no lock held, since it may log.
const std::vector<std::shared_ptr<CaptureDriver>>& SimulatedDevicesFromEnvironment();

}  // namespace kp
