// The libavformat output onto a CaptureFile: an AVIOContext whose writes and
// seeks go to the file, for a muxer given it with AVFMT_FLAG_CUSTOM_IO. Used
// by the AVI writer and the Windows Media writer.
//
// A write answers the file's errno as an AVERROR once the file has failed. A
// write that would take the file beyond the process's file-size limit is
// refused (EFBIG) before anything of it is written, so that the limit never
// raises SIGXFSZ; writes within the room a caller reserved cost nothing more.
// Seeks go to the file; AVSEEK_SIZE answers how far the writes have reached.
// The context borrows the file, which must outlive it. Internal to the
// platform.
#pragma once

struct AVIOContext;

namespace kp {

class CaptureFile;

// Null when out of memory. `bufferBytes` is the muxer's output buffer: what
// it gathers before handing it to the file.
AVIOContext* OpenCaptureFileIo(CaptureFile& file, int bufferBytes);
// Frees the context and its buffer without flushing it; null is left alone.
void FreeCaptureFileIo(AVIOContext*& io);

}  // namespace kp
