/*
 * Checks which folder GetWindowsDirectoryA reports. A folder set through KpSetWindowsDirectory
 * wins over the KESTROVA_CATALOGUE_DIR variable, which wins over the default folder holding the
 * catalogue. Both settings belong to the whole process, so the tests clear the override before
 * they start and undo what they set.
 */
#include "platform/media/WindowsDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

// The size query counts the terminator; the filling call returns the length without it, hence
// needed - 1.
std::string WindowsDirectory() {
  const UINT needed = GetWindowsDirectoryA(nullptr, 0);
  EXPECT_GT(needed, 1u);
  std::string folder(needed, '\0');
  EXPECT_EQ(GetWindowsDirectoryA(folder.data(), needed), needed - 1);
  folder.resize(needed - 1);
  return folder;
}

TEST(WindowsDirectory, ByDefaultHoldsTheProfileCatalogue) {
  KpSetWindowsDirectory(nullptr);
  const std::string folder = WindowsDirectory();
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(folder) / "WMSysPr9.prx"))
      << folder;
}

TEST(WindowsDirectory, IsTheLibrarysFolderOrTheOneTheEnvironmentNames) {
  KpSetWindowsDirectory(nullptr);
  // The library's own folder, never the source tree's.
  EXPECT_EQ(WindowsDirectory().find("src/platform/media"), std::string::npos);
  // The trailing slash must be gone from the answer.
  setenv("KESTROVA_CATALOGUE_DIR", "/opt/kestrova/share/", 1);
  EXPECT_EQ(WindowsDirectory(), "/opt/kestrova/share");
  // A host's own choice comes first.
  KpSetWindowsDirectory("/srv/profiles");
  EXPECT_EQ(WindowsDirectory(), "/srv/profiles");
  KpSetWindowsDirectory(nullptr);
  unsetenv("KESTROVA_CATALOGUE_DIR");
  EXPECT_TRUE(
      std::filesystem::is_regular_file(std::filesystem::path(WindowsDirectory()) / "WMSysPr9.prx"));
}

TEST(WindowsDirectory, CanBePointedElsewhereAndBack) {
  KpSetWindowsDirectory(nullptr);
  const std::string original = WindowsDirectory();
  KpSetWindowsDirectory("/srv/profiles/");
  EXPECT_EQ(WindowsDirectory(), "/srv/profiles");
  // A buffer one byte short: nothing written, the size needed answered.
  char small[13] = "unchanged";
  // "/srv/profiles" has 13 characters, so 14 bytes are needed and 13 are one too few.
  EXPECT_EQ(GetWindowsDirectoryA(small, sizeof small), 14u);
  EXPECT_STREQ(small, "unchanged");
  // An empty string drops the override just as null does.
  KpSetWindowsDirectory("");
  EXPECT_EQ(WindowsDirectory(), original);
}

}  // namespace
