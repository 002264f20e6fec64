// Windows Media recording through IVideoCapture (VideoFormat 1): the preview
// goes on while the recorder writes the decorated frames and the captured
// sound, every file read back by ffprobe and decoded by ffmpeg.
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/com/Automation.h"
#include "platform/media/WindowsDirectory.h"
#include "support/ControlHarness.h"
#include "support/Processes.h"

namespace kestrova {
namespace {

using test::ControlHarness;

// 100 ms of 44.1 kHz stereo 16-bit sound per buffer.
constexpr kp::CaptureSoundFormat kSound{2, 44'100, 16, 17'640};

// Moves the fake clock with real time for as long as it lives, so that the
// writer's pacing sees the camera's real frame times.
class RealTimeClock {
 public:
  explicit RealTimeClock(kp::FakeClock& clock)
      : thread_([this, &clock] {
          auto last = std::chrono::steady_clock::now();
          while (!stopped_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto now = std::chrono::steady_clock::now();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
            if (ms.count() > 0) {
              clock.Advance(static_cast<DWORD>(ms.count()));
              last += ms;
            }
          }
        }) {}
  ~RealTimeClock() {
    stopped_.store(true);
    thread_.join();
  }
  RealTimeClock(const RealTimeClock&) = delete;
  RealTimeClock& operator=(const RealTimeClock&) = delete;

 private:
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

std::vector<double> Numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(std::stod(line));
  return out;
}

class WmvRecording : public testing::Test {
 protected:
  ~WmvRecording() override {
    harness_.reset();
    KpSetWindowsDirectory(nullptr);
  }

  // A control with one fake camera (sound as given) previewing 320 x 240,
  // its format set to Windows Media; the profile is the catalogue's 38
  // (320 x 240 at 10 frames per second, 44.1 kHz stereo).
  void Preview(kp::CaptureSoundFormat sound = kSound, bool hold = false) {
    camera_ = std::make_shared<kp::FakeCaptureDriver>("Camera", "1.0");
    camera_->SetSound(sound);
    if (hold) camera_->HoldFrames();
    ControlHarness::Options options;
    options.drivers = {camera_};
    harness_ = std::make_unique<ControlHarness>(options);
    c_ = harness_->control;
    c_->put_CaptureDriverIndex(0);
    c_->put_VideoSizeIndex(2);
    c_->put_VideoFormat(1);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(c_->StartPreview(&ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
  }

  VARIANT_BOOL StartCapture(const std::string& path) {
    BSTR name = kp::AllocBstrFromUtf8(path);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(c_->StartCapture(name, &ok), S_OK);
    SysFreeString(name);
    return ok;
  }
  bool Capturing() {
    VARIANT_BOOL capturing = VARIANT_FALSE;
    c_->get_IsCapturingNow(&capturing);
    return capturing == VARIANT_TRUE;
  }
  bool WaitFor(const std::function<bool()>& done) { return harness_->WaitFor(done); }
  bool GateOpen() { return c_->Pump().WriterGateOpen(); }

  static std::string Probe(const std::string& path, const std::string& stream,
                           const std::string& entries) {
    return test::RunCommand("ffprobe -v error -select_streams " + stream +
                            " -show_entries stream=" + entries + " -of csv=p=0 " +
                            test::ShellQuote(path));
  }
  static std::vector<double> PacketTimes(const std::string& path, const std::string& stream) {
    return Numbers(test::RunCommand("ffprobe -v error -select_streams " + stream +
                                    " -show_entries packet=pts_time -of csv=p=0 " +
                                    test::ShellQuote(path)));
  }
  // ffmpeg decodes the whole file without a complaint.
  static std::string DecodeErrors(const std::string& path) {
    int status = -1;
    std::string out = test::RunCommand(
        "ffmpeg -v error -nostdin -i " + test::ShellQuote(path) + " -f null - 2>&1", &status);
    if (status != 0) out += "(exit " + std::to_string(status) + ")";
    return out;
  }
  static double Duration(const std::string& path, const std::string& stream) {
    // The end of a stream: its last packet's time and duration (which the
    // video packets do not carry).
    const std::string text = test::RunCommand(
        "ffprobe -v error -select_streams " + stream +
        " -show_entries packet=pts_time,duration_time -of csv=p=0 " + test::ShellQuote(path));
    double end = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      const size_t comma = line.find(',');
      if (comma == std::string::npos) continue;
      const std::string duration = line.substr(comma + 1);
      end = std::max(end, std::stod(line.substr(0, comma)) +
                              (duration == "N/A" ? 0.0 : std::stod(duration)));
    }
    return end;
  }

  test::ScratchFolder folder_;
  std::shared_ptr<kp::FakeCaptureDriver> camera_;
  std::unique_ptr<ControlHarness> harness_;
  VideoCaptureControl* c_ = nullptr;
};

TEST_F(WmvRecording, RecordsPictureAndSoundBesideThePreview) {
  Preview();
  RealTimeClock realTime(harness_->clock);
  ASSERT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= 5; }));
  const std::string path = folder_.File("recording.wmv");
  ASSERT_EQ(StartCapture(path), VARIANT_TRUE);
  EXPECT_TRUE(Capturing());
  EXPECT_TRUE(c_->Capture().PreviewRunning());
  EXPECT_EQ(StartCapture(folder_.File("second.wmv")), VARIANT_FALSE);  // one at a time

