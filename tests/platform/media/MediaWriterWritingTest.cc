// The writer's writing side: the file it writes from timed RGB24 frames and
// PCM sound, read back by ffprobe and ffmpeg; its state machine's refusals;
// and a file system that runs out of room.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "platform/media/WindowsDirectory.h"
#include "platform/media/WriterSession.h"
#include "support/Processes.h"

namespace kp {
namespace {

using namespace kp::media_test;
using kestrova::test::RunCommand;
using kestrova::test::ScratchFolder;
using kestrova::test::ShellQuote;

constexpr HRESULT kDiskFull = MakeHResult(0x80070070u);
constexpr QWORD k100ms = 1'000'000;

std::string Streams(const std::string& path) {
  return RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                    ShellQuote(path));
}

// The `profile` element of the shipped catalogue whose name is `name`.
std::u16string CatalogueProfile(const std::string& name) {
  char folder[4096] = {};
  EXPECT_GT(GetWindowsDirectoryA(folder, sizeof folder), 0u);
  std::ifstream file(std::string(folder) + "/WMSysPr9.prx");
  std::stringstream text;
  text << file.rdbuf();
  const std::string catalogue = text.str();
  const size_t start = catalogue.find("<profile name=\"" + name + "\"");
  EXPECT_NE(start, std::string::npos) << name;
  if (start == std::string::npos) return u"";
  const size_t end = catalogue.find("</profile>", start) + std::strlen("</profile>");
  const std::string element = catalogue.substr(start, end - start);
  return std::u16string(element.begin(), element.end());
}

TEST(MediaWriterWritingTest, WritesWmvWhosePacketsKeepTheSampleTimes) {
  struct Case {
    const char* what;
    SessionFormat format;
    int frames;
    const char* streams;
  } cases[] = {
      {"wmv2 at 320 x 240 from 640 x 480 and 16-bit stereo",
       {u"wmv2", u"320", u"240", u"1000000", 640, 480, 2, 44100, 16, {}}, 30,
       "wmv2,320,240\nwmav2\n"},
      // 25 frames a second in the profile, written at 10: the sample times
      // hold, and 3.5 s carry two forced key frames.
      {"wmv1 at 160 x 120 from 321 x 240 and 8-bit mono at 11,025 Hz",
       {u"wmv1", u"160", u"120", u"400000", 321, 240, 1, 11025, 8, {}}, 35,
       "wmv1,160,120\nwmav2\n"},
      // The catalogue's profile, its 22,050 Hz sound made from 44,100 Hz.
      {"the catalogue's 320 x 240, 10 fps, 300 Kbps with 22 kHz stereo",
       {u"", u"", u"", u"", 320, 240, 2, 44100, 16,
        CatalogueProfile("Video 320 x 240, 10 fps, 300 Kbps (22 kHz stereo sound)")},
       20, "wmv2,320,240\nwmav2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const std::string path = folder.File("clip.wmv");
    WriterSession session(c.format);
    ASSERT_EQ(session.Begin(path), S_OK);
    // A frame and 100 ms of sound every 100 ms, as the writer core writes
    // them at 10 frames a second.
    for (int i = 0; i < c.frames; ++i) {
      ASSERT_EQ(session.WriteFrame(i, i * k100ms), S_OK);
      ASSERT_EQ(session.WriteSound(i * k100ms, 100), S_OK);
      session.WaitUntilEncoded();
    }
    EXPECT_EQ(session.Queue().droppedVideo, 0u);
    ASSERT_EQ(session.writer->EndWriting(), S_OK);

    EXPECT_EQ(Streams(path), c.streams);
    const ProbedPackets video = ProbePackets(path, "v:0");
    ASSERT_EQ(video.pts.size(), static_cast<size_t>(c.frames));
    double lastKey = -10.0;
    for (size_t i = 0; i < video.pts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(video.pts[i], 0.1 * static_cast<double>(i), 0.0015);
      if (video.keys[i]) lastKey = video.pts[i];
      EXPECT_LE(video.pts[i] - lastKey, 2.0 + 1e-6) << "a key frame at least every 2 s";
    }
    EXPECT_TRUE(video.keys.front());
    const ProbedPackets sound = ProbePackets(path, "a:0");
    ASSERT_FALSE(sound.pts.empty());
    EXPECT_NEAR(sound.pts.front(), 0.0, 0.0015);
    for (size_t i = 1; i < sound.pts.size(); ++i)
      EXPECT_NEAR(sound.pts[i], sound.pts[i - 1] + sound.durations[i - 1], 0.0015) << i;
    EXPECT_NEAR(sound.End(), 0.1 * c.frames, 0.2);
    EXPECT_NEAR(sound.End(), video.End(), 0.2);
    int status = -1;
    EXPECT_EQ(DecodeErrors(path, &status), "");
    EXPECT_EQ(status, 0);
  }
}

TEST(MediaWriterWritingTest, StateMachineRefusesCallsOutOfTurn) {
  ScratchFolder folder;
  // No profile: nothing to write.
  ComPtr<IWMWriter> bare;
  ASSERT_EQ(WMCreateWriter(nullptr, bare.GetAddressOf()), S_OK);
  const std::string first = folder.File("first.wmv");
  const std::u16string firstWide(first.begin(), first.end());
  EXPECT_EQ(bare->SetOutputFilename(firstWide.c_str()), S_OK);
  EXPECT_EQ(bare->BeginWriting(), E_UNEXPECTED);
  EXPECT_EQ(bare->EndWriting(), E_UNEXPECTED);
  EXPECT_EQ(bare->SetOutputFilename(nullptr), E_POINTER);
  EXPECT_EQ(bare->SetOutputFilename(u""), E_INVALIDARG);

  WriterSession session;
  IWMWriter* writer = session.writer.Get();
  // A profile, but no file name yet.
  EXPECT_EQ(writer->BeginWriting(), E_UNEXPECTED);
  EXPECT_EQ(session.WriteFrame(0, 0), E_UNEXPECTED);
  EXPECT_EQ(writer->EndWriting(), E_UNEXPECTED);
  INSSBuffer* none = reinterpret_cast<INSSBuffer*>(0x1);
  EXPECT_EQ(writer->AllocateSample(100, nullptr), E_POINTER);
  EXPECT_EQ(writer->AllocateSample(0x7FFFFFFF, &none), E_INVALIDARG);
  EXPECT_EQ(none, nullptr);

  ASSERT_EQ(session.Begin(first), S_OK);
  EXPECT_EQ(writer->BeginWriting(), E_UNEXPECTED);
  EXPECT_EQ(writer->SetOutputFilename(u"/tmp/other.wmv"), E_UNEXPECTED);
  EXPECT_EQ(writer->SetProfile(Profile(SoundStream(u"Audio1", 1, 22050)).Get()), E_UNEXPECTED);
  ComPtr<IWMInputMediaProps> props;
  ASSERT_EQ(writer->GetInputProps(0, props.GetAddressOf()), S_OK);
  EXPECT_EQ(writer->SetInputProps(0, props.Get()), E_UNEXPECTED);

  // Samples the writer does not take.
  ComPtr<INSSBuffer> shortFrame;
  ASSERT_EQ(writer->AllocateSample(1000, shortFrame.GetAddressOf()), S_OK);
  EXPECT_EQ(writer->WriteSample(1, 0, 0, shortFrame.Get()), E_INVALIDARG);  // not a frame's size
  ComPtr<INSSBuffer> oddSound;
  ASSERT_EQ(writer->AllocateSample(6, oddSound.GetAddressOf()), S_OK);
  EXPECT_EQ(writer->WriteSample(0, 0, 0, oddSound.Get()), E_INVALIDARG);  // not whole blocks
  EXPECT_EQ(writer->WriteSample(2, 0, 0, oddSound.Get()), E_INVALIDARG);  // no input 2
  EXPECT_EQ(writer->WriteSample(0, 0, 0, nullptr), E_POINTER);
  DWORD max = 0;
  EXPECT_EQ(oddSound->GetMaxLength(&max), S_OK);
  EXPECT_EQ(max, 6u);
  EXPECT_EQ(oddSound->SetLength(4), S_OK);
  EXPECT_EQ(oddSound->SetLength(7), E_INVALIDARG);
  EXPECT_EQ(writer->WriteSample(0, 0, 0, oddSound.Get()), S_OK);  // one stereo block now

  EXPECT_EQ(session.WriteFrame(0, 0), S_OK);
  EXPECT_EQ(writer->EndWriting(), S_OK);
  EXPECT_EQ(writer->EndWriting(), E_UNEXPECTED);
  EXPECT_EQ(session.WriteFrame(1, k100ms), E_UNEXPECTED);
  EXPECT_EQ(Streams(first), "wmv2,320,240\nwmav2\n");

  // Configured again: the same writer writes a second file.
  const std::string second = folder.File("second.wmv");
  ASSERT_EQ(session.Begin(second), S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(session.WriteFrame(i, i * k100ms), S_OK);
  EXPECT_EQ(writer->EndWriting(), S_OK);
  EXPECT_EQ(Streams(second), "wmv2,320,240\nwmav2\n");
  // A final release while writing ends the file.
  const std::string third = folder.File("third.wmv");
  ASSERT_EQ(session.Begin(third), S_OK);
  ASSERT_EQ(session.WriteFrame(0, 0), S_OK);
  session.writer.Reset();
  EXPECT_EQ(Streams(third), "wmv2,320,240\nwmav2\n");
}

TEST(MediaWriterWritingTest, FileThatCannotBeWrittenIsRefusedAtTheStart) {
  struct Case {
    const char* path;
    HRESULT expected;
  } cases[] = {
      {"/dev/full", kDiskFull},
      {"/nonexistent-folder/clip.wmv", MakeHResult(0x80070003u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    WriterSession session;
    EXPECT_EQ(session.Begin(c.path), c.expected);
    EXPECT_EQ(session.WriteFrame(0, 0), E_UNEXPECTED);
    EXPECT_EQ(session.writer->EndWriting(), E_UNEXPECTED);
  }
}

// A file-size limit for the process while the object lives; a write beyond
// it fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(MediaWriterWritingTest, FileThatRunsOutOfRoomEndsCleanlyAndStaysReadable) {
  ScratchFolder folder;
  const std::string path = folder.File("full.wmv");
  HRESULT ended = S_OK;
  HRESULT refused = S_OK;
  {
    WriterSession session;
    ASSERT_EQ(session.Begin(path), S_OK);
    FileSizeLimit limit(64 * 1024);
    // 30 s of changing pictures at 300 kbit/s make about 1 MB.
    for (int i = 0; i < 300 && refused == S_OK; ++i) {
      refused = session.WriteFrame(i, i * k100ms);
      if (refused == S_OK) refused = session.WriteSound(i * k100ms, 100);
      session.WaitUntilEncoded();
    }
    ended = session.writer->EndWriting();
  }
  // Later samples are dropped with the file's error, and the end answers it.
  EXPECT_EQ(refused, kDiskFull);
  EXPECT_EQ(ended, kDiskFull);
  // What reached the file decodes.
  const ProbedPackets video = ProbePackets(path, "v:0");
  EXPECT_GE(video.pts.size(), 5u);
  int status = -1;
  DecodeErrors(path, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(path) +
                       " -map 0:v -f framemd5 - 2>/dev/null | grep -c '^0,'"),
            "0\n");
}

TEST(MediaWriterWritingTest, ProcessKilledWhileWritingLeavesAFileThatDecodes) {
  ScratchFolder folder;
  const std::string path = folder.File("killed.wmv");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child writes 3 s of samples in real time and is killed before
    // EndWriting.
    WriterSession session;
    if (session.Begin(path) != S_OK) _exit(1);
    for (int i = 0; i < 30; ++i) {
      session.WriteFrame(i, i * k100ms);
      session.WriteSound(i * k100ms, 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The file was flushed at least once a second: it holds the frames up
  // to about a second before the kill, and they decode.
  const ProbedPackets video = ProbePackets(path, "v:0");
  EXPECT_GE(video.pts.size(), 15u);
  for (size_t i = 0; i < video.pts.size(); ++i)
    EXPECT_NEAR(video.pts[i], 0.1 * static_cast<double>(i), 0.0015) << i;
  int decoded = -1;
  DecodeErrors(path, &decoded);
  EXPECT_EQ(decoded, 0);
}

}  // namespace
}  // namespace kp
