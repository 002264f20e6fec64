// An AVI capture whose file stops taking data, the way it happens: a full
// disk (a small tmpfs the test mounts, where it may), the process's file-size
// limit (in a child process, with SIGXFSZ left as it is, so that a write past
// the limit would end the child), and a device that is always full. The
// capture ends on its own with kCaptureErrorWriteFailed and then the end of
// capture; the file holds what was written until then, completed with its
// index, and ffmpeg decodes all of it without a complaint.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "CaptureTestSupport.h"

namespace capwindow_test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kRoom = 1024 * 1024;  // the disk's size, or the file-size limit
constexpr kp::CaptureSoundFormat kSound{2, 44100, 16, 8820};  // 50 ms buffers

// What one capture saw that ran into its file's end. Plain data, so that a
// child process can hand it over through a pipe.
struct Outcome {
  bool started = false;
  int ends[4] = {};  // error and status ids, in the order they came
  int endCount = 0;
  uint64_t frames = 0;  // video callbacks
  uint64_t sounds = 0;  // wave callbacks
  bool restartedWithoutStop = false;
  bool stopJoined = false;
};

// Captures 160 x 120 frames and sound into `path` until the capture ends on
// its own (at most ten seconds), then starts a capture without a file and
// stops it. No test assertions: it also runs in a child process.
Outcome CaptureUntilItEnds(const std::string& path) {
  Outcome outcome;
  auto fake = std::make_shared<kp::FakeCaptureDriver>("Fake", "1");
  fake->SetFramePeriod(10000);
  fake->SetSound(kSound);
  kp::InstallCaptureDrivers({fake});
  HWND window = capCreateCaptureWindowA("Capture", 0, 0, 0, 800, 600, nullptr, 0);
  Recorder recorder;
  SendMessage(window, WM_CAP_SET_USER_DATA, 0, reinterpret_cast<LPARAM>(&recorder));
  SendMessage(window, WM_CAP_SET_CALLBACK_VIDEOSTREAM, 0,
              reinterpret_cast<LPARAM>(&Recorder::Video));
  SendMessage(window, WM_CAP_SET_CALLBACK_WAVESTREAM, 0, reinterpret_cast<LPARAM>(&Recorder::Wave));
  SendMessage(window, WM_CAP_SET_CALLBACK_STATUSA, 0, reinterpret_cast<LPARAM>(&Recorder::Status));
  SendMessage(window, WM_CAP_SET_CALLBACK_ERRORA, 0, reinterpret_cast<LPARAM>(&Recorder::Error));
  BITMAPINFOHEADER header = FormatHeader(160, 120);
  SendMessage(window, WM_CAP_DRIVER_CONNECT, 0, 0);
  SendMessage(window, WM_CAP_SET_VIDEOFORMAT, sizeof header, reinterpret_cast<LPARAM>(&header));
  SendMessage(window, WM_CAP_FILE_SET_CAPTURE_FILEA, 0, reinterpret_cast<LPARAM>(path.c_str()));
  outcome.started = SendMessage(window, WM_CAP_SEQUENCE, 0, 0) != 0;
  if (outcome.started && recorder.WaitFor(Event::kStatus, 1, 10s)) {
    for (const Event& e : recorder.Events()) {
      if (e.kind == Event::kFrame) ++outcome.frames;
      if (e.kind == Event::kSound) ++outcome.sounds;
      if ((e.kind == Event::kError || e.kind == Event::kStatus) && outcome.endCount < 4) {
        outcome.ends[outcome.endCount++] = e.status;
      }
    }
    outcome.restartedWithoutStop = SendMessage(window, WM_CAP_SEQUENCE_NOFILE, 0, 0) != 0;
    outcome.stopJoined = SendMessage(window, WM_CAP_STOP, 0, 0) != 0;
  }
  DestroyWindow(window);
  kp::ResetCaptureDrivers();
  return outcome;
}

// Mounts a tmpfs of kRoom bytes at `folder`; false where this process may
// not mount.
bool MountSmallDisk(const std::string& folder) {
  std::filesystem::create_directories(folder);
  return mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
               ("size=" + std::to_string(kRoom)).c_str()) == 0;
}

// Runs the capture in a child process whose file-size limit is kRoom.
// Answers false when the child did not exit normally: a write past the
// limit raises SIGXFSZ, which ends it.
bool CaptureUnderASizeLimit(const std::string& path, Outcome& outcome, std::string& how) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    const rlimit limit{kRoom, kRoom};
    setrlimit(RLIMIT_FSIZE, &limit);
    const Outcome seen = CaptureUntilItEnds(path);
    const ssize_t written = write(pipeFds[1], &seen, sizeof seen);
    _exit(written == static_cast<ssize_t>(sizeof seen) ? 0 : 1);
  }
  close(pipeFds[1]);
  const ssize_t got = read(pipeFds[0], &outcome, sizeof outcome);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) {
    how = std::string("the child was ended by signal ") + strsignal(WTERMSIG(status));
    return false;
  }
  return got == static_cast<ssize_t>(sizeof outcome) && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

