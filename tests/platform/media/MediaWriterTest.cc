// The writer's input side: the inputs a profile gives it, their default
// media types, and the media types it takes for them.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/ComPtr.h"
#include "platform/media/MediaWriterTestSupport.h"
#include "platform/media/WindowsMedia.h"

namespace kp {
namespace {

using namespace kp::media_test;

// Exercises a writer through its COM interfaces: the inputs it derives from a profile, the media
// types those inputs start with, and the types they accept or refuse. Each fixture test begins
// with a writer that has no profile, so SetProfile has to come before anything that reads an
// input. A test then takes an input's properties, sets a media type on them and hands them back
// with SetInputProps. The pool test at the end uses a writer of its own and follows sample buffers
// by address as they are released and allocated again.
class MediaWriterTest : public testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test runs with a null writer.
  void SetUp() override { ASSERT_EQ(WMCreateWriter(nullptr, writer.GetAddressOf()), S_OK); }

  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. Callers dereference the result at once, so the number must be below the
  // current profile's input count.
  ComPtr<IWMInputMediaProps> Input(DWORD number) {
    ComPtr<IWMInputMediaProps> props;
    EXPECT_EQ(writer->GetInputProps(number, props.GetAddressOf()), S_OK);
    return props;
  }
  GUID TypeOf(DWORD number) {
    GUID type{};
    EXPECT_EQ(Input(number)->GetType(&type), S_OK);
    return type;
  }

