// The kestrova host's command line as a user or a host's own test meets it:
// simulated devices in place of the machine's, the choice of device and
// size, and one clear line with a non-zero exit for anything it cannot do.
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

// Runs the host headless with its output and error streams apart.
HostRun Host(const std::string& arguments) {
  test::ScratchFolder folder;
  const std::string err = folder.File("err");
  HostRun run;
  // Under the sanitizers the leak checker would add its list of the
  // suppressions used to the error stream.
  run.out = test::RunCommand("env -u DISPLAY LSAN_OPTIONS=\"${LSAN_OPTIONS:-}:print_suppressions=0\" " +
                                 std::string(KESTROVA_HOST_PATH) + " " +
                                 arguments + " 2>" + test::ShellQuote(err),
                             &run.status);
  run.err = test::RunCommand("cat " + test::ShellQuote(err));
  return run;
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
                             "--parent XID", "--size WxH", "--zoom", "--out DIR"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(Host("demo --help").status, 0);
}

}  // namespace
}  // namespace kestrova
