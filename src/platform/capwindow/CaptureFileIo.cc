/*
 * Two callbacks turn libavformat's writes and seeks into CaptureFile calls; the file travels to
 * them as the context's opaque pointer.
 */
#include "platform/capwindow/CaptureFileIo.h"

#include <cerrno>
#include <cstdint>

#include "platform/capwindow/CaptureFile.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace kp {
namespace {

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using IoBytes = const uint8_t*;
#else
using IoBytes = uint8_t*;
#endif

int WriteToFile(void* opaque, IoBytes bytes, int count) {
  auto* file = static_cast<CaptureFile*>(opaque);
  // The casts below would turn a negative count into a huge unsigned size.
  if (count < 0) return AVERROR(EINVAL);
  // Reserve answers at once below the reserved end; beyond it, it checks
  // the size limit and takes the blocks ahead.
  if (file->Error() == 0 && !file->Reserve(static_cast<uint64_t>(file->Position()) + count)) {
    // AVERROR(0) is 0, which would not read as an error, hence EIO when errno is unset.
    return AVERROR(errno != 0 ? errno : EIO);
  }
  if (!file->Write(bytes, static_cast<size_t>(count))) return AVERROR(file->Error());
  return count;
}

int64_t SeekInFile(void* opaque, int64_t offset, int whence) {
  auto* file = static_cast<CaptureFile*>(opaque);
  if ((whence & AVSEEK_SIZE) != 0) return file->Size();
  // AVSEEK_FORCE is a flag bit mixed into whence; without it the plain seek origin remains.
  const int64_t at = file->Seek(offset, whence & ~AVSEEK_FORCE);
  return at >= 0 ? at : AVERROR(file->Error());
}

}  // namespace

AVIOContext* OpenCaptureFileIo(CaptureFile& file, int bufferBytes) {
  auto* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(bufferBytes)));
  if (buffer == nullptr) return nullptr;
  AVIOContext* io =
      avio_alloc_context(buffer, bufferBytes, 1, &file, nullptr, &WriteToFile, &SeekInFile);
  if (io == nullptr) av_free(buffer);
  return io;
}

void FreeCaptureFileIo(AVIOContext*& io) {
  if (io == nullptr) return;
  // The context's own pointer is freed, since libavformat may have replaced the buffer, and
  // avio_context_free leaves it allocated.
  av_freep(&io->buffer);
  avio_context_free(&io);
}

}  // namespace kp
