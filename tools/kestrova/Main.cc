// kestrova: a host of the video-capture control. Its commands, and the
// options each takes, are in Options.cc (kestrova --help, kestrova COMMAND
// --help):
//
//   devices    the capture drivers and the sizes each accepts
//   profiles   the Windows Media profiles with their figures
//   preview    a preview in a window of its own, another program's X
//              window, or in memory
//   demo       the main job: every output of the control, and where it went
//   record     an AVI or Windows Media recording of N seconds
//   broadcast  a broadcast on a port, with its client list
//   copy       a still on the X display's clipboard
//   register   the module's registration in the registry file
//   typelib    the module's type library
//
// Every refusal is one line on the error stream, beginning "kestrova: ",
// and a non-zero exit: 2 for a usage error, 1 for a command that fails, 130
// when interrupted. Each command that captures picks its frame size from
// the device's list by a rule of its own (the size its output wants) unless
// --size names one. At the end, the X11 presenter is stopped, which hands
// what the process copied to the display's clipboard manager, if one runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FakeDevices.h"
#include "FileDuration.h"
#include "HeldLog.h"
#include "Host.h"
#include "Options.h"
#include "Registration.h"
#include "platform/capwindow/CaptureDriver.h"
#include "platform/com/Automation.h"
#include "platform/log/Log.h"
#include "platform/media/WindowsDirectory.h"
#include "platform/media/WindowsMedia.h"
#include "platform/win/Presenter.h"

// fontconfig loses a few hundred bytes while it parses its configuration;
// the leak checker of a sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern char** environ;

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

// Makes the folder (and the folders above it) and makes sure a file can be
// made in it, by making one; false with the reason in `error`.
bool PrepareFolder(const std::string& folder, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    error = "the output folder '" + folder + "' is not a folder";
    return false;
  }
  if (!fs::exists(status)) {
    fs::create_directories(folder, ec);
    if (ec) {
      error = "cannot make the output folder '" + folder + "': " + ec.message();
      return false;
    }
  }
  std::string probe = (fs::path(folder) / ".kestrova-XXXXXX").string();
  const int fd = mkstemp(probe.data());
  if (fd < 0) {
    error = "cannot write in the output folder '" + folder + "': " + std::strerror(errno);
    return false;
  }
  close(fd);
  unlink(probe.c_str());
  return true;
}

// Makes sure the file can be written, without changing one that exists;
// false with the reason in `error`.
bool CheckWritableFile(const std::string& path, const char* what, std::string& error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = std::string("cannot save the ") + what + " '" + path + "': it is a folder";
    return false;
  }
  const bool existed = access(path.c_str(), F_OK) == 0;
  // Without waiting: a pipe nobody reads refuses at once.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    error = std::string("cannot save the ") + what + " '" + path + "': " + std::strerror(errno);
    return false;
  }
  close(fd);
  if (!existed) unlink(path.c_str());
  return true;
}

bool DisplaySet() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// Opens the host, or says why it could not.
bool Open(Host& host) {
  std::string error;
  if (host.Open(error)) return true;
  std::fprintf(stderr, "kestrova: %s\n", error.c_str());
  return false;
}

struct FrameSize {
  int32_t width = 0;
  int32_t height = 0;
};

// What a recording or a broadcast without a video size of its own aims
// at, and the demo and a still: a picture of the usual camera size.
constexpr FrameSize kUsualSize{640, 480};
// The capture window's own size: a preview larger than it would be cut.
constexpr FrameSize kPreviewLargest{800, 600};
// The writer's pace: a Windows Media file or stream takes at most this many
// frames a second, whatever its profile's rate.
constexpr double kWriterFrameRate = 10;

// How a command picks the device's size when --size names none: the size
// nearest a target, or the largest that fits within one.
struct SizeRule {
  enum class Kind { kNearest, kLargestWithin } kind;
  FrameSize target;
  static SizeRule Nearest(FrameSize target) { return {Kind::kNearest, target}; }
  static SizeRule LargestWithin(FrameSize bound) { return {Kind::kLargestWithin, bound}; }
};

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

int64_t Area(FrameSize s) { return int64_t{s.width} * s.height; }

// The index in `sizes` that the rule picks; -1 for an empty list. Nearest
// is measured as the width's and the height's differences together, a tie
// going to the larger size, which the writer scales down rather than up. A
// bound no size fits within falls back to the size nearest it.
int32_t PickSize(const std::vector<FrameSize>& sizes, SizeRule rule) {
  int32_t best = -1;
  if (rule.kind == SizeRule::Kind::kLargestWithin) {
    for (size_t k = 0; k < sizes.size(); ++k) {
      const FrameSize s = sizes[k];
      if (s.width > rule.target.width || s.height > rule.target.height) continue;
      if (best < 0 || Area(s) > Area(sizes[static_cast<size_t>(best)])) {
        best = static_cast<int32_t>(k);
      }
    }
    if (best >= 0) return best;
  }
  int64_t bestDistance = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    const FrameSize s = sizes[k];
    const int64_t distance = std::abs(int64_t{s.width} - rule.target.width) +
                             std::abs(int64_t{s.height} - rule.target.height);
    if (best < 0 || distance < bestDistance ||
        (distance == bestDistance && Area(s) > Area(sizes[static_cast<size_t>(best)]))) {
      best = static_cast<int32_t>(k);
      bestDistance = distance;
    }
  }
  return best;
}

