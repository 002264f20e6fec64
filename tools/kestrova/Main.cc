// kestrova: a host of the video-capture control.
//
//   kestrova devices
//       the installed capture drivers with name and version, and the sizes
//       each accepts (the probe's progress drawn as a bar on a terminal)
//   kestrova profiles
//       the Windows Media profiles the control lists: index, name, video
//       size and frame rate (or "no video"), sound channels and rate; the
//       selected one marked
//   kestrova preview [--parent XID] [--window [WxH]] [--headless] [--size WxH]
//                    [--zoom] [--screenshot PATH] [--seconds N]
//       previews a device in an X window of another program, or a window of
//       its own (on the X display when DISPLAY is set, else in memory),
//       prints "ready" once the picture is on the display, and saves a
//       screenshot of the control's window
//   kestrova demo [--out DIR] [--seconds N] [--size WxH] [--zoom]
//                 [--headless | --window [WxH]]
//       previews a device with the date-time stamp, motion and
//       changed-region detection, prints the events, copies a still to the
//       clipboard, records a short AVI file and a short WMV file, broadcasts
//       and plays the broadcast back with ffmpeg, takes a screenshot of the
//       window, saves a still in each of the five image formats, takes one
//       as a byte array and as a picture object, and says where everything
//       went
//   kestrova record --file PATH [--format avi|wmv] [--profile N] [--seconds N]
//       previews headless and records into PATH
//   kestrova broadcast [--port N] [--listen ADDRESS] [--seconds N]
//       previews headless and broadcasts, printing the stream's address and
//       each change of the client list
//   kestrova copy [--seconds N] [--size WxH]
//       copies a still to the X display's clipboard and serves it until
//       another program copies something or the time ends
//   kestrova register [--unregister]
//       registers the module in the registry file (or removes what
//       registering wrote), as a registration tool does
//   kestrova typelib
//       prints the module's type library: its interfaces, their members,
//       DISPIDs, parameters and help strings
//
// Every command also takes --device N (the driver to use, 0 by default),
// --fake-devices SPEC (simulated devices in place of the machine's; see
// FakeDevices.h), --module PATH and --help. Every refusal is one line on
// the error stream, beginning "kestrova: ", and a non-zero exit. At the
// end, the X11 presenter is stopped, which hands what the process copied to
// the display's clipboard manager, if one runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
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
#include "Host.h"
#include "Registration.h"
#include "platform/capwindow/CaptureDriver.h"
#include "platform/com/Automation.h"
#include "platform/media/WindowsMedia.h"
#include "platform/win/Presenter.h"

// fontconfig loses a few hundred bytes while it parses its configuration;
// the leak checker of a sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern char** environ;

