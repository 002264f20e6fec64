// kestrova devices: each capture driver with its version and the sizes it
// accepts, connected one after the other; the control probes the sizes
// as it starts, which the bar follows.
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "Commands.h"
#include "Session.h"

namespace kestrova::host {
namespace {

// Redrawn in place, so only on a terminal: in a pipe or a file the
// carriage returns would leave every state of the bar behind.
void ProgressBar(int32_t percent) {
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  if (!terminal) return;
  const int filled = percent / 5;
  std::printf("\r  probing [%-20.*s] %3d%%", filled, "####################", percent);
  if (percent >= 100) std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int Devices(const Arguments& args) {
  HostOptions options = CommandOptions(args);
  options.onEvent = [](DISPID dispid, int32_t value) {
    if (dispid == DISPID_OnStartUp) ProgressBar(value);
  };
  Session session(std::move(options));
  if (!session.Open()) return 1;
  IVideoCapture* c = session.Control();
  LONG count = 0;
  c->get_CaptureDriverCount(&count);
  std::printf("%d capture driver%s\n", count, count == 1 ? "" : "s");
  for (LONG i = 0; i < count; ++i) {
    BSTR name = nullptr;
    BSTR version = nullptr;
    c->GetCaptureDriverNameByIndex(i, &name);
    c->GetCaptureDriverVersionByIndex(i, &version);
    std::printf("%d: %s (%s)\n", i, Text(name).c_str(), Text(version).c_str());
    c->put_CaptureDriverIndex(i);
    // A driver that refuses the connection leaves the control on the one it
    // had, whose sizes are not this driver's.
    LONG connected = -1;
    c->get_CaptureDriverIndex(&connected);
    if (connected != i) {
      std::printf("  refused the connection\n");
      continue;
    }
    LONG sizes = 0;
    c->get_VideoSizeCount(&sizes);
    std::printf("  sizes:");
    for (LONG k = 0; k < sizes; ++k) {
      LONG w = 0, h = 0;
      c->GetVideoWidth(k, &w);
      c->GetVideoHeight(k, &h);
      std::printf(" %dx%d", w, h);
    }
    std::printf(sizes == 0 ? " none\n" : "\n");
  }
  return 0;
}

}  // namespace kestrova::host
