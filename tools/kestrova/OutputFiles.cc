/*
 * Tries each output destination by really creating or opening something there and then removing
 * what it made, so the reason for a refusal comes from the system itself.
 */
#include "OutputFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kestrova::host {

bool PrepareFolder(const std::string& folder, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    error = "the output folder '" + folder + "' is not a folder";
    return false;
  }
  // A status that could not be read also counts as not existing, so it lands here and
  // create_directories supplies the reason.
  if (!fs::exists(status)) {
    fs::create_directories(folder, ec);
    if (ec) {
      error = "cannot make the output folder '" + folder + "': " + ec.message();
      return false;
    }
  }
  std::string probe = (fs::path(folder) / ".kestrova-XXXXXX").string();
  // mkstemp overwrites the six X's in place, so afterwards probe holds the name that unlink needs.
  const int fd = mkstemp(probe.data());
  if (fd < 0) {
    error = "cannot write in the output folder '" + folder + "': " + std::strerror(errno);
    return false;
  }
  close(fd);
  unlink(probe.c_str());
  return true;
}

bool CheckWritableFile(const std::string& path, const char* what, std::string& error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = std::string("cannot save the ") + what + " '" + path + "': it is a folder";
    return false;
  }
  // Asked before the open, since O_CREAT makes an absent file; without O_TRUNC an existing one
  // keeps its contents.
  const bool existed = access(path.c_str(), F_OK) == 0;
  // Without waiting: a pipe nobody reads refuses at once.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    error = std::string("cannot save the ") + what + " '" + path + "': " + std::strerror(errno);
    return false;
  }
  close(fd);
  if (!existed) unlink(path.c_str());
  return true;
}

std::string FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Any failure to read the size, not just absence, gives "missing".
  if (ec) return "missing";
  return std::to_string(size) + " bytes";
}

}  // namespace kestrova::host
