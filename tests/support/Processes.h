// Running the independent tools the tests check files with (ffprobe,
// ffmpeg), and a scratch folder that goes with the test. Part of the test
// main, so every test binary has them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::test {

// Runs a shell command; answers its standard output and sets `status` to its
// exit status.
std::string RunCommand(const std::string& command, int* status = nullptr);

// Quotes a path for the shell.
std::string ShellQuote(const std::string& text);

// Video frame `index` of a file decoded by ffmpeg as packed BGR24, rows top
// to bottom in picture terms; empty when ffmpeg fails.
std::vector<uint8_t> DecodeFrameBgr(const std::string& path, int index = 0);

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kestrova::test
