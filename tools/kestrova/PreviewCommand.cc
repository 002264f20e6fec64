// kestrova preview: the preview in a window of its own (on the display when
// there is one), in another program's X window (--parent), or in memory;
// "ready" once the control has a picture, and --screenshot saved at the end.
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "Commands.h"
#include "OutputFiles.h"
#include "Session.h"
#include "platform/win/Presenter.h"

namespace kestrova::host {
namespace {

// Runs the host until the control has a picture from the device (a still
// can be made of it), for at most `milliseconds`; false when none came, or
// the window was closed or the process interrupted first.
bool AwaitPicture(Session& session, uint32_t milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    IPictureDisp* picture = nullptr;
    session.Control()->CaptureToVBPicture(&picture);
    if (picture != nullptr) {
      picture->Release();
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline || !session.Run(50)) return false;
  }
}

// Starts the X11 presenter when the preview is to be on the display, and
// sets `x11` to whether it runs; false, with one line printed, when the
// preview cannot be shown where it was asked to be.
bool ChooseDisplay(const Arguments& args, bool& x11) {
  if (args.parent != 0 && !KpUseX11Presenter(nullptr)) {
    std::fprintf(stderr, "kestrova: --parent needs an X display (for the window %s)\n",
                 args.parentText.c_str());
    return false;
  }
  x11 = args.parent != 0;
  if (args.parent == 0 && args.display == Arguments::Display::kX11) {
    if (!KpUseX11Presenter(nullptr)) {
      std::fprintf(stderr, "kestrova: --window needs an X display\n");
      return false;
    }
    x11 = true;
  }
  if (args.parent == 0 && args.display == Arguments::Display::kAuto && DisplaySet()) {
    // A window on the display, as the demo shows one.
    x11 = KpUseX11Presenter(nullptr);
    if (!x11) std::fprintf(stderr, "kestrova: no X display; running headless\n");
  }
  return true;
}

}  // namespace

int Preview(const Arguments& args) {
  bool x11 = false;
  if (!ChooseDisplay(args, x11)) return 1;
  std::string error;
  if (!args.screenshot.empty() && !CheckWritableFile(args.screenshot, "screenshot", error)) {
    return Fail(error);
  }
  HostOptions options = CommandOptions(args);
  options.parentXWindow = args.parent;
  options.parentName = args.parentText;
  if (args.windowWidth > 0) {
    options.followParent = false;
    options.width = args.windowWidth;
    options.height = args.windowHeight;
  }
  Session session(std::move(options));
  if (!session.Open()) return 1;
  IVideoCapture* c = session.Control();
  if (!session.SelectDevice(args, SizeRule::LargestWithin(kPreviewLargest))) return 1;
  c->put_ZoomToFit(args.zoom ? VARIANT_TRUE : VARIANT_FALSE);
  if (!session.StartPreview()) return 1;
  const std::string device = session.DeviceName();
  const FrameSize size = session.VideoSize();
  std::printf("previewing %s at %dx%d (%s)\n", device.c_str(), size.width, size.height,
              args.parent != 0 ? "in the X window"
              : x11            ? "X11 window"
                               : "headless");
  // Into a pipe the line would otherwise wait in the buffer for the next
  // flush, while a device is slow to send its first picture.
  std::fflush(stdout);
  const uint32_t seconds = args.seconds.value_or(kPreviewSeconds);
  const bool pictured = AwaitPicture(session, seconds * 1000);
  if (!pictured && Host::Interrupted()) return session.LeaveInterrupted();
  if (!pictured && !session.Closed()) {
    c->StopPreview();
    std::fprintf(stderr, "kestrova: %s sent no picture in %u s\n", device.c_str(), seconds);
    return 1;
  }
  if (pictured) {
    // The display draws a frame as it comes; this leaves it time for that.
    session.Run(700);
    if (KpX11PresenterRunning()) KpX11PresenterSync();
    if (!Host::Interrupted() && !session.Closed()) {
      std::printf("ready\n");
      std::fflush(stdout);
      session.Run(seconds * 1000);
    }
  }
  // The screenshot is of the window as it is at the end, interrupted or
  // not, as a recording is completed either way.
  if (!args.screenshot.empty()) {
    if (KpX11PresenterRunning()) KpX11PresenterSync();
    if (session.Closed() || !KpSaveWindowScreenshot(session.Window(), args.screenshot.c_str())) {
      c->StopPreview();
      std::fprintf(stderr, "kestrova: cannot save the screenshot '%s': %s\n",
                   args.screenshot.c_str(),
                   session.Closed() ? "the window was closed" : "the window has no picture");
      return 1;
    }
  }
  if (Host::Interrupted()) return session.LeaveInterrupted();
  c->StopPreview();
  return 0;
}

}  // namespace kestrova::host
