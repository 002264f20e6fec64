// The kestrova host's command line as a user or a host's own test meets it:
// simulated devices in place of the machine's, the choice of device and
// size, and one clear line with a non-zero exit for anything it cannot do,
// before it starts anything; the output folder where the user is; the probe's
// bar only on a terminal; the demo script run from anywhere.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Processes.h"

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
  EXPECT_EQ(Lines(run.out), static_cast<size_t>(count) + 1) << run.out;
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
  const HostRun run = Host("demo --seconds 1 --size 320x240 --out " + test::ShellQuote(folder.path()) +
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
      << run.out;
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
  const std::string pid = test::RunCommand(
      "env -u DISPLAY " + std::string(KESTROVA_HOST_PATH) + " broadcast --seconds 30 --port " +
      portText + " --listen 127.0.0.1 --fake-devices 'fake:sound' >" + test::ShellQuote(out) +
      " 2>&1 & echo $!");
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
                               "-of csv=p=0 " + test::ShellQuote(folder.File(c.file))),
              c.streams);
  }
}

TEST(HostCommandLine, AWindowsMediaRecordingOfAKilledProcessDecodesToNearTheKill) {
  // The writer pushes what it has muxed to the file at least once a second,
  // so a process killed while it records leaves a file that decodes up to
  // about a second before the kill.
  test::ScratchFolder folder;
  const std::string file = folder.File("killed.wmv");
  const std::string out = folder.File("out");
  const std::string pid = test::RunCommand(
      "env -u DISPLAY " + std::string(KESTROVA_HOST_PATH) +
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
};

TEST(HostCommandLine, WhatCannotBeDoneIsOneLineAndANonZeroExit) {
  const Refusal cases[] = {
      {"frobnicate", "unknown command frobnicate"},
      {"demo --bogus", "unknown option --bogus"},
      {"demo --seconds", "--seconds wants a value"},
      {"demo --seconds 0", "--seconds wants a whole number"},
      {"demo --size 640by480", "--size wants WIDTHxHEIGHT"},
      {"demo --size", "--size wants a value"},
      {"demo --device 10", "--device wants a driver index"},
      {"preview --parent zero", "--parent wants an X window id"},
      {"preview --parent 0x1234", "--parent needs an X display"},
      {"demo --fake-devices ''", "--fake-devices wants at least one device"},
      {"devices --fake-devices camera", "unknown device 'camera'"},
      {"devices --fake-devices 'fake:sizes=640x0'", "the size '640x0'"},
      {"devices --fake-devices 'fake:refuse=-1'", "refuse wants a count"},
      {"devices --fake-devices 'fake:fps=0'", "fps wants a rate"},
      {"devices --fake-devices 'fake:colour=red'", "unknown fake option 'colour=red'"},
      {"devices --fake-devices 'pattern;pattern;pattern;pattern;pattern;pattern;pattern;pattern;"
       "pattern;pattern;pattern'",
       "at most 10 devices"},
      {"demo --fake-devices pattern --device 3", "there is no driver 3 (1 installed)"},
      {"demo --fake-devices 'fake:refuse=9'", "did not start"},
      {"demo --fake-devices 'pattern;fake:refuse=9' --device 1", "driver 1 refused the connection"},
      {"demo --fake-devices 'fake:sizes=320x240' --size 640x480", "has no size 640x480"},
      {"demo --out ''", "--out wants a folder"},
      {"preview --screenshot ''", "--screenshot wants a file"},
      {"preview --parent zero", "not 'zero'"},
      {"preview --parent -5", "not '-5'"},
      {"preview --parent 0x100000000", "not '0x100000000'"},
      {"preview --parent 12ab", "not '12ab'"},
      {"preview --parent 0x1234", "(for the window 0x1234)"},
      {"copy", "copy needs an X display"},
      {"record", "record wants --file PATH"},
      {"record --file ''", "--file wants a file"},
      {"record --file /tmp --fake-devices pattern", "cannot save the recording '/tmp': it is a folder"},
      {"record --file a.wmv --format mkv", "--format wants avi or wmv"},
      {"record --file a.avi --profile 3", "--profile is for --format wmv"},
      {"record --file a.wmv --format wmv --profile 1000", "--profile wants a whole number from 0 to 999"},
      {"record --file a.wmv --format wmv --profile x", "--profile wants a whole number"},
      {"record --file /nonexistent/a.wmv --fake-devices pattern", "cannot save the recording"},
      {"record --file a.wmv --format wmv --profile 999 --fake-devices pattern",
       "--profile wants an index below"},
      {"record --file a.wmv --format wmv --fake-devices 'fake:nosound'",
       "needs a profile and sound"},
      {"broadcast --port 0", "--port wants a whole number from 1 to 65535"},
      {"broadcast --port 70000", "--port wants a whole number from 1 to 65535"},
      {"broadcast --listen localhost", "--listen wants an IPv4 address"},
      {"broadcast --listen", "--listen wants a value"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.arguments);
    const HostRun run = Host(c.arguments);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("kestrova: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST(HostCommandLine, HelpGoesToTheOutputAndSucceeds) {
  const HostRun run = Host("--help");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const char* option : {"--fake-devices SPEC", "--device N", "--window", "--headless",
                             "--parent XID", "--size WxH", "--zoom", "--out DIR",
                             "kestrova copy [--seconds N]", "--screenshot PATH"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(Host("demo --help").status, 0);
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
bool RunsAs(const std::string& wrap) {
  return Host("--help", {}, wrap).status == 0;
}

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
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_exec);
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
  const std::string readOnly = "unshare -m sh -c 'mount -t tmpfs -o ro tmpfs " + mountPoint +
                               " && exec \"$@\"' readonly";
  if (mountPoint.find_first_of("' \"\\$") == std::string::npos && RunsAs(readOnly)) {
    cases.push_back({"read-only", mountPoint + "/demo", "Read-only file system", readOnly});
    cases.push_back(
        {"an existing read-only folder", mountPoint, "Read-only file system", readOnly});
  } else {
    std::printf("the read-only case is left out: no mount namespace can be made\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HostRun run = Host("demo --seconds 1 --fake-devices pattern --out " +
                                 test::ShellQuote(c.out),
                             {}, c.wrap);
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
    const HostRun run = Host("preview --seconds 1 --fake-devices pattern --screenshot " +
                             test::ShellQuote(c.path));
    ExpectRefusedAtOnce(run, c.path, c.why);
    EXPECT_EQ(run.out.find("ready"), std::string::npos) << run.out;
  }
  // A screenshot that can be saved is, and an existing file is replaced.
  const std::string shot = scratch.File("shot.png");
  std::ofstream(shot) << "old";
  const HostRun run = Host("preview --seconds 1 --size 320x240 --fake-devices pattern "
                           "--screenshot " +
                           test::ShellQuote(shot));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(test::RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height "
                             "-of csv=p=0 " +
                             test::ShellQuote(shot)),
            "png,800,600\n");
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
  test::RunCommand("git -C " + test::ShellQuote(root) +
                       " check-ignore -q kestrova-demo/still.png",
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
    test::RunCommand("cd " + test::ShellQuote(caller.string()) + " && PATH=" +
                         test::ShellQuote(tools.string()) + ":\"$PATH\" sh " + call.script +
                         " --out rel --seconds 2 >/dev/null 2>&1",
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
  run = Host("typelib --unregister");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--unregister is for register"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kestrova