namespace kestrova::host {
namespace {

struct Arguments {
  std::string command;
  bool help = false;
  std::string module;
  int32_t device = 0;
  std::string fakeDevices;  // empty: the machine's devices
  std::string out = "kestrova-demo";
  std::optional<uint32_t> seconds;  // nothing: the command's own default
  unsigned long parent = 0;
  std::string parentText;  // as written
  int32_t width = 0;  // the size to preview at; 0: the device's choice
  int32_t height = 0;
  bool zoom = false;
  std::string screenshot;
  int32_t windowWidth = 0;  // the host window's size in --parent; 0: the parent's
  int32_t windowHeight = 0;
  enum class Display { kAuto, kHeadless, kX11 } display = Display::kAuto;
  std::string file;  // record: the file to write
  bool wmv = false;  // record: Windows Media rather than AVI
  std::optional<int32_t> profile;  // record: the Windows Media profile
  int32_t port = 1396;  // broadcast: the port to listen on
  std::string listen;   // broadcast: one IPv4 address to listen on; empty: every one
  bool unregister = false;  // register: remove what registering wrote
};

// How long each command runs without --seconds.
constexpr uint32_t kPreviewSeconds = 6;
constexpr uint32_t kDemoSeconds = 6;
constexpr uint32_t kCopySeconds = 120;
constexpr uint32_t kRecordSeconds = 10;
constexpr uint32_t kBroadcastSeconds = 60;

constexpr const char* kUsage =
    "usage: kestrova devices [OPTIONS]\n"
    "       kestrova profiles [OPTIONS]\n"
    "       kestrova preview [--parent XID] [--window [WxH] | --headless] [--size WxH]\n"
    "                        [--zoom] [--screenshot PATH] [--seconds N] [OPTIONS]\n"
    "       kestrova demo [--out DIR] [--seconds N] [--size WxH] [--zoom]\n"
    "                     [--headless | --window [WxH]] [OPTIONS]\n"
    "       kestrova copy [--seconds N] [--size WxH] [OPTIONS]\n"
    "       kestrova record --file PATH [--format avi|wmv] [--profile N] [--seconds N]\n"
    "                       [--size WxH] [OPTIONS]\n"
    "       kestrova broadcast [--port N] [--listen ADDRESS] [--seconds N] [--size WxH]\n"
    "                          [OPTIONS]\n"
    "       kestrova register [--unregister] [--module PATH]\n"
    "       kestrova typelib [--module PATH]\n"
    "commands:\n"
    "  devices   the capture drivers and the sizes each accepts\n"
    "  profiles  the Windows Media profiles: index, name, video size and frame rate,\n"
    "            sound channels and rate; the selected one marked\n"
    "  preview   a preview in a window: inside the X window XID (--parent), a window\n"
    "            of its own on the X display (when DISPLAY is set, or --window), or\n"
    "            in memory (--headless); --screenshot saves the window as a PNG file\n"
    "  demo      the main job: preview with stamp, motion and region detection, the\n"
    "            events, a still on the clipboard, an AVI and a WMV recording, a\n"
    "            broadcast played back by ffmpeg, a screenshot, a still of each\n"
    "            image format, under --out DIR (default kestrova-demo, relative to\n"
    "            the current folder)\n"
    "  copy      a still on the X display's clipboard (image/png, image/bmp), served\n"
    "            until another program copies something or N seconds (default 120)\n"
    "            have passed\n"
    "  record    previews headless and records N seconds (default 10) into PATH: an\n"
    "            AVI file, or a Windows Media file (--format wmv) with the profile N\n"
    "            of kestrova profiles (default: the control's own choice)\n"
    "  broadcast previews headless and broadcasts for N seconds (default 60) on port N\n"
    "            (default 1396) of every interface, or of ADDRESS only; prints the\n"
    "            stream's address and each change of the client list\n"
    "  register  registers the module in the registry file ($KESTROVA_REGISTRY, else\n"
    "            the user's data folder), so that hosts create the control by its\n"
    "            ProgID Kestrova.VideoCapture; --unregister removes what it wrote\n"
    "  typelib   the module's type library: interfaces, members, DISPIDs, help\n"
    "On leaving, a clipboard of ours goes to the display's clipboard manager, if one\n"
    "runs, so that it can still be pasted.\n"
    "options of every command:\n"
    "  --device N           the capture driver to use (default 0)\n"
    "  --fake-devices SPEC  simulated devices in place of the machine's, e.g.\n"
    "                       'pattern;fake:name=Cam,sizes=320x240/640x480,refuse=1,sound'\n"
    "                       SPEC is DEVICE[;DEVICE...] (at most 10); DEVICE is pattern\n"
    "                       (the test pattern) or fake[:OPTION[,OPTION...]] with the\n"
    "                       options name=TEXT, version=TEXT, sizes=WxH[/WxH...],\n"
    "                       refuse=N (its first N connections), fps=N, sound, nosound\n"
    "  --module PATH        the control's module (default ../lib/libKestrova.so)\n"
    "  --help               this text\n";

// An X window id: a whole number above 0 that fits the protocol's 32 bits,
// in decimal or (with 0x) hexadecimal, as xwininfo and toolkits print them.
bool ParseWindowId(const std::string& text, unsigned long& id) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || n == 0 || n > 0xFFFFFFFFull) {
    return false;
  }
  id = static_cast<unsigned long>(n);
  return true;
}

