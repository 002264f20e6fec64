// kestrova demo: every output of the control from one preview, in order,
// and where each went. The steps share one session and run on its thread;
// each wait ends early when the process is interrupted, and the demo then
// leaves at once, as every command does.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Commands.h"
#include "OutputFiles.h"
#include "Session.h"
#include "platform/com/Automation.h"
#include "platform/media/WindowsMedia.h"
#include "platform/win/Presenter.h"

extern char** environ;

namespace kestrova::host {
namespace {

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
  const char* argv[] = {"ffmpeg",    "-v", "error", "-nostdin", "-rw_timeout", "10000000", "-i",
                        url.c_str(), "-t", "4",     "-f",       "null",        "-",        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, "ffmpeg", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

// The X11 presenter when asked for, or when a display is set; false when
// the demo runs headless.
bool ChooseDisplay(const Arguments& args) {
  if (args.display == Arguments::Display::kX11 ||
      (args.display == Arguments::Display::kAuto && DisplaySet())) {
    const bool x11 = KpUseX11Presenter(nullptr);
    if (!x11) std::fprintf(stderr, "kestrova: no X display; running headless\n");
    return x11;
  }
  return false;
}

// A still of each kind the control saves, of the picture on show.
struct Still {
  LONG type;
  const char* file;
  std::string path;
  bool saved;
};

// One run of the demo. Start opens the control and starts the preview;
// each step after it answers false when the process was interrupted in it,
// and what the steps found is told by PrintSummary.
class DemoRun {
 public:
  DemoRun(const Arguments& args, bool x11);
  DemoRun(const DemoRun&) = delete;
  DemoRun& operator=(const DemoRun&) = delete;

  int Run();

 private:
  HostOptions Options();
  std::string OutputPath(const char* file) const;
  // Runs the host for `milliseconds`; false when the process was interrupted.
  bool Wait(uint32_t milliseconds);

  [[nodiscard]] bool Start();
  [[nodiscard]] bool LearnBackground();
  [[nodiscard]] bool CopyToClipboard(uint32_t after);
  [[nodiscard]] bool RecordBoth(uint32_t milliseconds);
  [[nodiscard]] bool RecordInto(const std::string& path, LONG format, uint32_t milliseconds,
                                bool& waited);
  [[nodiscard]] bool BroadcastAndPlay();
  [[nodiscard]] bool TakeScreenshot();
  void SaveStills();
  void PrintSummary() const;

  const Arguments& args_;
  const bool x11_;
  const std::string avi_;
  const std::string wmv_;
  const std::string screenshot_;
  // The demo meets the control as a scripting host does: by its ProgID,
  // from a registry of its own beside its outputs.
  const std::string registry_;

  // What the events have told, counted as they come.
  int motions_ = 0;
  int counts_ = 0;
  IVideoCapture* broadcasting_ = nullptr;
  std::vector<std::string> clientsSeen_;

  Session session_;
  IVideoCapture* c_ = nullptr;

  std::string device_;
  FrameSize size_;
  bool copied_ = false;
  bool recorded_ = false;
  bool recordedWmv_ = false;
  bool broadcast_ = false;
  uint16_t port_ = 0;
  std::string played_ = "no client (ffmpeg is not installed)";
  bool shot_ = false;
  Still stills_[5] = {{0, "still.bmp", {}, false},
                      {1, "still.jpg", {}, false},
                      {2, "still.gif", {}, false},
                      {3, "still.tif", {}, false},
                      {4, "still.png", {}, false}};
  bool allSaved_ = true;
  ULONG arrayBytes_ = 0;
  bool pictured_ = false;
  DOUBLE rate_ = 0;
  std::string profile_;
  bool onClipboard_ = false;
};

DemoRun::DemoRun(const Arguments& args, bool x11)
    : args_(args),
      x11_(x11),
      avi_(OutputPath("demo.avi")),
      wmv_(OutputPath("demo.wmv")),
      screenshot_(OutputPath("screenshot.png")),
      registry_(OutputPath("registry")),
      session_(Options()) {}

std::string DemoRun::OutputPath(const char* file) const {
  return (std::filesystem::path(args_.out) / file).string();
}

HostOptions DemoRun::Options() {
  HostOptions options = CommandOptions(args_);
  // The demo shows every event as it arrives.
  options.printEvents = true;
  options.registry = registry_;
  if (args_.windowWidth > 0) {
    options.width = args_.windowWidth;
    options.height = args_.windowHeight;
  }
  options.onEvent = [this](DISPID dispid, int32_t value) {
    if (dispid == DISPID_OnMotionDetected && value != 0) ++motions_;
    if (dispid == DISPID_OnChangeEventCount) ++counts_;
    if (dispid == DISPID_OnChangeClientCount && broadcasting_ != nullptr) {
      LONG n = 0;
      broadcasting_->get_ClientCount(&n);
      for (LONG k = 0; k < n; ++k) {
        const std::string address = ClientAddress(broadcasting_, k);
        if (std::find(clientsSeen_.begin(), clientsSeen_.end(), address) == clientsSeen_.end())
          clientsSeen_.push_back(address);
      }
      std::printf("clients: %d\n", static_cast<int>(n));
      std::fflush(stdout);
    }
  };
  return options;
}

bool DemoRun::Wait(uint32_t milliseconds) {
  session_.Run(milliseconds);
  return !Host::Interrupted();
}

int DemoRun::Run() {
  if (!Start()) return 1;
  const uint32_t total = args_.seconds.value_or(kDemoSeconds) * 1000;
  const uint32_t record = total / 2;
  if (!LearnBackground() || !CopyToClipboard(total - record) || !RecordBoth(record) ||
      !BroadcastAndPlay() || !TakeScreenshot()) {
    return session_.LeaveInterrupted();
  }
  SaveStills();
  PrintSummary();
  return recorded_ && shot_ && allSaved_ && copied_ && pictured_ ? 0 : 1;
}

// The preview with the stamp and motion detection, at the size nearest
// 640 x 480 unless asked otherwise.
bool DemoRun::Start() {
  // The broadcast is for this machine alone. The address is taken by the
  // network sinks made from now on, and the control makes its sink with
  // itself: so before the control is made.
  KpSetNetworkListenAddress(0x7F000001);
  if (!session_.Open()) return false;
  c_ = session_.Control();
  if (!session_.SelectDevice(args_, SizeRule::Nearest(kUsualSize))) return false;
  device_ = session_.DeviceName();
  c_->put_ZoomToFit(args_.zoom ? VARIANT_TRUE : VARIANT_FALSE);
  c_->put_ShowDateTime(VARIANT_TRUE);
  c_->put_MotionDetectionInterval(250);
  c_->put_MotionDetectionEnable(VARIANT_TRUE);
  if (!session_.StartPreview(device_)) return false;
  size_ = session_.VideoSize();
  std::printf("previewing %s at %dx%d (%s)\n", device_.c_str(), size_.width, size_.height,
              x11_ ? "X11 window" : "headless");
  std::fflush(stdout);
  return true;
}

// The background the event detection compares with, learnt from the
// running preview; the detection is on from then.
bool DemoRun::LearnBackground() {
  if (!Wait(500)) return false;
  c_->StartBackgroundDetect();
  if (!Wait(300)) return false;
  c_->StopBackgroundDetect();
  c_->put_EventDetectionEnable(VARIANT_TRUE);
  return true;
}

// The still goes on the clipboard early, so that it can be pasted while
// the demo records; it stays there to the end and then goes to the
// display's clipboard manager.
bool DemoRun::CopyToClipboard(uint32_t after) {
  if (!Wait(after)) return false;
  copied_ = session_.CopyStill();
  if (copied_) {
    if (x11_) KpX11PresenterSync();
    std::printf("copied a still to the clipboard%s\n",
                x11_ ? " (paste it as image/png or image/bmp)" : "");
    std::fflush(stdout);
  }
  return true;
}

// An AVI recording (the capture window writes it; the preview pauses),
// then a Windows Media one beside the running preview.
bool DemoRun::RecordBoth(uint32_t milliseconds) {
  bool waited = false;
  recorded_ = RecordInto(avi_, 0, milliseconds / 2, waited);
  if (!waited) return false;
  recordedWmv_ = RecordInto(wmv_, 1, milliseconds - milliseconds / 2, waited);
  c_->put_VideoFormat(0);
  return waited;
}

// A recording of `milliseconds` into `path` in the control's video format
// `format`; whether it started. `waited` is false when the process was
// interrupted while it ran.
bool DemoRun::RecordInto(const std::string& path, LONG format, uint32_t milliseconds,
                         bool& waited) {
  c_->put_VideoFormat(format);
  BSTR file = kp::AllocBstrFromUtf8(path);
  VARIANT_BOOL started = VARIANT_FALSE;
  c_->StartCapture(file, &started);
  SysFreeString(file);
  if (started == VARIANT_TRUE) std::printf("recording %s\n", path.c_str());
  std::fflush(stdout);
  waited = Wait(milliseconds);
  if (started == VARIANT_TRUE) c_->StopCapture();
  return started == VARIANT_TRUE;
}

// A broadcast on a free port of the loopback interface, played back by
// ffmpeg as a client when it is installed. A port found free may be taken
// by another program before the sink opens it: then another one is tried.
bool DemoRun::BroadcastAndPlay() {
  VARIANT_BOOL ok = VARIANT_FALSE;
  for (int attempt = 0; attempt < 5 && ok != VARIANT_TRUE; ++attempt) {
    // A refusal may pass: another program took the port, or the machine
    // is busy. The next try comes a moment later, on another port.
    if (attempt > 0 && !Wait(200)) return false;
    port_ = FreeLoopbackPort();
    c_->StartBroadcast(port_, &ok);
  }
  broadcast_ = ok == VARIANT_TRUE;
  if (!broadcast_) return true;
  broadcasting_ = c_;
  std::printf("broadcasting on http://127.0.0.1:%u/\n", port_);
  std::fflush(stdout);
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
  const pid_t player = SpawnPlayer(url);
  bool finished = player <= 0;
  int status = -1;
  for (int k = 0; k < 100 && !finished; ++k) {
    if (!Wait(100)) break;
    finished = waitpid(player, &status, WNOHANG) == player;
  }
  if (player > 0 && !finished) {
    kill(player, SIGKILL);
    waitpid(player, &status, 0);
  }
  if (player > 0) {
    played_ = finished && WIFEXITED(status) && WEXITSTATUS(status) == 0
                  ? "ffmpeg played 4 s of it"
                  : "ffmpeg could not play it";
  }
  if (!Wait(1100)) return false;  // the last change of the client list
  broadcasting_ = nullptr;
  c_->StopBroadcast();
  return true;
}

bool DemoRun::TakeScreenshot() {
  if (Host::Interrupted() || !Wait(300)) return false;
  shot_ = KpSaveWindowScreenshot(session_.Window(), screenshot_.c_str());
  return true;
}

// A still of each kind, of the picture on show, then the picture as a byte
// array and as a picture object; the preview ends with them.
void DemoRun::SaveStills() {
  for (Still& still : stills_) {
    still.path = OutputPath(still.file);
    BSTR stillName = kp::AllocBstrFromUtf8(still.path);
    VARIANT_BOOL saved = VARIANT_FALSE;
    c_->SaveCurFrame(stillName, still.type, &saved);
    SysFreeString(stillName);
    still.saved = saved == VARIANT_TRUE;
    allSaved_ = allSaved_ && still.saved;
  }
  SAFEARRAY* array = nullptr;
  c_->GetCurFrame(&array);
  arrayBytes_ = array != nullptr ? array->rgsabound[0].cElements : 0;
  if (array != nullptr) SafeArrayDestroy(array);
  IPictureDisp* picture = nullptr;
  c_->CaptureToVBPicture(&picture);
  pictured_ = picture != nullptr;
  if (picture != nullptr) picture->Release();

  c_->get_AverageFrameRate(&rate_);
  BSTR profileName = nullptr;
  c_->get_ProfileName(&profileName);
  profile_ = profileName != nullptr ? Text(profileName) : "no profile";
  c_->StopPreview();
  // Another program may have copied something since.
  onClipboard_ = copied_ && IsClipboardFormatAvailable(CF_DIB);
}

void DemoRun::PrintSummary() const {
  std::printf("\nsummary\n");
  std::printf("  control:     created by its ProgID Kestrova.VideoCapture from %s\n",
              registry_.c_str());
  std::printf("  device:      %s, %dx%d, %.1f frames/s\n", device_.c_str(), size_.width,
              size_.height, rate_);
  std::printf("  events:      %d motion, %d region-count changes\n", motions_, counts_);
  std::printf("  recording:   %s (%s)\n", recorded_ ? avi_.c_str() : "not made",
              recorded_ ? FileSize(avi_).c_str() : "-");
  std::printf("  wmv:         %s (%s, %s)\n", recordedWmv_ ? wmv_.c_str() : "not made",
              recordedWmv_ ? FileSize(wmv_).c_str() : "-", profile_.c_str());
  if (broadcast_) {
    std::string seen;
    for (const std::string& address : clientsSeen_) seen += (seen.empty() ? "" : ", ") + address;
    std::printf("  broadcast:   port %u on 127.0.0.1; %s; clients seen: %s\n", port_,
                played_.c_str(), seen.empty() ? "none" : seen.c_str());
  } else {
    std::printf("  broadcast:   did not start\n");
  }
  std::printf("  screenshot:  %s (%s)\n", shot_ ? screenshot_.c_str() : "not taken",
              shot_ ? FileSize(screenshot_).c_str() : "-");
  for (const Still& still : stills_) {
    std::printf("  still:       %s (%s)\n", still.saved ? still.path.c_str() : "not saved",
                still.saved ? FileSize(still.path).c_str() : still.file);
  }
  if (!copied_) {
    std::printf("  clipboard:   nothing copied\n");
  } else if (!onClipboard_) {
    std::printf("  clipboard:   the still, since replaced by another program's copy\n");
  } else if (x11_) {
    std::printf(
        "  clipboard:   the still, offered to the display as image/png and image/bmp;\n"
        "               on exit it goes to the clipboard manager, if one runs\n");
  } else {
    std::printf("  clipboard:   the still as a bitmap, in this process only (headless)\n");
  }
  std::printf("  byte array:  %lu bytes (%dx%d, 4 bytes a pixel)\n",
              static_cast<unsigned long>(arrayBytes_), size_.width, size_.height);
  std::printf("  picture:     %s\n", pictured_ ? "a bitmap picture object" : "none");
  std::printf("  display:     %s\n", x11_ ? "X11" : "headless");
}

}  // namespace

int Demo(const Arguments& args) {
  // The folder first: nothing is started for outputs that cannot be saved.
  std::string error;
  if (!PrepareFolder(args.out, error)) return Fail(error);
  DemoRun run(args, ChooseDisplay(args));
  return run.Run();
}

}  // namespace kestrova::host