// Selects the driver of --device and the size of --size, or without one
// the size the rule picks. False, with one line printed, when the driver
// or the size of --size does not exist.
bool SelectDevice(IVideoCapture* c, const Arguments& args, SizeRule rule) {
  LONG drivers = 0;
  c->get_CaptureDriverCount(&drivers);
  if (drivers == 0) {
    std::fprintf(stderr, "kestrova: no capture driver is installed\n");
    return false;
  }
  if (args.device >= drivers) {
    std::fprintf(stderr, "kestrova: there is no driver %d (%d installed)\n", args.device,
                 drivers);
    return false;
  }
  c->put_CaptureDriverIndex(args.device);
  LONG connected = -1;
  c->get_CaptureDriverIndex(&connected);
  if (connected != args.device) {
    std::fprintf(stderr, "kestrova: driver %d refused the connection\n", args.device);
    return false;
  }
  const std::vector<FrameSize> sizes = DeviceSizes(c);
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
  if (picked >= 0) c->put_VideoSizeIndex(picked);
  return true;
}

int Devices(const Arguments& args) {
  HostOptions options;
  options.modulePath = args.module;
  options.printEvents = false;
  options.onEvent = [](DISPID dispid, int32_t value) {
    if (dispid == DISPID_OnStartUp) ProgressBar(value);
  };
  Host host(options);
  if (!Open(host)) return 1;
  IVideoCapture* c = host.Control();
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

// The profile catalogue the control lists its profiles from: the file the
// platform looks for in its Windows directory, which the control shares
// with this process.
std::string CataloguePath() {
  char folder[4096] = {};
  const UINT length = GetWindowsDirectoryA(folder, sizeof folder);
  if (length == 0 || length >= sizeof folder) return "(the Windows directory is unknown)";
  return std::string(folder, length) + "/WMSysPr9.prx";
}

struct ProfileFigures {
  LONG width = 0, height = 0;
  double rate = 0;
  LONG channels = 0, samplesPerSec = 0;
  bool SameVideo(const ProfileFigures& o) const {
    return width == o.width && height == o.height && rate == o.rate;
  }
};

ProfileFigures SelectAndRead(IVideoCapture* c, LONG index) {
  c->put_ProfileIndex(index);
  ProfileFigures f;
  c->get_ProfileVideoWidth(&f.width);
  c->get_ProfileVideoHeight(&f.height);
  c->get_ProfileVideoFrameRate(&f.rate);
  c->get_ProfileAudioChannels(&f.channels);
  c->get_ProfileAudioSamplePerSec(&f.samplesPerSec);
  return f;
}

// Selects profile `index` and answers its own video size, or nothing for a
// profile without video. Such a profile keeps the video figures of the one
// selected before it, so its figures are read again after a profile of
// other video figures: a profile with video shows its own both times.
std::optional<FrameSize> SelectProfileVideo(IVideoCapture* c, LONG index) {
  const ProfileFigures own = SelectAndRead(c, index);
  std::optional<FrameSize> video;
  if (own.width > 0 && own.height > 0) video = FrameSize{own.width, own.height};
  LONG count = 0;
  c->get_ProfileCount(&count);
  for (LONG other = 0; other < count && video; ++other) {
    if (other == index || SelectAndRead(c, other).SameVideo(own)) continue;
    if (!SelectAndRead(c, index).SameVideo(own)) video.reset();
    return video;
  }
  // No other figures in the list: whatever it showed is the one size there is.
  c->put_ProfileIndex(index);
  return video;
}

// A profile without video keeps the video figures of the one selected
// before it. So each profile is selected after two profiles of different
// video figures: its own video shows as the same figures both times.
int Profiles(const Arguments& args) {
  HostOptions options;
  options.modulePath = args.module;
  options.printEvents = false;
  Host host(options);
  if (!Open(host)) return 1;
  IVideoCapture* c = host.Control();
  LONG count = 0, selected = 0;
  c->get_ProfileCount(&count);
  c->get_ProfileIndex(&selected);
  // The control has logged what is wrong with the catalogue, and where.
  if (count == 0) {
    std::fprintf(stderr, "kestrova: no profiles are listed from the catalogue %s\n",
                 CataloguePath().c_str());
    return 1;
  }
  std::printf("%d profile%s\n", count, count == 1 ? "" : "s");
  // Two profiles of different video figures, found by walking the list.
  LONG first = -1, second = -1;
  ProfileFigures before = SelectAndRead(c, 0);
  for (LONG i = 1; i < count && second < 0; ++i) {
    const ProfileFigures now = SelectAndRead(c, i);
    if (!now.SameVideo(before)) {
      if (first < 0) {
        first = i;
      } else if (!now.SameVideo(SelectAndRead(c, first))) {
        second = i;
      }
      SelectAndRead(c, i);
    }
    before = now;
  }
  for (LONG i = 0; i < count; ++i) {
    BSTR name = nullptr;
    c->GetProfileName(i, &name);
    std::string line = std::to_string(i) + ": " + (name != nullptr ? Text(name) : "(unreadable)");
    if (name == nullptr) {
      std::printf("%s%s\n", line.c_str(), i == selected ? " (selected)" : "");
      continue;
    }
    ProfileFigures f;
    bool video = true;
    if (second >= 0) {
      SelectAndRead(c, first);
      f = SelectAndRead(c, i);
      SelectAndRead(c, second);
      video = SelectAndRead(c, i).SameVideo(f);
    } else {
      f = SelectAndRead(c, i);
    }
    char figures[160];
    if (video) {
      std::snprintf(figures, sizeof figures, ": video %dx%d at %.2f fps", f.width, f.height,
                    f.rate);
    } else {
      std::snprintf(figures, sizeof figures, ": no video");
    }
    line += figures;
    std::snprintf(figures, sizeof figures, ", sound %d channel%s at %d Hz", f.channels,
                  f.channels == 1 ? "" : "s", f.samplesPerSec);
    line += figures;
    std::printf("%s%s\n", line.c_str(), i == selected ? " (selected)" : "");
  }
  c->put_ProfileIndex(selected);
  // The writer paces its input, so a profile's own rate is only an upper
  // bound of what a file or a stream carries.
  std::printf("note: recordings and broadcasts carry at most %g frames a second, whatever a\n"
              "profile's name or frame rate says (the writer takes at most one frame every\n"
              "%g ms)\n",
              kWriterFrameRate, 1000 / kWriterFrameRate);
  return 0;
}

std::string FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return "missing";
  return std::to_string(size) + " bytes";
}

