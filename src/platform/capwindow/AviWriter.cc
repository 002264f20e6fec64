#include "platform/capwindow/AviWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/capwindow/CaptureFile.h"
#include "platform/capwindow/CaptureFileIo.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

namespace kp {
namespace {

// The row length of a 24-bit bitmap, rounded up to whole 32-bit words.
uint64_t Stride(int32_t width) { return ((static_cast<uint64_t>(width) * 24 + 31) & ~31ULL) / 8; }

AVCodecID SoundCodec(uint16_t bitsPerSample) {
  switch (bitsPerSample) {
    case 8: return AV_CODEC_ID_PCM_U8;  // 8-bit PCM is unsigned
    case 16: return AV_CODEC_ID_PCM_S16LE;
    default: return AV_CODEC_ID_NONE;
  }
}

// The muxer's output buffer: large writes go to the file in pieces this big.
constexpr int kIoBufferBytes = 256 * 1024;

// Room kept beyond the packets for the file's end: the header's fields and
// the index's chunk headers, and the few bytes each new RIFF list of a file
// beyond a gigabyte takes, for hundreds of them.
constexpr uint64_t kEndRoom = 64 * 1024;
// What each chunk adds to the file's indexes: 16 bytes in idx1 and 8 in the
// OpenDML index of its RIFF list, with room to spare.
constexpr uint64_t kIndexBytesPerChunk = 32;

}  // namespace

std::unique_ptr<AviWriter> AviWriter::Create(const std::string& path, const AviVideoFormat& video,
                                             const CaptureSoundFormat& sound) {
  if (path.empty() || video.width <= 0 || video.height <= 0 || video.microSecPerFrame == 0) {
    return nullptr;
  }
  const uint64_t frameBytes = Stride(video.width) * static_cast<uint64_t>(video.height);
  if (frameBytes > INT32_MAX) return nullptr;  // an AVPacket's size is an int

  std::unique_ptr<AviWriter> writer(new AviWriter());
  writer->frameBytes_ = static_cast<uint32_t>(frameBytes);
  writer->microSecPerFrame_ = video.microSecPerFrame;
  writer->file_ = CaptureFile::Create(path);
  // A disk without room for the header and the file's end refuses the
  // capture at once. The file's errno outlives the writer's removal.
  if (!writer->file_ || !writer->file_->Reserve(kEndRoom)) {
    const int error = errno;
    writer.reset();
    errno = error;
    return nullptr;
  }
  // Failures come back as answers, never on the process's error stream.
  av_log_set_level(AV_LOG_QUIET);
  if (avformat_alloc_output_context2(&writer->context_, nullptr, "avi", nullptr) < 0 ||
      writer->context_ == nullptr) {
    return nullptr;
  }
  writer->packet_ = av_packet_alloc();
  if (writer->packet_ == nullptr) return nullptr;

  AVStream* videoStream = avformat_new_stream(writer->context_, nullptr);
  if (videoStream == nullptr) return nullptr;
  writer->videoStream_ = videoStream;
  AVCodecParameters* vp = videoStream->codecpar;
  vp->codec_type = AVMEDIA_TYPE_VIDEO;
  vp->codec_id = AV_CODEC_ID_RAWVIDEO;
  // Tag 0 is BI_RGB: readers take the rows bottom-up, as the frames are.
  vp->codec_tag = 0;
  vp->format = AV_PIX_FMT_BGR24;
  vp->bits_per_coded_sample = 24;
  vp->width = video.width;
  vp->height = video.height;
  // The muxer declares raw RGB top-down unless the extradata ends with this
  // marker; with it, the header keeps the positive height, so that readers
  // take the rows bottom-up as the capture delivers them and nothing is
  // flipped per frame. The marker itself is not written.
  static constexpr char kBottomUp[] = "BottomUp";
  vp->extradata =
      static_cast<uint8_t*>(av_mallocz(sizeof kBottomUp + AV_INPUT_BUFFER_PADDING_SIZE));
  if (vp->extradata == nullptr) return nullptr;
  std::memcpy(vp->extradata, kBottomUp, sizeof kBottomUp);
  vp->extradata_size = sizeof kBottomUp;
  const int period = static_cast<int>(std::min<uint32_t>(video.microSecPerFrame, INT32_MAX));
  videoStream->time_base = AVRational{period, 1000000};
  videoStream->avg_frame_rate = AVRational{1000000, period};

  const AVCodecID soundCodec = SoundCodec(sound.bitsPerSample);
  if (sound.channels > 0 && sound.samplesPerSec > 0 && soundCodec != AV_CODEC_ID_NONE &&
      sound.samplesPerSec <= INT32_MAX) {
    AVStream* soundStream = avformat_new_stream(writer->context_, nullptr);
    if (soundStream == nullptr) return nullptr;
    writer->soundStream_ = soundStream;
    writer->soundBlockAlign_ = static_cast<uint32_t>(sound.channels) * (sound.bitsPerSample / 8);
    writer->samplesPerSec_ = sound.samplesPerSec;
    AVCodecParameters* sp = soundStream->codecpar;
    sp->codec_type = AVMEDIA_TYPE_AUDIO;
    sp->codec_id = soundCodec;
    sp->codec_tag = 0;
    av_channel_layout_default(&sp->ch_layout, sound.channels);
    sp->sample_rate = static_cast<int>(sound.samplesPerSec);
    sp->bits_per_coded_sample = sound.bitsPerSample;
    sp->block_align = static_cast<int>(writer->soundBlockAlign_);
    // The muxer derives the stream's rate from the bit rate.
    sp->bit_rate = static_cast<int64_t>(sound.samplesPerSec) * writer->soundBlockAlign_ * 8;
    soundStream->time_base = AVRational{1, static_cast<int>(sound.samplesPerSec)};
  }

  // The muxer writes through the capture file, which keeps the room for
  // the end and puts the file in the target's place when told.
  writer->io_ = OpenCaptureFileIo(*writer->file_, kIoBufferBytes);
  if (writer->io_ == nullptr) return nullptr;
  // The muxer flushes at every packet what has reached this much, so the
  // file gets large writes rather than one per packet.
  writer->io_->min_packet_size = kIoBufferBytes;
  writer->context_->pb = writer->io_;
  writer->context_->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_write_header(writer->context_, nullptr) < 0) return nullptr;
  writer->finished_ = false;
  return writer;
}

