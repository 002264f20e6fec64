// The host's clipboard as a person meets it, under a private Xvfb: what
// `kestrova copy` and the demo copy is pasted by xclip while they run,
// `copy` ends when another program copies something, and on leaving both
// hand the still to a running clipboard manager (a stand-in of the test's
// own), so that it can still be pasted after they are gone.
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XvfbServer.h"
#include "support/ClipboardManagerStandIn.h"
#include "support/Processes.h"
#include "tools/HostProcess.h"

namespace kestrova {
namespace {

using Manager = test::ClipboardManagerStandIn;
using namespace std::chrono_literals;

class HostClipboard : public testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb is not available";
    if (test::RunCommand("command -v xclip").empty()) GTEST_SKIP() << "xclip is not installed";
  }

  std::string Environment() const {
    return "env DISPLAY=" + xvfb_.display() +
           " LSAN_OPTIONS=\"${LSAN_OPTIONS:-}:print_suppressions=0\" ";
  }

  // The host with the given arguments on the private display.
  std::string HostCommand(const std::string& arguments) const {
    return Environment() + KESTROVA_HOST_PATH + " " + arguments;
  }

  // xclip reading the CLIPBOARD; bounded, so a hang fails instead.
  std::string Xclip(const std::string& arguments, int* status = nullptr) const {
    return test::RunCommand("DISPLAY=" + xvfb_.display() +
                                " timeout 10 xclip -selection clipboard " + arguments +
                                " 2>/dev/null",
                            status);
  }

  // The PNG on the clipboard as ffprobe sees it: "png,WIDTH,HEIGHT".
  std::string PastedPng(const test::ScratchFolder& folder) const {
    const std::string file = folder.File("pasted.png");
    int status = -1;
    Xclip("-t image/png -o > " + test::ShellQuote(file), &status);
    if (status != 0) return "xclip failed";
    return Probe(file);
  }

  static std::string Probe(const std::string& file) {
    return test::RunCommand(
        "ffprobe -v error -show_entries stream=codec_name,width,height "
        "-of csv=p=0 " +
        test::ShellQuote(file));
  }

  kp::test::XvfbServer xvfb_;
};

TEST_F(HostClipboard, CopyServesTheStillUntilAnotherProgramCopiesSomething) {
  test::ScratchFolder folder;
  test::HostProcess host(HostCommand("copy --seconds 600 --fake-devices pattern"),
                         folder.File("err"));
  ASSERT_TRUE(host.Started());
  ASSERT_TRUE(host.AwaitLine("serving it", 30s)) << host.Output() << host.Errors();
  EXPECT_NE(host.Output().find("copied a still of Kestrova Test Pattern (640x480)"),
            std::string::npos)
      << host.Output();
  const std::string targets = Xclip("-t TARGETS -o");
  EXPECT_NE(targets.find("image/png\n"), std::string::npos) << targets;
  EXPECT_NE(targets.find("image/bmp\n"), std::string::npos) << targets;
  // Pasted twice: the offer stays while nobody else copies.
  EXPECT_EQ(PastedPng(folder), "png,640,480\n");
  EXPECT_EQ(PastedPng(folder), "png,640,480\n");
  EXPECT_FALSE(host.Wait(0ms).has_value()) << "copy ended while its still was on offer";

  int status = -1;
  // xclip stays behind to serve its text until it loses the selection.
  test::RunCommand("echo hi | DISPLAY=" + xvfb_.display() +
                       " timeout 20 xclip -selection clipboard -i >/dev/null 2>&1",
                   &status);
  ASSERT_EQ(status, 0);
  const auto exit = host.Wait(20s);
  ASSERT_TRUE(exit.has_value()) << "copy went on serving after another program's copy";
  EXPECT_EQ(*exit, 0) << host.Errors();
  EXPECT_NE(host.Output().find("another program took the clipboard\n"), std::string::npos)
      << host.Output();
  EXPECT_EQ(Xclip("-o"), "hi\n");
}

// The demo copies its still while it still has seconds to run, and the
// display can paste it meanwhile.
TEST_F(HostClipboard, TheDemosStillCanBePastedWhileTheDemoRuns) {
  test::ScratchFolder folder;
  test::HostProcess host(HostCommand("demo --seconds 6 --fake-devices pattern --out " +
                                     test::ShellQuote(folder.File("out"))),
                         folder.File("err"));
  ASSERT_TRUE(host.AwaitLine("copied a still to the clipboard", 30s))
      << host.Output() << host.Errors();
  EXPECT_EQ(PastedPng(folder), "png,640,480\n");
  EXPECT_FALSE(host.Wait(0ms).has_value()) << "the pasted still came from a demo that had ended";
  const auto exit = host.Wait(60s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0) << host.Errors();
}

struct LeaveCase {
  const char* name;
  const char* arguments;  // before --fake-devices; the demo's --out follows
  bool demo;
  // Ended by SIGTERM once it serves, instead of running to its end.
  bool terminated;
  int status;
};

void PrintTo(const LeaveCase& c, std::ostream* out) { *out << c.name; }

class HostClipboardLeaving : public HostClipboard, public testing::WithParamInterface<LeaveCase> {};

// When the program that copied ends, a running clipboard manager is asked
// to save the pictures and gets them, so they can still be pasted.
TEST_P(HostClipboardLeaving, AClipboardManagerGetsTheStillOnExit) {
  const LeaveCase& c = GetParam();
  Manager manager(xvfb_.display(), Manager::Behaviour::kSave);
  ASSERT_TRUE(manager.Running());
  test::ScratchFolder folder;
  std::string arguments = std::string(c.arguments) + " --fake-devices pattern";
  if (c.demo) arguments += " --out " + test::ShellQuote(folder.File("out"));
  test::HostProcess host(HostCommand(arguments), folder.File("err"));
  if (c.terminated) {
    ASSERT_TRUE(host.AwaitLine("serving it", 30s)) << host.Output() << host.Errors();
    host.Terminate();
  }
  const auto exit = host.Wait(60s);
  ASSERT_TRUE(exit.has_value()) << host.Output();
  EXPECT_EQ(*exit, c.status) << host.Errors();

  const auto save = manager.AwaitSave(10s);
  ASSERT_TRUE(save.has_value()) << "the clipboard manager was not asked";
  EXPECT_EQ(save->listed, (std::vector<std::string>{"image/png", "image/bmp"}));
  for (const auto& [target, codec] : {std::pair{"image/png", "png"}, {"image/bmp", "bmp"}}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(save->files.count(target), 1u) << "not fetched";
    const std::string file = folder.File(std::string("saved.") + codec);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(save->files.at(target).data()),
               static_cast<std::streamsize>(save->files.at(target).size()));
    EXPECT_EQ(Probe(file), std::string(codec) + ",640,480\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HostClipboardLeaving,
    testing::Values(LeaveCase{"CopyWhenItsTimeIsUp", "copy --seconds 1", false, false, 0},
                    LeaveCase{"CopyTerminated", "copy --seconds 600", false, true, 130},
                    LeaveCase{"Demo", "demo --seconds 2", true, false, 0}),
    [](const testing::TestParamInfo<LeaveCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