  ASSERT_TRUE(WaitFor([&] { return GateOpen(); }));
  const auto opened = std::chrono::steady_clock::now();
  const uint32_t frames = c_->Pump().RateFrameCount();
  ASSERT_TRUE(WaitFor([&] {
    return std::chrono::steady_clock::now() - opened >= std::chrono::milliseconds(2500);
  }));
  EXPECT_EQ(c_->StopCapture(), S_OK);
  const double length =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
  EXPECT_FALSE(Capturing());
  // The preview went on throughout and goes on after.
  EXPECT_TRUE(c_->Capture().PreviewRunning());
  EXPECT_GT(c_->Pump().RateFrameCount(), frames + 30);
  EXPECT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= frames + 80; }));

  EXPECT_EQ(Probe(path, "v:0", "codec_name,width,height"), "wmv2,320,240\n");
  EXPECT_EQ(Probe(path, "a:0", "codec_name,sample_rate,channels"), "wmav2,44100,2\n");
  EXPECT_EQ(DecodeErrors(path), "");
  const std::vector<double> video = PacketTimes(path, "v:0");
  // Frames 33 ms apart pass a 100 ms period every third or fourth one.
  ASSERT_GE(video.size(), 15u);
  EXPECT_EQ(video.front(), 0.0);
  // 30 frames a second offered, at most 10 written: no two closer than the
  // period.
  for (size_t k = 1; k < video.size(); ++k) EXPECT_GE(video[k] - video[k - 1], 0.099) << k;
  const double pictureEnd = Duration(path, "v:0");
  const double soundEnd = Duration(path, "a:0");
  EXPECT_NEAR(pictureEnd, soundEnd, 0.2);
  EXPECT_NEAR(pictureEnd, length, 0.25);
  EXPECT_NEAR(soundEnd, length, 0.25);
}

TEST_F(WmvRecording, FramesArePacedByTheTickCounterAndWrittenFromTheGateOn) {
  // Frames stepped by hand every 40 ms of the fake clock, at 10 frames per
  // second: written at 0, 120, 240 ms. No rate has been measured (the fake
  // clock stood still), so the writer is paced at its bound.
  Preview(kSound, /*hold=*/true);
  const std::string path = folder_.File("paced.wmv");
  ASSERT_EQ(StartCapture(path), VARIANT_TRUE);
  EXPECT_EQ(c_->Capture().ActiveWriter()->InputFrameRate(), 10.0);
  // Until the first sound buffer has come, no frame is written.
  camera_->ReleaseFrames(2);
  ASSERT_TRUE(camera_->WaitForFramesHandled(2));
  ASSERT_TRUE(WaitFor([&] { return GateOpen(); }));
  for (uint64_t k = 0; k < 7; ++k) {
    camera_->ReleaseFrames(1);
    ASSERT_TRUE(camera_->WaitForFramesHandled(3 + k));
    harness_->clock.Advance(40);
  }
  c_->StopCapture();
  const std::vector<double> video = PacketTimes(path, "v:0");
  EXPECT_EQ(video, (std::vector<double>{0.0, 0.12, 0.24}));
  EXPECT_EQ(DecodeErrors(path), "");
}

TEST_F(WmvRecording, EveryRecordingIsANewFileFromTimeZero) {
  Preview();
  RealTimeClock realTime(harness_->clock);
  for (const char* name : {"first.wmv", "second.wmv"}) {
    SCOPED_TRACE(name);
    const std::string path = folder_.File(name);
    ASSERT_EQ(StartCapture(path), VARIANT_TRUE);
    ASSERT_TRUE(WaitFor([&] { return GateOpen(); }));
    const uint32_t frames = c_->Pump().RateFrameCount();
    ASSERT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= frames + 15; }));
    c_->StopCapture();
    const std::vector<double> video = PacketTimes(path, "v:0");
    const std::vector<double> sound = PacketTimes(path, "a:0");
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(sound.empty());
    EXPECT_EQ(video.front(), 0.0);
    EXPECT_EQ(sound.front(), 0.0);
    EXPECT_LT(video.back(), 1.5);
    EXPECT_EQ(DecodeErrors(path), "");
  }
}

TEST_F(WmvRecording, WithoutASoundBufferNoSampleIsWritten) {
  // A sound buffer of 30 s: the first one never comes during the test, so
  // the gate stays shut.
  Preview({2, 44'100, 16, 44'100 * 4 * 30});
  const std::string path = folder_.File("silent.wmv");
  ASSERT_EQ(StartCapture(path), VARIANT_TRUE);
  const uint32_t frames = c_->Pump().RateFrameCount();
  ASSERT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= frames + 10; }));
  EXPECT_FALSE(GateOpen());
  c_->StopCapture();
  EXPECT_TRUE(PacketTimes(path, "v:0").empty());
  EXPECT_TRUE(PacketTimes(path, "a:0").empty());
}

TEST_F(WmvRecording, RefusedStartsAnswerFalseAndThePreviewGoesOn) {
  Preview();
  std::filesystem::create_directory(folder_.File("folder.wmv"));
  struct Case {
    const char* what;
    std::u16string name;
  };
  const Case cases[] = {
      {"a missing folder", kp::Utf8ToUtf16(folder_.File("missing/a.wmv"))},
      {"a folder", kp::Utf8ToUtf16(folder_.File("folder.wmv"))},
      {"an empty name", u""},
      {"a name with a NUL inside", kp::Utf8ToUtf16(folder_.File("cut")) + u'\0' + u".wmv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BSTR name = SysAllocStringLen(c.name.data(), static_cast<UINT>(c.name.size()));
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(c_->StartCapture(name, &ok), S_OK);
    SysFreeString(name);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_FALSE(Capturing());
    EXPECT_TRUE(c_->Capture().PreviewRunning());
  }
  EXPECT_FALSE(std::filesystem::exists(folder_.File("cut")));
  // A refused start leaves the recorder ready for the next.
  ASSERT_EQ(StartCapture(folder_.File("after.wmv")), VARIANT_TRUE);
  c_->StopCapture();
}

TEST_F(WmvRecording, ACaptureWithoutSoundOrWithoutProfilesRecordsNothing) {
  // No sound format: the sound input cannot be declared.
  Preview({0, 0, 0, 0});
  EXPECT_EQ(StartCapture(folder_.File("mute.wmv")), VARIANT_FALSE);
  EXPECT_FALSE(Capturing());
  EXPECT_TRUE(c_->Capture().PreviewRunning());
  harness_.reset();

  // An empty catalogue: no profile is set, and the start fails.
  std::ofstream(folder_.File("WMSysPr9.prx")).close();
  KpSetWindowsDirectory(folder_.path().c_str());
  Preview();
  LONG count = -1;
  c_->get_ProfileCount(&count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(StartCapture(folder_.File("none.wmv")), VARIANT_FALSE);
  EXPECT_FALSE(Capturing());
}

TEST_F(WmvRecording, PutsThatWouldChangeTheRecordingAreIgnoredWhileItRuns) {
  Preview();
  ASSERT_EQ(StartCapture(folder_.File("kept.wmv")), VARIANT_TRUE);
  LONG value = -1;
  c_->put_ProfileIndex(3);
  c_->get_ProfileIndex(&value);
  EXPECT_EQ(value, 38);
  c_->put_VideoFormat(0);
  c_->get_VideoFormat(&value);
  EXPECT_EQ(value, 1);
  c_->put_VideoSizeIndex(0);
  c_->get_VideoSizeIndex(&value);
  EXPECT_EQ(value, 2);
  c_->put_CaptureDriverIndex(0);
  EXPECT_TRUE(Capturing());
  EXPECT_TRUE(c_->Capture().PreviewRunning());
  c_->StopCapture();
  // Afterwards they are taken again.
  c_->put_ProfileIndex(3);
  c_->get_ProfileIndex(&value);
  EXPECT_EQ(value, 3);
}

TEST_F(WmvRecording, EndingThePreviewTheDeviceOrTheControlCompletesTheFile) {
  enum class End { StopPreview, DeviceLost, Release };
  for (const End end : {End::StopPreview, End::DeviceLost, End::Release}) {
    SCOPED_TRACE(static_cast<int>(end));
    Preview();
    {
      auto realTime = std::make_unique<RealTimeClock>(harness_->clock);
      const std::string path = folder_.File("ended.wmv");
      ASSERT_EQ(StartCapture(path), VARIANT_TRUE);
      ASSERT_TRUE(WaitFor([&] { return GateOpen(); }));
      const uint32_t frames = c_->Pump().RateFrameCount();
      ASSERT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= frames + 10; }));
      switch (end) {
        case End::StopPreview:
          c_->StopPreview();
          EXPECT_FALSE(Capturing());
          break;
        case End::DeviceLost:
          camera_->LoseDevice();
          EXPECT_TRUE(WaitFor([&] { return !Capturing(); }));
          EXPECT_FALSE(c_->Capture().PreviewRunning());
          break;
        case End::Release:
          realTime.reset();  // the clock goes with the harness
          harness_.reset();
          break;
      }
      EXPECT_EQ(Probe(path, "v:0", "codec_name"), "wmv2\n");
      EXPECT_GE(PacketTimes(path, "v:0").size(), 2u);
      EXPECT_EQ(DecodeErrors(path), "");
    }
    harness_.reset();
  }
}

