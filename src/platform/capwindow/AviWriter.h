// One AVI file written by a capture: a video stream of uncompressed 24-bit
// frames as the capture window delivers them, and optionally a PCM sound
// stream. The writer is a small state machine:
//
//   Create (makes the file under a temporary name beside the target and
//   writes its header) -> Publish (puts it in the target's place) ->
//   WriteVideo / WriteSound in capture order -> Finish (writes the index,
//   completes the header and closes the file).
//
// Create runs on the capture window's thread, so that a file that cannot be
// created refuses the capture there; Publish, the writes and Finish then run
// on the capture thread, which owns the writer from the stream's start.
// Destroying a published writer finishes it; destroying one that was never
// published removes its file, and the target stays as it was.
//
// A write that fails leaves a file that Finish still completes with what it
// held before: every packet is given room ahead (CaptureFile::Reserve) for
// itself, its index entries and the file's end, and a packet without room
// is not written. After a failure every later write answers false. Not
// thread-safe: one owner at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/capwindow/CaptureDriver.h"

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;

namespace kp {

class CaptureFile;

struct AviVideoFormat {
  int32_t width = 0;
  int32_t height = 0;             // rows are stored bottom-up, as captured
  uint32_t microSecPerFrame = 0;  // the stream's frame period
};

class AviWriter {
 public:
  // Makes the file that is to replace the one at `path` (UTF-8), as
  // CaptureFile does. A sound format with channels 0, or with a sample size
  // other than 8 or 16 bits, gives a file without sound. Answers null when
  // the file cannot be created or has no room for its header and end (with
  // errno set to the reason), or when the format cannot be written.
  static std::unique_ptr<AviWriter> Create(const std::string& path, const AviVideoFormat& video,
                                           const CaptureSoundFormat& sound);
  // Renames the file over the target; false when that fails (the file is
  // then removed with the writer).
  [[nodiscard]] bool Publish();
  ~AviWriter();
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  // The frame's bytes: stride x height, rows bottom-up. Answers false when
  // the file could not take it (the file is then still finished by Finish).
  [[nodiscard]] bool WriteVideo(const uint8_t* frame, uint32_t length);
  // Whole sample blocks of the sound format; a buffer without sound stream
  // is ignored.
  [[nodiscard]] bool WriteSound(const uint8_t* sound, uint32_t length);
  bool HasSound() const { return soundStream_ != nullptr; }
  // Completes and closes the file; later calls do nothing. Answers whether
  // the file was completed (a file completed after a failed write answers
  // true; Failed tells of the write). A file never published is removed.
  bool Finish();

  int64_t FramesWritten() const { return framesWritten_; }
  // A write failed: the file is short of what was captured.
  bool Failed() const { return failed_; }

 private:
  AviWriter() = default;
  // Frees the muxer and its I/O without writing anything more.
  void FreeContexts();
  // Writes one packet whose pts and duration count units of num/den seconds,
  // after the stream's packet at lastPts (in the stream's time base), which
  // it then updates.
  bool WritePacket(AVStream* stream, const uint8_t* data, uint32_t length, int64_t pts,
                   int64_t duration, int num, int den, int64_t& lastPts);

  std::unique_ptr<CaptureFile> file_;
  AVIOContext* io_ = nullptr;  // the muxer's output, onto file_
  AVFormatContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;  // reused for every packet; its data is never owned
  AVStream* videoStream_ = nullptr;
  AVStream* soundStream_ = nullptr;
  uint32_t frameBytes_ = 0;
  uint32_t microSecPerFrame_ = 0;
  uint32_t soundBlockAlign_ = 0;
  uint32_t samplesPerSec_ = 0;
  int64_t framesWritten_ = 0;
  int64_t samplesWritten_ = 0;
  int64_t lastVideoPts_ = INT64_MIN;  // AV_NOPTS_VALUE: nothing written yet
  int64_t lastSoundPts_ = INT64_MIN;
  // The file's chunks so far (empty ones included) and the last video pts
  // the muxer was given in its time base, which tells how many empty
  // chunks it will put before the next frame.
  int64_t chunks_ = 0;
  int64_t videoChunks_ = 0;
  bool finished_ = true;  // nothing to finish until the header is written
  bool published_ = false;
  bool failed_ = false;
};

}  // namespace kp
