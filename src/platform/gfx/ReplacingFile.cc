#include "platform/gfx/ReplacingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/com/FileReplacement.h"

namespace kp::gfx {
namespace {

// Writes all of count bytes at offset, as many calls as it takes.
bool WriteAt(int fd, const uint8_t* bytes, size_t count, uint64_t offset, int& error) {
  while (count > 0) {
    const ssize_t n = pwrite(fd, bytes, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) {
      error = ENOSPC;
      return false;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

ReplacingFile::~ReplacingFile() { Discard(); }

GpStatus ReplacingFile::StatusOf(int error) {
  switch (error) {
    case 0: return Ok;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return AccessDenied;
    case ENOMEM: return OutOfMemory;
    default:
      // A folder that is not there (ENOENT, ENOTDIR), a full disk, an I/O
      // error: the system's own error, as the drawing library reports it.
      return Win32Error;
  }
}

GpStatus ReplacingFile::Open(const std::string& target) {
  if (fd_ >= 0 || target.empty()) return InvalidParameter;
  FinalTarget final;
  if (const int error = ResolveLinks(target, final); error != 0) return StatusOf(error);
  if (final.exists && !S_ISREG(final.info.st_mode)) return AccessDenied;
  buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferBytes);
  // Until it has the old file's owner, the new one is made no more open
  // than the old one was.
  const mode_t createMode = final.exists ? (final.info.st_mode & 0777) : 0666;
  const std::string folder = FolderOf(final.path);
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".kestrova-%016llx.tmp",
                  static_cast<unsigned long long>(TemporaryNameBits()));
    std::string candidate = folder + name;
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
    if (fd >= 0) {
      fd_ = fd;
      temporary_ = std::move(candidate);
      if (final.exists) {
        if (const int error = TakeOwnerAndMode(fd_, final.info); error != 0) {
          Discard();
          return StatusOf(error);
        }
      }
      target_ = std::move(final.path);
      return Ok;
    }
    if (errno != EEXIST) return StatusOf(errno);
  }
  return Win32Error;
}

bool ReplacingFile::Flush() noexcept {
  if (used_ == 0) return true;
  if (!WriteAt(fd_, buffer_.get(), used_, bufferStart_, error_)) return false;
  bufferStart_ += used_;
  if (bufferStart_ > written_) written_ = bufferStart_;
  used_ = 0;
  return true;
}

bool ReplacingFile::Write(const void* bytes, size_t count) noexcept {
  if (fd_ < 0 || error_ != 0) return false;
  if (count == 0) return true;
  auto* from = static_cast<const uint8_t*>(bytes);
  // A write somewhere else than straight after the buffered bytes starts a
  // buffer of its own.
  if (position_ != bufferStart_ + used_) {
    if (!Flush()) return false;
    bufferStart_ = position_;
  }
  while (count > 0) {
    if (used_ == 0 && count >= kBufferBytes) {
      // A large block goes out as it is, without a copy.
      if (!WriteAt(fd_, from, count, position_, error_)) return false;
      position_ += count;
      if (position_ > written_) written_ = position_;
      bufferStart_ = position_;
      return true;
    }
    const size_t n = count < kBufferBytes - used_ ? count : kBufferBytes - used_;
    std::memcpy(buffer_.get() + used_, from, n);
    used_ += n;
    from += n;
    count -= n;
    position_ += n;
    if (used_ == kBufferBytes && !Flush()) return false;
  }
  return true;
}

bool ReplacingFile::Seek(uint64_t position) noexcept {
  if (fd_ < 0 || error_ != 0) return false;
  // off_t is signed; the file cannot reach past its largest value.
  if (position > static_cast<uint64_t>(INT64_MAX)) return false;
  position_ = position;
  return true;
}

uint64_t ReplacingFile::Size() const noexcept {
  const uint64_t buffered = bufferStart_ + used_;
  return buffered > written_ ? buffered : written_;
}

GpStatus ReplacingFile::Failure() const { return StatusOf(error_); }

GpStatus ReplacingFile::Commit() {
  if (fd_ < 0) return WrongState;
  if (error_ == 0) Flush();
  // Whatever close says is the last word on whether the bytes were written.
  if (close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  // What Open found may have been replaced since: a name that no longer
  // holds a regular file (or nothing) is not taken over.
  GpStatus refused = Ok;
  if (error_ == 0) {
    struct stat now {};
    if (lstat(target_.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) refused = AccessDenied;
  }
  if (error_ == 0 && refused == Ok && rename(temporary_.c_str(), target_.c_str()) != 0) {
    error_ = errno;
  }
  if (error_ != 0 || refused != Ok) {
    const GpStatus status = error_ != 0 ? StatusOf(error_) : refused;
    Discard();
    return status;
  }
  temporary_.clear();
  return Ok;
}

void ReplacingFile::Discard() noexcept {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    temporary_.clear();
  }
}

}  // namespace kp::gfx
