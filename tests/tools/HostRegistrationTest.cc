// The host's register command meets registry files as users leave them: a
// damaged one is refused in one line that says which file, which line and
// what is wrong there, and kept as it was; one reached through a symbolic
// link is registered in the file the link names, the link staying a link.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/Processes.h"

namespace kestrova {
namespace {

struct HostRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The host's register command with KESTROVA_REGISTRY set to `registry`.
HostRun Register(const std::string& registry, const std::string& arguments = {}) {
  test::ScratchFolder folder;
  const std::string err = folder.File("err");
  HostRun run;
  // Under the sanitizers the leak checker would add its list of the
  // suppressions used to the error stream.
  run.out = test::RunCommand(
      "env -u DISPLAY LSAN_OPTIONS=\"${LSAN_OPTIONS:-}:print_suppressions=0\" KESTROVA_REGISTRY=" +
          test::ShellQuote(registry) + " " + std::string(KESTROVA_HOST_PATH) + " register " +
          arguments + " 2>" + test::ShellQuote(err),
      &run.status);
  run.err = test::RunCommand("cat " + test::ShellQuote(err));
  return run;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HostRegistration, ADamagedRegistryIsRefusedWithItsFileLineAndReasonAndKept) {
  const std::string magic = "KESTROVA REGISTRY 1\n";
  const struct {
    const char* what;
    std::string text;
    std::string where;  // after the file's name
  } cases[] = {
      {"a value without a key", magic + "value \"v\" sz \"x\"\nkey\nend\n",
       ":2: a value without a key"},
      {"cut short", magic + "key\nkey \"CLSID\"\n",
       ":4: the file ends before its \"end\" line: it was cut short"},
      {"a bad escape", magic + "key\nkey \"A\\q\"\nend\n", ":3: an unknown escape \\q"},
      {"another file", "[settings]\nvolume=11\n",
       ":1: not a registry file: the first line is not \"KESTROVA REGISTRY 1\""},
      {"empty", "",
       ": the file is empty; a registry file starts with the line \"KESTROVA REGISTRY 1\""},
  };
  test::ScratchFolder folder;
  const std::string registry = folder.File("registry");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(registry, std::ios::binary | std::ios::trunc) << c.text;
    for (const char* arguments : {"", "--unregister"}) {
      SCOPED_TRACE(arguments);
      const HostRun run = Register(registry, arguments);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      const std::string said = registry + c.where + "\n";
      EXPECT_TRUE(run.err.starts_with("kestrova: ")) << run.err;
      EXPECT_TRUE(run.err.ends_with(said)) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_EQ(FileText(registry), c.text) << "kept byte for byte";
    }
  }
}

TEST(HostRegistration, ARegistryReachedThroughALinkIsRegisteredInTheFileItNames) {
  test::ScratchFolder folder;
  std::filesystem::create_directories(folder.File("kept"));
  std::filesystem::create_symlink("kept/registry", folder.File("registry"));
  const HostRun registered = Register(folder.File("registry"));
  ASSERT_EQ(registered.status, 0) << registered.err;
  EXPECT_TRUE(std::filesystem::is_symlink(folder.File("registry")));
  EXPECT_NE(FileText(folder.File("kept/registry")).find("\"Kestrova.VideoCapture\" \"CurVer\""),
            std::string::npos);
  const HostRun unregistered = Register(folder.File("registry"), "--unregister");
  EXPECT_EQ(unregistered.status, 0) << unregistered.err;
  EXPECT_TRUE(std::filesystem::is_symlink(folder.File("registry")));
  EXPECT_EQ(FileText(folder.File("kept/registry")).find("Kestrova.VideoCapture"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrova
