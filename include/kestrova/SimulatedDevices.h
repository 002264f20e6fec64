// Simulated capture devices in place of the machine's, so that a host's own
// tests and a machine without a camera reach every path. A host that can
// call nothing names them in the environment variable
// KESTROVA_SIMULATED_DEVICES instead, read once when the driver list is
// first asked for.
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
// TEXT runs to the next ',' or ';'; N is the fake's index in the list. A
// fake paints a moving square on a gradient, so that motion and changed
// regions have something to find; the man page kestrova(1) tells the scenes
// and the motion periods in full.
#pragma once

#include "Types.h"

extern "C" {

// Installs the devices of `spec` (UTF-8, the grammar above) in place of the
// machine's, as the driver list from now on; null goes back to the
// machine's. A spec that breaks the grammar answers E_INVALIDARG, changes
// nothing, and logs at warning why, naming the character (from 1) where
// the fault is. A capture window that holds a driver of the old list keeps
// it until it lets it go.
KP_API HRESULT KpInstallSimulatedDevices(const char* spec);

}  // extern "C"
