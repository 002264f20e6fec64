// The kestrova host's command line as a user or a host's own test meets it:
// simulated devices in place of the machine's, the choice of device and
// size, and one clear line with a non-zero exit for anything it cannot do,
// before it starts anything; the output folder where the user is; the probe's
// bar only on a terminal; the demo script run from anywhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Loopback.h"
#include "support/Processes.h"
#include "tools/HostProcess.h"

namespace kestrova {
namespace {

struct HostRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the host headless with its output and error streams apart: in the
// folder `where` when one is given, and after `wrap` (words that run the
// host in another way: as another user, in a namespace of its own).
HostRun Host(const std::string& arguments, const std::string& where = {},
             const std::string& wrap = {}) {
  test::ScratchFolder folder;
  const std::string err = folder.File("err");
  HostRun run;
  // Under the sanitizers the leak checker would add its list of the
  // suppressions used to the error stream.
  const std::string in = where.empty() ? std::string() : "cd " + test::ShellQuote(where) + " && ";
  run.out = test::RunCommand(
      in + "env -u DISPLAY LSAN_OPTIONS=\"${LSAN_OPTIONS:-}:print_suppressions=0\" " + wrap + " " +
          std::string(KESTROVA_HOST_PATH) + " " + arguments + " 2>" + test::ShellQuote(err),
      &run.status);
  run.err = test::RunCommand("cat " + test::ShellQuote(err));
  return run;
}

// The start of a command line that runs the host headless as Host does,
// for the tests that read its output as it comes.
constexpr const char* kHostUnderEnv =
    "env -u DISPLAY LSAN_OPTIONS=\"${LSAN_OPTIONS:-}:print_suppressions=0\" ";

// The source tree, from this file's place in it.
std::filesystem::path SourceRoot() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

TEST(HostCommandLine, FakeDevicesStandInForTheMachinesWithTheirSizesAndRefusals) {
  const HostRun run = Host(
      "devices --fake-devices 'pattern;fake:name=Cam A,version=2.5,sizes=320x240/640x480,sound;"
      "fake:refuse=5'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("3 capture drivers\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("0: Kestrova Test Pattern (Kestrova 1.0)\n"), std::string::npos);
  EXPECT_NE(run.out.find("sizes: 160x120 176x144 320x240 352x288 640x480 800x600\n"),
            std::string::npos);
  // Each driver's lines follow its name (the probe's bar among them).
  const size_t camA = run.out.find("1: Cam A (2.5)\n");
  const size_t refusing = run.out.find("2: Kestrova Fake Camera 2 (1.0)\n");
  ASSERT_NE(camA, std::string::npos) << run.out;
  ASSERT_NE(refusing, std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  sizes: 320x240 640x480\n", camA), std::string::npos) << run.out;
  EXPECT_LT(run.out.find("  sizes: 320x240 640x480\n", camA), refusing);
  EXPECT_EQ(run.out.find("  refused the connection\n"),
            refusing + std::string("2: Kestrova Fake Camera 2 (1.0)\n").size())
      << run.out;
}

TEST(HostCommandLine, ProfilesListsTheCataloguesSoundProfilesWithTheirFigures) {
  const HostRun run = Host("profiles");
  ASSERT_EQ(run.status, 0) << run.err;
  const int count = std::atoi(run.out.c_str());
  EXPECT_GE(count, 45) << run.out;
  // The count, a line for each profile, and the note on the frame rate
  // that no profile's name gets past.
  EXPECT_EQ(Lines(run.out), static_cast<size_t>(count) + 4) << run.out;
  EXPECT_NE(run.out.find("\nnote: recordings and broadcasts carry at most 10 frames a second, "
                         "whatever a\nprofile's name or frame rate says"),
            std::string::npos)
      << run.out;
  // The shipped catalogue's entry 38, selected at construction.
  const size_t at = run.out.find("\n38: ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string line = run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
  const std::string figures =
      ": video 320x240 at 10.00 fps, sound 2 channels at 44100 Hz (selected)";
  ASSERT_GT(line.size(), figures.size()) << line;
  EXPECT_EQ(line.substr(line.size() - figures.size()), figures) << line;
  // Sound-only profiles are told apart from those with video.
  EXPECT_NE(run.out.find(": no video, sound 1 channel at 22050 Hz\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Video only"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(HostCommandLine, TheDemoRunsOnAFakeDeviceAtTheSizeAskedFor) {
  test::ScratchFolder folder;
  const HostRun run =
      Host("demo --seconds 1 --size 320x240 --out " + test::ShellQuote(folder.path()) +
           " --fake-devices 'fake:name=Cam A,sizes=320x240/176x144,sound'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("device:      Cam A, 320x240"), std::string::npos) << run.out;
  // The recording carries the fake's sound.
  EXPECT_EQ(test::RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height,"
                             "channels -of csv=p=0 " +
                             test::ShellQuote(folder.File("demo.avi"))),
            "rawvideo,320,240\npcm_s16le,2\n");
  EXPECT_EQ(test::RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height "
                             "-of csv=p=0 " +
                             test::ShellQuote(folder.File("still.png"))),
            "png,320,240\n");
  // So does the Windows Media recording, at the profile's size.
  EXPECT_EQ(test::RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height,"
                             "channels -of csv=p=0 " +
                             test::ShellQuote(folder.File("demo.wmv"))),
            "wmv2,320,240\nwmav2,2\n");
  EXPECT_NE(run.out.find("  wmv:         " + folder.File("demo.wmv")), std::string::npos)
      << run.out;
  // It broadcast on the loopback interface, and ffmpeg played it back as
  // the one client seen.
  EXPECT_NE(run.out.find("ffmpeg played 4 s of it; clients seen: 127.0.0.1\n"), std::string::npos)
      << run.out << run.err;
}

TEST(HostCommandLine, BroadcastServesAClientAndPrintsTheClientList) {
  test::ScratchFolder folder;
  const std::string out = folder.File("out");
  // A port of its own: the test picks one nobody uses now.
  const std::string port = test::RunCommand(
      "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); "
      "print(s.getsockname()[1])'");
  ASSERT_FALSE(port.empty());
  const std::string portText = port.substr(0, port.find('\n'));
  const std::string pid = test::RunCommand("env -u DISPLAY " + std::string(KESTROVA_HOST_PATH) +
                                           " broadcast --seconds 30 --port " + portText +
                                           " --listen 127.0.0.1 --fake-devices 'fake:sound' >" +
                                           test::ShellQuote(out) + " 2>&1 & echo $!");
  std::string said;
  for (int k = 0; k < 200 && said.find("broadcasting on") == std::string::npos; ++k) {
    usleep(50'000);
    said = test::RunCommand("cat " + test::ShellQuote(out));
  }
  ASSERT_NE(said.find("broadcasting on http://127.0.0.1:" + portText + "/"), std::string::npos)
      << said;
  int status = -1;
  const std::string decoded = test::RunCommand(
      "ffmpeg -v error -nostdin -rw_timeout 10000000 -i http://127.0.0.1:" + portText +
          "/ -t 2 -f null - 2>&1",
      &status);
  EXPECT_EQ(status, 0) << decoded;
  usleep(1'500'000);
  said = test::RunCommand("cat " + test::ShellQuote(out));
  test::RunCommand("kill -INT " + pid.substr(0, pid.find('\n')));
  EXPECT_NE(said.find("clients: 1: 127.0.0.1\n"), std::string::npos) << said;
  EXPECT_NE(said.find("clients: 0\n"), std::string::npos) << said;
}

TEST(HostCommandLine, RecordWritesTheFileAskedFor) {
  test::ScratchFolder folder;
  struct Case {
    const char* arguments;
    const char* file;
    const char* streams;
  };
  const Case cases[] = {
      {"--format avi", "a.avi", "rawvideo,176,144\npcm_s16le\n"},
      {"--format wmv", "b.wmv", "wmv2,320,240\nwmav2\n"},
      {"--format wmv --profile 41", "c.wmv", "wmv2,640,480\nwmav2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const HostRun run = Host(std::string("record --seconds 1 --size 176x144 --fake-devices "
                                         "'fake:sizes=176x144,sound' --file ") +
                             test::ShellQuote(folder.File(c.file)) + " " + c.arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("recorded " + folder.File(c.file)), std::string::npos) << run.out;
    EXPECT_EQ(test::RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height "
                               "-of csv=p=0 " +
                               test::ShellQuote(folder.File(c.file))),
              c.streams);
  }
}

// A recording whose disk fills ends by itself: the host notices the end
// before its time is up, says in one line how many seconds the file kept
// and why, and fails; the file plays for the seconds it says.
TEST(HostCommandLine, ARecordingWhoseDiskFillsSaysWhatItKeptAndFails) {
  test::ScratchFolder folder;
  // A disk of 2 MiB, a tmpfs mounted for the test where the process may.
  const std::string disk = folder.File("disk");
  std::filesystem::create_directory(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  struct Case {
    const char* arguments;
    const char* file;
    int seconds;
    const char* streams;
  };
  const Case cases[] = {
      // Raw frames with sound: about a second fills the disk.
      {"--format avi --fake-devices 'fake:sizes=160x120,sound'", "full.avi", 30,
       "rawvideo\npcm_s16le\n"},
      // Noise, which no encoder makes small, at 640 x 480: a few seconds.
      {"--format wmv --profile 41 --fake-devices 'fake:sizes=640x480,sound,noise'", "full.wmv", 100,
       "wmv2\nwmav2\n"},
  };
  const std::regex said(
      R"(kestrova: the recording ended after ([0-9.]+) s of (\d+): its file could not be )"
      R"(written \(the disk is full\)\n)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string file = disk + "/" + c.file;
    const HostRun run = Host("record --seconds " + std::to_string(c.seconds) + " --file " +
                             test::ShellQuote(file) + " " + c.arguments);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("recorded "), std::string::npos) << run.out;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.err, match, said)) << run.err;
    EXPECT_EQ(match[2].str(), std::to_string(c.seconds));
    const double kept = std::stod(match[1].str());
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, c.seconds);
    // The file is complete for what it holds, and plays as long as said.
    EXPECT_EQ(test::RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                               test::ShellQuote(file)),
              c.streams);
    const std::string duration = test::RunCommand(
        "ffprobe -v error -show_entries format=duration -of csv=p=0 " + test::ShellQuote(file));
    ASSERT_NE(duration.find_first_of("0123456789"), std::string::npos) << duration;
    EXPECT_NEAR(std::stod(duration), kept, 0.2);
    std::filesystem::remove(file);
  }
}

// A catalogue that lists no profile is told by the control's log, naming
// the file, the line and what is wrong, and by the host in one line of its
// own; what needs a profile says the catalogue lists none.
TEST(HostCommandLine, ADamagedCatalogueIsNamedAndListsNoProfile) {
  struct Case {
    const char* name;
    const char* text;    // null: no catalogue file at all
    const char* logged;  // what follows the file's name in the log's line
  };
  const Case cases[] = {
      {"missing", nullptr, ": cannot be opened: No such file or directory"},
      {"not XML", "<?xml version=\"1.0\"?>\n<PRX>\n  <profile name=\"open\">\n</PRX>\n",
       ":4: Start-end tags mismatch"},
      {"wrong root", "<profiles>\n</profiles>\n",
       ":1: the root element is <profiles>, not <PRX>: no profiles are listed"},
      {"no profile with sound",
       "<?xml version=\"1.0\"?>\n\n<PRX>\n  <profile name=\"Video only\">\n"
       "    <streamconfig streamnumber=\"1\" inputname=\"Video409\" codec=\"wmv2\" "
       "bitrate=\"100000\">\n      <video width=\"320\" height=\"240\"/>\n"
       "    </streamconfig>\n  </profile>\n</PRX>\n",
       ":3: holds no profile with sound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchFolder folder;
    const std::string catalogue = folder.File("WMSysPr9.prx");
    if (c.text != nullptr) std::ofstream(catalogue) << c.text;
    const std::string env = "KESTROVA_CATALOGUE_DIR=" + test::ShellQuote(folder.path());
    const std::string logged = "kestrova: error: " + catalogue + c.logged + "\n";

    HostRun run = Host("profiles", {}, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              logged + "kestrova: no profiles are listed from the catalogue " + catalogue + "\n");

    run = Host("record --format wmv --fake-devices fake:sound --file " +
                   test::ShellQuote(folder.File("x.wmv")),
               {}, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, logged + "kestrova: the catalogue " + catalogue +
                           " lists no profile, so no Windows Media recording can be made\n");
    EXPECT_FALSE(std::filesystem::exists(folder.File("x.wmv")));

    run = Host("broadcast --listen 127.0.0.1 --port " + std::to_string(test::FreePort()) +
                   " --fake-devices fake:sound",
               {}, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, logged + "kestrova: the catalogue " + catalogue +
                           " lists no profile, so no broadcast can be made\n");
  }
}

// The catalogue as kestrova profiles lists it: each profile's video size
// ("" for a profile without video) and the index of the selected one.
struct Catalogue {
  std::vector<std::string> video;
  int selected = -1;
  // The first profile of that video size ("" : without video), as text
  // for --profile.
  std::string With(const std::string& size) const {
    for (size_t i = 0; i < video.size(); ++i) {
      if (video[i] == size) return std::to_string(i);
    }
    ADD_FAILURE() << "the catalogue has no profile of video '" << size << "'";
    return "0";
  }
};

Catalogue ReadCatalogue() {
  const HostRun run = Host("profiles");
  EXPECT_EQ(run.status, 0) << run.err;
  Catalogue catalogue;
  const std::regex line(R"(^(\d+): .*: (video (\d+x\d+) at [0-9.]+ fps|no video), sound .*$)");
  std::istringstream lines(run.out);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;
    EXPECT_EQ(std::stoul(match[1].str()), catalogue.video.size()) << text;
    catalogue.video.push_back(match[3].str());
    if (text.ends_with(" (selected)")) catalogue.selected = std::stoi(match[1].str());
  }
  EXPECT_GE(catalogue.selected, 0) << run.out;
  return catalogue;
}

