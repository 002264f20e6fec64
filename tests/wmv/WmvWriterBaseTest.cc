// The writer core: the inputs it declares, the pacing of frames against the
// tick counter and the sound clock, observed on the samples it hands to the
// platform writer. The platform writer is the real one, wrapped so that the
// test sees every declared input and every written sample, and can make a
// write fail.
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/Automation.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/media/WindowsMedia.h"
#include "platform/win/Clock.h"
#include "support/Processes.h"
#include "wmv/WmvFileRecorder.h"

namespace kestrova {
namespace {

// Time is in units of 100 ns, as the platform writer takes it; TimesOf turns it into milliseconds.
struct WrittenSample {
  DWORD input;
  QWORD time;
  DWORD length;
};

// Passes every call on to the real writer and keeps what the writer core
// asked for.
class WatchedWriter final : public kp::ComObject<WatchedWriter, IWMWriter> {
 public:
  // Holds its own reference to the real writer, so that writer stays alive after the recorder's
  // pointer to it has been replaced by the wrapper.
  explicit WatchedWriter(kp::ComPtr<IWMWriter> inner) : inner_(std::move(inner)) {}
  static std::span<const kp::InterfaceEntry> InterfaceTable() {
    static constexpr kp::InterfaceEntry table[] = {
        kp::InterfaceEntryFor<WatchedWriter, IWMWriter>(IID_IWMWriter)};
    return table;
  }

  HRESULT STDMETHODCALLTYPE SetProfile(IWMProfile* p) override { return inner_->SetProfile(p); }
  HRESULT STDMETHODCALLTYPE SetOutputFilename(const WCHAR* name) override {
    return inner_->SetOutputFilename(name);
  }
  HRESULT STDMETHODCALLTYPE GetInputCount(DWORD* count) override {
    return inner_->GetInputCount(count);
  }
  HRESULT STDMETHODCALLTYPE GetInputProps(DWORD input, IWMInputMediaProps** props) override {
    return inner_->GetInputProps(input, props);
  }
  HRESULT STDMETHODCALLTYPE SetInputProps(DWORD input, IWMInputMediaProps* props) override {
    DWORD size = 0;
    // The first call, with a null buffer, yields only the size to allocate; the second fills the
    // buffer with the type and its format block. The type is kept before the call is passed on, so
    // a declaration the real writer refuses is recorded too.
    if (props != nullptr && SUCCEEDED(props->GetMediaType(nullptr, &size))) {
      std::vector<uint8_t> type(size);
      if (SUCCEEDED(props->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(type.data()), &size)))
        declared.push_back(std::move(type));
    }
    return inner_->SetInputProps(input, props);
  }
  HRESULT STDMETHODCALLTYPE BeginWriting() override { return inner_->BeginWriting(); }
  HRESULT STDMETHODCALLTYPE EndWriting() override { return inner_->EndWriting(); }
  HRESULT STDMETHODCALLTYPE AllocateSample(DWORD size, INSSBuffer** sample) override {
    return inner_->AllocateSample(size, sample);
  }
  HRESULT STDMETHODCALLTYPE WriteSample(DWORD input, QWORD time, DWORD flags,
                                        INSSBuffer* sample) override {
    DWORD length = 0;
    sample->GetLength(&length);
    // Returns before the sample is recorded or passed on, so a write failed on purpose leaves no
    // entry in samples and does not reach the real writer.
    if (failWrites) return E_FAIL;
    samples.push_back({input, time, length});
    return inner_->WriteSample(input, time, flags, sample);
  }

  std::vector<std::vector<uint8_t>> declared;  // media types, as set
  // In the order written, across all starts of the recorder: a test that starts twice has to clear
  // it in between.
  std::vector<WrittenSample> samples;
  bool failWrites = false;

 private:
  kp::ComPtr<IWMWriter> inner_;
};

// A recorder whose platform writer is watched.
class WatchedRecorder : public WmvFileRecorder {
 public:
  WatchedRecorder() {
    // The wrapper must take its reference to the real writer before writer_ is overwritten on the
    // next line, which drops the recorder's own. From then on every call the recorder makes
    // through writer_ passes the wrapper.
    watched_ = new WatchedWriter(writer_);
    writer_ = kp::ComPtr<IWMWriter>(watched_);
    watched_->Release();  // the ComPtr holds the one reference
  }
  WatchedWriter& Watched() { return *watched_; }

