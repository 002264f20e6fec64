// A file being saved: written under a temporary name in the target's folder
// and put in the target's place only by Commit, once it is complete, so that
// a save that fails leaves whatever had the target's name as it was. The
// temporary file is created exclusively, with mode 0666 less the umask as
// for any new file; one that is not committed is removed with the object.
// Committing renames it over the target: an existing file of that name (or a
// symbolic link there, which is not followed) is replaced as a whole, and the
// new file has its own mode and owner.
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

  // Creates the temporary file beside target. A folder that does not exist
  // is Win32Error, one that may not be written AccessDenied.
  GpStatus Open(const std::string& target);

  bool Write(const void* bytes, size_t count) noexcept override;
  bool Seek(uint64_t position) noexcept override;
  uint64_t Position() const noexcept override { return position_; }
  uint64_t Size() const noexcept override;

  // Writes what is buffered, closes the file and renames it over the
  // target. Ok only when every byte reached the file; otherwise the
  // temporary file is removed and the target is as it was.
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