  ComPtr<IWMWriter> writer;
};

TEST_F(MediaWriterTest, InputCallsBeforeAProfileAreRefused) {
  // Starts at 7 so that the zero expected below can only have been written by the refused call.
  DWORD count = 7;
  EXPECT_EQ(writer->GetInputCount(&count), E_UNEXPECTED);
  EXPECT_EQ(count, 0u);
  // A non-null marker that is never dereferenced: the failing call has to overwrite it with null.
  // It is a raw pointer because a ComPtr would try to release the marker.
  IWMInputMediaProps* props = reinterpret_cast<IWMInputMediaProps*>(0x1);
  EXPECT_EQ(writer->GetInputProps(0, &props), E_UNEXPECTED);
  EXPECT_EQ(props, nullptr);
  EXPECT_EQ(writer->SetProfile(nullptr), E_POINTER);
  EXPECT_EQ(writer->GetInputCount(nullptr), E_POINTER);
}

TEST_F(MediaWriterTest, OneInputPerInputNameInTheProfilesOrder) {
  // Three streams but two distinct names, so two inputs, numbered by first appearance. The two
  // Audio409 streams differ in rate, which shows below whose figures the shared input took.
  ASSERT_EQ(writer->SetProfile(Profile(VideoStream(u"Video409", u"320", u"240", u"1000000") +
                                       SoundStream(u"Audio409", 2, 44100) +
                                       SoundStream(u"Audio409", 1, 22050))
                                   .Get()),
            S_OK);
  DWORD count = 0;
  ASSERT_EQ(writer->GetInputCount(&count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(TypeOf(0), WMMEDIATYPE_Video);
  EXPECT_EQ(TypeOf(1), WMMEDIATYPE_Audio);
  // The input takes the figures of the first stream configuration of its name.
  EXPECT_EQ(MediaTypeOf(Input(1).Get()).Format<WAVEFORMATEX>().nSamplesPerSec, 44100u);
  // The first call, with no buffer, only asks for the length; the second fills a string of that
  // length. The length counts the terminating null, hence 9 for the eight characters of Audio409.
  WORD length = 0;
  ASSERT_EQ(Input(1)->GetConnectionName(nullptr, &length), S_OK);
  std::u16string name(length, u'\0');
  ASSERT_EQ(Input(1)->GetConnectionName(name.data(), &length), S_OK);
  EXPECT_EQ(name, std::u16string(u"Audio409", 9));
  IWMInputMediaProps* beyond = reinterpret_cast<IWMInputMediaProps*>(0x1);
  EXPECT_EQ(writer->GetInputProps(2, &beyond), E_INVALIDARG);
  EXPECT_EQ(beyond, nullptr);

  // A new profile replaces the inputs.
  ASSERT_EQ(writer->SetProfile(Profile(SoundStream(u"Audio1", 1, 22050)).Get()), S_OK);
  ASSERT_EQ(writer->GetInputCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(TypeOf(0), WMMEDIATYPE_Audio);
}

TEST_F(MediaWriterTest, DefaultMediaTypesArePcmAndRgb24OfTheProfile) {
  // Sound comes first here, so it is input 0 and video input 1. The width of 162 is chosen so that
  // rows need padding: 162 * 3 = 486 bytes, rounded up to 488.
  ASSERT_EQ(writer->SetProfile(Profile(SoundStream(u"Audio409", 2, 22050) +
                                       VideoStream(u"Video409", u"162", u"120", u"333333"))
                                   .Get()),
            S_OK);
  const ReadType sound = MediaTypeOf(Input(0).Get());
  EXPECT_EQ(sound.type().majortype, WMMEDIATYPE_Audio);
  EXPECT_EQ(sound.type().subtype, WMMEDIASUBTYPE_PCM);
  EXPECT_EQ(sound.type().formattype, WMFORMAT_WaveFormatEx);
  EXPECT_EQ(sound.type().cbFormat, 18u);
  EXPECT_EQ(sound.type().bFixedSizeSamples, TRUE);
  // One sample covers both channels: 2 channels * 2 bytes = 4. The byte rate below follows from
  // it, 22050 * 4 = 88200.
  EXPECT_EQ(sound.type().lSampleSize, 4u);
  const auto wave = sound.Format<WAVEFORMATEX>();
  EXPECT_EQ(wave.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(wave.nChannels, 2);
  EXPECT_EQ(wave.nSamplesPerSec, 22050u);
  EXPECT_EQ(wave.wBitsPerSample, 16);
  EXPECT_EQ(wave.nBlockAlign, 4);
  EXPECT_EQ(wave.nAvgBytesPerSec, 88200u);
  EXPECT_EQ(wave.cbSize, 0);
  // The format block lies inside the caller's buffer, right behind the type.
  EXPECT_EQ(reinterpret_cast<const BYTE*>(sound.type().pbFormat),
            reinterpret_cast<const BYTE*>(sound.storage.data()) + sizeof(WM_MEDIA_TYPE));

  const ReadType video = MediaTypeOf(Input(1).Get());
  EXPECT_EQ(video.type().majortype, WMMEDIATYPE_Video);
  EXPECT_EQ(video.type().subtype, WMMEDIASUBTYPE_RGB24);
  EXPECT_EQ(video.type().formattype, WMFORMAT_VideoInfo);
  // The size of a VIDEOINFOHEADER: two rectangles (32), two rates (8), the frame time (8) and the
  // bitmap header (40).
  EXPECT_EQ(video.type().cbFormat, 88u);
  const auto header = video.Format<VIDEOINFOHEADER>();
  EXPECT_EQ(header.rcTarget.right, 162);
  EXPECT_EQ(header.rcTarget.bottom, 120);
  EXPECT_EQ(header.AvgTimePerFrame, 333333);
  EXPECT_EQ(header.bmiHeader.biBitCount, 24);
  EXPECT_EQ(header.bmiHeader.biHeight, 120);            // bottom-up
  EXPECT_EQ(header.bmiHeader.biSizeImage, 488u * 120);  // rows padded to 4 bytes
  EXPECT_EQ(video.type().lSampleSize, 488u * 120);
}

TEST_F(MediaWriterTest, MediaTypeSizeQueryThenBuffer) {
  ASSERT_EQ(writer->SetProfile(Profile(SoundStream(u"Audio1", 1, 44100)).Get()), S_OK);
  ComPtr<IWMInputMediaProps> props = Input(0);
  DWORD size = 0;
  ASSERT_EQ(props->GetMediaType(nullptr, &size), S_OK);
  EXPECT_EQ(size, sizeof(WM_MEDIA_TYPE) + 18);
  // 64-bit elements give the buffer the alignment the structure needs, and size / 8 + 1 of them
  // always cover size bytes. The fill pattern reveals whether the refused call wrote to the start
  // of the buffer.
  std::vector<uint64_t> buffer(size / 8 + 1, 0xABABABABABABABABull);
  // One byte too few: the call must refuse, and put the full size back into the variable.
  DWORD shortSize = size - 1;
  EXPECT_EQ(props->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data()), &shortSize),
            E_NOT_SUFFICIENT_BUFFER);
  EXPECT_EQ(shortSize, size);
  EXPECT_EQ(buffer[0], 0xABABABABABABABABull);
  EXPECT_EQ(props->GetMediaType(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(props->GetType(nullptr), E_POINTER);
}

TEST_F(MediaWriterTest, TakesTheWriterCoresMediaTypesForTheirInputs) {
  ASSERT_EQ(writer->SetProfile(Profile(SoundStream(u"Audio409", 2, 44100) +
                                       VideoStream(u"Video409", u"320", u"240", u"1000000"))
                                   .Get()),
            S_OK);
  // The capture's own format, not the profile's: 8-bit mono at 11,025 Hz
  // and 640 x 480 at 10 frames a second.
  ComPtr<IWMInputMediaProps> sound = Input(0);
  BuiltType pcm = PcmType(1, 11025, 8);
  ASSERT_EQ(sound->SetMediaType(pcm.get()), S_OK);
  ASSERT_EQ(writer->SetInputProps(0, sound.Get()), S_OK);
  ComPtr<IWMInputMediaProps> video = Input(1);
  BuiltType rgb = Rgb24Type(640, 480, 10.0);
  ASSERT_EQ(video->SetMediaType(rgb.get()), S_OK);
  ASSERT_EQ(writer->SetInputProps(1, video.Get()), S_OK);

  // The writer's inputs hold them now.
  EXPECT_EQ(MediaTypeOf(Input(0).Get()).Format<WAVEFORMATEX>().nSamplesPerSec, 11025u);
  EXPECT_EQ(MediaTypeOf(Input(0).Get()).Format<WAVEFORMATEX>().wBitsPerSample, 8);
  EXPECT_EQ(MediaTypeOf(Input(1).Get()).Format<VIDEOINFOHEADER>().bmiHeader.biWidth, 640);

  // Properties of one kind are refused for an input of the other.
  EXPECT_EQ(writer->SetInputProps(1, sound.Get()), E_INVALIDARG);
  EXPECT_EQ(writer->SetInputProps(0, video.Get()), E_INVALIDARG);
  EXPECT_EQ(writer->SetInputProps(2, sound.Get()), E_INVALIDARG);
  EXPECT_EQ(writer->SetInputProps(0, nullptr), E_POINTER);
}

TEST_F(MediaWriterTest, RefusesOtherMediaTypes) {
  ASSERT_EQ(writer->SetProfile(Profile(SoundStream(u"Audio409", 2, 44100) +
                                       VideoStream(u"Video409", u"320", u"240", u"1000000"))
                                   .Get()),
            S_OK);
  // Each case starts from a valid type, which spoil then changes. The video flag picks the type
  // that is built and input the one it is offered to; the first two cases spoil nothing and merely
  // cross them.
  struct Case {
    const char* what;
    DWORD input;
    std::function<void(BuiltType&)> spoil;
    bool video;
  } cases[] = {
      {"video type on the sound input", 0, [](BuiltType&) {}, true},
      {"sound type on the video input", 1, [](BuiltType&) {}, false},
      {"compressed sound", 0, [](BuiltType& t) { t.format[0] = 0x61; }, false},
      {"another subtype", 0, [](BuiltType& t) { t.type.subtype = WMMEDIASUBTYPE_RGB24; }, false},
      {"another format type", 0, [](BuiltType& t) { t.type.formattype = WMFORMAT_VideoInfo; },
       false},
      {"short format block", 0, [](BuiltType& t) { t.format.resize(16); }, false},
      {"block alignment wrong", 0, [](BuiltType& t) { t.format[12] = 3; }, false},
      {"12-bit sound", 0, [](BuiltType& t) { t = PcmType(1, 44100, 12); }, false},
      {"32-bit pixels", 1,
       [](BuiltType& t) {
         // The format block is held as bytes, so the header is copied out, changed and copied back
         // rather than accessed in place.
         VIDEOINFOHEADER v;
         std::memcpy(&v, t.format.data(), sizeof v);
         v.bmiHeader.biBitCount = 32;
         std::memcpy(t.format.data(), &v, sizeof v);
       },
       true},
      {"top-down rows", 1,
       [](BuiltType& t) {
         VIDEOINFOHEADER v;
         std::memcpy(&v, t.format.data(), sizeof v);
         // A negative height marks a top-down bitmap; the image size stays as it was, so only the
         // row order is wrong.
         v.bmiHeader.biHeight = -v.bmiHeader.biHeight;
         std::memcpy(t.format.data(), &v, sizeof v);
       },
       true},
      {"image size wrong", 1,
       [](BuiltType& t) {
         VIDEOINFOHEADER v;
         std::memcpy(&v, t.format.data(), sizeof v);
         // Rows of 640 * 3 = 1920 bytes need no padding, so the right size is 1920 * 480 = 921,600
         // and this makes it 921,601.
         v.bmiHeader.biSizeImage += 1;
         std::memcpy(t.format.data(), &v, sizeof v);
       },
       true},
      {"no frame duration", 1,
       [](BuiltType& t) {
         VIDEOINFOHEADER v;
         std::memcpy(&v, t.format.data(), sizeof v);
         v.AvgTimePerFrame = 0;
         std::memcpy(t.format.data(), &v, sizeof v);
       },
       true},
      {"sample size wrong", 1, [](BuiltType& t) { t.type.lSampleSize = 1; }, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built afresh for each case, so one case's damage cannot reach the next.
    BuiltType type = c.video ? Rgb24Type(640, 480, 10.0) : PcmType(2, 44100, 16);
    c.spoil(type);
    ComPtr<IWMInputMediaProps> props = Input(c.input);
    EXPECT_EQ(props->SetMediaType(type.get()), E_INVALIDARG);
    // Refused: the properties keep the default, which the writer takes.
    EXPECT_EQ(writer->SetInputProps(c.input, props.Get()), S_OK);
  }
  EXPECT_EQ(Input(0)->SetMediaType(nullptr), E_POINTER);
  // A format block announced but missing.
  BuiltType missing = PcmType(2, 44100, 16);
  WM_MEDIA_TYPE* type = missing.get();
  // Cleared after get() has returned the structure, leaving the announced length as it was.
  type->pbFormat = nullptr;
  EXPECT_EQ(Input(0)->SetMediaType(type), E_INVALIDARG);
}

}  // namespace
}  // namespace kp

namespace kp {
namespace {

// Answers the address of a sample's memory, which the test below uses only as an identity. It
// stays null if the call sets none.
BYTE* BufferOf(INSSBuffer* sample) {
  BYTE* buffer = nullptr;
  DWORD length = 0;
  sample->GetBufferAndLength(&buffer, &length);
  return buffer;
}

TEST(SamplePoolTest, SoundNeverTakesTheBuffersFramesGaveBack) {
  // Frames dropped while the encoder lags give their buffers back at once;
  // the sound that follows must not take them, or the pool ends up holding
  // hundreds of frame-sized buffers for sound.
  ComPtr<IWMWriter> writer;
  ASSERT_EQ(WMCreateWriter(nullptr, writer.GetAddressOf()), S_OK);
  constexpr DWORD kFrame = 800 * 600 * 3;
  // As much as 100 ms of 16-bit stereo at 44,100 Hz: 4,410 * 4 bytes. A frame is 1,440,000 bytes,
  // over eighty times that.
  constexpr DWORD kSound = 17'640;
  std::vector<BYTE*> frameBuffers;
  {
    // All six are held together, so their buffers are distinct; leaving this block releases them
    // before any sound is allocated.
    std::vector<ComPtr<INSSBuffer>> frames(6);
    for (auto& frame : frames) {
      ASSERT_EQ(writer->AllocateSample(kFrame, frame.GetAddressOf()), S_OK);
      frameBuffers.push_back(BufferOf(frame.Get()));
    }
  }
  // Kept alive together, so that later sounds cannot simply reuse the buffers of earlier ones and
  // each of the 300 needs its own.
  std::vector<ComPtr<INSSBuffer>> sounds(300);
  for (auto& sound : sounds) {
    ASSERT_EQ(writer->AllocateSample(kSound, sound.GetAddressOf()), S_OK);
    const BYTE* buffer = BufferOf(sound.Get());
    EXPECT_EQ(std::count(frameBuffers.begin(), frameBuffers.end(), buffer), 0);
  }
  // The frames find their own buffers again; a sound buffer grown into a
  // frame's size is all a frame may take besides.
  std::vector<ComPtr<INSSBuffer>> frames(6);
  // The sounds are still held, so none of their buffers is free. The six frames, held together
  // too, must get the six recorded buffers back.
  for (auto& frame : frames) {
    ASSERT_EQ(writer->AllocateSample(kFrame, frame.GetAddressOf()), S_OK);
    EXPECT_EQ(std::count(frameBuffers.begin(), frameBuffers.end(), BufferOf(frame.Get())), 1);
  }
  // A buffer serves a smaller sample of at least half its size.
  sounds.clear();
  frames.clear();
  ComPtr<INSSBuffer> half;
  // Exactly half, 720,000 of 1,440,000 bytes, the smallest request a frame buffer still serves.
  // The released sound buffers are far too small for it.
  ASSERT_EQ(writer->AllocateSample(kFrame / 2, half.GetAddressOf()), S_OK);
  EXPECT_EQ(std::count(frameBuffers.begin(), frameBuffers.end(), BufferOf(half.Get())), 1);
}

}  // namespace
}  // namespace kp