TEST_F(WmvRecording, ARecordingWhoseDiskFillsGoesOnAndStopsCleanly) {
  // A disk of 2 MiB, a tmpfs mounted for the test where the process may.
  const std::string disk = folder_.File("disk");
  std::filesystem::create_directory(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  Preview();
  // Noise, which no encoder makes small, at the catalogue's highest bit
  // rate, fills the disk in a few seconds.
  camera_->SetFrameScript([](uint64_t index, uint8_t* frame, uint32_t length) {
    uint32_t x = static_cast<uint32_t>(index * 2654435761u) | 1u;
    for (uint32_t k = 0; k < length; ++k) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      frame[k] = static_cast<uint8_t>(x);
    }
  });
  c_->StopPreview();
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(c_->StartPreview(&ok), S_OK);
  RealTimeClock realTime(harness_->clock);
  c_->put_ProfileIndex(50);
  const std::string path = disk + "/full.wmv";
  ASSERT_EQ(StartCapture(path), VARIANT_TRUE);
  ASSERT_TRUE(WaitFor([&] {
    std::error_code error;
    return std::filesystem::space(disk, error).available < 64 * 1024;
  }));
  // The recording goes on, dropping what no longer fits; the preview runs.
  const uint32_t frames = c_->Pump().RateFrameCount();
  ASSERT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= frames + 30; }));
  EXPECT_TRUE(Capturing());
  const DWORD before = GetTickCount();
  c_->StopCapture();
  EXPECT_LT(GetTickCount() - before, 2000u);
  EXPECT_FALSE(Capturing());
  EXPECT_TRUE(c_->Capture().PreviewRunning());
  // What was written decodes.
  EXPECT_EQ(Probe(path, "v:0", "codec_name"), "wmv2\n");
  EXPECT_GE(PacketTimes(path, "v:0").size(), 3u);
  // The recorder is ready again once there is room.
  std::filesystem::remove(path);
  ASSERT_EQ(StartCapture(disk + "/again.wmv"), VARIANT_TRUE);
  c_->StopCapture();
}

}  // namespace
}  // namespace kestrova
