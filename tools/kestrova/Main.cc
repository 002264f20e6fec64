// kestrova: a host of the video-capture control.
//
//   kestrova devices
//       the installed capture drivers with name and version, and the sizes
//       each accepts (the probe's progress shown as a bar)
//   kestrova preview [--parent XID] [--window [WxH]] [--size WxH] [--zoom]
//                    [--screenshot PATH] [--seconds N]
//       previews a device in an X window of another program (or a window
//       of its own), prints "ready" once the picture is on the display, and
//       saves a screenshot of the control's window
//   kestrova demo [--out DIR] [--seconds N] [--size WxH] [--zoom]
//                 [--headless | --window [WxH]]
//       previews a device with the date-time stamp, motion and
//       changed-region detection, prints the events, records a short AVI
//       file, takes a screenshot of the window, saves a still in each of the
//       five image formats, copies one to the clipboard, takes one as a byte
//       array and as a picture object, and says where everything went
//
// Every command also takes --device N (the driver to use, 0 by default),
// --fake-devices SPEC (simulated devices in place of the machine's; see
// FakeDevices.h), --module PATH and --help.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FakeDevices.h"
#include "Host.h"
#include "platform/capwindow/CaptureDriver.h"
#include "platform/com/Automation.h"
#include "platform/win/Presenter.h"

// fontconfig loses a few hundred bytes while it parses its configuration;
// the leak checker of a sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace kestrova::host {
namespace {

struct Arguments {
  std::string command;
  bool help = false;
  std::string module;
  int32_t device = 0;
  std::string fakeDevices;  // empty: the machine's devices
  std::string out = "kestrova-demo";
  uint32_t seconds = 6;
  unsigned long parent = 0;
  int32_t width = 0;  // the size to preview at; 0: the device's choice
  int32_t height = 0;
  bool zoom = false;
  std::string screenshot;
  int32_t windowWidth = 0;  // the host window's size in --parent; 0: the parent's
  int32_t windowHeight = 0;
  enum class Display { kAuto, kHeadless, kX11 } display = Display::kAuto;
};

constexpr const char* kUsage =
    "usage: kestrova devices [OPTIONS]\n"
    "       kestrova preview [--parent XID] [--window [WxH]] [--size WxH] [--zoom]\n"
    "                        [--screenshot PATH] [--seconds N] [OPTIONS]\n"
    "       kestrova demo [--out DIR] [--seconds N] [--size WxH] [--zoom]\n"
    "                     [--headless | --window [WxH]] [OPTIONS]\n"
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
    } else if (arg == "--seconds") {
      if (!value(text)) return false;
      char* end = nullptr;
      const unsigned long n = std::strtoul(text.c_str(), &end, 10);
      if (end == text.c_str() || *end != '\0' || n == 0 || n > 3600) {
        std::fprintf(stderr, "kestrova: --seconds wants a whole number from 1 to 3600\n");
        return false;
      }
      args.seconds = static_cast<uint32_t>(n);
    } else if (arg == "--parent") {
      if (!value(text)) return false;
      char* end = nullptr;
      args.parent = std::strtoul(text.c_str(), &end, 0);
      if (end == text.c_str() || *end != '\0' || args.parent == 0) {
        std::fprintf(stderr, "kestrova: --parent wants an X window id\n");
        return false;
      }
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
    } else if (arg == "--headless") {
      args.display = Arguments::Display::kHeadless;
    } else {
      std::fprintf(stderr, "kestrova: unknown option %s (kestrova --help lists them)\n",
                   arg.c_str());
      return false;
    }
  }
  if (args.command != "devices" && args.command != "demo" && args.command != "preview") {
    std::fprintf(stderr, "kestrova: unknown command %s (kestrova --help lists them)\n",
                 args.command.c_str());
    return false;
  }
  return true;
}

std::string Text(BSTR text) {
  std::string out = kp::Utf16ToUtf8(kp::BstrView(text));
  SysFreeString(text);
  return out;
}

void ProgressBar(int32_t percent) {
  const int filled = percent / 5;
  std::printf("\r  probing [%-20.*s] %3d%%", filled, "####################", percent);
  if (percent >= 100) std::printf("\n");
  std::fflush(stdout);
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

std::string FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return "missing";
  return std::to_string(size) + " bytes";
}