int LeaveInterrupted(IVideoCapture* c) {
  c->StopPreview();
  std::fprintf(stderr, "kestrova: interrupted\n");
  return 130;
}

// Runs the host until the control has a picture from the device (a still
// can be made of it), for at most `milliseconds`; false when none came, or
// the window was closed or the process interrupted first.
bool AwaitPicture(Host& host, IVideoCapture* c, uint32_t milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    IPictureDisp* picture = nullptr;
    c->CaptureToVBPicture(&picture);
    if (picture != nullptr) {
      picture->Release();
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline || !host.Run(50)) return false;
  }
}

int Preview(const Arguments& args) {
  if (args.parent != 0 && !KpUseX11Presenter(nullptr)) {
    std::fprintf(stderr, "kestrova: --parent needs an X display (for the window %s)\n",
                 args.parentText.c_str());
    return 1;
  }
  bool x11 = args.parent != 0;
  if (args.parent == 0 && args.display == Arguments::Display::kX11) {
    if (!KpUseX11Presenter(nullptr)) {
      std::fprintf(stderr, "kestrova: --window needs an X display\n");
      return 1;
    }
    x11 = true;
  }
  if (args.parent == 0 && args.display == Arguments::Display::kAuto && DisplaySet()) {
    // A window on the display, as the demo shows one.
    x11 = KpUseX11Presenter(nullptr);
    if (!x11) std::fprintf(stderr, "kestrova: no X display; running headless\n");
  }
  std::string error;
  if (!args.screenshot.empty() && !CheckWritableFile(args.screenshot, "screenshot", error)) {
    std::fprintf(stderr, "kestrova: %s\n", error.c_str());
    return 1;
  }
  HostOptions options;
  options.modulePath = args.module;
  options.parentXWindow = args.parent;
  options.parentName = args.parentText;
  options.printEvents = false;
  if (args.windowWidth > 0) {
    options.followParent = false;
    options.width = args.windowWidth;
    options.height = args.windowHeight;
  }
  Host host(options);
  if (!Open(host)) return 1;
  IVideoCapture* c = host.Control();
  if (!SelectDevice(c, args, SizeRule::LargestWithin(kPreviewLargest))) return 1;
  c->put_ZoomToFit(args.zoom ? VARIANT_TRUE : VARIANT_FALSE);
  VARIANT_BOOL ok = VARIANT_FALSE;
  c->StartPreview(&ok);
  if (ok != VARIANT_TRUE) {
    std::fprintf(stderr, "kestrova: the preview did not start\n");
    return 1;
  }
  BSTR name = nullptr;
  c->get_CaptureDriverName(&name);
  const std::string device = Text(name);
  LONG width = 0, height = 0;
  c->get_VideoWidth(&width);
  c->get_VideoHeight(&height);
  std::printf("previewing %s at %dx%d (%s)\n", device.c_str(), width, height,
              args.parent != 0 ? "in the X window" : x11 ? "X11 window" : "headless");
  // Into a pipe the line would otherwise wait in the buffer for the next
  // flush, while a device is slow to send its first picture.
  std::fflush(stdout);
  const uint32_t seconds = args.seconds.value_or(kPreviewSeconds);
  const bool pictured = AwaitPicture(host, c, seconds * 1000);
  if (!pictured && Host::Interrupted()) return LeaveInterrupted(c);
  if (!pictured && !host.Closed()) {
    c->StopPreview();
    std::fprintf(stderr, "kestrova: %s sent no picture in %u s\n", device.c_str(), seconds);
    return 1;
  }
  if (pictured) {
    // The display draws a frame as it comes; this leaves it time for that.
    host.Run(700);
    if (KpX11PresenterRunning()) KpX11PresenterSync();
    if (!Host::Interrupted() && !host.Closed()) {
      std::printf("ready\n");
      std::fflush(stdout);
      host.Run(seconds * 1000);
    }
  }
  // The screenshot is of the window as it is at the end, interrupted or
  // not, as a recording is completed either way.
  if (!args.screenshot.empty()) {
    if (KpX11PresenterRunning()) KpX11PresenterSync();
    if (host.Closed() || !KpSaveWindowScreenshot(host.Window(), args.screenshot.c_str())) {
      c->StopPreview();
      std::fprintf(stderr, "kestrova: cannot save the screenshot '%s': %s\n",
                   args.screenshot.c_str(),
                   host.Closed() ? "the window was closed" : "the window has no picture");
      return 1;
    }
  }
  if (Host::Interrupted()) return LeaveInterrupted(c);
  c->StopPreview();
  return 0;
}

