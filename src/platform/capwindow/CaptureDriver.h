// A capture driver as the capture window sees it: a device with a name and a
// version that a capture window connects to, sets a frame size on, and pulls
// frames and sound buffers from. Real cameras (V4L2), the built-in test
// pattern and the programmable fake all sit behind this interface.
//
// Threads. Connect, Disconnect, SetFormat, FramePeriodMicroseconds,
// SoundFormat and ShowSourceDialog are called on the thread of the capture
// window that uses the driver; StartStream, WaitForData, StopStream and
// ReportsEndOfCapture on that window's capture thread, while the window's
// thread waits or does other work. A driver is used by one
// capture window at a time (Connect answers false while it is connected).
// The driver list may be replaced from any thread; a driver stays alive while
// a capture window holds it.
//
// Frames are 24-bit BGR, rows bottom-up, each row padded to a multiple of 4
// bytes: stride x height bytes for the size last set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/Types.h"

namespace kp {

// PCM sound as a device delivers it; channels 0 means the device has none.
struct CaptureSoundFormat {
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  uint16_t bitsPerSample = 0;
  uint32_t bufferBytes = 0;  // the size of every sound buffer
};

struct CaptureEvent {
  // kFailed is the driver's report that its device is lost (unplugged, an
  // error from the device, or a device that stopped delivering); see
  // WaitForData.
  enum Kind { kTimeout, kFrame, kSound, kFailed };
  Kind kind = kTimeout;
  // Bytes written into the frame or sound buffer. A frame normally fills
  // stride x height; a device may deliver another length, which the window
  // hands on as it is.
  uint32_t length = 0;
};

class KP_API CaptureDriver {
 public:
  virtual ~CaptureDriver();

  virtual std::string Name() const = 0;
  virtual std::string Version() const = 0;

  // Answers true when the device is there and now belongs to the caller
  // until Disconnect.
  virtual bool Connect() = 0;
  virtual void Disconnect() = 0;
  // Why the last Connect answered false, as a clause for the log that names
  // the device and, where there is one, the system's error ("/dev/video0
  // is in use by another capture: Device or resource busy"); empty when
  // the driver cannot tell.
  virtual std::string ConnectRefusal() const { return {}; }

  // While connected and not streaming: true when the device will deliver
  // frames of exactly this size; a size it does not offer is refused and the
  // previous size stays.
  virtual bool SetFormat(int32_t width, int32_t height) = 0;
  // The device's own frame period, in microseconds.
  virtual uint32_t FramePeriodMicroseconds() const = 0;
  virtual CaptureSoundFormat SoundFormat() const = 0;
  // The device's source dialog; blocks until it is closed. False when the
  // device has none.
  virtual bool ShowSourceDialog() = 0;
  // Whether a capture on this device reports its end (status 301) when it
  // is stopped. Only a fake says no, to test a host's patience.
  virtual bool ReportsEndOfCapture() const { return true; }

  // Capture thread. StartStream begins the delivery (with sound when asked
  // and the device has it); WaitForData waits at most timeoutMs for the next
  // frame or sound buffer and writes it into the matching buffer (frame:
  // frameBytes long; sound: soundBytes long, null for a stream without
  // sound); StopStream ends the delivery. A timeout of 0 takes only what the
  // device has already captured: when a capture is stopped, the window asks
  // so until the answer is kTimeout (a bounded number of times) before it
  // calls StopStream, so that nothing captured before the stop is lost.
  //
  // Losing the device. The driver alone decides that its device is lost,
  // and says so by answering kFailed from WaitForData, then again on every
  // later call until StopStream. The window ends the capture and reports
  // kCaptureErrorDeviceLost. A driver for real hardware reports loss on an
  // error from the device, and after a silence of its own measure in real
  // (monotonic) time while streaming; a timeout alone is not a loss. The
  // V4L2 cameras wait 3 seconds without a frame; the fake reports loss only
  // when a test asks for it, so that a test stepping frames by hand under
  // a fake clock never sees one.
  virtual bool StartStream(bool withSound) = 0;
  virtual CaptureEvent WaitForData(uint8_t* frame, uint32_t frameBytes, uint8_t* sound,
                                   uint32_t soundBytes, uint32_t timeoutMs) = 0;
  virtual void StopStream() = 0;
};

// The installed drivers by index. Without an installed list, the drivers
// found on the machine are listed: the V4L2 cameras in the order they are
// found, then the built-in test pattern; or, when the environment variable
// KESTROVA_SIMULATED_DEVICES names simulated devices (SimulatedDevices.h),
// those. A null entry leaves a gap at its index. At most 10 are listed.
KP_API void InstallCaptureDrivers(std::vector<std::shared_ptr<CaptureDriver>> drivers);
// Back to the drivers found on the machine.
KP_API void ResetCaptureDrivers();
// The driver at an index (0 to 9), or null.
KP_API std::shared_ptr<CaptureDriver> CaptureDriverAt(int index);

// The V4L2 cameras of this machine, found by their capabilities.
std::vector<std::shared_ptr<CaptureDriver>> FindV4l2Cameras();

}  // namespace kp
