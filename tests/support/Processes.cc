/*
 * Runs shell commands through popen and collects their output, which also carries decoded video
 * frames back as raw bytes.
 */
#include "support/Processes.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kestrova::test {

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int raw = pclose(pipe);
  // A command ended by a signal has no exit status and reports -1, as a failed popen does.
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<uint8_t> DecodeFrameBgr(const std::string& path, int index) {
  int status = 0;
  const std::string out =
      RunCommand("ffmpeg -v error -i " + ShellQuote(path) + " -vf " +
                     ShellQuote("select=eq(n\\," + std::to_string(index) + ")") +
                     " -frames:v 1 -f rawvideo -pix_fmt bgr24 -",
                 &status);
  if (status != 0) return {};
  return std::vector<uint8_t>(out.begin(), out.end());
}

ScratchFolder::ScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-XXXXXX").string();
  // mkdtemp fills in the pattern in place. On failure path_ stays empty and the destructor removes
  // nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace kestrova::test