// Copies the picture on show to the clipboard, trying again while no frame
// has arrived yet (the control's Copy then leaves the clipboard as it was).
bool CopyStill(Host& host, IVideoCapture* c) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    c->Copy();
    if (IsClipboardFormatAvailable(CF_DIB)) return true;
    if (std::chrono::steady_clock::now() >= deadline || !host.Run(50)) return false;
  }
}

std::string ClientAddress(IVideoCapture* c, LONG index);

// A port of the loopback interface that nobody listens on now.
uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1396;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 1396;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// ffmpeg playing 4 s of `url` and throwing the pictures away; 0 when it
// cannot be started (not installed).
pid_t SpawnPlayer(const std::string& url) {
  // Four seconds of the stream: a client joins at the latest key frame (at
  // most 2 s back), so it stays connected for at least one client poll.
  const char* argv[] = {"ffmpeg", "-v", "error", "-nostdin", "-rw_timeout", "10000000", "-i",
                        url.c_str(), "-t", "4", "-f", "null", "-", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr,
                                   const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

int Demo(const Arguments& args) {
  // The folder first: nothing is started for outputs that cannot be saved.
  std::string error;
  if (!PrepareFolder(args.out, error)) {
    std::fprintf(stderr, "kestrova: %s\n", error.c_str());
    return 1;
  }
  bool x11 = false;
  if (args.display == Arguments::Display::kX11 ||
      (args.display == Arguments::Display::kAuto && DisplaySet())) {
    x11 = KpUseX11Presenter(nullptr);
    if (!x11) std::fprintf(stderr, "kestrova: no X display; running headless\n");
  }
  const std::string avi = (std::filesystem::path(args.out) / "demo.avi").string();
  const std::string wmv = (std::filesystem::path(args.out) / "demo.wmv").string();
  const std::string screenshot = (std::filesystem::path(args.out) / "screenshot.png").string();

  HostOptions options;
  options.modulePath = args.module;
  // The demo meets the control as a scripting host does: by its ProgID,
  // from a registry of its own beside its outputs.
  options.registry = (std::filesystem::path(args.out) / "registry").string();
  if (args.windowWidth > 0) {
    options.width = args.windowWidth;
    options.height = args.windowHeight;
  }
  int motions = 0;
  int counts = 0;
  IVideoCapture* broadcasting = nullptr;
  std::vector<std::string> clientsSeen;
  options.onEvent = [&](DISPID dispid, int32_t value) {
    if (dispid == DISPID_OnMotionDetected && value != 0) ++motions;
    if (dispid == DISPID_OnChangeEventCount) ++counts;
    if (dispid == DISPID_OnChangeClientCount && broadcasting != nullptr) {
      LONG n = 0;
      broadcasting->get_ClientCount(&n);
      for (LONG k = 0; k < n; ++k) {
        const std::string address = ClientAddress(broadcasting, k);
        if (std::find(clientsSeen.begin(), clientsSeen.end(), address) == clientsSeen.end())
          clientsSeen.push_back(address);
      }
      std::printf("clients: %d\n", static_cast<int>(n));
      std::fflush(stdout);
    }
  };
  Host host(options);
  if (!Open(host)) return 1;
  IVideoCapture* c = host.Control();
  // The size nearest 640 x 480 unless asked otherwise.
  if (!SelectDevice(c, args, SizeRule::Nearest(kUsualSize))) return 1;
  BSTR name = nullptr;
  c->get_CaptureDriverName(&name);
  const std::string device = Text(name);
  c->put_ZoomToFit(args.zoom ? VARIANT_TRUE : VARIANT_FALSE);
  c->put_ShowDateTime(VARIANT_TRUE);
  c->put_MotionDetectionInterval(250);
  c->put_MotionDetectionEnable(VARIANT_TRUE);
  VARIANT_BOOL ok = VARIANT_FALSE;
  c->StartPreview(&ok);
  if (ok != VARIANT_TRUE) {
    std::fprintf(stderr, "kestrova: the preview of %s did not start\n", device.c_str());
    return 1;
  }
  LONG width = 0, height = 0;
  c->get_VideoWidth(&width);
  c->get_VideoHeight(&height);
  std::printf("previewing %s at %dx%d (%s)\n", device.c_str(), width, height,
              x11 ? "X11 window" : "headless");
  std::fflush(stdout);
  // Each wait ends early when the process is interrupted.
  auto wait = [&host](uint32_t milliseconds) {
    host.Run(milliseconds);
    return !Host::Interrupted();
  };
  if (!wait(500)) return LeaveInterrupted(c);
  c->StartBackgroundDetect();
  if (!wait(300)) return LeaveInterrupted(c);
  c->StopBackgroundDetect();
  c->put_EventDetectionEnable(VARIANT_TRUE);

  const uint32_t total = args.seconds.value_or(kDemoSeconds) * 1000;
  const uint32_t record = total / 2;
  if (!wait(total - record)) return LeaveInterrupted(c);
  // The still goes on the clipboard early, so that it can be pasted while
  // the demo records; it stays there to the end and then goes to the
  // display's clipboard manager.
  const bool copied = CopyStill(host, c);
  if (copied) {
    if (x11) KpX11PresenterSync();
    std::printf("copied a still to the clipboard%s\n",
                x11 ? " (paste it as image/png or image/bmp)" : "");
    std::fflush(stdout);
  }
  // An AVI recording (the capture window writes it; the preview pauses),
  // then a Windows Media one beside the running preview.
  auto recordInto = [&](const std::string& path, LONG format, uint32_t milliseconds,
                        bool& waited) {
    c->put_VideoFormat(format);
    BSTR file = kp::AllocBstrFromUtf8(path);
    VARIANT_BOOL started = VARIANT_FALSE;
    c->StartCapture(file, &started);
    SysFreeString(file);
    if (started == VARIANT_TRUE) std::printf("recording %s\n", path.c_str());
    std::fflush(stdout);
    waited = wait(milliseconds);
    if (started == VARIANT_TRUE) c->StopCapture();
    return started == VARIANT_TRUE;
  };
  bool waited = false;
  const bool recorded = recordInto(avi, 0, record / 2, waited);
  if (!waited) return LeaveInterrupted(c);
  const bool recordedWmv = recordInto(wmv, 1, record - record / 2, waited);
  c->put_VideoFormat(0);
  if (!waited) return LeaveInterrupted(c);

  // A broadcast on a free port of the loopback interface, played back by
  // ffmpeg as a client when it is installed.
  // A port found free may be taken by another program before the sink
  // opens it: then another one is tried.
  KpSetNetworkListenAddress(0x7F000001);
  uint16_t port = 0;
  ok = VARIANT_FALSE;
  for (int attempt = 0; attempt < 5 && ok != VARIANT_TRUE; ++attempt) {
    port = FreeLoopbackPort();
    c->StartBroadcast(port, &ok);
  }
  const bool broadcast = ok == VARIANT_TRUE;
  std::string played = "no client (ffmpeg is not installed)";
  if (broadcast) {
    broadcasting = c;
    std::printf("broadcasting on http://127.0.0.1:%u/\n", port);
    std::fflush(stdout);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const pid_t player = SpawnPlayer(url);
    bool finished = player <= 0;
    int status = -1;
    for (int k = 0; k < 100 && !finished; ++k) {
      if (!wait(100)) break;
      finished = waitpid(player, &status, WNOHANG) == player;
    }
    if (player > 0 && !finished) {
      kill(player, SIGKILL);
      waitpid(player, &status, 0);
    }
    if (player > 0) {
      played = finished && WIFEXITED(status) && WEXITSTATUS(status) == 0
                   ? "ffmpeg played 4 s of it"
                   : "ffmpeg could not play it";
    }
    if (!wait(1100)) return LeaveInterrupted(c);  // the last change of the client list
    broadcasting = nullptr;
    c->StopBroadcast();
  }
  if (Host::Interrupted() || !wait(300)) return LeaveInterrupted(c);
  const bool shot = KpSaveWindowScreenshot(host.Window(), screenshot.c_str());

  // A still of each kind, of the picture on show.
  struct Still {
    LONG type;
    const char* file;
    std::string path;
    bool saved;
  };
  Still stills[] = {{0, "still.bmp", {}, false},
                    {1, "still.jpg", {}, false},
                    {2, "still.gif", {}, false},
                    {3, "still.tif", {}, false},
                    {4, "still.png", {}, false}};
  bool allSaved = true;
  for (Still& still : stills) {
    still.path = (std::filesystem::path(args.out) / still.file).string();
    BSTR stillName = kp::AllocBstrFromUtf8(still.path);
    VARIANT_BOOL saved = VARIANT_FALSE;
    c->SaveCurFrame(stillName, still.type, &saved);
    SysFreeString(stillName);
    still.saved = saved == VARIANT_TRUE;
    allSaved = allSaved && still.saved;
  }
  SAFEARRAY* array = nullptr;
  c->GetCurFrame(&array);
  const ULONG arrayBytes = array != nullptr ? array->rgsabound[0].cElements : 0;
  if (array != nullptr) SafeArrayDestroy(array);
  IPictureDisp* picture = nullptr;
  c->CaptureToVBPicture(&picture);
  const bool pictured = picture != nullptr;
  if (picture != nullptr) picture->Release();

  DOUBLE rate = 0;
  c->get_AverageFrameRate(&rate);
  BSTR profileName = nullptr;
  c->get_ProfileName(&profileName);
  const std::string profile = profileName != nullptr ? Text(profileName) : "no profile";
  c->StopPreview();
  // Another program may have copied something since.
  const bool onClipboard = copied && IsClipboardFormatAvailable(CF_DIB);

  std::printf("\nsummary\n");
  std::printf("  control:     created by its ProgID Kestrova.VideoCapture from %s\n",
              options.registry.c_str());
  std::printf("  device:      %s, %dx%d, %.1f frames/s\n", device.c_str(), width, height, rate);
  std::printf("  events:      %d motion, %d region-count changes\n", motions, counts);
  std::printf("  recording:   %s (%s)\n", recorded ? avi.c_str() : "not made",
              recorded ? FileSize(avi).c_str() : "-");
  std::printf("  wmv:         %s (%s, %s)\n", recordedWmv ? wmv.c_str() : "not made",
              recordedWmv ? FileSize(wmv).c_str() : "-", profile.c_str());
  if (broadcast) {
    std::string seen;
    for (const std::string& address : clientsSeen) seen += (seen.empty() ? "" : ", ") + address;
    std::printf("  broadcast:   port %u on 127.0.0.1; %s; clients seen: %s\n", port,
                played.c_str(), seen.empty() ? "none" : seen.c_str());
  } else {
    std::printf("  broadcast:   did not start\n");
  }
  std::printf("  screenshot:  %s (%s)\n", shot ? screenshot.c_str() : "not taken",
              shot ? FileSize(screenshot).c_str() : "-");
  for (const Still& still : stills) {
    std::printf("  still:       %s (%s)\n", still.saved ? still.path.c_str() : "not saved",
                still.saved ? FileSize(still.path).c_str() : still.file);
  }
  if (!copied) {
    std::printf("  clipboard:   nothing copied\n");
  } else if (!onClipboard) {
    std::printf("  clipboard:   the still, since replaced by another program's copy\n");
  } else if (x11) {
    std::printf("  clipboard:   the still, offered to the display as image/png and image/bmp;\n"
                "               on exit it goes to the clipboard manager, if one runs\n");
  } else {
    std::printf("  clipboard:   the still as a bitmap, in this process only (headless)\n");
  }
  std::printf("  byte array:  %lu bytes (%dx%d, 4 bytes a pixel)\n",
              static_cast<unsigned long>(arrayBytes), width, height);
  std::printf("  picture:     %s\n", pictured ? "a bitmap picture object" : "none");
  std::printf("  display:     %s\n", x11 ? "X11" : "headless");
  return recorded && shot && allSaved && copied && pictured ? 0 : 1;
}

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
  HostOptions options;
  options.modulePath = args.module;
  options.printEvents = false;
  // Only the picture is wanted; no window comes up.
  options.visible = false;
  Host host(options);
  if (!Open(host)) return 1;
  IVideoCapture* c = host.Control();
  if (!SelectDevice(c, args, SizeRule::Nearest(kUsualSize))) return 1;
  BSTR name = nullptr;
  c->get_CaptureDriverName(&name);
  const std::string device = Text(name);
  VARIANT_BOOL ok = VARIANT_FALSE;
  c->StartPreview(&ok);
  if (ok != VARIANT_TRUE) {
    std::fprintf(stderr, "kestrova: the preview of %s did not start\n", device.c_str());
    return 1;
  }
  const bool copied = CopyStill(host, c);
  LONG width = 0, height = 0;
  c->get_VideoWidth(&width);
  c->get_VideoHeight(&height);
  // The device is let go at once; the clipboard holds the still.
  c->StopPreview();
  if (Host::Interrupted()) return LeaveInterrupted(c);
  if (!copied) {
    std::fprintf(stderr, "kestrova: %s sent no picture to copy\n", device.c_str());
    return 1;
  }
  KpX11PresenterSync();
  const uint32_t seconds = args.seconds.value_or(kCopySeconds);
  std::printf("copied a still of %s (%dx%d) to the clipboard as image/png and image/bmp\n",
              device.c_str(), width, height);
  std::printf("serving it for %u s, or until another program copies something\n", seconds);
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!host.Run(50)) break;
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

// Selects the profile of --profile (without one, the control's choice
// stays) and answers the size the capture should be nearest: the profile's
// video size, or the usual size for a profile without video. False, with
// one line printed, when the list has no such profile, or none at all (so
// that `what`, the output the profile was for, cannot be made).
bool SelectProfile(IVideoCapture* c, const Arguments& args, const char* what, FrameSize& target) {
  LONG count = 0;
  c->get_ProfileCount(&count);
  if (count == 0) {
    std::fprintf(stderr, "kestrova: the catalogue %s lists no profile, so no %s can be made\n",
                 CataloguePath().c_str(), what);
    return false;
  }
  LONG index = 0;
  c->get_ProfileIndex(&index);
  if (args.profile) {
    if (*args.profile >= count) {
      std::fprintf(stderr, "kestrova: --profile wants an index below %d (kestrova profiles)\n",
                   static_cast<int>(count));
      return false;
    }
    index = *args.profile;
  }
  target = SelectProfileVideo(c, index).value_or(kUsualSize);
  return true;
}

// What the control's log says when a recording ends by itself: "the AVI
// recording ended: its file could not be written", with the cause in
// parentheses when the writer knows it.
constexpr const char* kRecordingEnded = "recording ended: ";

// Whether the file system that holds `path` has no room left for more of
// the recording: less than two tenths of a second of it, or two hundredths
// of the file, whichever is more. The control's writers stop at the first
// write that does not fit.
bool DiskFull(const std::string& path) {
  struct statvfs disk {};
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (statvfs(folder.empty() ? "." : folder.c_str(), &disk) != 0) return false;
  std::error_code ec;
  const double bytes = static_cast<double>(std::filesystem::file_size(path, ec));
  if (ec) return false;
  const double room = static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize);
  const double perSecond = bytes / std::max(FileDuration(path).value_or(1.0), 0.1);
  return room < std::max(perSecond / 5, bytes / 50);
}