  // The sample times of one input, in milliseconds.
  std::vector<QWORD> TimesOf(DWORD input) const {
    std::vector<QWORD> out;
    // 10'000 units of 100 ns make a millisecond; the division truncates, so a part of a
    // millisecond does not show in the expected times.
    for (const WrittenSample& s : watched_->samples)
      if (s.input == input) out.push_back(s.time / 10'000);
    return out;
  }
  // The input numbers the profile gave: the shipped profile 38 carries
  // sound first, then video.
  DWORD SoundInput() const { return FindInput(WMMEDIATYPE_Audio); }
  DWORD VideoInput() const { return FindInput(WMMEDIATYPE_Video); }

 private:
  // Asks each input for its major type and returns the first match. With no match the result is
  // 99, a number no input of the shipped profile has, so TimesOf gives an empty list and the
  // comparison in the test fails.
  DWORD FindInput(const GUID& major) const {
    DWORD count = 0;
    writer_->GetInputCount(&count);
    for (DWORD k = 0; k < count; ++k) {
      kp::ComPtr<IWMInputMediaProps> props;
      writer_->GetInputProps(k, props.GetAddressOf());
      GUID type{};
      props->GetType(&type);
      if (type == major) return k;
    }
    return 99;
  }
  // Not counted: it stays valid only as long as writer_ holds the wrapper.
  WatchedWriter* watched_;
};

// The format block lies directly behind the WM_MEDIA_TYPE in the same buffer, so it is found by
// offset and not through the pointer in the type. Copying avoids reading a structure from bytes
// that need not be aligned for it. The buffer must hold both structures in full.
template <class Format>
Format FormatOf(const std::vector<uint8_t>& type) {
  Format format;
  std::memcpy(&format, type.data() + sizeof(WM_MEDIA_TYPE), sizeof format);
  return format;
}
WM_MEDIA_TYPE TypeOf(const std::vector<uint8_t>& type) {
  WM_MEDIA_TYPE t;
  std::memcpy(&t, type.data(), sizeof t);
  return t;
}

// Rows of 3 bytes a pixel are rounded up to a multiple of 4: 321 x 3 = 963 becomes 964, and 964 x
// 240 = 231'360. One recorder serves all the cases, so each call must replace both the rate and
// the size left by the one before.
TEST(WmvWriterBase, VideoInputKeepsTheRateAtMostTheBoundAndSizesByStride) {
  struct Case {
    int32_t width, height;
    double rate;
    double kept;
    int32_t imageSize;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {320, 240, 30.0, 10.0, 230'400},
      {321, 240, 7.5, 7.5, 231'360},  // rows of 964 bytes
      {320, 240, 10.0, 10.0, 230'400},
      // No rate measured yet: paced at the bound, not only the first frame.
      {320, 240, 0.0, 10.0, 230'400},
      {320, 240, nan, 10.0, 230'400},
      {160, 120, -3.0, 10.0, 57'600},
  };
  WmvFileRecorder recorder;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at " +
                 std::to_string(c.rate));
    recorder.SetVideoInput(c.width, c.height, c.rate);
    EXPECT_EQ(recorder.InputFrameRate(), c.kept);
    EXPECT_EQ(recorder.ImageSize(), c.imageSize);
  }
}

// Bit rate is image size x 8 x rate: 230'400 x 8 x 10 = 18'432'000. The time per frame is
// 10'000'000 units of 100 ns divided by the rate and truncated, so 7.5 gives 1'333'333.
TEST(WmvWriterBase, DeclaredFormatsCarryTheWorkedFigures) {
  struct Case {
    double rate;
    DWORD bitRate;
    REFERENCE_TIME timePerFrame;
  };
  for (const Case& c : {Case{10.0, 18'432'000, 1'000'000}, Case{7.5, 13'824'000, 1'333'333}}) {
    SCOPED_TRACE(c.rate);
    WmvFileRecorder recorder;
    recorder.SetVideoInput(320, 240, c.rate);
    const std::vector<uint8_t> video = recorder.VideoMediaType();
    const WM_MEDIA_TYPE type = TypeOf(video);
    EXPECT_EQ(type.majortype, WMMEDIATYPE_Video);
    EXPECT_EQ(type.subtype, WMMEDIASUBTYPE_RGB24);
    EXPECT_EQ(type.formattype, WMFORMAT_VideoInfo);
    EXPECT_EQ(type.cbFormat, 88u);
    EXPECT_EQ(type.lSampleSize, 230'400u);
    EXPECT_TRUE(type.bFixedSizeSamples);
    EXPECT_FALSE(type.bTemporalCompression);
    const auto header = FormatOf<VIDEOINFOHEADER>(video);
    EXPECT_EQ(header.dwBitRate, c.bitRate);
    EXPECT_EQ(header.AvgTimePerFrame, c.timePerFrame);
    EXPECT_EQ(header.rcTarget.right, 320);
    EXPECT_EQ(header.rcTarget.bottom, 240);
    EXPECT_EQ(header.bmiHeader.biHeight, 240);  // bottom-up rows
    EXPECT_EQ(header.bmiHeader.biBitCount, 24);
    EXPECT_EQ(header.bmiHeader.biSizeImage, 230'400u);
  }

  WmvFileRecorder recorder;
  recorder.SetSoundInput(2, 44'100, 16);
  const std::vector<uint8_t> sound = recorder.SoundMediaType();
  // One sample frame is 2 channels x 2 bytes = 4 bytes, and 44'100 of them a second make the
  // 176'400 bytes checked below.
  EXPECT_EQ(TypeOf(sound).lSampleSize, 4u);
  EXPECT_EQ(TypeOf(sound).cbFormat, 18u);
  const auto wave = FormatOf<WAVEFORMATEX>(sound);
  EXPECT_EQ(wave.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(wave.nBlockAlign, 4);
  EXPECT_EQ(wave.nAvgBytesPerSec, 176'400u);
}

class WriterClocks : public testing::Test {
 protected:
  // A recorder writing the shipped profile 38 (320 x 240, 44.1 kHz stereo
  // out) from frames of 320 x 240 and the given sound.
  void Start(double rate, uint16_t channels, uint32_t samplesPerSecond, uint16_t bits) {
    recorder_.SetVideoInput(320, 240, rate);
    recorder_.SetSoundInput(channels, samplesPerSecond, bits);
    recorder_.SetOutputFileName(kp::Utf8ToUtf16(folder_.File("clocks.wmv")));
    // Emptied after the inputs are set, so the count below covers only what StartWriting declares:
    // one type for sound and one for video.
    recorder_.Watched().declared.clear();
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(recorder_.StartWriting());
    EXPECT_EQ(recorder_.Watched().declared.size(), 2u);
  }

  // Members are destroyed in reverse order, so the recorder goes before the clock and the folder
  // that holds its file.
  test::ScratchFolder folder_;
  // Starts away from zero, so a stamp of 0 on the first frame shows that time is counted from the
  // start of writing and not read straight from the counter.
  kp::FakeClock clock_{5000};
  WatchedRecorder recorder_;
  // 320 x 240 x 3 bytes, the exact image size of the video input; a frame of another length is
  // dropped.
  std::vector<uint8_t> frame_ = std::vector<uint8_t>(230'400, 0x40);
};

// 30 a second is bounded to 10, a period of 100 ms. Frames come every 40 ms: those at 40 and 80
// are too early, 120 is written, and the next is then due from 220 on, which lets 240 through.
TEST_F(WriterClocks, FramesFasterThanTheRateAreDroppedAndStampedWithTheirArrival) {
  Start(30.0, 2, 44'100, 16);
  for (int k = 0; k < 10; ++k) {
    recorder_.OnFrame(frame_.data(), static_cast<uint32_t>(frame_.size()));
    clock_.Advance(40);
  }
  // Every third frame, at its real arrival time rather than a multiple of
  // the period.
  EXPECT_EQ(recorder_.TimesOf(recorder_.VideoInput()), (std::vector<QWORD>{0, 120, 240, 360}));
  recorder_.StopWriting();
}

TEST_F(WriterClocks, AFrameOfAnotherLengthIsNotWritten) {
  Start(10.0, 2, 44'100, 16);
  // The first frame after a start is due at once, so only its length can keep it out.
  recorder_.OnFrame(frame_.data(), 1000);
  EXPECT_TRUE(recorder_.Watched().samples.empty());
  recorder_.StopWriting();
}

// A buffer is stamped with the length of the sound before it, worked out from the total bytes:
// 17'640 of 176'400 bytes a second are 100 ms. In the second case 3'000 bytes at 11'025 a second
// give 272, where adding 90 three times would give 270. The tick counter stands still throughout,
// so it has no part in these times.
TEST_F(WriterClocks, TheSoundClockIsTheTruncatedRunningTotal) {
  struct Case {
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
    uint32_t buffer;
    std::vector<QWORD> times;
  };
  const Case cases[] = {
      {2, 44'100, 16, 17'640, {0, 100, 200, 300}},
      // 90.7 ms each: the totals 90, 181, 272, not the sum of truncations.
      {1, 11'025, 8, 1'000, {0, 90, 181, 272}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    Start(10.0, c.channels, c.rate, c.bits);
    const std::vector<uint8_t> sound(c.buffer, 0x80);
    recorder_.OnSound(sound.data(), 0);  // changes nothing
    for (size_t k = 0; k < c.times.size(); ++k)
      recorder_.OnSound(sound.data(), static_cast<uint32_t>(sound.size()));
    EXPECT_EQ(recorder_.TimesOf(recorder_.SoundInput()), c.times);
    recorder_.StopWriting();
    recorder_.Watched().samples.clear();
  }
}

TEST_F(WriterClocks, AFailedWriteMovesNeitherClock) {
  Start(10.0, 2, 44'100, 16);
  const std::vector<uint8_t> sound(17'640, 0);
  recorder_.OnFrame(frame_.data(), static_cast<uint32_t>(frame_.size()));
  recorder_.OnSound(sound.data(), static_cast<uint32_t>(sound.size()));
  recorder_.Watched().failWrites = true;
  // A full period, so the frame is due and reaches the failing write instead of being dropped by
  // the pacing.
  clock_.Advance(100);
  recorder_.OnFrame(frame_.data(), static_cast<uint32_t>(frame_.size()));
  recorder_.OnSound(sound.data(), static_cast<uint32_t>(sound.size()));
  recorder_.Watched().failWrites = false;
  // The failed frame's time was not kept, so the next frame is not held
  // back by it; the sound goes on where the failed buffer would have.
  clock_.Advance(10);
  // The counter stands at 110 ms. Had the failed frame's time of 100 been kept, this one would
  // come only 10 ms later and be dropped; had the failed buffer been counted, the sound would be
  // stamped 200 and not 100.
  recorder_.OnFrame(frame_.data(), static_cast<uint32_t>(frame_.size()));
  recorder_.OnSound(sound.data(), static_cast<uint32_t>(sound.size()));
  EXPECT_EQ(recorder_.TimesOf(recorder_.VideoInput()), (std::vector<QWORD>{0, 110}));
  EXPECT_EQ(recorder_.TimesOf(recorder_.SoundInput()), (std::vector<QWORD>{0, 100}));
  recorder_.StopWriting();
}

// The second run begins with the counter 300 ms further on and three buffers of sound already
// written, so either clock carried over would show in its times.
TEST_F(WriterClocks, ANewStartBeginsBothClocksAtZero) {
  const std::vector<uint8_t> sound(17'640, 0);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Start(10.0, 2, 44'100, 16);
    for (int k = 0; k < 3; ++k) {
      recorder_.OnFrame(frame_.data(), static_cast<uint32_t>(frame_.size()));
      recorder_.OnSound(sound.data(), static_cast<uint32_t>(sound.size()));
      clock_.Advance(100);
    }
    EXPECT_EQ(recorder_.TimesOf(recorder_.VideoInput()), (std::vector<QWORD>{0, 100, 200}));
    EXPECT_EQ(recorder_.TimesOf(recorder_.SoundInput()), (std::vector<QWORD>{0, 100, 200}));
    recorder_.StopWriting();
    EXPECT_FALSE(recorder_.Writing());
    // Without this the second run's times would be appended to those of the first.
    recorder_.Watched().samples.clear();
  }
}

TEST_F(WriterClocks, NothingIsWrittenOutsideWritingOrWithoutWholeSampleFrames) {
  const std::vector<uint8_t> sound(1000, 0);
  // No start has been made yet, so both calls must leave the writer untouched.
  recorder_.OnFrame(frame_.data(), static_cast<uint32_t>(frame_.size()));
  recorder_.OnSound(sound.data(), 1000);
  EXPECT_TRUE(recorder_.Watched().samples.empty());
  // A sound input of 0 channels cannot be declared: the start fails and
  // nothing is begun.
  recorder_.SetVideoInput(320, 240, 10.0);
  // The inputs are set here by hand because Start expects StartWriting to succeed.
  recorder_.SetSoundInput(0, 44'100, 16);
  recorder_.SetOutputFileName(kp::Utf8ToUtf16(folder_.File("none.wmv")));
  EXPECT_FALSE(recorder_.StartWriting());
  EXPECT_FALSE(recorder_.Writing());
}

// The inputs are valid in each case, which leaves the name as the only reason to refuse. No name
// at all and an empty one are separate cases, since the name is optional. The last two are
// well-formed paths that cannot be created as a file: one lies in a folder that was not made, the
// other is itself a folder.
TEST(WmvFileRecorder, ARefusedNameOrFileFailsTheStart) {
  test::ScratchFolder folder;
  struct Case {
    const char* what;
    std::optional<std::u16string> name;
  };
  const Case cases[] = {
      {"no name", std::nullopt},
      {"an empty name", u""},
      {"a missing folder", kp::Utf8ToUtf16(folder.File("missing/a.wmv"))},
      {"a folder", kp::Utf8ToUtf16(folder.path())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new recorder for each case, so no refusal can be the aftermath of the one before.
    WmvFileRecorder recorder;
    recorder.SetVideoInput(320, 240, 10.0);
    recorder.SetSoundInput(2, 44'100, 16);
    recorder.SetOutputFileName(c.name);
    EXPECT_FALSE(recorder.StartWriting());
    EXPECT_FALSE(recorder.Writing());
  }
}

}  // namespace
}  // namespace kestrova