bool Parse(int argc, char** argv, Arguments& args) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return false;
  }
  args.command = argv[1];
  if (args.command == "--help" || args.command == "-h" || args.command == "help") {
    args.help = true;
    return true;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto number = [&](long low, long high, long& n) {
      std::string text;
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kestrova: %s wants a value\n", arg.c_str());
        return false;
      }
      text = argv[++i];
      char* end = nullptr;
      errno = 0;
      n = std::strtol(text.c_str(), &end, 10);
      if (errno != 0 || end == text.c_str() || *end != '\0' || n < low || n > high) {
        std::fprintf(stderr, "kestrova: %s wants a whole number from %ld to %ld\n", arg.c_str(),
                     low, high);
        return false;
      }
      return true;
    };
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kestrova: %s wants a value\n", arg.c_str());
        return false;
      }
      into = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      args.help = true;
    } else if (arg == "--module") {
      if (!value(args.module)) return false;
    } else if (arg == "--device") {
      if (!value(text)) return false;
      char* end = nullptr;
      const long n = std::strtol(text.c_str(), &end, 10);
      if (end == text.c_str() || *end != '\0' || n < 0 || n > 9) {
        std::fprintf(stderr, "kestrova: --device wants a driver index from 0 to 9\n");
        return false;
      }
      args.device = static_cast<int32_t>(n);
    } else if (arg == "--fake-devices") {
      if (!value(args.fakeDevices)) return false;
      if (args.fakeDevices.empty()) {
        std::fprintf(stderr, "kestrova: --fake-devices wants at least one device\n");
        return false;
      }
    } else if (arg == "--out") {
      if (!value(args.out)) return false;
      if (args.out.empty()) {
        std::fprintf(stderr, "kestrova: --out wants a folder\n");
        return false;
      }
    } else if (arg == "--seconds") {
      long n = 0;
      if (!number(1, 3600, n)) return false;
      args.seconds = static_cast<uint32_t>(n);
    } else if (arg == "--parent") {
      if (!value(text)) return false;
      if (!ParseWindowId(text, args.parent)) {
        std::fprintf(stderr,
                     "kestrova: --parent wants an X window id (a number such as 0x2e00007), "
                     "not '%s'\n",
                     text.c_str());
        return false;
      }
      args.parentText = text;
    } else if (arg == "--size") {
      if (!value(text)) return false;
      if (!ParseSize(text, args.width, args.height)) {
        std::fprintf(stderr, "kestrova: --size wants WIDTHxHEIGHT from 1x1 to 8192x8192\n");
        return false;
      }
    } else if (arg == "--window" || arg == "--x11") {
      // A real X window. Its size is optional: every other argument after
      // the command is an option, so one that is not is the size.
      args.display = Arguments::Display::kX11;
      if (arg == "--window" && i + 1 < argc && argv[i + 1][0] != '-') {
        if (!ParseSize(argv[++i], args.windowWidth, args.windowHeight)) {
          std::fprintf(stderr, "kestrova: --window wants WIDTHxHEIGHT from 1x1 to 8192x8192\n");
          return false;
        }
      }
    } else if (arg == "--zoom") {
      args.zoom = true;
    } else if (arg == "--screenshot") {
      if (!value(args.screenshot)) return false;
      if (args.screenshot.empty()) {
        std::fprintf(stderr, "kestrova: --screenshot wants a file\n");
        return false;
      }
    } else if (arg == "--headless") {
      args.display = Arguments::Display::kHeadless;
    } else if (arg == "--file") {
      if (!value(args.file)) return false;
      if (args.file.empty()) {
        std::fprintf(stderr, "kestrova: --file wants a file\n");
        return false;
      }
    } else if (arg == "--format") {
      if (!value(text)) return false;
      if (text != "avi" && text != "wmv") {
        std::fprintf(stderr, "kestrova: --format wants avi or wmv\n");
        return false;
      }
      args.wmv = text == "wmv";
    } else if (arg == "--port") {
      long n = 0;
      if (!number(1, 65535, n)) return false;
      args.port = static_cast<int32_t>(n);
    } else if (arg == "--listen") {
      if (!value(args.listen)) return false;
      in_addr parsed{};
      if (inet_pton(AF_INET, args.listen.c_str(), &parsed) != 1) {
        std::fprintf(stderr, "kestrova: --listen wants an IPv4 address such as 127.0.0.1\n");
        return false;
      }
    } else if (arg == "--unregister") {
      args.unregister = true;
    } else if (arg == "--profile") {
      long n = 0;
      if (!number(0, 999, n)) return false;
      args.profile = static_cast<int32_t>(n);
    } else {
      std::fprintf(stderr, "kestrova: unknown option %s (kestrova --help lists them)\n",
                   arg.c_str());
      return false;
    }
  }
  if (args.command != "devices" && args.command != "profiles" && args.command != "demo" &&
      args.command != "preview" && args.command != "copy" && args.command != "record" &&
      args.command != "broadcast" && args.command != "register" && args.command != "typelib") {
    std::fprintf(stderr, "kestrova: unknown command %s (kestrova --help lists them)\n",
                 args.command.c_str());
    return false;
  }
  if (args.command == "record" && args.file.empty()) {
    std::fprintf(stderr, "kestrova: record wants --file PATH\n");
    return false;
  }
  if (args.unregister && args.command != "register") {
    std::fprintf(stderr, "kestrova: --unregister is for register\n");
    return false;
  }
  if (args.command == "record" && args.profile && !args.wmv) {
    std::fprintf(stderr, "kestrova: --profile is for --format wmv\n");
    return false;
  }
  return true;
}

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