// Why a recording ended before its time, from the control's log line (the
// text after "recording ended: "), or else what the disk shows.
std::string RecordingEnd(const std::string& logged, const std::string& path) {
  const size_t at = logged.find(kRecordingEnded);
  std::string why = at == std::string::npos
                        ? std::string()
                        : logged.substr(at + std::string_view(kRecordingEnded).size());
  const bool full = DiskFull(path);
  if (why.empty())
    return full ? "its file could not be written (the disk is full)" : "the control ended it";
  if (why.find('(') == std::string::npos && full) why += " (the disk is full)";
  return why;
}

// Seconds as a person reads them: tenths, or hundredths below a second.
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds < 1 ? "%.2f" : "%.1f", seconds);
  return text;
}

int Record(const Arguments& args) {
  std::string error;
  if (!CheckWritableFile(args.file, "recording", error)) {
    std::fprintf(stderr, "kestrova: %s\n", error.c_str());
    return 1;
  }
  HostOptions options;
  options.modulePath = args.module;
  options.printEvents = false;
  Host host(options);
  if (!Open(host)) return 1;
  IVideoCapture* c = host.Control();
  // The writer scales the frames to the profile's size: captured near it,
  // the picture (and the stamp in it) keeps its detail.
  FrameSize target = kUsualSize;
  if (args.wmv && !SelectProfile(c, args, "Windows Media recording", target)) return 1;
  if (!SelectDevice(c, args, SizeRule::Nearest(target))) return 1;
  c->put_ShowDateTime(VARIANT_TRUE);
  c->put_VideoFormat(args.wmv ? 1 : 0);
  VARIANT_BOOL ok = VARIANT_FALSE;
  c->StartPreview(&ok);
  if (ok != VARIANT_TRUE) {
    std::fprintf(stderr, "kestrova: the preview did not start\n");
    return 1;
  }
  BSTR file = kp::AllocBstrFromUtf8(args.file);
  c->StartCapture(file, &ok);
  SysFreeString(file);
  if (ok != VARIANT_TRUE) {
    c->StopPreview();
    std::fprintf(stderr, "kestrova: the recording into '%s' did not start%s\n", args.file.c_str(),
                 args.wmv ? " (a Windows Media recording needs a profile and sound)" : "");
    return 1;
  }
  LONG width = 0, height = 0;
  c->get_VideoWidth(&width);
  c->get_VideoHeight(&height);
  if (args.wmv) {
    BSTR name = nullptr;
    c->get_ProfileName(&name);
    std::printf("recording %s at %dx%d, profile %s\n", args.file.c_str(), width, height,
                Text(name).c_str());
  } else {
    std::printf("recording %s at %dx%d\n", args.file.c_str(), width, height);
  }
  std::fflush(stdout);
  const uint32_t seconds = args.seconds.value_or(kRecordSeconds);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(seconds);
  // The control ends a recording whose file cannot be written by itself and
  // logs why, on this thread: the line is held to be told with the end.
  std::optional<HeldLog> held(std::in_place);
  bool endedEarly = false;
  for (auto now = started; now < deadline; now = std::chrono::steady_clock::now()) {
    const auto slice = std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(100));
    if (!host.Run(static_cast<uint32_t>(
            std::chrono::ceil<std::chrono::milliseconds>(slice).count())))
      break;
    VARIANT_BOOL capturing = VARIANT_FALSE;
    c->get_IsCapturingNow(&capturing);
    if (capturing != VARIANT_TRUE) {
      endedEarly = true;
      break;
    }
  }
  // An end in the last slice is an end too, unless the user interrupted.
  if (!endedEarly && !Host::Interrupted()) {
    VARIANT_BOOL capturing = VARIANT_FALSE;
    c->get_IsCapturingNow(&capturing);
    endedEarly = capturing != VARIANT_TRUE;
  }
  const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - started;
  // Interrupted or not, the stop completes the file.
  c->StopCapture();
  c->StopPreview();
  if (!endedEarly) {
    held.reset();
    std::printf("recorded %s (%s)\n", args.file.c_str(), FileSize(args.file).c_str());
    return Host::Interrupted() ? 130 : 0;
  }
  const std::string why = RecordingEnd(held->Take(KP_LOG_ERROR, kRecordingEnded), args.file);
  held.reset();  // the lines that did not explain the end are told first
  // The file's header says how much it holds; the clock only how long the
  // recording ran, which includes what the writer still held.
  const std::optional<double> kept = FileDuration(args.file);
  std::fprintf(stderr, "kestrova: the recording ended after %s%s s of %u: %s\n",
               kept ? "" : "about ", Seconds(kept.value_or(ran.count())).c_str(), seconds,
               why.c_str());
  return 1;
}

