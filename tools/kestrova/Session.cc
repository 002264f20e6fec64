/*
 * Carries out the steps a capturing command takes on the control: open the host, connect a driver,
 * choose a picture size, start the preview and copy a still. SelectDevice reads the driver's sizes
 * through DeviceSizes and, when no size was asked for, lets PickSize choose among them. Success is
 * judged by what the control reports afterwards, such as an index read back or a flag it sets, and
 * not by the calls' return values.
 */
#include "Session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "HeldLog.h"

namespace kestrova::host {
namespace {

// The position in the list is the control's own size index, which SelectDevice hands back to it,
// so entries must not be dropped or reordered.
std::vector<FrameSize> DeviceSizes(IVideoCapture* c) {
  LONG count = 0;
  c->get_VideoSizeCount(&count);
  std::vector<FrameSize> sizes;
  for (LONG k = 0; k < count; ++k) {
    FrameSize size;
    c->GetVideoWidth(k, &size.width);
    c->GetVideoHeight(k, &size.height);
    sizes.push_back(size);
  }
  return sizes;
}

// Widened to 64 bits before multiplying, so large sizes cannot overflow.
int64_t Area(FrameSize s) { return int64_t{s.width} * s.height; }

}  // namespace

int32_t PickSize(const std::vector<FrameSize>& sizes, SizeRule rule) {
  int32_t best = -1;
  if (rule.kind == SizeRule::Kind::kLargestWithin) {
    for (size_t k = 0; k < sizes.size(); ++k) {
      const FrameSize s = sizes[k];
      if (s.width > rule.target.width || s.height > rule.target.height) continue;
      // Within 800x600, the list 320x240, 640x480, 1024x768 gives index 1: the last does not fit
      // and the second has the larger area. Equal areas keep the earlier entry.
      if (best < 0 || Area(s) > Area(sizes[static_cast<size_t>(best)])) {
        best = static_cast<int32_t>(k);
      }
    }
    if (best >= 0) return best;
  }
  // Reached with `best` still -1, for the nearest rule or when nothing fits the bound, so the
  // first entry is taken whatever its distance.
  int64_t bestDistance = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    const FrameSize s = sizes[k];
    const int64_t distance = std::abs(int64_t{s.width} - rule.target.width) +
                             std::abs(int64_t{s.height} - rule.target.height);
    // For a target of 640x480, both 600x480 and 680x480 are 40 away, and the larger area picks
    // 680x480.
    if (best < 0 || distance < bestDistance ||
        (distance == bestDistance && Area(s) > Area(sizes[static_cast<size_t>(best)]))) {
      best = static_cast<int32_t>(k);
      bestDistance = distance;
    }
  }
  return best;
}

HostOptions CommandOptions(const Arguments& args) {
  HostOptions options;
  options.modulePath = args.module;
  options.printEvents = false;
  return options;
}

int Fail(const std::string& error) {
  std::fprintf(stderr, "kestrova: %s\n", error.c_str());
  return 1;
}

bool DisplaySet() {
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset.
  return display != nullptr && *display != '\0';
}

std::string ClientAddress(IVideoCapture* c, LONG index) {
  BSTR text = nullptr;
  c->GetClientIPasString(index, &text);
  return Text(text);  // frees it
}

bool Session::Open() {
  std::string error;
  if (host_.Open(error)) return true;
  Fail(error);
  return false;
}

bool Session::SelectDevice(const Arguments& args, SizeRule rule) {
  IVideoCapture* c = Control();
  LONG drivers = 0;
  c->get_CaptureDriverCount(&drivers);
  if (drivers == 0) {
    std::fprintf(stderr, "kestrova: no capture driver is installed\n");
    return false;
  }
  // Indexes start at 0, so with two drivers installed 2 is already refused.
  if (args.device >= drivers) {
    std::fprintf(stderr, "kestrova: there is no driver %d (%d installed)\n", args.device, drivers);
    return false;
  }
  c->put_CaptureDriverIndex(args.device);
  // The index is read back to learn whether the driver was taken; starting from -1 keeps an
  // unanswered call from looking like driver 0.
  LONG connected = -1;
  c->get_CaptureDriverIndex(&connected);
  if (connected != args.device) {
    std::fprintf(stderr, "kestrova: driver %d refused the connection\n", args.device);
    return false;
  }
  const std::vector<FrameSize> sizes = DeviceSizes(c);
  // A size asked for must match exactly; the rule is not used as a fallback.
  if (args.width > 0) {
    for (size_t k = 0; k < sizes.size(); ++k) {
      if (sizes[k].width == args.width && sizes[k].height == args.height) {
        c->put_VideoSizeIndex(static_cast<LONG>(k));
        return true;
      }
    }
    std::fprintf(stderr, "kestrova: driver %d has no size %dx%d (kestrova devices lists them)\n",
                 args.device, args.width, args.height);
    return false;
  }
  const int32_t picked = PickSize(sizes, rule);
  // An empty list gives -1; the size is then left as it is and the selection still succeeds.
  if (picked >= 0) c->put_VideoSizeIndex(picked);
  return true;
}

bool Session::StartPreview(const std::string& device) {
  // Starts out false, so a call that leaves the flag unwritten counts as a refusal.
  VARIANT_BOOL ok = VARIANT_FALSE;
  // The control logs why it refuses, on this thread: the line is held to be
  // told as the reason of the command's own.
  std::optional<HeldLog> held(std::in_place);
  Control()->StartPreview(&ok);
  if (ok == VARIANT_TRUE) return true;
  const std::string line = held->TakeRefusal(
      "StartPreview",
      device.empty() ? "the preview did not start" : "the preview of " + device + " did not start");
  // The hold ends here, after the reason has been taken from it and before the command's own line
  // is printed.
  held.reset();
  std::fprintf(stderr, "kestrova: %s\n", line.c_str());
  return false;
}

bool Session::CopyStill() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    Control()->Copy();
    if (IsClipboardFormatAvailable(CF_DIB)) return true;
    // The deadline is tested after a try, so at least one copy is made. A false answer from Run
    // ends the wait early.
    if (std::chrono::steady_clock::now() >= deadline || !Run(50)) return false;
  }
}

int Session::LeaveInterrupted() {
  Control()->StopPreview();
  std::fprintf(stderr, "kestrova: interrupted\n");
  // By shell convention this is 128 plus 2, the number of SIGINT.
  return 130;
}

std::string Session::DeviceName() const {
  BSTR name = nullptr;
  Control()->get_CaptureDriverName(&name);
  return Text(name);
}

FrameSize Session::VideoSize() const {
  FrameSize size;
  Control()->get_VideoWidth(&size.width);
  Control()->get_VideoHeight(&size.height);
  return size;
}

}  // namespace kestrova::host
