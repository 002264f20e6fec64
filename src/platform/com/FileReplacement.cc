#include "platform/com/FileReplacement.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace kp {
namespace {

constexpr int kLinkHops = 40;

// The text of the link at path; an errno when it cannot be read.
int ReadLink(const std::string& path, size_t sizeHint, std::string& text) {
  size_t size = sizeHint + 1 > 256 ? sizeHint + 1 : 256;
  for (;;) {
    text.resize(size);
    const ssize_t n = readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      return 0;
    }
    // The link grew since lstat, or lstat gave no size: try a larger buffer.
    if (size >= (1u << 20)) return ENAMETOOLONG;
    size *= 2;
  }
}

}  // namespace

uint64_t TemporaryNameBits() {
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
    return bits;
  }
  static std::atomic<uint64_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<uint64_t>(now) * 0x9E3779B97F4A7C15ull + counter.fetch_add(1) +
         (static_cast<uint64_t>(getpid()) << 40);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int ResolveLinks(const std::string& path, FinalTarget& out) {
  std::string current = path;
  for (int hop = 0;; ++hop) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0) {
      if (errno != ENOENT) return errno;
      out.path = std::move(current);
      out.exists = false;
      return 0;
    }
    if (!S_ISLNK(info.st_mode)) {
      out.path = std::move(current);
      out.exists = true;
      out.info = info;
      return 0;
    }
    if (hop == kLinkHops) return ELOOP;
    std::string text;
    if (const int error = ReadLink(current, static_cast<size_t>(info.st_size), text); error != 0) {
      return error;
    }
    if (text.empty()) return ENOENT;
    current = text.front() == '/' ? std::move(text) : FolderOf(current) + text;
  }
}

int TakeOwnerAndMode(int fd, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Not this process's to give away: the file stays the writer's, with
    // the old group where that is one of the writer's own.
    const int ignored = fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    (void)ignored;
  }
  return fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

}  // namespace kp