std::string ClientAddress(IVideoCapture* c, LONG index) {
  BSTR text = nullptr;
  c->GetClientIPasString(index, &text);
  return Text(text);  // frees it
}

// Binds a socket of our own to the address and port the broadcast is to
// listen on, as the network sink will, and lets it go: the control's start
// answers only whether the broadcast runs, and this tells an address of
// another machine from a port in use. False with the reason in `error`.
bool CheckListenAddress(uint32_t address, const std::string& written, int32_t port,
                        std::string& error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  where.sin_addr.s_addr = htonl(address);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                     listen(fd, 1) == 0;
  const int cause = errno;
  close(fd);
  if (bound) return true;
  const std::string ofAddress = written.empty() ? "" : " of " + written;
  if (cause == EADDRNOTAVAIL) {
    error = written + " is not an address of this machine";
  } else if (cause == EADDRINUSE) {
    error = "port " + std::to_string(port) + ofAddress + " is in use";
  } else {
    error = "cannot listen on port " + std::to_string(port) + ofAddress + ": " +
            std::strerror(cause);
  }
  return false;
}

int Broadcast(const Arguments& args) {
  uint32_t listenAddress = INADDR_ANY;
  if (!args.listen.empty()) {
    in_addr parsed{};
    inet_pton(AF_INET, args.listen.c_str(), &parsed);
    listenAddress = ntohl(parsed.s_addr);
  }
  std::string error;
  if (!CheckListenAddress(listenAddress, args.listen, args.port, error)) {
    std::fprintf(stderr, "kestrova: %s\n", error.c_str());
    return 1;
  }
  if (listenAddress != INADDR_ANY) KpSetNetworkListenAddress(listenAddress);
  HostOptions options;
  options.modulePath = args.module;
  options.printEvents = false;
  IVideoCapture* control = nullptr;
  options.onEvent = [&control](DISPID dispid, int32_t) {
    if (dispid != DISPID_OnChangeClientCount || control == nullptr) return;
    LONG count = 0;
    control->get_ClientCount(&count);
    std::string list;
    for (LONG k = 0; k < count; ++k) list += (k == 0 ? ": " : ", ") + ClientAddress(control, k);
    std::printf("clients: %d%s\n", static_cast<int>(count), list.c_str());
    std::fflush(stdout);
  };
  Host host(options);
  if (!Open(host)) return 1;
  IVideoCapture* c = host.Control();
  FrameSize target = kUsualSize;
  if (!SelectProfile(c, args, "broadcast", target)) return 1;
  if (!SelectDevice(c, args, SizeRule::Nearest(target))) return 1;
  c->put_ShowDateTime(VARIANT_TRUE);
  VARIANT_BOOL ok = VARIANT_FALSE;
  c->StartPreview(&ok);
  if (ok != VARIANT_TRUE) {
    std::fprintf(stderr, "kestrova: the preview did not start\n");
    return 1;
  }
  c->StartBroadcast(args.port, &ok);
  if (ok != VARIANT_TRUE) {
    c->StopPreview();
    // The port was free a moment ago; what is left is the writer's start.
    std::fprintf(stderr,
                 "kestrova: the broadcast on port %d did not start (a broadcast needs a "
                 "profile and sound)\n",
                 static_cast<int>(args.port));
    return 1;
  }
  control = c;
  BSTR computer = nullptr;
  c->get_ComputerName(&computer);
  BSTR address = nullptr;
  c->get_HostAddress(&address);
  const std::string name = Text(computer);
  const std::string where = args.listen.empty() ? name : args.listen;
  LONG width = 0, height = 0;
  c->get_VideoWidth(&width);
  c->get_VideoHeight(&height);
  BSTR profile = nullptr;
  c->get_ProfileName(&profile);
  std::printf("broadcasting on http://%s:%d/ and mmsh://%s:%d/ (%s, %s) at %dx%d, profile %s\n",
              where.c_str(), static_cast<int>(args.port), where.c_str(),
              static_cast<int>(args.port), name.c_str(), Text(address).c_str(), width, height,
              Text(profile).c_str());
  std::fflush(stdout);
  host.Run(args.seconds.value_or(kBroadcastSeconds) * 1000);
  control = nullptr;
  c->StopBroadcast();
  c->StopPreview();
  std::printf("broadcast ended\n");
  return Host::Interrupted() ? 130 : 0;
}