// Without --size a recording captures at the device's size nearest what
// it writes: the profile's video size, or 640 x 480 for AVI and for a
// profile without video. The AVI file is the capture itself; a Windows
// Media file is at the profile's size, whatever the capture's.
TEST(HostCommandLine, RecordCapturesAtTheDeviceSizeNearestWhatItWrites) {
  const Catalogue catalogue = ReadCatalogue();
  ASSERT_FALSE(catalogue.video.empty());
  const std::string selected = catalogue.video[static_cast<size_t>(catalogue.selected)];
  ASSERT_FALSE(selected.empty()) << "the selected profile has no video";
  const std::string selectedVideo = std::regex_replace(selected, std::regex("x"), ",") + "\n";
  test::ScratchFolder folder;
  const struct {
    std::string arguments;
    const char* device;
    std::string captured;
    std::string video;  // the file's video stream, as ffprobe reads its size
  } cases[] = {
      {"--format avi", "fake:sound", "640x480", "640,480\n"},
      // 800 x 600 is 280 from 640 x 480, 320 x 240 is 560.
      {"--format avi", "fake:sizes=320x240/800x600,sound", "800x600", "800,600\n"},
      {"--format wmv --profile " + catalogue.With("800x600"), "fake:sound", "800x600", "800,600\n"},
      {"--format wmv --profile " + catalogue.With("160x120"), "fake:sound", "160x120", "160,120\n"},
      {"--format wmv --profile " + catalogue.With("800x600"), "fake:sizes=176x144/352x288,sound",
       "352x288", "800,600\n"},
      {"--format wmv", "fake:sound", selected, selectedVideo},
      // A profile without video keeps the video figures of the profile
      // before it, which must not be taken for its own.
      {"--format wmv --profile " + catalogue.With(""), "fake:sound", "640x480", ""},
      {"--format wmv --profile " + catalogue.With("160x120") + " --size 320x240", "fake:sound",
       "320x240", "160,120\n"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments + " on " + c.device);
    const std::string file =
        folder.File("r" + std::to_string(k++) +
                    (c.arguments.find("wmv") != std::string::npos ? ".wmv" : ".avi"));
    const HostRun run = Host("record --seconds 1 --fake-devices '" + std::string(c.device) +
                             "' --file " + test::ShellQuote(file) + " " + c.arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("recording " + file + " at " + c.captured), std::string::npos)
        << run.out;
    EXPECT_EQ(test::RunCommand("ffprobe -v error -select_streams v -show_entries "
                               "stream=width,height -of csv=p=0 " +
                               test::ShellQuote(file)),
              c.video);
  }
}

