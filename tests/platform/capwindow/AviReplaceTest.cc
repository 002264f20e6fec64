// The file a capture replaces. The AVI is written under a temporary name
// beside the target and takes the target's place only once the capture has
// started: a start that is refused leaves an old file byte for byte as it
// was and nothing beside it, a capture that starts has replaced it by the
// time SEQUENCE answers (a symbolic link stays a link, and the file it leads
// to is replaced), and a device is written in place and stays a device.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "CaptureTestSupport.h"

namespace capwindow_test {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two megabytes that no capture would write.
std::string OldContent() {
  std::string bytes(2 * 1024 * 1024, '\0');
  std::mt19937 random(7);
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class AviReplace : public CaptureWindowFixture {
 protected:
  void TearDown() override {
    CaptureWindowFixture::TearDown();
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
  }
  // A tmpfs of `bytes` at disk_; false where this process may not mount.
  bool MountDisk(uint64_t bytes) {
    fs::create_directories(disk_);
    mounted_ = mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                     ("size=" + std::to_string(bytes)).c_str()) == 0;
    return mounted_;
  }
  bool Capture(const std::string& path) {
    EXPECT_TRUE(Send(WM_CAP_FILE_SET_CAPTURE_FILEA, 0, reinterpret_cast<LPARAM>(path.c_str())));
    return Send(WM_CAP_SEQUENCE) != 0;
  }

  ScratchFolder folder_;
  std::string disk_ = folder_.File("disk");
  bool mounted_ = false;
};

TEST_F(AviReplace, ARefusedStartLeavesAnExistingFileByteForByteAndNothingBesideIt) {
  const struct {
    const char* name;
    void (*refuse)(kp::FakeCaptureDriver&);  // null: the disk has no room for a new file
  } cases[] = {
      {"TheDeviceRefusesToStart", [](kp::FakeCaptureDriver& f) { f.RefuseStreams(1); }},
      {"TheDeviceIsGone", [](kp::FakeCaptureDriver& f) { f.LoseDevice(); }},
      {"NoRoomForANewFile", nullptr},
  };
  const std::string old = OldContent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DestroyWindow(window_);
    recorder_.Reset();
    auto fake = InstallFake();
    fake->SetSound({2, 44100, 16, 8820});
    ConnectAt(160, 120);
    std::string folder = folder_.File(c.name);
    std::vector<std::string> expected = {"old.avi"};
    if (c.refuse != nullptr) {
      fs::create_directories(folder);
      c.refuse(*fake);
    } else {
      // Room for the old file and a few kilobytes: less than a new file
      // needs for its header and its end.
      if (!MountDisk(4 * 1024 * 1024)) {
        std::fprintf(stderr, "%s skipped: this process may not mount a tmpfs\n", c.name);
        continue;
      }
      folder = disk_;
      std::ofstream(folder + "/filler", std::ios::binary)
          << std::string(4 * 1024 * 1024 - old.size() - 16 * 1024, 'f');
      expected.push_back("filler");
    }
    const std::string path = folder + "/old.avi";
    std::ofstream(path, std::ios::binary) << old;
    ASSERT_EQ(fs::file_size(path), old.size());

    EXPECT_FALSE(Capture(path));
    EXPECT_TRUE(ReadAll(path) == old) << "the old file was touched";
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(folder), expected);
    EXPECT_FALSE(Send(WM_CAP_STOP));
    EXPECT_TRUE(recorder_.Events().empty());
  }
}

TEST_F(AviReplace, AStartedCaptureHasReplacedTheFileWhenSequenceAnswers) {
  auto fake = InstallFake();
  fake->HoldFrames();
  ConnectAt(160, 120);
  const std::string path = folder_.File("old.avi");
  std::ofstream(path, std::ios::binary) << OldContent();
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  ASSERT_TRUE(Capture(path));
  // Not a frame yet: the stream has started, and the file is in place.
  struct stat during {};
  ASSERT_EQ(stat(path.c_str(), &during), 0);
  EXPECT_NE(during.st_ino, before.st_ino);
  EXPECT_EQ(during.st_mode & 07777, 0640u) << "the new file keeps the old one's permissions";
  EXPECT_EQ(Entries(folder_.path()), std::vector<std::string>{"old.avi"});
  fake->ReleaseFrames(3);
  ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 3));
  ASSERT_TRUE(Send(WM_CAP_STOP));
  const auto streams = Probe(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(FrameCount(streams[0]), 3u);
}

TEST_F(AviReplace, ALinkStaysALinkAndTheFileItLeadsToIsReplaced) {
  auto fake = InstallFake();
  ConnectAt(160, 120);
  fs::create_directories(folder_.File("real"));
  const std::string real = folder_.File("real/old.avi");
  std::ofstream(real, std::ios::binary) << "not a video";
  const std::string link = folder_.File("link.avi");
  fs::create_symlink("real/old.avi", link);

  ASSERT_TRUE(Capture(link));
  ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 2));
  ASSERT_TRUE(Send(WM_CAP_STOP));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real/old.avi");
  EXPECT_EQ(Entries(folder_.File("real")), std::vector<std::string>{"old.avi"});
  const auto streams = Probe(real);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(FrameCount(streams[0]), recorder_.Count(Event::kFrame));
}

TEST_F(AviReplace, ADeviceIsWrittenInPlaceAndStaysADevice) {
  InstallFake();
  ConnectAt(160, 120);
  ASSERT_TRUE(Capture("/dev/null"));
  ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 2));
  ASSERT_TRUE(Send(WM_CAP_STOP));
  EXPECT_EQ(recorder_.Count(Event::kError), 0u);
  struct stat info {};
  ASSERT_EQ(stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  for (const std::string& name : Entries("/dev")) {
    EXPECT_EQ(name.rfind(".kestrova", 0), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace capwindow_test
