// Every profile of the list records and broadcasts: a second of each into a
// Windows Media file, read back by ffprobe and decoded by ffmpeg, and a
// broadcast in it that ffmpeg receives as a client and decodes. What each
// file must hold is read from the profile's name, so a name that no longer
// tells its content fails too.
#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/com/Automation.h"
#include "support/ControlHarness.h"
#include "support/Loopback.h"
#include "support/MediaChecks.h"
#include "support/Processes.h"

namespace kestrova {
namespace {

using test::ControlHarness;

// The list's length: the table below has a case for each entry.
constexpr int kListedProfiles = 51;

// What a profile's name says it holds.
struct NamedContent {
  bool video = false;
  int width = 0;
  int height = 0;
  int channels = 0;
  int rate = 0;
};

// "Video 320 x 240, 10 fps, 316 Kbps (44 kHz stereo sound)" or
// "Sound for music, 128 Kbps (44 kHz, stereo)"; false for any other form.
bool ReadName(const std::string& name, NamedContent& content) {
  static const std::regex video(
      R"(^Video (\d+) x (\d+), \d+ fps, \d+ Kbps \((22|44) kHz (mono|stereo) sound\)$)");
  static const std::regex sound(R"(^Sound for \w+, \d+ Kbps \((22|44) kHz, (mono|stereo)\)$)");
  std::smatch m;
  if (std::regex_match(name, m, video)) {
    content.video = true;
    content.width = std::stoi(m[1]);
    content.height = std::stoi(m[2]);
    content.rate = m[3] == "22" ? 22'050 : 44'100;
    content.channels = m[4] == "mono" ? 1 : 2;
    return true;
  }
  if (std::regex_match(name, m, sound)) {
    content.rate = m[1] == "22" ? 22'050 : 44'100;
    content.channels = m[2] == "mono" ? 1 : 2;
    return true;
  }
  return false;
}

class EveryProfile : public testing::TestWithParam<int> {
 protected:
  ~EveryProfile() override { harness_.reset(); }

  // One camera with a tone in buffers of 100 ms, previewing 320 x 240.
  void Preview() {
    harness_ = ControlHarness::WithOneCamera(
        {.sound = {2, 44'100, 16, 17'640}, .script = test::FillTone, .windowsMedia = true});
    camera_ = harness_->camera;
    c_ = harness_->control;
    ASSERT_TRUE(harness_->StartPreview());
  }
  bool WaitFor(const std::function<bool()>& done) { return harness_->WaitFor(done); }
  // Dispatches messages for `ms` of real time.
  void Run(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    harness_->WaitFor([&] { return std::chrono::steady_clock::now() >= until; });
  }
  std::string ProfileName() { return harness_->ProfileName(); }

  // The streams a file holds against those the name gives.
  static void ExpectContent(const std::string& path, const NamedContent& content) {
    EXPECT_EQ(test::StreamKinds(path), content.video ? "1,1" : "0,1");
    if (content.video) {
      const std::string video = test::Probe(path, "v:0", "codec_name,width,height");
      const std::string size =
          "," + std::to_string(content.width) + "," + std::to_string(content.height) + "\n";
      EXPECT_TRUE(video == "wmv1" + size || video == "wmv2" + size) << video;
    }
    EXPECT_EQ(
        test::Probe(path, "a:0", "codec_name,sample_rate,channels"),
        "wmav2," + std::to_string(content.rate) + "," + std::to_string(content.channels) + "\n");
    EXPECT_EQ(test::DecodeErrors(path), "");
  }

  test::ScratchFolder folder_;
  std::shared_ptr<kp::FakeCaptureDriver> camera_;
  std::unique_ptr<ControlHarness> harness_;
  VideoCaptureControl* c_ = nullptr;
};

TEST(EveryProfileList, HasTheEntriesTheTableCovers) {
  ControlHarness harness;
  LONG count = 0;
  harness.control->get_ProfileCount(&count);
  EXPECT_EQ(count, kListedProfiles);
}

TEST_P(EveryProfile, RecordsAndBroadcasts) {
  const int index = GetParam();
  Preview();
  test::RealTimeClock realTime(harness_->clock);
  c_->put_ProfileIndex(index);
  LONG selected = -1;
  c_->get_ProfileIndex(&selected);
  ASSERT_EQ(selected, index);
  const std::string name = ProfileName();
  SCOPED_TRACE(name);
  NamedContent content;
  ASSERT_TRUE(ReadName(name, content)) << "a name that does not say what the profile holds";

  // A second's recording.
  const std::string path = folder_.File("profile.wmv");
  BSTR file = kp::AllocBstrFromUtf8(path);
  VARIANT_BOOL ok = VARIANT_FALSE;
  c_->StartCapture(file, &ok);
  SysFreeString(file);
  ASSERT_EQ(ok, VARIANT_TRUE);
  ASSERT_TRUE(WaitFor([&] { return c_->Pump().WriterGateOpen(); }));
  Run(1000);
  c_->StopCapture();
  {
    SCOPED_TRACE("the recording");
    ExpectContent(path, content);
    EXPECT_NEAR(test::Duration(path, "a:0"), 1.0, 0.3);
  }

  // A broadcast in the same profile, which ffmpeg joins as a client; what
  // it received is kept and read back.
  const uint16_t port = test::FreePort();
  ok = VARIANT_FALSE;
  c_->StartBroadcast(port, &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  Run(300);
  const std::string received = folder_.File("received.asf");
  int status = -1;
  const std::string said =
      test::RunCommand("ffmpeg -v error -nostdin -i http://127.0.0.1:" + std::to_string(port) +
                           "/ -t 1.5 -map 0 -c copy -f asf " + test::ShellQuote(received) + " 2>&1",
                       &status);
  c_->StopBroadcast();
  SCOPED_TRACE("the broadcast");
  ASSERT_EQ(status, 0) << said;
  ExpectContent(received, content);
}

INSTANTIATE_TEST_SUITE_P(Listed, EveryProfile, testing::Range(0, kListedProfiles));

TEST_F(EveryProfile, ASoundOnlyBroadcastCarriesTheToneForAsLongAsItIsPlayed) {
  // Entry 5: 48 kbit/s, 44.1 kHz stereo, no video.
  Preview();
  test::RealTimeClock realTime(harness_->clock);
  c_->put_ProfileIndex(5);
  const uint16_t port = test::FreePort();
  VARIANT_BOOL ok = VARIANT_FALSE;
  c_->StartBroadcast(port, &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  Run(300);
  for (const char* scheme : {"http", "mmsh"}) {
    SCOPED_TRACE(scheme);
    const std::vector<int16_t> samples = test::DecodedSound(
        std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/", 44'100, "-t 2");
    const test::SoundMeasure sound = test::MeasureSound(samples, 44'100);
    EXPECT_NEAR(sound.seconds, 2.0, 0.3);
    EXPECT_NEAR(sound.crossingsPerSecond, 2 * test::kToneHz, 0.02 * 2 * test::kToneHz);
    EXPECT_GT(sound.rms, 5'000);
  }
  c_->StopBroadcast();
}

}  // namespace
}  // namespace kestrova