// A broadcast captures at the device's size nearest its profile's video
// size too; its live picture for browsers is the capture itself, and
// ffmpeg reads its size from the stream.
TEST(HostCommandLine, BroadcastCapturesAtTheDeviceSizeNearestItsProfile) {
  const Catalogue catalogue = ReadCatalogue();
  ASSERT_FALSE(catalogue.video.empty());
  const std::string selected = catalogue.video[static_cast<size_t>(catalogue.selected)];
  const struct {
    std::string arguments;
    std::string captured;
  } cases[] = {
      {"", selected},
      {" --profile " + catalogue.With("800x600"), "800x600"},
      {" --profile " + catalogue.With("160x120"), "160x120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    test::ScratchFolder folder;
    const std::string port = std::to_string(test::FreePort());
    test::HostProcess host(std::string(kHostUnderEnv) + KESTROVA_HOST_PATH +
                               " broadcast --seconds 60 --listen 127.0.0.1 --port " + port +
                               " --fake-devices fake:sound" + c.arguments,
                           folder.File("err"));
    ASSERT_TRUE(
        host.AwaitLine("broadcasting on http://127.0.0.1:" + port + "/", std::chrono::seconds(30)))
        << host.Output() << host.Errors();
    EXPECT_NE(host.Output().find(") at " + c.captured + ", profile "), std::string::npos)
        << host.Output();
    const std::string size = c.captured;
    EXPECT_EQ(
        test::RunCommand("timeout 20 ffprobe -v error -rw_timeout 10000000 -f mpjpeg "
                         "-show_entries stream=codec_name,width,height -of csv=p=0 "
                         "http://127.0.0.1:" +
                         port + "/live.mjpg"),
        "mjpeg," + size.substr(0, size.find('x')) + "," + size.substr(size.find('x') + 1) + "\n");
    host.Terminate();
    EXPECT_EQ(host.Wait(std::chrono::seconds(20)), 130) << host.Errors();
  }
}

TEST(HostCommandLine, AWindowsMediaRecordingOfAKilledProcessDecodesToNearTheKill) {
  // The writer pushes what it has muxed to the file at least once a second,
  // so a process killed while it records leaves a file that decodes up to
  // about a second before the kill.
  test::ScratchFolder folder;
  const std::string file = folder.File("killed.wmv");
  const std::string out = folder.File("out");
  const std::string pid =
      test::RunCommand("env -u DISPLAY " + std::string(KESTROVA_HOST_PATH) +
                       " record --seconds 600 --format wmv --fake-devices 'fake:sound' --file " +
                       test::ShellQuote(file) + " >" + test::ShellQuote(out) + " 2>&1 & echo $!");
  ASSERT_FALSE(pid.empty());
  // Until it records.
  std::string said;
  for (int k = 0; k < 200 && said.find("recording ") == std::string::npos; ++k) {
    usleep(50'000);
    said = test::RunCommand("cat " + test::ShellQuote(out));
  }
  ASSERT_NE(said.find("recording "), std::string::npos) << said;
  const auto started = std::chrono::steady_clock::now();
  usleep(3'500'000);
  test::RunCommand("kill -KILL " + pid);
  const double recorded =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  usleep(200'000);
  const std::string times = test::RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " +
      test::ShellQuote(file));
  std::vector<double> pts;
  size_t at = 0;
  while (at < times.size()) {
    const size_t end = times.find('\n', at);
    pts.push_back(std::stod(times.substr(at, end - at)));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_FALSE(pts.empty());
  EXPECT_EQ(pts.front(), 0.0);
  EXPECT_GT(pts.back(), recorded - 1.5) << times;
  // What is there decodes.
  EXPECT_EQ(test::RunCommand("ffmpeg -v error -nostdin -i " + test::ShellQuote(file) +
                             " -f null - 2>&1 | grep -v -i 'truncat\\|end of file' | head -3"),
            "");
}

struct Refusal {
  const char* arguments;
  const char* message;  // what the one line says
  int status;           // 2 for a usage error, 1 for what the command cannot do
};

TEST(HostCommandLine, WhatCannotBeDoneIsOneLineAndANonZeroExit) {
  const Refusal cases[] = {
      {"", "no command given", 2},
      {"frobnicate", "unknown command frobnicate", 2},
      {"help frobnicate", "unknown command frobnicate", 2},
      {"demo --bogus", "unknown option --bogus", 2},
      {"--bogus", "unknown option --bogus", 2},
      {"demo --seconds", "--seconds wants a value", 2},
      {"demo --seconds 0", "--seconds wants a whole number", 2},
      {"demo --size 640by480", "--size wants WIDTHxHEIGHT", 2},
      {"demo --size", "--size wants a value", 2},
      {"demo --device 10", "--device wants a driver index", 2},
      {"demo --zoom=yes", "--zoom takes no value", 2},
      {"record --file a.avi extra", "unexpected argument 'extra'", 2},
      // An option before the command is named as misplaced.
      {"--seconds 3 record --file a.avi", "--seconds goes after the command", 2},
      {"--fake-devices=pattern devices", "--fake-devices goes after the command", 2},
      // An option the command does not take is refused, not ignored.
      {"devices --device 3", "devices does not take --device", 2},
      {"profiles --fake-devices pattern", "profiles does not take --fake-devices", 2},
      {"record --file a.avi --port 5000", "record does not take --port", 2},
      {"broadcast --file a.wmv", "broadcast does not take --file", 2},
      {"typelib --unregister", "typelib does not take --unregister", 2},
      {"copy --zoom", "copy does not take --zoom", 2},
      {"preview --parent zero", "--parent wants an X window id", 2},
      {"preview --parent 0x1234", "--parent needs an X display", 1},
      {"demo --fake-devices ''", "--fake-devices wants at least one device", 2},
      {"devices --fake-devices camera", "unknown device 'camera'", 2},
      {"devices --fake-devices 'fake:sizes=640x0'", "the size '640x0'", 2},
      {"devices --fake-devices 'fake:refuse=-1'", "refuse wants a count", 2},
      {"devices --fake-devices 'fake:fps=0'", "fps wants a rate", 2},
      {"devices --fake-devices 'fake:colour=red'", "unknown fake option 'colour=red'", 2},
      {"devices --fake-devices 'pattern;pattern;pattern;pattern;pattern;pattern;pattern;pattern;"
       "pattern;pattern;pattern'",
       "at most 10 devices", 2},
      {"demo --fake-devices pattern --device 3", "there is no driver 3 (1 installed)", 1},
      {"demo --fake-devices 'fake:refuse=9'", "did not start", 1},
      {"demo --fake-devices 'pattern;fake:refuse=9' --device 1", "driver 1 refused the connection",
       1},
      {"demo --fake-devices 'fake:sizes=320x240' --size 640x480", "has no size 640x480", 1},
      {"demo --out ''", "--out wants a folder", 2},
      {"preview --screenshot ''", "--screenshot wants a file", 2},
      {"preview --parent zero", "not 'zero'", 2},
      {"preview --parent -5", "not '-5'", 2},
      {"preview --parent 0x100000000", "not '0x100000000'", 2},
      {"preview --parent 12ab", "not '12ab'", 2},
      {"preview --parent 0x1234", "(for the window 0x1234)", 1},
      // A device that streams but sends no picture is given up at the end.
      {"preview --seconds 1 --fake-devices 'fake:name=Blind,noframes'",
       "Blind sent no picture in 1 s", 1},
      {"copy", "copy needs an X display", 1},
      {"record", "record wants --file PATH", 2},
      {"record --file ''", "--file wants a file", 2},
      {"record --file /tmp --fake-devices pattern",
       "cannot save the recording '/tmp': it is a folder", 1},
      {"record --file a.wmv --format mkv", "--format wants avi or wmv", 2},
      {"record --file a.avi --profile 3", "--profile is for --format wmv", 2},
      {"record --file a.wmv --format wmv --profile 1000",
       "--profile wants a whole number from 0 to 999", 2},
      {"record --file a.wmv --format wmv --profile x", "--profile wants a whole number", 2},
      {"record --file /nonexistent/a.wmv --fake-devices pattern", "cannot save the recording", 1},
      {"record --file a.wmv --format wmv --profile 999 --fake-devices pattern",
       "--profile wants an index below", 1},
      {"record --file a.wmv --format wmv --fake-devices 'fake:nosound'",
       "needs a profile and sound", 1},
      {"broadcast --profile 999 --fake-devices pattern", "--profile wants an index below", 1},
      {"broadcast --port 0", "--port wants a whole number from 1 to 65535", 2},
      {"broadcast --port 70000", "--port wants a whole number from 1 to 65535", 2},
      // Only the four dotted numbers are an address; the parser refuses the rest.
      {"broadcast --listen localhost", "--listen wants an IPv4 address", 2},
      {"broadcast --listen 127.0.0.256", "--listen wants an IPv4 address", 2},
      {"broadcast --listen 127.1", "--listen wants an IPv4 address", 2},
      {"broadcast --listen", "--listen wants a value", 2},
      // TEST-NET-1, an address of no machine here: the bind fails locally,
      // so nothing is ever sent to it.
      {"broadcast --listen 192.0.2.1 --fake-devices pattern",
       "kestrova: 192.0.2.1 is not an address of this machine", 1},
      // The relay takes both addresses, each of its own scheme, before it
      // connects to anything.
      {"relay", "relay wants --from URL and --to URL", 2},
      {"relay --from http://127.0.0.1:1396/", "relay wants --from URL and --to URL", 2},
      {"relay --from rtmp://127.0.0.1/live/a --to rtmp://127.0.0.1/live/b",
       "--from wants an http:// address", 2},
      {"relay --from http://127.0.0.1:1396/ --to http://127.0.0.1/live/b",
       "--to wants an rtmp:// address", 2},
      {"relay --from http:// --to rtmp://127.0.0.1/live/b", "--from wants an http:// address", 2},
      {"relay --from http://127.0.0.1:1396/ --to rtmp://127.0.0.1/live/b --fake-devices pattern",
       "relay does not take --fake-devices", 2},
      // A module that is not there is named, by every command.
      {"typelib --module /nonexistent/libKestrova.so",
       "the module /nonexistent/libKestrova.so does not exist", 1},
      {"register --module /nonexistent/libKestrova.so",
       "the module /nonexistent/libKestrova.so does not exist", 1},
      {"devices --module /nonexistent/libKestrova.so",
       "the module /nonexistent/libKestrova.so does not exist", 1},
      {"typelib --module /tmp", "the module /tmp is a folder", 1},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.arguments);
    const HostRun run = Host(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("kestrova: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// A port someone else listens on is told apart from an address of
// another machine: the broadcast names the port, with the address when
// one was given.
TEST(HostCommandLine, ABroadcastOnAPortInUseSaysSo) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const struct {
    std::string listen;
    std::string message;
  } cases[] = {
      {" --listen 127.0.0.1", "kestrova: port " + port + " of 127.0.0.1 is in use\n"},
      {"", "kestrova: port " + port + " is in use\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    const HostRun run =
        Host("broadcast --seconds 1 --fake-devices pattern --port " + port + c.listen);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
  close(fd);
}

TEST(HostCommandLine, HelpGoesToTheOutputAndSucceeds) {
  const HostRun run = Host("--help");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const char* option :
       {"--fake-devices SPEC", "--device N", "--window", "--headless", "--parent XID", "--size WxH",
        "--zoom", "--out DIR", "kestrova copy [--seconds N]", "--screenshot PATH", "--version",
        "exit status: 0 on success, 1 when the command fails, 2 for a "
        "usage error"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(Host("help").out, run.out);
}

// Each command's help is its own: its usage, what it does, the options it
// takes and none it does not; `help COMMAND` says the same.
TEST(HostCommandLine, EachCommandHasAHelpOfItsOwn) {
  const struct {
    const char* command;
    std::vector<const char*> listed;
    std::vector<const char*> notListed;
  } cases[] = {
      {"devices", {"--fake-devices SPEC", "--module PATH"}, {"--device N", "--seconds N"}},
      {"profiles", {"--module PATH", "at most 10 frames a second"}, {"--fake-devices"}},
      {"preview",
       {"--parent XID", "--screenshot PATH", "--zoom", "largest up to 800x600", "at the end"},
       {"--file", "--port"}},
      {"demo", {"--out DIR", "--window [WxH]", "--headless"}, {"--file", "--listen"}},
      {"copy", {"--seconds N", "(default 120)"}, {"--zoom", "--out"}},
      {"record",
       {"--file PATH", "--format avi|wmv", "--profile N", "nearest the profile's video size",
        "at most 10 frames a second"},
       {"--port", "--zoom"}},
      {"broadcast",
       {"--port N", "--listen ADDRESS", "--profile N", "at most 10 frames a second"},
       {"--file", "--screenshot"}},
      {"relay",
       {"--from URL", "--to URL", "--seconds N", "H.264", "at most 30 seconds"},
       {"--device", "--module", "--fake-devices"}},
      {"register", {"--unregister", "nothing was registered", "status 1"}, {"--device"}},
      {"typelib", {"--module PATH"}, {"--device", "--fake-devices"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const HostRun run = Host(std::string(c.command) + " --help");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind(std::string("usage: kestrova ") + c.command + " ", 0), 0u) << run.out;
    // The help is for reading: within 80 columns.
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
    // Read as running text, whatever the lines' breaks.
    const std::string text = std::regex_replace(run.out, std::regex("\\s+"), " ");
    for (const char* t : c.listed) EXPECT_NE(text.find(t), std::string::npos) << t;
    for (const char* t : c.notListed) EXPECT_EQ(text.find(t), std::string::npos) << t;
    EXPECT_EQ(Host(std::string("help ") + c.command).out, run.out);
  }
}

// The version is the project's, as its build description gives it, and
// --version is taken after a command too.
TEST(HostCommandLine, VersionIsTheProjectsVersion) {
  std::ifstream in(SourceRoot() / "CMakeLists.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch match;
  const std::string cmake = text.str();
  ASSERT_TRUE(std::regex_search(cmake, match, std::regex(R"(project\(Kestrova VERSION ([0-9.]+))")))
      << "no project version in the top CMakeLists.txt";
  for (const char* arguments : {"--version", "record --version"}) {
    SCOPED_TRACE(arguments);
    const HostRun run = Host(arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "kestrova " + match[1].str() + "\n");
    EXPECT_EQ(run.err, "");
  }
}

// A refusal is one line naming what and why, and comes before the preview
// starts.
void ExpectRefusedAtOnce(const HostRun& run, const std::string& what, const std::string& why) {
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(Lines(run.err), 1u) << run.err;
  EXPECT_EQ(run.err.rfind("kestrova: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("'" + what + "'"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(why), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("previewing"), std::string::npos) << run.out;
}

// Whether the host can be run as the given user at all (the build may sit
// where that user cannot reach it).
bool RunsAs(const std::string& wrap) { return Host("--help", {}, wrap).status == 0; }

TEST(HostCommandLine, AnOutputFolderThatCannotBeWrittenIsRefusedBeforeThePreview) {
  test::ScratchFolder scratch;
  std::ofstream(scratch.File("file")) << "not a folder";
  struct Case {
    std::string what;
    std::string out;
    std::string why;
    std::string wrap;
  };
  std::vector<Case> cases = {
      {"a file", scratch.File("file"), "is not a folder", ""},
      {"below a file", scratch.File("file") + "/demo", "Not a directory", ""},
      {"below a missing /proc entry", "/proc/kestrova-none/demo", "No such file or directory", ""},
  };
  // A folder the user may not write in. Root may write anywhere, so as root
  // the host runs as nobody, for whom the scratch folder (0700) is closed.
  const std::string locked = scratch.File("locked");
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(
      locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  if (geteuid() != 0) {
    cases.push_back({"no permission", locked + "/demo", "Permission denied", ""});
    cases.push_back({"an existing folder without permission", locked, "Permission denied", ""});
  } else if (RunsAs(asNobody)) {
    cases.push_back({"no permission", locked + "/demo", "Permission denied", asNobody});
    cases.push_back(
        {"an existing folder without permission", locked, "Permission denied", asNobody});
  } else {
    std::printf("the permission case is left out: the host cannot run as nobody\n");
  }
  // A read-only file system: a tmpfs mounted read-only in a mount namespace
  // of the host's own, where one can be made (as root).
  const std::string mountPoint = scratch.File("readonly");
  std::filesystem::create_directory(mountPoint);
  const std::string readOnly =
      "unshare -m sh -c 'mount -t tmpfs -o ro tmpfs " + mountPoint + " && exec \"$@\"' readonly";
  if (mountPoint.find_first_of("' \"\\$") == std::string::npos && RunsAs(readOnly)) {
    cases.push_back({"read-only", mountPoint + "/demo", "Read-only file system", readOnly});
    cases.push_back(
        {"an existing read-only folder", mountPoint, "Read-only file system", readOnly});
  } else {
    std::printf("the read-only case is left out: no mount namespace can be made\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HostRun run = Host(
        "demo --seconds 1 --fake-devices pattern --out " + test::ShellQuote(c.out), {}, c.wrap);
    ExpectRefusedAtOnce(run, c.out, c.why);
  }
}

TEST(HostCommandLine, AScreenshotThatCannotBeSavedIsRefusedBeforeThePreview) {
  test::ScratchFolder scratch;
  const struct {
    const char* what;
    std::string path;
    const char* why;
  } cases[] = {
      {"a missing folder", scratch.File("missing/shot.png"), "No such file or directory"},
      {"a folder", scratch.path(), "it is a folder"},
      {"below a file", "/proc/self/status/shot.png", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HostRun run =
        Host("preview --seconds 1 --fake-devices pattern --screenshot " + test::ShellQuote(c.path));
    ExpectRefusedAtOnce(run, c.path, c.why);
    EXPECT_EQ(run.out.find("ready"), std::string::npos) << run.out;
  }
  // A screenshot that can be saved is, and an existing file is replaced.
  const std::string shot = scratch.File("shot.png");
  std::ofstream(shot) << "old";
  const HostRun run = Host(
      "preview --seconds 1 --size 320x240 --fake-devices pattern "
      "--screenshot " +
      test::ShellQuote(shot));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(test::RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height "
                             "-of csv=p=0 " +
                             test::ShellQuote(shot)),
            "png,800,600\n");
}

// Where the picture is in an 800 x 600 screenshot: the box of every
// pixel that is not the black of the control's background ({0, 0, 0, 0}
// when it cannot be read).
struct Box {
  int left, top, right, bottom;
  friend bool operator==(const Box&, const Box&) = default;
  friend void PrintTo(const Box& b, std::ostream* os) {
    *os << "(" << b.left << ", " << b.top << ")-(" << b.right << ", " << b.bottom << ")";
  }
};

Box PictureBox(const std::string& png) {
  constexpr int kWidth = 800, kHeight = 600;
  const std::vector<uint8_t> bgr = test::DecodeFrameBgr(png);
  if (bgr.size() != static_cast<size_t>(kWidth) * kHeight * 3) return {0, 0, 0, 0};
  Box box{kWidth, kHeight, 0, 0};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const uint8_t* px = &bgr[(static_cast<size_t>(y) * kWidth + x) * 3];
      if (px[0] == 0 && px[1] == 0 && px[2] == 0) continue;
      box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1),
             std::max(box.bottom, y + 1)};
    }
  }
  return box;
}

// Without --size the preview shows the device's largest size up to the
// capture window's 800 x 600, centred in it (the fake's gradient is never
// black, so its box is the picture's).
TEST(HostCommandLine, APreviewShowsTheDevicesLargestSizeUnlessTold) {
  test::ScratchFolder folder;
  const struct {
    const char* arguments;
    const char* size;
    Box box;
  } cases[] = {
      {"--fake-devices fake", "800x600", {0, 0, 800, 600}},
      {"--fake-devices 'fake:sizes=176x144/640x480'", "640x480", {80, 60, 720, 540}},
      {"--fake-devices 'fake:sizes=160x120'", "160x120", {320, 240, 480, 360}},
      {"--fake-devices 'fake:sizes=176x144/640x480' --size 176x144",
       "176x144",
       {312, 228, 488, 372}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string shot = folder.File("shot.png");
    const HostRun run = Host(std::string("preview --headless --seconds 1 --screenshot ") +
                             test::ShellQuote(shot) + " " + c.arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        run.out.rfind(
            std::string("previewing Kestrova Fake Camera 0 at ") + c.size + " (headless)\n", 0),
        0u)
        << run.out;
    EXPECT_EQ(PictureBox(shot), c.box);
  }
}

// The preview's first line reaches a pipe at once, not with the next
// line: a device that never sends a picture keeps the preview from saying
// "ready" for as long as it runs, and the first line is there meanwhile.
TEST(HostCommandLine, APreviewSaysItIsPreviewingAtOnceIntoAPipe) {
  test::ScratchFolder folder;
  test::HostProcess host(std::string(kHostUnderEnv) + KESTROVA_HOST_PATH +
                             " preview --seconds 600 --fake-devices 'fake:name=Blind,noframes'",
                         folder.File("err"));
  ASSERT_TRUE(host.AwaitLine("previewing Blind at 800x600 (headless)", std::chrono::seconds(60)))
      << host.Output() << host.Errors();
  EXPECT_EQ(host.Output().find("ready"), std::string::npos) << host.Output();
  host.Terminate();
  EXPECT_EQ(host.Wait(std::chrono::seconds(20)), 130);
  EXPECT_EQ(host.Errors(), "kestrova: interrupted\n");
}

// The screenshot is of the window at the end, not at the start: none is
// there while the preview runs, and an interrupted preview leaves one.
TEST(HostCommandLine, ThePreviewsScreenshotIsTakenAtTheEnd) {
  test::ScratchFolder folder;
  const std::string shot = folder.File("end.png");
  test::HostProcess host(std::string(kHostUnderEnv) + KESTROVA_HOST_PATH +
                             " preview --seconds 600 --fake-devices 'fake:sizes=320x240' "
                             "--screenshot " +
                             test::ShellQuote(shot),
                         folder.File("err"));
  ASSERT_TRUE(host.AwaitLine("ready", std::chrono::seconds(60))) << host.Output() << host.Errors();
  EXPECT_FALSE(std::filesystem::exists(shot));
  host.Terminate();
  EXPECT_EQ(host.Wait(std::chrono::seconds(20)), 130);
  EXPECT_EQ(PictureBox(shot), (Box{240, 180, 560, 420}));
}

// A relative --out is taken from where the command was started, and the
// default folder there is kept out of git.
TEST(HostCommandLine, TheOutputFolderIsWhereTheCommandIsStarted) {
  test::ScratchFolder caller;
  const struct {
    const char* out;  // null: the default
    const char* folder;
  } cases[] = {{"rel/deeper", "rel/deeper"}, {nullptr, "kestrova-demo"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const HostRun run = Host(std::string("demo --seconds 1 --fake-devices pattern") +
                                 (c.out != nullptr ? std::string(" --out ") + c.out : ""),
                             caller.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::filesystem::exists(caller.File(std::string(c.folder) + "/still.png")));
    EXPECT_NE(run.out.find(std::string("still:       ") + c.folder + "/still.png"),
              std::string::npos)
        << run.out;
  }
  const std::string root = SourceRoot().string();
  int status = -1;
  test::RunCommand("git -C " + test::ShellQuote(root) + " rev-parse --git-dir >/dev/null 2>&1",
                   &status);
  if (status != 0) GTEST_SKIP() << "the source tree is no git work tree";
  test::RunCommand("git -C " + test::ShellQuote(root) + " check-ignore -q kestrova-demo/still.png",
                   &status);
  EXPECT_EQ(status, 0) << "the demo's default folder is not ignored by git";
}

// scripts/demo.sh finds the build and the setup in its own tree but runs
// the demo in the caller's folder, so a relative --out is the caller's.
// The tree here is a copy of the script with stand-ins for the setup, for
// CMake and for the built host, which say where and how they were run.
TEST(HostCommandLine, TheDemoScriptRunsTheDemoInTheCallersFolder) {
  test::ScratchFolder scratch;
  namespace fs = std::filesystem;
  const fs::path repo = fs::path(scratch.path()) / "a tree";
  const fs::path caller = fs::path(scratch.path()) / "the caller's folder";
  const fs::path tools = fs::path(scratch.path()) / "tools";
  for (const fs::path& p : {repo / "scripts", repo / "build/default/bin", caller, tools}) {
    fs::create_directories(p);
  }
  fs::copy_file(SourceRoot() / "scripts/demo.sh", repo / "scripts/demo.sh");
  const auto script = [](const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  };
  const std::string log = (fs::path(scratch.path()) / "log").string();
  script(repo / "scripts/setup.sh", "echo \"setup in $PWD\" >> " + test::ShellQuote(log) + "\n");
  script(tools / "cmake", "echo \"cmake in $PWD: $*\" >> " + test::ShellQuote(log) + "\n");
  script(repo / "build/default/bin/kestrova",
         "echo \"kestrova in $PWD: $*\" >> " + test::ShellQuote(log) + "\n");
  const struct {
    const char* how;
    std::string script;
  } calls[] = {
      {"by a relative path", "'../a tree/scripts/demo.sh'"},
      {"by its full path", test::ShellQuote((repo / "scripts/demo.sh").string())},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.how);
    fs::remove(log);
    int status = -1;
    test::RunCommand("cd " + test::ShellQuote(caller.string()) +
                         " && PATH=" + test::ShellQuote(tools.string()) + ":\"$PATH\" sh " +
                         call.script + " --out rel --seconds 2 >/dev/null 2>&1",
                     &status);
    ASSERT_EQ(status, 0);
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "setup in " + repo.string()) << "the setup runs in its tree";
    for (const std::string& line : lines) {
      if (line.rfind("cmake", 0) == 0) {
        EXPECT_EQ(line.rfind("cmake in " + repo.string() + ":", 0), 0u) << line;
      }
    }
    EXPECT_EQ(lines.back(), "kestrova in " + caller.string() + ": demo --out rel --seconds 2");
  }
}

// The probe's bar is redrawn in place with carriage returns, which only a
// terminal undoes: into a pipe or a file it is not drawn at all.
TEST(HostCommandLine, TheProbesBarIsDrawnOnlyOnATerminal) {
  const HostRun piped = Host("devices --fake-devices 'pattern;fake:sizes=320x240'");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out.find('\r'), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find("probing"), std::string::npos) << piped.out;
  EXPECT_NE(piped.out.find("1: Kestrova Fake Camera 1 (1.0)\n  sizes: 320x240\n"),
            std::string::npos)
      << piped.out;

  if (test::RunCommand("command -v script").empty()) GTEST_SKIP() << "script is not installed";
  // script(1) gives the host a terminal of its own.
  int status = -1;
  const std::string onTerminal = test::RunCommand(
      "env -u DISPLAY script -qec " +
          test::ShellQuote(std::string(KESTROVA_HOST_PATH) +
                           " devices --fake-devices 'pattern;fake:sizes=320x240'") +
          " /dev/null </dev/null 2>/dev/null",
      &status);
  ASSERT_EQ(status, 0);
  EXPECT_NE(onTerminal.find("\r  probing ["), std::string::npos) << onTerminal;
  EXPECT_NE(onTerminal.find("100%"), std::string::npos) << onTerminal;
}

// The printed library shows each parameter as the library describes it: a
// direction only where its flags give one, an out value under its own name,
// and a put's value without the get's name for it.
TEST(HostCommandLine, TypelibPrintsEachParameterAsTheLibraryFlagsAndNamesIt) {
  const HostRun run = Host("typelib");
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* line : {
           "  [id(3), method] StartCapture(BSTR FileName, [out, retval] VARIANT_BOOL* pVal) "
           "\"Starts capturing process.\"\n",
           "  [id(17), method] GetProfileName([in] long Index, [out, retval] BSTR* ProfileName) "
           "\"Gets WMV profile name.\"\n",
           "  [id(12), method] GetCaptureDriverVersionByIndex(long Index, [out, retval] BSTR* "
           "Version) \"Gets capture driver version.\"\n",
           "  [id(8), method] SaveCurFrame(BSTR FileName, long Type, [out, retval] VARIANT_BOOL* "
           "pVal) \"Saves current video frame as image file.\"\n",
           "  [id(38), propget] Brightness([out, retval] long* pVal) \"Gets or sets brightness "
           "offset.\"\n",
           "  [id(38), propput] Brightness([in] long) \"Gets or sets brightness offset.\"\n",
           "  [id(1), method] OnMotionDetected([in] VARIANT_BOOL Motion) ",
       }) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  // Every put takes its value alone, in, and unnamed.
  const std::regex put(R"(^  \[id\(\d+\), propput\] (\w+)\((.*)\) ".*"$)");
  std::istringstream lines(run.out);
  int puts = 0;
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, put)) continue;
    ++puts;
    EXPECT_TRUE(std::regex_match(match[2].str(), std::regex(R"(\[in\] \w+)"))) << text;
  }
  EXPECT_GT(puts, 10) << run.out;
}

TEST(HostCommandLine, RegisterAndTypelibSpeakForTheModule) {
  test::ScratchFolder folder;
  const std::string registry = folder.File("registry");
  const std::string env = "KESTROVA_REGISTRY=" + test::ShellQuote(registry);
  HostRun run = Host("register", {}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("registered "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" in " + registry), std::string::npos) << run.out;
  const std::string written = test::RunCommand("cat " + test::ShellQuote(registry));
  EXPECT_NE(written.find("\"Kestrova.VideoCapture\" \"CurVer\""), std::string::npos) << written;

  run = Host("typelib", {}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char* line :
       {"library KestrovaLib {4A401DE2-7878-4E66-96BC-D9429A5EDFBE} version 1.0",
        "dispinterface _IVideoCaptureEvents", "coclass VideoCapture", "interface IVideoCapture",
        "  implements _IVideoCaptureEvents [default, source]",
        "[id(1), method] StartPreview([out, retval] VARIANT_BOOL* pVal) \"Enables preview mode.\"",
        "[id(6), method] OnChangeEventCount([in] long Count)"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }

  run = Host("register --unregister", {}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("unregistered "), std::string::npos) << run.out;
  EXPECT_EQ(test::RunCommand("grep -c Kestrova.VideoCapture " + test::ShellQuote(registry)), "0\n");

  // Unregistering again, or from a registry file that is not there, finds
  // nothing to remove: it says so and fails, as rm does for a missing file.
  for (const std::string& file : {registry, folder.File("never-made")}) {
    SCOPED_TRACE(file);
    run = Host("register --unregister", {}, "KESTROVA_REGISTRY=" + test::ShellQuote(file));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kestrova: nothing was registered in " + file + "\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(folder.File("never-made")));

  // A registry file that is not one is refused, in one line, and kept.
  {
    std::ofstream other(registry, std::ios::trunc);
    other << "not a registry\n";
  }
  run = Host("register", {}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("kestrova: DllRegisterServer of "), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(test::RunCommand("cat " + test::ShellQuote(registry)), "not a registry\n");
  // Unregistering from it is refused the same way, not taken for nothing
  // registered.
  run = Host("register --unregister", {}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("kestrova: DllUnregisterServer of "), std::string::npos) << run.err;
  EXPECT_EQ(test::RunCommand("cat " + test::ShellQuote(registry)), "not a registry\n");
}

}  // namespace
}  // namespace kestrova
