// A file being saved: written under a temporary name and put in the
// target's place only by Commit, once it is complete, so that a save that
// fails leaves whatever had the target's name as it was.
//
// What is replaced: a symbolic link at the target is followed to the end of
// its chain, and the save goes to the name found there (a link whose end
// names nothing makes the file there, when that folder exists). Only a
// regular file is replaced; a device node, a FIFO, a socket or a folder at
// that name is refused by Open before anything is made, so no device is
// ever written or unlinked. The temporary file is created exclusively
// beside the file it replaces, so the rename stays inside one folder. It
// takes the old file's permission bits and, where this process may give
// them, its owner and group (a user who is not root keeps its own owner);
// a new file has mode 0666 less the umask. Committing renames it over that
// name: the old file is replaced as a whole, so another hard link to it
// keeps the old bytes, and what the kernel keeps per file (its ACL, its
// extended attributes) is not carried over. One that is not committed is
// removed with the object.
//
// Writes are gathered in a buffer and go to the file in large pieces. The
// first failure is kept (its errno) and every later call answers false.
// Used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/gfx/Gdiplus.h"
#include "platform/gfx/ImageEncoding.h"

namespace kp::gfx {

class ReplacingFile final : public ImageSink {
 public:
  ReplacingFile() = default;
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Follows links from target and creates the temporary file beside the
  // name they end at. A folder that does not exist, or a chain of links
  // that does not end, is Win32Error; a folder that may not be written, or
  // an existing target that is not a regular file, AccessDenied.
  GpStatus Open(const std::string& target);

  bool Write(const void* bytes, size_t count) noexcept override;
  bool Seek(uint64_t position) noexcept override;
  uint64_t Position() const noexcept override { return position_; }
  uint64_t Size() const noexcept override;

  // Writes what is buffered, closes the file and renames it over the
  // target. Ok only when every byte reached the file; otherwise the
  // temporary file is removed and the target is as it was. A target that
  // has become something other than a regular file since Open is not
  // replaced (AccessDenied).
  GpStatus Commit();

  // The status of the first failed write or seek; Ok when none failed.
  GpStatus Failure() const;

  // The status a failed file operation with this errno stands for.
  static GpStatus StatusOf(int error);

 private:
  static constexpr size_t kBufferBytes = 256 * 1024;

  bool Flush() noexcept;
  void Discard() noexcept;

  int fd_ = -1;
  std::string temporary_;
  // The name the links end at, which the temporary file replaces.
  std::string target_;
  std::unique_ptr<uint8_t[]> buffer_;
  // The buffer holds the bytes of the file from bufferStart_ on.
  uint64_t bufferStart_ = 0;
  size_t used_ = 0;
  uint64_t position_ = 0;
  // How far the file itself reaches, not counting the buffer.
  uint64_t written_ = 0;
  int error_ = 0;
};

}  // namespace kp::gfx
