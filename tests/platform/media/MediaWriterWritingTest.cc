// The writer's writing side: the file it writes from timed RGB24 frames and
// PCM sound, read back by ffprobe and ffmpeg; its state machine's refusals;
// what is at the target before (a file kept or replaced, a link, a pipe);
// and a file system that runs out of room.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
       {u"wmv2", u"320", u"240", u"1000000", 640, 480, 2, 44100, 16, {}},
       30,
       "wmv2,320,240\nwmav2\n"},
      // 25 frames a second in the profile, written at 10: the sample times
      // hold, and 3.5 s carry two forced key frames.
      {"wmv1 at 160 x 120 from 321 x 240 and 8-bit mono at 11,025 Hz",
       {u"wmv1", u"160", u"120", u"400000", 321, 240, 1, 11025, 8, {}},
       35,
       "wmv1,160,120\nwmav2\n"},
      // The catalogue's profile, its 22,050 Hz sound made from 44,100 Hz.
      {"the catalogue's 320 x 240, 10 fps, 300 Kbps with 22 kHz stereo",
       {u"", u"", u"", u"", 320, 240, 2, 44100, 16,
        CatalogueProfile("Video 320 x 240, 10 fps, 300 Kbps (22 kHz stereo sound)")},
       20,
       "wmv2,320,240\nwmav2\n"},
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

