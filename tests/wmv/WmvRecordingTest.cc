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
#include "support/MediaChecks.h"
#include "support/Processes.h"

namespace kestrova {
namespace {

using test::ControlHarness;
using test::DecodeErrors;
using test::Duration;
using test::PacketTimes;
using test::Probe;
using test::RealTimeClock;

// 100 ms of 44.1 kHz stereo 16-bit sound per buffer.
constexpr kp::CaptureSoundFormat kSound{2, 44'100, 16, 17'640};

class WmvRecording : public testing::Test {
 protected:
  ~WmvRecording() override {
    harness_.reset();
    KpSetWindowsDirectory(nullptr);
  }

  // A control with one fake camera (sound as given, a 1 kHz tone in the
  // default format) previewing 320 x 240,
  // its format set to Windows Media; the profile is the catalogue's 38
  // (320 x 240 at 10 frames per second, 44.1 kHz stereo).
  void Preview(kp::CaptureSoundFormat sound = kSound, bool hold = false) {
    harness_ = ControlHarness::WithOneCamera(
        {.sound = sound, .script = test::FillTone, .holdFrames = hold, .windowsMedia = true});
    camera_ = harness_->camera;
    c_ = harness_->control;
    ASSERT_TRUE(harness_->StartPreview());
  }

  VARIANT_BOOL StartCapture(const std::string& path) { return harness_->StartCapture(path); }
  bool Capturing() {
    VARIANT_BOOL capturing = VARIANT_FALSE;
    c_->get_IsCapturingNow(&capturing);
    return capturing == VARIANT_TRUE;
  }
  bool WaitFor(const std::function<bool()>& done) { return harness_->WaitFor(done); }
  bool GateOpen() { return c_->Pump().WriterGateOpen(); }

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

TEST_F(WmvRecording, ASoundOnlyProfileRecordsTheSoundAndNoFrame) {
  // The catalogue's sound-only entries: 9 (128 kbit/s) and 11 (192 kbit/s),
  // 44.1 kHz stereo. The camera's frames must go nowhere: written into the
  // sound input, they made the sound track noise, several times too long.
  Preview();
  RealTimeClock realTime(harness_->clock);
  for (const LONG profile : {9, 11}) {
    SCOPED_TRACE(profile);
    c_->put_ProfileIndex(profile);
    const std::string path = folder_.File("sound" + std::to_string(profile) + ".wmv");
    ASSERT_EQ(StartCapture(path), VARIANT_TRUE);
    ASSERT_TRUE(WaitFor([&] { return GateOpen(); }));
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] {
      return std::chrono::steady_clock::now() - opened >= std::chrono::milliseconds(3000);
    }));
    c_->StopCapture();
    const double length =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    EXPECT_EQ(test::StreamKinds(path), "0,1");
    EXPECT_EQ(Probe(path, "a:0", "codec_name,sample_rate,channels"), "wmav2,44100,2\n");
    EXPECT_EQ(DecodeErrors(path), "");
    EXPECT_NEAR(Duration(path, "a:0"), length, 0.3);
    // The samples are the captured tone.
    const test::SoundMeasure sound = test::MeasureSound(test::DecodedSound(path), 44'100);
    EXPECT_NEAR(sound.seconds, length, 0.3);
    EXPECT_NEAR(sound.crossingsPerSecond, 2 * test::kToneHz, 0.02 * 2 * test::kToneHz);
    EXPECT_NEAR(sound.rms, 16'383 / std::sqrt(2.0), 2'000);
  }
}

// The frame rate a WMV 8 file's video stream declares: the first five bits
// of the codec's header (its extradata), whole frames a second.
int DeclaredFrameRate(const std::string& path) {
  const std::string dump =
      test::RunCommand("ffprobe -v error -select_streams v:0 -show_streams -show_data " +
                       test::ShellQuote(path) + " | sed -n '/^extradata=/{n;p;}'");
  const size_t colon = dump.find(": ");
  if (colon == std::string::npos || dump.size() < colon + 4) return -1;
  return std::stoi(dump.substr(colon + 2, 2), nullptr, 16) >> 3;
}

TEST_F(WmvRecording, TheFileDeclaresTheFrameRateItCarries) {
  // The frames come at most 10 a second whatever the profile's name says
  // (entry 45 is "30 fps", entry 12 "5 fps"); the file says what it holds.
  Preview();
  RealTimeClock realTime(harness_->clock);
  ASSERT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= 5; }));
  for (const LONG profile : {45, 12, 38}) {
    SCOPED_TRACE(profile);
    c_->put_ProfileIndex(profile);
    const std::string path = folder_.File("rate" + std::to_string(profile) + ".wmv");
    ASSERT_EQ(StartCapture(path), VARIANT_TRUE);
    ASSERT_TRUE(WaitFor([&] { return GateOpen(); }));
    const uint32_t frames = c_->Pump().RateFrameCount();
    ASSERT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= frames + 45; }));
    c_->StopCapture();
    // WMV 8 declares its rate in the stream's header; WMV 7 (entry 12) in
    // each key frame, which the packets' times below stand for.
    if (Probe(path, "v:0", "codec_name") == "wmv2\n") EXPECT_EQ(DeclaredFrameRate(path), 10);
    // Frames 33 ms apart pass the 100 ms period every third or fourth one.
    const std::vector<double> video = PacketTimes(path, "v:0");
    ASSERT_GE(video.size(), 10u);
    for (size_t k = 1; k < video.size(); ++k) {
      EXPECT_GE(video[k] - video[k - 1], 0.099) << k;
      EXPECT_LE(video[k] - video[k - 1], 0.140) << k;
    }
  }
}

