#include "platform/capwindow/CaptureFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace kp {
namespace {

// Names taken by someone else are skipped; this many in a row means
// something other than chance is at work.
constexpr int kNameAttempts = 16;
// As many links as the kernel itself follows in one path.
constexpr int kLinkHops = 40;

// 64 bits for a temporary name. Should the kernel's generator fail, a
// process-wide counter mixed with the clock still gives names that O_EXCL
// tells apart.
uint64_t NameBits() {
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
    return bits;
  }
  static std::atomic<uint64_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<uint64_t>(now) * 0x9E3779B97F4A7C15ULL + counter.fetch_add(1) +
         (static_cast<uint64_t>(getpid()) << 40);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// What the target is once its links are followed, one at a time as the
// kernel would on open, so that a link whose end names nothing still tells
// where the file goes. Answers 0 or an errno.
int Resolve(const std::string& target, std::string& path, bool& exists, struct stat& info) {
  path = target;
  for (int hop = 0;; ++hop) {
    if (lstat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) return errno;
      exists = false;
      return 0;
    }
    if (!S_ISLNK(info.st_mode)) {
      exists = true;
      return 0;
    }
    if (hop == kLinkHops) return ELOOP;
    std::string text(static_cast<size_t>(std::max<off_t>(info.st_size, 255)) + 1, '\0');
    const ssize_t n = readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return errno;
    // A link that grew between lstat and readlink is not worth chasing.
    if (static_cast<size_t>(n) >= text.size()) return ENAMETOOLONG;
    if (n == 0) return ENOENT;
    text.resize(static_cast<size_t>(n));
    path = text.front() == '/' ? text : FolderOf(path) + text;
  }
}

}  // namespace

std::unique_ptr<CaptureFile> CaptureFile::Create(const std::string& target) {
  if (target.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  std::string path;
  bool exists = false;
  struct stat old {};
  if (const int error = Resolve(target, path, exists, old); error != 0) {
    errno = error;
    return nullptr;
  }
  std::unique_ptr<CaptureFile> file(new CaptureFile());
  if (exists && (S_ISCHR(old.st_mode) || S_ISBLK(old.st_mode))) {
    file->fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (file->fd_ < 0) return nullptr;
    file->inPlace_ = true;
    file->target_ = std::move(path);
    return file;
  }
  if (exists && !S_ISREG(old.st_mode)) {
    errno = S_ISDIR(old.st_mode) ? EISDIR : EACCES;
    return nullptr;
  }
  // Until it has the old file's owner, the new one is made no more open
  // than the old one was.
  const mode_t mode = exists ? (old.st_mode & 0777) : 0666;
  const std::string folder = FolderOf(path);
  for (int attempt = 0; attempt < kNameAttempts && file->fd_ < 0; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, ".kestrova-capture-%016llx.tmp",
                  static_cast<unsigned long long>(NameBits()));
    std::string candidate = folder + name;
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      file->fd_ = fd;
      file->temporary_ = std::move(candidate);
    } else if (errno != EEXIST) {
      return nullptr;
    }
  }
  if (file->fd_ < 0) {
    errno = EEXIST;
    return nullptr;
  }
  file->target_ = std::move(path);
  if (exists) {
    // Not this process's to give away: the file stays the writer's, with
    // the old group where that is one of the writer's own. The permission
    // bits come after the owner, whose change clears the set-ID bits.
    if (fchown(file->fd_, old.st_uid, old.st_gid) != 0) {
      const int ignored = fchown(file->fd_, static_cast<uid_t>(-1), old.st_gid);
      (void)ignored;
    }
    if (fchmod(file->fd_, old.st_mode & 07777) != 0) {
      const int error = errno;
      file.reset();  // removes the temporary file
      errno = error;
      return nullptr;
    }
  }
  return file;
}

CaptureFile::~CaptureFile() { Close(); }

bool CaptureFile::Fail(int error) {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
  return false;
}

bool CaptureFile::Write(const uint8_t* bytes, size_t count) {
  if (fd_ < 0 || error_ != 0) return false;
  while (count > 0) {
    const ssize_t n = write(fd_, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    if (n == 0) return Fail(ENOSPC);
    bytes += n;
    count -= static_cast<size_t>(n);
    position_ += n;
  }
  size_ = std::max(size_, position_);
  return true;
}

int64_t CaptureFile::Seek(int64_t offset, int whence) {
  if (fd_ < 0 || error_ != 0) return -1;
  const off_t at = lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) {
    Fail(errno);
    return -1;
  }
  position_ = at;
  return at;
}

bool CaptureFile::Reserve(uint64_t end) {
  if (fd_ < 0 || error_ != 0) return false;
  // A device has no room of its own to keep, and no size limit applies.
  if (inPlace_ || end <= reserved_) return true;
  rlimit limit{};
  uint64_t most = UINT64_MAX;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    most = limit.rlim_cur;
  }
  if (end > most || end > static_cast<uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return false;
  }
  if (!canAllocate_) {
    reserved_ = end;
    return true;
  }
  // A step ahead when there is room for it; just what is needed when not.
  const uint64_t ahead = std::min({std::max(end, reserved_ + kReserveStep), most,
                                   static_cast<uint64_t>(INT64_MAX)});
  uint64_t want = ahead;
  for (;;) {
    if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_),
                  static_cast<off_t>(want - reserved_)) == 0) {
      reserved_ = want;
      return true;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EOPNOTSUPP || error == ENOSYS) {
      // The file system cannot allocate ahead: the writes take their
      // chance, within the size limit.
      canAllocate_ = false;
      reserved_ = end;
      return true;
    }
    if ((error == ENOSPC || error == EDQUOT || error == EFBIG) && want > end) {
      want = end;
      continue;
    }
    // A refusal costs only what would have been written; what the file holds
    // and the room kept for its end stay usable.
    errno = error;
    return false;
  }
}

bool CaptureFile::Publish() {
  if (fd_ < 0 || error_ != 0) return false;
  if (published_ || inPlace_) {
    published_ = true;
    return true;
  }
  // What Create found may have been replaced since: a name that now holds
  // something other than a regular file is not taken over.
  struct stat now {};
  if (lstat(target_.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
    return Fail(S_ISDIR(now.st_mode) ? EISDIR : EACCES);
  }
  if (rename(temporary_.c_str(), target_.c_str()) != 0) return Fail(errno);
  published_ = true;
  return true;
}

bool CaptureFile::Close() {
  if (fd_ < 0) return false;
  // Blocks allocated ahead and not written go back to the file system; a
  // truncation to the file's own size drops them.
  if (!inPlace_ && canAllocate_ && reserved_ > static_cast<uint64_t>(size_)) {
    struct stat info {};
    if (fstat(fd_, &info) == 0 && ftruncate(fd_, info.st_size) != 0) Fail(errno);
  }
  if (close(fd_) != 0) Fail(errno);
  fd_ = -1;
  if (!published_ && !temporary_.empty()) unlink(temporary_.c_str());
  return error_ == 0;
}

}  // namespace kp