int Preview(const Arguments& args) {
  if (args.parent != 0 && !KpUseX11Presenter(nullptr)) {
    std::fprintf(stderr, "kestrova: --parent needs an X display\n");
    return 1;
  }
  if (args.parent == 0 && args.display == Arguments::Display::kX11 &&
      !KpUseX11Presenter(nullptr)) {
    std::fprintf(stderr, "kestrova: --window needs an X display\n");
    return 1;
  }
  HostOptions options;
  options.modulePath = args.module;
  options.parentXWindow = args.parent;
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
  host.Run(700);
  if (KpX11PresenterRunning()) KpX11PresenterSync();
  if (!args.screenshot.empty() && !KpSaveWindowScreenshot(host.Window(), args.screenshot.c_str())) {
    std::fprintf(stderr, "kestrova: no screenshot\n");
  }
  std::printf("ready\n");
  std::fflush(stdout);
  host.Run(args.seconds * 1000);
  c->StopPreview();
  return 0;
}

int Demo(const Arguments& args) {
  bool x11 = false;
  if (args.display == Arguments::Display::kX11 ||
      (args.display == Arguments::Display::kAuto && std::getenv("DISPLAY") != nullptr &&
       *std::getenv("DISPLAY") != '\0')) {
    x11 = KpUseX11Presenter(nullptr);
    if (!x11) std::fprintf(stderr, "kestrova: no X display; running headless\n");
  }
  std::error_code ec;
  std::filesystem::create_directories(args.out, ec);
  const std::string avi = (std::filesystem::path(args.out) / "demo.avi").string();
  const std::string screenshot = (std::filesystem::path(args.out) / "screenshot.png").string();

  HostOptions options;
  options.modulePath = args.module;
  if (args.windowWidth > 0) {
    options.width = args.windowWidth;
    options.height = args.windowHeight;
  }
  int motions = 0;
  int counts = 0;
  options.onEvent = [&](DISPID dispid, int32_t value) {
    if (dispid == DISPID_OnMotionDetected && value != 0) ++motions;
    if (dispid == DISPID_OnChangeEventCount) ++counts;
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
  host.Run(500);
  c->StartBackgroundDetect();
  host.Run(300);
  c->StopBackgroundDetect();
  c->put_EventDetectionEnable(VARIANT_TRUE);

  const uint32_t total = args.seconds * 1000;
  const uint32_t record = total / 2;
  host.Run(total - record);
  BSTR file = kp::AllocBstrFromUtf8(avi);
  c->StartCapture(file, &ok);
  SysFreeString(file);
  const bool recorded = ok == VARIANT_TRUE;
  if (recorded) std::printf("recording %s\n", avi.c_str());
  host.Run(record);
  if (recorded) c->StopCapture();
  host.Run(300);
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
  c->Copy();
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
  c->StopPreview();

  std::printf("\nsummary\n");
  std::printf("  device:      %s, %dx%d, %.1f frames/s\n", device.c_str(), width, height, rate);
  std::printf("  events:      %d motion, %d region-count changes\n", motions, counts);
  std::printf("  recording:   %s (%s)\n", recorded ? avi.c_str() : "not made",
              recorded ? FileSize(avi).c_str() : "-");
  std::printf("  screenshot:  %s (%s)\n", shot ? screenshot.c_str() : "not taken",
              shot ? FileSize(screenshot).c_str() : "-");
  for (const Still& still : stills) {
    std::printf("  still:       %s (%s)\n", still.saved ? still.path.c_str() : "not saved",
                still.saved ? FileSize(still.path).c_str() : still.file);
  }
  std::printf("  clipboard:   the still as a bitmap%s\n",
              x11 ? ", offered to the display as image/png and image/bmp" : "");
  std::printf("  byte array:  %lu bytes (%dx%d, 4 bytes a pixel)\n",
              static_cast<unsigned long>(arrayBytes), width, height);
  std::printf("  picture:     %s\n", pictured ? "a bitmap picture object" : "none");
  std::printf("  display:     %s\n", x11 ? "X11" : "headless");
  return recorded && shot && allSaved && pictured ? 0 : 1;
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
  if (args.command == "devices") return Devices(args);
  if (args.command == "preview") return Preview(args);
  return Demo(args);
}