// The module the command is to load, as the user named it or beside this
// program; false, with one line printed, when there is no file there.
bool FindModule(const Arguments& args, std::string& module) {
  module = args.module.empty() ? DefaultModulePath() : args.module;
  struct stat status {};
  if (stat(module.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      std::fprintf(stderr, "kestrova: the module %s does not exist\n", module.c_str());
    } else {
      std::fprintf(stderr, "kestrova: the module %s: %s\n", module.c_str(), std::strerror(errno));
    }
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    std::fprintf(stderr, "kestrova: the module %s is a folder, not a module\n", module.c_str());
    return false;
  }
  return true;
}

int RunCommand(const Arguments& args) {
  std::string module;
  if (!FindModule(args, module)) return 1;
  if (args.command == "register") return Register(module, args.unregister);
  if (args.command == "typelib") return PrintTypeLib(module);
  Arguments withModule = args;
  withModule.module = module;
  if (args.command == "devices") return Devices(withModule);
  if (args.command == "profiles") return Profiles(withModule);
  if (args.command == "preview") return Preview(withModule);
  if (args.command == "copy") return Copy(withModule);
  if (args.command == "record") return Record(withModule);
  if (args.command == "broadcast") return Broadcast(withModule);
  return Demo(withModule);
}

}  // namespace
}  // namespace kestrova::host

