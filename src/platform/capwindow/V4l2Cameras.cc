#include "platform/capwindow/AlsaSound.h"
#include "platform/capwindow/CaptureDriver.h"
#include "platform/capwindow/V4l2Camera.h"
#include "platform/capwindow/V4l2Device.h"

namespace kp {

// The machine's cameras, each with the default ALSA capture device for its
// sound: a webcam's microphone is rarely told apart from the machine's, and
// the user picks the default one in the sound settings.
std::vector<std::shared_ptr<CaptureDriver>> FindV4l2Cameras() {
  return FindV4l2Cameras(SystemV4l2Opener(), [] { return std::make_shared<AlsaSound>("default"); });
}

}  // namespace kp
