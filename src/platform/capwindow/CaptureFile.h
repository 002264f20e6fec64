// The file an AVI capture is written into, below the AVI writer. It keeps an
// existing file of the target's name safe until the capture has really
// started, and it keeps room for the file's end so that a capture that runs
// out of room can still complete what it wrote.
//
// Create makes a new file under a temporary name in the target's folder,
// exclusively, so that nothing of anyone else's is opened or truncated.
// Publish renames it over the target: an existing file there is replaced as
// a whole, and the new file has the old one's permission bits (and its owner,
// where this process may give it). A file that is never published is removed when it is closed, so
// a refused capture leaves the target as it was and nothing else behind. A symbolic link at the
// target is followed to the name at its end, so the link stays and the file it leads to is
// replaced. A device at the target (such as /dev/null or /dev/full) is written in place: there is
// no file to keep, and a rename would replace the device's node; Publish then does nothing. A
// folder, a pipe or a socket at the target refuses the file.
//
// Room. Reserve(end) answers whether the file can grow to `end` bytes (false,
// with errno, leaves the file as usable as before). It
// allocates the blocks up to there ahead of the writes (fallocate, keeping
// the file's size), so that a write below a reserved end cannot fail for a
// disk that another writer filled meanwhile; and it checks the process's
// file-size limit, so that no write crosses it (crossing it raises SIGXFSZ,
// which ends a process that has not set it aside). On a file system that
// cannot allocate ahead, only the limit is checked. Close gives back the
// blocks reserved beyond the file's end.
//
// Writes go to the current position; the first error is kept (its errno) and
// every later write answers false. Used by one thread at a time: the capture
// window's thread creates it, the capture thread writes, publishes and
// closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kp {

class CaptureFile {
 public:
  // Null, with errno set, when the file cannot be made.
  static std::unique_ptr<CaptureFile> Create(const std::string& target);
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  [[nodiscard]] bool Write(const uint8_t* bytes, size_t count);
  // As lseek; -1 (and the errno kept) on failure.
  int64_t Seek(int64_t offset, int whence);
  // How far the writes have reached.
  int64_t Size() const { return size_; }
  // Where the next write goes.
  int64_t Position() const { return position_; }
  [[nodiscard]] bool Reserve(uint64_t end);

  [[nodiscard]] bool Publish();
  bool Published() const { return published_; }

  // Closes the file, first giving back the blocks reserved beyond its end;
  // an unpublished file is removed. Answers whether every write and the
  // close succeeded. Later calls answer false.
  bool Close();

  // The errno of the first failure; 0 when none failed.
  int Error() const { return error_; }

 private:
  CaptureFile() = default;
  bool Fail(int error);

  // One step of reservation beyond what a write needs, so that a stream of
  // frames does not allocate block by block.
  static constexpr uint64_t kReserveStep = 8ULL * 1024 * 1024;

  int fd_ = -1;
  bool inPlace_ = false;
  bool published_ = false;
  bool canAllocate_ = true;
  std::string temporary_;  // the name written to until Publish
  std::string target_;     // the name at the end of the target's links
  int64_t position_ = 0;
  int64_t size_ = 0;
  uint64_t reserved_ = 0;
  int error_ = 0;
};

}  // namespace kp
