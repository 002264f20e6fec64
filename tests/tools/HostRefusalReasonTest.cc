// The kestrova host meets the control's refusals as a user does: one line
// on the error stream that says what did not start and why, the reason the
// control logged told within it rather than on a line of its own; and the
// simulated devices the environment names, for a host that passes nothing.
#include <string>

#include <gtest/gtest.h>

#include "support/Loopback.h"
#include "support/Processes.h"

namespace kestrova {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the host headless in a scratch folder, with `environment` before it.
Outcome RunHost(const std::string& arguments, const std::string& environment = {}) {
  test::ScratchFolder folder;
  const std::string err = folder.File("err");
  Outcome run;
  run.out =
      test::RunCommand("cd " + test::ShellQuote(folder.File("")) +
                           " && env -u DISPLAY -u KESTROVA_LOG LSAN_OPTIONS=\"${LSAN_OPTIONS:-}:"
                           "print_suppressions=0\" " +
                           environment + " " + std::string(KESTROVA_HOST_PATH) + " " + arguments +
                           " 2>" + test::ShellQuote(err),
                       &run.status);
  run.err = test::RunCommand("cat " + test::ShellQuote(err));
  return run;
}

TEST(HostRefusalReason, ARefusedStartIsOneLineWithTheControlsReason) {
  const std::string port = std::to_string(test::FreePort());
  const struct {
    std::string arguments;
    std::string line;
  } cases[] = {
      // The control's guard: told as the reason of the host's own line.
      {"preview --seconds 1 --fake-devices 'fake:refuse=1'",
       "kestrova: the preview did not start: no frame size is chosen (the device's sizes are "
       "unknown, or it offered none)\n"},
      // The writer's own sentence, which names what did not start.
      {"record --seconds 1 --format wmv --file x.wmv --fake-devices 'fake:nosound'",
       "kestrova: the Windows Media recording into 'x.wmv' did not start: the profile has sound "
       "and the device has none (a Windows Media recording needs a profile and sound)\n"},
      {"broadcast --seconds 1 --listen 127.0.0.1 --port " + port + " --fake-devices fake:nosound",
       "kestrova: the broadcast on port " + port +
           " did not start: the profile has sound and the device has none (a broadcast needs a "
           "profile and sound)\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = RunHost(c.arguments);
    EXPECT_EQ(run.status, 1) << c.arguments;
    EXPECT_EQ(run.err, c.line) << c.arguments;
  }
}

TEST(HostRefusalReason, TheEnvironmentsSimulatedDevicesAreTheHostsDevices) {
  const Outcome named =
      RunHost("devices", "KESTROVA_SIMULATED_DEVICES='fake:name=Door Cam,sizes=320x240;pattern'");
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.err, "");
  EXPECT_EQ(named.out.rfind("2 capture drivers\n0: Door Cam (1.0)\n  sizes: 320x240\n1: Kestrova "
                            "Test Pattern (Kestrova 1.0)\n",
                            0),
            0u)
      << named.out;
  // A bad value is told once, with its place, and the machine's devices
  // (the test pattern last among them) are listed.
  const Outcome bad = RunHost("devices", "KESTROVA_SIMULATED_DEVICES='fake:sizes=320x240;webcam'");
  EXPECT_EQ(bad.status, 0) << bad.err;
  EXPECT_EQ(bad.err,
            "kestrova: warning: KESTROVA_SIMULATED_DEVICES was refused, so the machine's devices "
            "are listed: at character 20 (device 2): unknown device 'webcam' (pattern, or fake "
            "with options)\n");
  EXPECT_NE(bad.out.find(": Kestrova Test Pattern (Kestrova 1.0)\n"), std::string::npos) << bad.out;
  // The command line's devices come before the environment's.
  const Outcome both =
      RunHost("devices --fake-devices 'fake:name=Line Cam'", "KESTROVA_SIMULATED_DEVICES=pattern");
  EXPECT_EQ(both.out.rfind("1 capture driver\n0: Line Cam (1.0)\n", 0), 0u) << both.out;
}

}  // namespace
}  // namespace kestrova