int main(int argc, char** argv) {
  using namespace kestrova::host;
  Arguments args;
  switch (Parse(argc, argv, args)) {
    case ParseOutcome::kUsageError:
      return 2;  // Parse has said what is wrong, in one line
    case ParseOutcome::kHelp:
      PrintHelp(args.command, stdout);
      return 0;
    case ParseOutcome::kVersion:
      std::printf("kestrova %s\n", KESTROVA_VERSION);
      return 0;
    case ParseOutcome::kRun:
      break;
  }
  if (!args.fakeDevices.empty()) {
    std::vector<std::shared_ptr<kp::CaptureDriver>> devices;
    std::string error;
    if (!ParseFakeDevices(args.fakeDevices, devices, error)) {
      std::fprintf(stderr, "kestrova: %s\n", error.c_str());
      return 2;
    }
    kp::InstallCaptureDrivers(std::move(devices));
  }
  // The commands that run for a while leave by their usual way when
  // interrupted; the listing is over before anyone would.
  if (args.command != "devices" && args.command != "profiles") Host::CatchInterrupts();
  const int status = RunCommand(args);
  std::fflush(stdout);
  // The X selection of a copy lives only as long as our connection: the
  // stop hands it to the display's clipboard manager, if one runs.
  KpStopX11Presenter();
  return status;
}