TEST_F(WmvRecording, FramesArePacedByTheTickCounterAndWrittenFromTheGateOn) {
  // Frames stepped by hand every 40 ms of the fake clock, at 10 frames per
  // second: written at 0, 120, 240 ms. No rate has been measured (the fake
  // clock stood still), so the writer is paced at its bound.
  Preview(kSound, /*hold=*/true);
  const std::string path = folder_.File("paced.wmv");
  ASSERT_EQ(StartCapture(path), VARIANT_TRUE);
  EXPECT_EQ(c_->Writers().ActiveWriter()->InputFrameRate(), 10.0);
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

TEST_F(WmvRecording, ARecordingWhoseDiskFillsEndsWithItsFileComplete) {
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
  // The recording ends by itself when the disk has no room for more, as an
  // AVI recording does; the preview goes on.
  ASSERT_TRUE(WaitFor([&] { return !Capturing(); }));
  EXPECT_EQ(c_->Writers().ActiveWriter(), nullptr);
  EXPECT_TRUE(c_->Capture().PreviewRunning());
  const uint32_t frames = c_->Pump().RateFrameCount();
  EXPECT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= frames + 30; }));
  EXPECT_EQ(c_->Recorder()->OutputFailure(), static_cast<HRESULT>(0x80070070));
  // The file is complete for what it holds: its header's duration is its
  // packets' end, and it decodes whole.
  EXPECT_EQ(Probe(path, "v:0", "codec_name"), "wmv2\n");
  EXPECT_EQ(DecodeErrors(path), "");
  const double packets = std::max(Duration(path, "v:0"), Duration(path, "a:0"));
  EXPECT_GT(packets, 1.0);
  const std::string header = test::RunCommand(
      "ffprobe -v error -show_entries format=duration -of "
      "csv=p=0 " +
      test::ShellQuote(path));
  ASSERT_NE(header, "N/A\n");
  EXPECT_NEAR(std::stod(header), packets, 0.2);
  c_->StopCapture();  // nothing runs: nothing happens
  EXPECT_TRUE(c_->Capture().PreviewRunning());
  // The recorder is ready again once there is room.
  std::filesystem::remove(path);
  ASSERT_EQ(StartCapture(disk + "/again.wmv"), VARIANT_TRUE);
  EXPECT_EQ(c_->Recorder()->OutputFailure(), S_OK);
  c_->StopCapture();
}

}  // namespace
}  // namespace kestrova
