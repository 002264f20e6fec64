// kestrova copy: a still of the device on the X display's clipboard,
// served until another program copies something or the time is up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "Commands.h"
#include "Session.h"
#include "platform/win/Presenter.h"

namespace kestrova::host {

int Copy(const Arguments& args) {
  if (!DisplaySet()) {
    std::fprintf(stderr, "kestrova: copy needs an X display (DISPLAY is not set)\n");
    return 1;
  }
  if (!KpUseX11Presenter(nullptr)) {
    std::fprintf(stderr, "kestrova: copy needs an X display; %s cannot be opened\n",
                 std::getenv("DISPLAY"));
    return 1;
  }
  HostOptions options = CommandOptions(args);
  // Only the picture is wanted; no window comes up.
  options.visible = false;
  Session session(std::move(options));
  if (!session.Open()) return 1;
  IVideoCapture* c = session.Control();
  if (!session.SelectDevice(args, SizeRule::Nearest(kUsualSize))) return 1;
  const std::string device = session.DeviceName();
  if (!session.StartPreview(device)) return 1;
  const bool copied = session.CopyStill();
  const FrameSize size = session.VideoSize();
  // The device is let go at once; the clipboard holds the still.
  c->StopPreview();
  if (Host::Interrupted()) return session.LeaveInterrupted();
  if (!copied) {
    std::fprintf(stderr, "kestrova: %s sent no picture to copy\n", device.c_str());
    return 1;
  }
  KpX11PresenterSync();
  const uint32_t seconds = args.seconds.value_or(kCopySeconds);
  std::printf("copied a still of %s (%dx%d) to the clipboard as image/png and image/bmp\n",
              device.c_str(), size.width, size.height);
  std::printf("serving it for %u s, or until another program copies something\n", seconds);
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!session.Run(50)) break;
    // Another program's copy empties the process's clipboard.
    if (!IsClipboardFormatAvailable(CF_DIB)) {
      std::printf("another program took the clipboard\n");
      return 0;
    }
  }
  if (Host::Interrupted()) {
    std::printf("interrupted; the clipboard goes to the clipboard manager, if one runs\n");
    return 130;
  }
  std::printf("time is up; the clipboard goes to the clipboard manager, if one runs\n");
  return 0;
}

}  // namespace kestrova::host