AviWriter::~AviWriter() {
  // A file that never took the target's place is dropped whole: its
  // CaptureFile removes it.
  if (published_) Finish();
  FreeContexts();
}

void AviWriter::FreeContexts() {
  av_packet_free(&packet_);
  if (context_ != nullptr) {
    // The I/O is ours (AVFMT_FLAG_CUSTOM_IO): the muxer's context lets it be.
    avformat_free_context(context_);
    context_ = nullptr;
  }
  FreeCaptureFileIo(io_);
}

bool AviWriter::Publish() {
  if (finished_ || file_ == nullptr) return false;
  if (!file_->Publish()) return false;
  published_ = true;
  return true;
}

bool AviWriter::WritePacket(AVStream* stream, const uint8_t* data, uint32_t length, int64_t pts,
                            int64_t duration, int num, int den, int64_t& lastPts) {
  // The muxer may have chosen a coarser time base than asked for (it caps
  // video at 600 units a second for rates beyond 1000 frames a second); a
  // packet still follows the one before, so that none is lost or refused.
  int64_t streamPts = av_rescale_q(pts, AVRational{num, den}, stream->time_base);
  if (lastPts != AV_NOPTS_VALUE && streamPts <= lastPts) streamPts = lastPts + 1;
  // The packet borrows the caller's bytes: with no buffer reference the
  // muxer neither keeps nor frees them, and nothing is allocated per packet.
  av_packet_unref(packet_);
  packet_->data = const_cast<uint8_t*>(data);
  packet_->size = static_cast<int>(length);
  packet_->stream_index = stream->index;
  packet_->pts = streamPts;
  packet_->dts = streamPts;
  packet_->duration =
      std::max<int64_t>(av_rescale_q(duration, AVRational{num, den}, stream->time_base), 1);
  packet_->flags = AV_PKT_FLAG_KEY;
  // A video stream's dts that jumps ahead makes the muxer put an empty
  // chunk for every frame it skips, after the stream's first.
  int64_t chunks = 1;
  if (stream == videoStream_) {
    if (videoChunks_ > 0 && streamPts > videoChunks_) chunks += streamPts - videoChunks_;
  }
  // The packet goes in only when the file has room for it, its index
  // entries and the file's end, so that a file that runs out of room still
  // ends with a complete index of what it holds.
  const int64_t at = avio_tell(context_->pb);
  const uint64_t end = static_cast<uint64_t>(std::max<int64_t>(at, 0)) + 8 * chunks + length +
                       (length & 1) +
                       kIndexBytesPerChunk * static_cast<uint64_t>(chunks_ + chunks) + kEndRoom;
  if (at < 0 || !file_->Reserve(end)) {
    packet_->data = nullptr;
    packet_->size = 0;
    failed_ = true;
    return false;
  }
  // Frames and sound come in the order they were captured, so the file is
  // interleaved as it is written and no packet needs to be queued.
  const int result = av_write_frame(context_, packet_);
  packet_->data = nullptr;
  packet_->size = 0;
  if (result < 0) {
    failed_ = true;
    return false;
  }
  chunks_ += chunks;
  if (stream == videoStream_) videoChunks_ += chunks;
  lastPts = streamPts;
  return true;
}

bool AviWriter::WriteVideo(const uint8_t* frame, uint32_t length) {
  if (finished_ || failed_ || frame == nullptr || length != frameBytes_) return false;
  const int period = static_cast<int>(std::min<uint32_t>(microSecPerFrame_, INT32_MAX));
  if (!WritePacket(videoStream_, frame, length, framesWritten_, 1, period, 1000000,
                   lastVideoPts_)) {
    return false;
  }
  ++framesWritten_;
  return true;
}

bool AviWriter::WriteSound(const uint8_t* sound, uint32_t length) {
  if (finished_ || failed_ || soundStream_ == nullptr || sound == nullptr) return false;
  const uint32_t samples = length / soundBlockAlign_;
  if (samples == 0) return true;
  if (!WritePacket(soundStream_, sound, samples * soundBlockAlign_, samplesWritten_, samples, 1,
                   static_cast<int>(samplesPerSec_), lastSoundPts_)) {
    return false;
  }
  samplesWritten_ += samples;
  return true;
}

bool AviWriter::Finish() {
  if (finished_ || context_ == nullptr) return false;
  finished_ = true;
  // The trailer writes within the room kept for it and reports the first
  // error its output met, as does the file's close.
  bool completed = av_write_trailer(context_) >= 0;
  avio_flush(io_);
  completed = io_->error >= 0 && completed;
  FreeContexts();
  completed = file_->Close() && completed;
  return completed;
}

}  // namespace kp
