// Capture into an AVI file, read back by the independent ffprobe and ffmpeg:
// the streams and their formats, one frame in the file for every frame of
// the format's length, the picture upright and as the callback left it, the
// file complete before the end of capture is reported, and the refusals.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "CaptureTestSupport.h"
#include "platform/capwindow/TestPatternDriver.h"

namespace capwindow_test {
namespace {

class AviCapture : public CaptureWindowFixture {
 protected:
  // Captures into `path` until the fake delivered `frames` frames, and
  // answers the file's size as the end-of-capture callback found it.
  off_t Capture(const std::shared_ptr<kp::FakeCaptureDriver>& fake, const std::string& path,
                uint64_t frames, uint64_t soundBuffers = 0) {
    off_t sizeAtEnd = -1;
    recorder_.onStatus = [&](int) {
      struct stat st {};
      if (stat(path.c_str(), &st) == 0) sizeAtEnd = st.st_size;
    };
    EXPECT_TRUE(Send(WM_CAP_FILE_SET_CAPTURE_FILEA, 0, reinterpret_cast<LPARAM>(path.c_str())));
    EXPECT_TRUE(Send(WM_CAP_SEQUENCE));
    EXPECT_TRUE(fake->WaitForFramesDelivered(frames));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fake->SoundBuffersDelivered() < soundBuffers &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(Send(WM_CAP_STOP));
    recorder_.onStatus = nullptr;
    return sizeAtEnd;
  }
  static off_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }

  ScratchFolder folder_;
};

struct SoundCase {
  const char* name;
  kp::CaptureSoundFormat sound;
  BOOL captureAudio;
  const char* codec;  // null: no sound stream
};

class AviSound : public AviCapture, public ::testing::WithParamInterface<SoundCase> {
 protected:
  std::string sound_;  // every buffer the wave callback saw, in order
};

TEST_P(AviSound, TheFileHoldsRawBgrFramesAndTheSoundAsTheDriverDeliversThem) {
  const SoundCase& c = GetParam();
  auto fake = InstallFake();
  fake->SetFramePeriod(10000);  // 100 frames a second
  if (c.sound.channels > 0) {
    fake->SetSound(c.sound, [](uint64_t index, uint8_t* sound, uint32_t length) {
      for (uint32_t i = 0; i < length; ++i) sound[i] = static_cast<uint8_t>(index * 7 + i);
    });
  }
  recorder_.onSound = [this](WAVEHDR* h) { sound_.append(h->lpData, h->dwBufferLength); };
  ConnectAt(320, 240);
  CAPTUREPARMS parameters = Parameters();
  EXPECT_EQ(parameters.dwRequestMicroSecPerFrame, 10000u);
  parameters.fCaptureAudio = c.captureAudio;
  ASSERT_TRUE(SetParameters(parameters));

  const std::string path = folder_.File("capture.avi");
  const off_t sizeAtEnd = Capture(fake, path, 12, c.codec != nullptr ? 3 : 0);
  EXPECT_EQ(sizeAtEnd, FileSize(path)) << "the file was complete when the end was reported";

  const auto streams = Probe(path);
  ASSERT_EQ(streams.size(), c.codec != nullptr ? 2u : 1u);
  const auto& video = streams[0];
  EXPECT_EQ(video.at("codec_type"), "video");
  EXPECT_EQ(video.at("codec_name"), "rawvideo");
  EXPECT_EQ(video.at("pix_fmt"), "bgr24");
  EXPECT_EQ(video.at("width"), "320");
  EXPECT_EQ(video.at("height"), "240");
  EXPECT_EQ(video.at("r_frame_rate"), "100/1");
  EXPECT_EQ(FrameCount(video), recorder_.Count(Event::kFrame));
  if (c.codec != nullptr) {
    const auto& sound = streams[1];
    EXPECT_EQ(sound.at("codec_type"), "audio");
    EXPECT_EQ(sound.at("codec_name"), c.codec);
    EXPECT_EQ(sound.at("channels"), std::to_string(c.sound.channels));
    EXPECT_EQ(sound.at("sample_rate"), std::to_string(c.sound.samplesPerSec));
    // PCM is lossless: the decoded sound is every buffer the driver
    // delivered, byte for byte.
    const std::string raw = c.sound.bitsPerSample == 8 ? "u8" : "s16le";
    const std::string decoded =
        RunCommand("ffmpeg -v error -i " + ShellQuote(path) + " -map 0:a -f " + raw + " -");
    EXPECT_EQ(recorder_.Count(Event::kSound), fake->SoundBuffersDelivered());
    EXPECT_EQ(decoded.size(), fake->SoundBuffersDelivered() * c.sound.bufferBytes);
    EXPECT_TRUE(decoded == sound_) << "the sound in the file is not what was delivered";
  }
}

const SoundCase kSoundCases[] = {
    {"Stereo16", {2, 44100, 16, 8820}, TRUE, "pcm_s16le"},  // 50 ms
    {"Mono8", {1, 22050, 8, 1102}, TRUE, "pcm_u8"},
    {"SoundNotWanted", {2, 44100, 16, 8820}, FALSE, nullptr},
    {"NoSound", {}, TRUE, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, AviSound, ::testing::ValuesIn(kSoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Paints the top half of the picture white and the bottom half black; the
// frame's rows are bottom-up, so the white rows are the last in memory.
void TopHalfWhite(uint64_t, uint8_t* frame, uint32_t length) {
  const uint32_t stride = FrameBytes(320, 1);
  for (uint32_t row = 0; row * stride < length; ++row) {
    std::memset(frame + row * stride, row >= 120 ? 0xFF : 0x00, stride);
  }
}

TEST_F(AviCapture, TheDecodedPictureIsUprightAndAsTheCallbackLeftIt) {
  const struct {
    const char* name;
    bool zeroInCallback;
    uint8_t top;
    uint8_t bottom;
  } cases[] = {{"Untouched", false, 0xFF, 0x00}, {"ZeroedByTheCallback", true, 0x00, 0x00}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DestroyWindow(window_);
    recorder_.Reset();
    auto fake = InstallFake();
    fake->SetFramePeriod(10000);
    fake->SetFrameScript(&TopHalfWhite);
    if (c.zeroInCallback) {
      recorder_.onFrame = [](VIDEOHDR* h) { std::memset(h->lpData, 0, h->dwBufferLength); };
    }
    ConnectAt(320, 240);
    const std::string path = folder_.File(std::string(c.name) + ".avi");
    Capture(fake, path, 3);

    const std::vector<uint8_t> picture = DecodeFrameBgr(path, 1);
    ASSERT_EQ(picture.size(), 320u * 240 * 3);
    const size_t rowBytes = 320 * 3;
    EXPECT_EQ(picture[0], c.top);                                 // the top row
    EXPECT_EQ(picture[119 * rowBytes + 5], c.top);                // last row of the top half
    EXPECT_EQ(picture[120 * rowBytes + 5], c.bottom);             // first row of the bottom half
    EXPECT_EQ(picture[239 * rowBytes + rowBytes - 1], c.bottom);  // the bottom row
  }
}

TEST_F(AviCapture, FramesOfAnotherLengthThanTheFormatAreNotWritten) {
  auto fake = InstallFake();
  fake->SetFramePeriod(10000);
  fake->DeliverLength(FrameBytes(160, 120));
  ConnectAt(320, 240);
  const std::string path = folder_.File("short.avi");
  Capture(fake, path, 5);
  EXPECT_GE(recorder_.Count(Event::kFrame), 5u);  // the callback got them all
  const auto streams = Probe(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(FrameCount(streams[0]), 0u);
}

TEST_F(AviCapture, AFileThatCannotBeCreatedRefusesTheCaptureAndAnOldOneIsReplaced) {
  auto fake = InstallFake();
  fake->SetFramePeriod(10000);
  ConnectAt(160, 120);
  const std::string missing = folder_.File("no such folder/capture.avi");
  ASSERT_TRUE(Send(WM_CAP_FILE_SET_CAPTURE_FILEA, 0, reinterpret_cast<LPARAM>(missing.c_str())));
  EXPECT_FALSE(Send(WM_CAP_SEQUENCE));
  EXPECT_FALSE(fake->Streaming());
  EXPECT_FALSE(Send(WM_CAP_STOP));
  EXPECT_EQ(recorder_.Count(Event::kStatus), 0u);

  // A UTF-8 name with a colon, over a file that is not a video.
  const std::string path = folder_.File("prise: été.avi");
  std::ofstream(path) << "not a video, and longer than nothing";
  Capture(fake, path, 4);
  const auto streams = Probe(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("width"), "160");
  EXPECT_EQ(FrameCount(streams[0]), recorder_.Count(Event::kFrame));
}

TEST_F(AviCapture, AStopWritesEverySoundBufferCapturedBeforeIt) {
  // A frame's callback that takes most of a frame period keeps the capture
  // thread busy while sound buffers come due, as the control's pipeline
  // does with larger frames; a stop that lands then must still write them.
  auto fake = InstallFake();
  fake->SetFramePeriod(20000);                                  // 50 frames a second
  constexpr kp::CaptureSoundFormat kSound{2, 44100, 16, 1764};  // 10 ms buffers
  fake->SetSound(kSound);
  recorder_.onFrame = [](VIDEOHDR*) { std::this_thread::sleep_for(std::chrono::milliseconds(15)); };
  ConnectAt(160, 120);
  for (int recording = 0; recording < 20; ++recording) {
    SCOPED_TRACE(recording);
    const std::string path = folder_.File("short" + std::to_string(recording) + ".avi");
    const uint64_t framesBefore = fake->FramesDelivered();
    const uint64_t soundBefore = fake->SoundBuffersDelivered();
    ASSERT_TRUE(Send(WM_CAP_FILE_SET_CAPTURE_FILEA, 0, reinterpret_cast<LPARAM>(path.c_str())));
    ASSERT_TRUE(Send(WM_CAP_SEQUENCE));
    // About 0.3 seconds of frames, then a stop just as a sound buffer has
    // come due and the capture thread has not taken it yet.
    ASSERT_TRUE(fake->WaitForFramesDelivered(framesBefore + 15));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (fake->SoundBuffersCaptured() == fake->SoundBuffersDelivered() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const uint64_t captured = fake->SoundBuffersCaptured() - soundBefore;
    ASSERT_TRUE(Send(WM_CAP_STOP));
    const uint64_t delivered = fake->SoundBuffersDelivered() - soundBefore;
    EXPECT_GE(delivered, captured) << "a buffer captured before the stop never left the driver";

    // Every buffer that left the driver is in the file, by the sound's
    // duration as ffprobe reads it: in samples, 441 a buffer (PCM in AVI
    // has no duration of its own).
    const std::string samples = RunCommand(
        "ffprobe -v error -select_streams a -show_entries stream=nb_frames -of csv=p=0 " +
        ShellQuote(path));
    EXPECT_EQ(samples, std::to_string(delivered * 441) + "\n");
  }
}

TEST_F(AviCapture, TheTestPatternRecordsThirtyFramesASecondWithItsTone) {
  Install({std::make_shared<kp::TestPatternDriver>()});
  ConnectAt(160, 120);
  const std::string path = folder_.File("pattern.avi");
  ASSERT_TRUE(Send(WM_CAP_FILE_SET_CAPTURE_FILEA, 0, reinterpret_cast<LPARAM>(path.c_str())));
  ASSERT_TRUE(Send(WM_CAP_SEQUENCE));
  ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 4));
  ASSERT_TRUE(Send(WM_CAP_STOP));

  const auto streams = Probe(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].at("codec_name"), "rawvideo");
  EXPECT_EQ(streams[0].at("width"), "160");
  EXPECT_EQ(streams[0].at("height"), "120");
  EXPECT_EQ(streams[0].at("r_frame_rate"), "1000000/33333");
  EXPECT_EQ(streams[1].at("codec_name"), "pcm_s16le");
  EXPECT_EQ(streams[1].at("channels"), "2");
  EXPECT_EQ(streams[1].at("sample_rate"), "44100");
}

}  // namespace
}  // namespace capwindow_test