TEST(MediaWriterWritingTest, TheVideoGetsTheProfilesBitRate) {
  // A moving picture with a little noise, which the encoder cannot make
  // smaller than its budget yet can fit into it, at the rate the input
  // declares (10 frames a second): the video stream's bytes
  // over its length come out near the profile's bit rate, whether the
  // profile's own frame rate is the input's or higher.
  struct Case {
    const char* what;
    const char16_t* frameDuration;
  } cases[] = {{"a profile at 10 fps", u"1000000"}, {"a profile at 30 fps", u"333333"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const std::string path = folder.File("rate.wmv");
    SessionFormat format{u"wmv2", u"320", u"240", c.frameDuration, 320, 240, 2, 44100, 16, {}};
    WriterSession session(format);  // video at 300,000 bits a second
    ASSERT_EQ(session.Begin(path), S_OK);
    constexpr int kFrames = 60;
    uint32_t x = 2463534242u;
    for (int i = 0; i < kFrames; ++i) {
      ComPtr<INSSBuffer> sample;
      ASSERT_EQ(session.writer->AllocateSample(320 * 240 * 3, sample.GetAddressOf()), S_OK);
      BYTE* bytes = nullptr;
      DWORD length = 0;
      sample->GetBufferAndLength(&bytes, &length);
      for (DWORD k = 0; k < length; ++k) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const DWORD column = (k % (320 * 3)) / 3;
        const DWORD row = k / (320 * 3);
        bytes[k] =
            static_cast<BYTE>((column * 2 + row + static_cast<DWORD>(i) * 6) % 200 + (x & 15));
      }
      ASSERT_EQ(session.writer->WriteSample(1, i * k100ms, 0, sample.Get()), S_OK);
      ASSERT_EQ(session.WriteSound(i * k100ms, 100), S_OK);
      session.WaitUntilEncoded();
    }
    ASSERT_EQ(session.writer->EndWriting(), S_OK);
    const std::string sizes = RunCommand(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "packet=size -of csv=p=0 " +
        ShellQuote(path));
    double bytes = 0;
    std::istringstream in(sizes);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) bytes += std::stod(line);
    const double bitRate = bytes * 8 / (kFrames * 0.1);
    EXPECT_GT(bitRate, 0.75 * 300'000);
    EXPECT_LT(bitRate, 1.3 * 300'000);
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

std::string Contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t Mode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

bool IsLink(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

TEST(MediaWriterWritingTest, ExistingFileIsKeptWhenTheStartFailsAndReplacedWholeWhenItRuns) {
  struct Case {
    const char* what;
    bool throughLink;
    rlim_t limit;  // the file-size limit during BeginWriting; 0 for none
    HRESULT expected;
  } cases[] = {
      // The file is made, and its header does not fit: the start fails
      // after the file name has been taken up.
      {"a header beyond the file-size limit", false, 256, kDiskFull},
      {"a header beyond the file-size limit, through a link", true, 256, kDiskFull},
      {"a recording", false, 0, S_OK},
      {"a recording through a link", true, 0, S_OK},
  };
  // Larger than the new file, so that one written over it in place would
  // keep its end.
  std::string old;
  while (old.size() < 256 * 1024) old += "an older recording\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    // Through a link, the file lives in a folder of its own and the target
    // names the link.
    const std::string store = c.throughLink ? folder.File("store") : folder.path();
    if (c.throughLink) ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    const std::string file = store + "/clip.wmv";
    const std::string target = folder.File("clip.wmv");
    if (c.throughLink) ASSERT_EQ(symlink("store/clip.wmv", target.c_str()), 0);
    {
      std::ofstream out(file, std::ios::binary);
      out << old;
    }
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const std::vector<std::string> storeNames = Names(store);
    const std::vector<std::string> folderNames = Names(folder.path());

    WriterSession session;
    HRESULT began = E_FAIL;
    if (c.limit != 0) {
      FileSizeLimit limit(c.limit);
      began = session.Begin(target);
    } else {
      began = session.Begin(target);
    }
    ASSERT_EQ(began, c.expected);
    if (SUCCEEDED(began)) {
      for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(session.WriteFrame(i, i * k100ms), S_OK);
        ASSERT_EQ(session.WriteSound(i * k100ms, 100), S_OK);
      }
      ASSERT_EQ(session.writer->EndWriting(), S_OK);
      EXPECT_EQ(Streams(target), "wmv2,320,240\nwmav2\n");
      EXPECT_EQ(Contents(file).find("an older recording"), std::string::npos)
          << "the old file is replaced as a whole";
    } else {
      EXPECT_EQ(session.WriteFrame(0, 0), E_UNEXPECTED);
      EXPECT_TRUE(Contents(file) == old) << "the old file is kept byte for byte";
    }
    EXPECT_EQ(Mode(file) & 07777, 0640u);
    EXPECT_EQ(IsLink(target), c.throughLink);
    // Nothing else is left behind, whichever way it went.
    EXPECT_EQ(Names(store), storeNames);
    EXPECT_EQ(Names(folder.path()), folderNames);
  }
}

// Runs `work` in a child process and answers what it answered, or nothing
// when it has not answered within `limit` (the child is then killed), so that
// a call that blocks fails the test rather than hanging it.
std::optional<HRESULT> AnswerWithin(std::chrono::seconds limit,
                                    const std::function<HRESULT()>& work) {
  int channel[2];
  if (pipe(channel) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    close(channel[0]);
    const HRESULT answer = work();
    _exit(write(channel[1], &answer, sizeof answer) == sizeof answer ? 0 : 1);
  }
  close(channel[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) != child) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      close(channel[0]);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  HRESULT answer = S_OK;
  const bool answered = read(channel[0], &answer, sizeof answer) == sizeof answer;
  close(channel[0]);
  if (!answered) return std::nullopt;
  return answer;
}

TEST(MediaWriterWritingTest, TargetThatIsNotAFileIsRefusedAtOnce) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> make;
    bool (*stillThere)(mode_t);
  } cases[] = {
      // Opened for writing, a pipe nobody reads would block the open.
      {"a pipe nobody reads",
       [](const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; },
       [](mode_t mode) { return S_ISFIFO(mode); }},
      {"a socket",
       [](const std::string& path) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         if (path.size() >= sizeof address.sun_path) return false;
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         const bool bound =
             fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         if (fd >= 0) close(fd);
         return bound;
       },
       [](mode_t mode) { return S_ISSOCK(mode); }},
      {"a folder", [](const std::string& path) { return mkdir(path.c_str(), 0755) == 0; },
       [](mode_t mode) { return S_ISDIR(mode); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const std::string target = folder.File("clip.wmv");
    ASSERT_TRUE(c.make(target));
    const std::optional<HRESULT> answer = AnswerWithin(std::chrono::seconds(10), [&] {
      WriterSession session;
      return session.Begin(target);
    });
    ASSERT_TRUE(answer.has_value()) << "BeginWriting did not answer";
    EXPECT_EQ(*answer, E_ACCESSDENIED);
    struct stat info {};
    ASSERT_EQ(lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(c.stillThere(info.st_mode));
    EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"clip.wmv"});
  }
}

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