struct Way {
  const char* name;
  enum Kind { kFullDisk, kFileSizeLimit, kDeviceThatIsFull } kind;
};

void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

class AviWriteFailure : public ::testing::TestWithParam<Way> {
 protected:
  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
  }

  ScratchFolder folder_;
  std::string disk_ = folder_.File("disk");
  bool mounted_ = false;
};

TEST_P(AviWriteFailure, EndsTheCaptureWithTheErrorAndLeavesAFileThatIsCompleteAsFarAsItGoes) {
  const Way& way = GetParam();
  std::string path;
  Outcome outcome;
  switch (way.kind) {
    case Way::kFullDisk:
      mounted_ = MountSmallDisk(disk_);
      if (!mounted_) GTEST_SKIP() << "this process may not mount a tmpfs";
      path = disk_ + "/capture.avi";
      outcome = CaptureUntilItEnds(path);
      break;
    case Way::kFileSizeLimit: {
      path = folder_.File("capture.avi");
      std::string how;
      ASSERT_TRUE(CaptureUnderASizeLimit(path, outcome, how)) << how;
      break;
    }
    case Way::kDeviceThatIsFull:
      path = "/dev/full";
      outcome = CaptureUntilItEnds(path);
      break;
  }
  ASSERT_TRUE(outcome.started);
  ASSERT_EQ(outcome.endCount, 2) << "no end of capture within ten seconds, or more than one";
  EXPECT_EQ(outcome.ends[0], kCaptureErrorWriteFailed);
  EXPECT_EQ(outcome.ends[1], kCaptureStatusEnd);
  EXPECT_TRUE(outcome.restartedWithoutStop) << "the ended capture still counted as running";
  EXPECT_TRUE(outcome.stopJoined);
  EXPECT_GE(outcome.frames, 2u);

  if (way.kind == Way::kDeviceThatIsFull) {
    // Written in place: the device is still the device, and nothing was
    // left beside it.
    struct stat info {};
    ASSERT_EQ(stat("/dev/full", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
      EXPECT_NE(entry.path().filename().string().rfind(".kestrova", 0), 0u) << entry.path();
    }
    return;
  }

  // The file stops short of the room, and ends as a complete AVI: the RIFF
  // size covers the whole file, the index comes last and points inside the
  // file, once for every frame and sound buffer in it.
  const AviOutline outline = ReadAviOutline(path);
  ASSERT_TRUE(outline.riff);
  EXPECT_LE(outline.fileSize, kRoom);
  EXPECT_EQ(uint64_t{outline.riffSize} + 8, outline.fileSize);
  ASSERT_FALSE(outline.chunks.empty());
  EXPECT_EQ(outline.chunks.back(), "idx1");
  EXPECT_TRUE(outline.indexInsideFile);
  const size_t framesInFile = outline.indexEntries.count("00") ? outline.indexEntries.at("00") : 0;
  const size_t soundsInFile = outline.indexEntries.count("01") ? outline.indexEntries.at("01") : 0;
  EXPECT_GE(framesInFile, 1u);
  // Everything the callbacks saw is in the file, but for the one frame or
  // sound buffer the file could not take.
  EXPECT_EQ(framesInFile + soundsInFile + 1, outcome.frames + outcome.sounds);
  EXPECT_LE(framesInFile, outcome.frames);
  EXPECT_LE(soundsInFile, outcome.sounds);

  // The independent decoder agrees, and finds nothing wrong.
  EXPECT_EQ(RunCommand("ffmpeg -v error -i " + ShellQuote(path) + " -f null - 2>&1"), "");
  const auto streams = Probe(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(FrameCount(streams[0]), framesInFile);
  const std::string decoded =
      RunCommand("ffmpeg -v error -i " + ShellQuote(path) + " -map 0:a -f s16le -");
  EXPECT_EQ(decoded.size(), soundsInFile * kSound.bufferBytes);
}

const Way kWays[] = {
    {"FullDisk", Way::kFullDisk},
    {"FileSizeLimit", Way::kFileSizeLimit},
    {"DeviceThatIsFull", Way::kDeviceThatIsFull},
};

INSTANTIATE_TEST_SUITE_P(Table, AviWriteFailure, ::testing::ValuesIn(kWays),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace capwindow_test
