#include "platform/capwindow/CaptureFile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/com/FileReplacement.h"

namespace kp {

std::unique_ptr<CaptureFile> CaptureFile::Create(const std::string& target) {
  if (target.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  FinalTarget final;
  if (const int error = ResolveLinks(target, final); error != 0) {
    errno = error;
    return nullptr;
  }
  std::string path = std::move(final.path);
  const bool exists = final.exists;
  const struct stat& old = final.info;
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
  for (int attempt = 0; attempt < kTemporaryNameAttempts && file->fd_ < 0; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, ".kestrova-capture-%016llx.tmp",
                  static_cast<unsigned long long>(TemporaryNameBits()));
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
    if (const int error = TakeOwnerAndMode(file->fd_, old); error != 0) {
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
  const uint64_t ahead =
      std::min({std::max(end, reserved_ + kReserveStep), most, static_cast<uint64_t>(INT64_MAX)});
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