// Chooses the size of the connected device's list that is width x height;
// false, and the device's choice kept, when it has no such size.
bool ChooseSize(IVideoCapture* c, int32_t width, int32_t height) {
  LONG sizes = 0;
  c->get_VideoSizeCount(&sizes);
  for (LONG k = 0; k < sizes; ++k) {
    LONG w = 0, h = 0;
    c->GetVideoWidth(k, &w);
    c->GetVideoHeight(k, &h);
    if (w == width && h == height) {
      c->put_VideoSizeIndex(k);
      return true;
    }
  }
  return false;
}

// Selects the driver of --device and the size of --size (without one, the
// preferred size when the device has it). False, with one line printed,
// when either does not exist.
bool SelectDevice(IVideoCapture* c, const Arguments& args, int32_t preferredWidth,
                  int32_t preferredHeight) {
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
  if (args.width > 0 && !ChooseSize(c, args.width, args.height)) {
    std::fprintf(stderr, "kestrova: driver %d has no size %dx%d (kestrova devices lists them)\n",
                 args.device, args.width, args.height);
    return false;
  }
  if (args.width <= 0 && preferredWidth > 0) ChooseSize(c, preferredWidth, preferredHeight);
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
  if (!SelectDevice(c, args, 0, 0)) return 1;
  c->put_ZoomToFit(args.zoom ? VARIANT_TRUE : VARIANT_FALSE);
  VARIANT_BOOL ok = VARIANT_FALSE;
  c->StartPreview(&ok);
  if (ok != VARIANT_TRUE) {
    std::fprintf(stderr, "kestrova: the preview did not start\n");
    return 1;
  }
  BSTR name = nullptr;
  c->get_CaptureDriverName(&name);
  LONG width = 0, height = 0;
  c->get_VideoWidth(&width);
  c->get_VideoHeight(&height);
  std::printf("previewing %s at %dx%d (%s)\n", Text(name).c_str(), width, height,
              args.parent != 0 ? "in the X window" : x11 ? "X11 window" : "headless");
  if (!host.Run(700) && Host::Interrupted()) return LeaveInterrupted(c);
  if (KpX11PresenterRunning()) KpX11PresenterSync();
  if (!args.screenshot.empty() && !KpSaveWindowScreenshot(host.Window(), args.screenshot.c_str())) {
    c->StopPreview();
    std::fprintf(stderr, "kestrova: cannot save the screenshot '%s': the window has no picture\n",
                 args.screenshot.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  host.Run(args.seconds.value_or(kPreviewSeconds) * 1000);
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
  // 640 x 480 unless asked otherwise and when the device has it.
  if (!SelectDevice(c, args, 640, 480)) return 1;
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
  if (!SelectDevice(c, args, 640, 480)) return 1;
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
  if (!SelectDevice(c, args, 0, 0)) return 1;
  c->put_ShowDateTime(VARIANT_TRUE);
  c->put_VideoFormat(args.wmv ? 1 : 0);
  if (args.profile) {
    LONG count = 0;
    c->get_ProfileCount(&count);
    if (*args.profile >= count) {
      std::fprintf(stderr, "kestrova: --profile wants an index below %d (kestrova profiles)\n",
                   static_cast<int>(count));
      return 1;
    }
    c->put_ProfileIndex(*args.profile);
  }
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
  host.Run(args.seconds.value_or(kRecordSeconds) * 1000);
  // Interrupted or not, the stop completes the file.
  c->StopCapture();
  c->StopPreview();
  std::printf("recorded %s (%s)\n", args.file.c_str(), FileSize(args.file).c_str());
  return Host::Interrupted() ? 130 : 0;
}

std::string ClientAddress(IVideoCapture* c, LONG index) {
  BSTR text = nullptr;
  c->GetClientIPasString(index, &text);
  return Text(text);  // frees it
}

int Broadcast(const Arguments& args) {
  if (!args.listen.empty()) {
    in_addr parsed{};
    inet_pton(AF_INET, args.listen.c_str(), &parsed);
    KpSetNetworkListenAddress(ntohl(parsed.s_addr));
  }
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
  if (!SelectDevice(c, args, 0, 0)) return 1;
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
    std::fprintf(stderr, "kestrova: the broadcast on port %d did not start (is the port in use?)\n",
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
  std::printf("broadcasting on http://%s:%d/ and mmsh://%s:%d/ (%s, %s)\n", where.c_str(),
              static_cast<int>(args.port), where.c_str(), static_cast<int>(args.port),
              name.c_str(), Text(address).c_str());
  std::fflush(stdout);
  host.Run(args.seconds.value_or(kBroadcastSeconds) * 1000);
  control = nullptr;
  c->StopBroadcast();
  c->StopPreview();
  std::printf("broadcast ended\n");
  return Host::Interrupted() ? 130 : 0;
}

int RunCommand(const Arguments& args) {
  if (args.command == "devices") return Devices(args);
  if (args.command == "profiles") return Profiles(args);
  if (args.command == "preview") return Preview(args);
  if (args.command == "copy") return Copy(args);
  if (args.command == "record") return Record(args);
  if (args.command == "broadcast") return Broadcast(args);
  const std::string module = args.module.empty() ? DefaultModulePath() : args.module;
  if (args.command == "register") return Register(module, args.unregister);
  if (args.command == "typelib") return PrintTypeLib(module);
  return Demo(args);
}

}  // namespace
}  // namespace kestrova::host

int main(int argc, char** argv) {
  using namespace kestrova::host;
  Arguments args;
  // Parse says what is wrong in one line.
  if (!Parse(argc, argv, args)) return 2;
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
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
