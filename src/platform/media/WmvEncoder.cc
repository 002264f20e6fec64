#include "platform/media/WmvEncoder.h"

#include <algorithm>
#include <cerrno>

#include "platform/capwindow/CaptureFile.h"
#include "platform/capwindow/CaptureFileIo.h"
#include "platform/media/LiveAsfFeed.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace kp::media {
namespace {

constexpr HRESULT kDiskFull = MakeHResult(0x80070070u);      // ERROR_DISK_FULL
constexpr HRESULT kPathNotFound = MakeHResult(0x80070003u);  // ERROR_PATH_NOT_FOUND
constexpr HRESULT kWriteFault = MakeHResult(0x8007001Du);    // ERROR_WRITE_FAULT

HRESULT HResultOfAvError(int error) {
  switch (error) {
    case AVERROR(ENOSPC):
    case AVERROR(EFBIG):
    case AVERROR(EDQUOT): return kDiskFull;
    case AVERROR(ENOENT):
    case AVERROR(ENOTDIR): return kPathNotFound;
    case AVERROR(EACCES):
    case AVERROR(EPERM):
    case AVERROR(EROFS):
    case AVERROR(EISDIR): return E_ACCESSDENIED;
    case AVERROR(ENOMEM): return E_OUTOFMEMORY;
    case AVERROR(EIO): return kWriteFault;
    default: return E_FAIL;
  }
}

// Times in the muxer's and the video encoder's unit, milliseconds.
constexpr AVRational kMilliseconds = {1, 1000};
// The number of pictures the video side converts into in turn.
constexpr size_t kPictures = 4;
// Sound the queue between resampler and encoder holds before it grows.
constexpr int kFifoSeconds = 4;
// The muxer's output buffer. With no least write size set, the muxer hands
// the file what it has after every packet.
constexpr int kIoBufferBytes = 32 * 1024;
// The asf muxer's packet size, and what the file's end needs beyond the
// packets: the header completed in place, the index's header and its
// entries (a few bytes for each second), with room to spare.
constexpr uint64_t kAsfPacketBytes = 3200;
constexpr uint64_t kEndRoom = 64 * 1024;
constexpr uint64_t kIndexBytesPerSecond = 16;
// The live muxer's packets, and its output buffer: whole chunks of them (a
// packet and its 12 bytes of `$D` framing), so that a buffer filled by a
// large frame never cuts a chunk in two and the feed reads every packet in
// place; and larger than the header, which the muxer completes in place.
constexpr int kLivePacketBytes = 3200;
constexpr int kLiveBufferBytes = 20 * (kLivePacketBytes + 12);

}  // namespace

WmvEncoder::WmvEncoder() = default;

WmvEncoder::~WmvEncoder() {
  // The output is ours (AVFMT_FLAG_CUSTOM_IO): the muxer's context lets it
  // be. A file never published is removed as file_ goes.
  if (muxer_ != nullptr) avformat_free_context(muxer_);
  FreeCaptureFileIo(io_);
  if (live_ != nullptr) avformat_free_context(live_);
  if (liveIo_ != nullptr) {
    av_freep(&liveIo_->buffer);
    avio_context_free(&liveIo_);
  }
  av_packet_free(&liveCopy_);
  av_packet_free(&packet_);
  avcodec_free_context(&video_);
  sws_freeContext(scaler_);
  sws_freeContext(converter_);
  av_frame_free(&fullSize_);
  for (AVFrame*& picture : pictures_) av_frame_free(&picture);
  avcodec_free_context(&sound_);
  swr_free(&resampler_);
  if (fifo_ != nullptr) av_audio_fifo_free(fifo_);
  av_frame_free(&soundFrame_);
  if (converted_ != nullptr) {
    av_freep(&converted_[0]);
    av_freep(&converted_);
  }
}

AVFormatContext* WmvEncoder::Primary() const { return muxer_ != nullptr ? muxer_ : live_; }

HRESULT WmvEncoder::Open(const std::string& path, const VideoStreamPlan* video,
                         const SoundStreamPlan* sound, const std::vector<NetworkSink*>& sinks) {
  // The library reports through answers, never on the process's error
  // stream (libavcodec's warnings would otherwise go there).
  av_log_set_level(AV_LOG_QUIET);
  if (video == nullptr && sound == nullptr) return E_UNEXPECTED;
  if (path.empty() && sinks.empty()) return E_UNEXPECTED;
  if (!path.empty() && (avformat_alloc_output_context2(&muxer_, nullptr, "asf", path.c_str()) < 0 ||
                        muxer_ == nullptr)) {
    return E_FAIL;
  }
  if (!sinks.empty() &&
      (avformat_alloc_output_context2(&live_, nullptr, "asf_stream", nullptr) < 0 ||
       live_ == nullptr)) {
    return E_FAIL;
  }
  packet_ = av_packet_alloc();
  liveCopy_ = av_packet_alloc();
  if (packet_ == nullptr || liveCopy_ == nullptr) return E_OUTOFMEMORY;
  if (video != nullptr && !OpenVideo(*video)) return E_FAIL;
  if (sound != nullptr && !OpenSound(*sound)) return E_FAIL;
  // The live stream starts first: it leaves nothing behind, so that a
  // refusal after it still leaves the target as it was.
  if (live_ != nullptr) {
    const HRESULT opened = OpenLive(sinks);
    if (FAILED(opened)) return opened;
  }
  if (muxer_ == nullptr) return S_OK;
  // The file is made under a name of its own beside the target, so that
  // nothing at the target is opened, truncated or waited for; a folder, a
  // pipe or a socket there refuses it at once.
  file_ = CaptureFile::Create(path);
  if (!file_) return HResultOfAvError(AVERROR(errno));
  io_ = OpenCaptureFileIo(*file_, kIoBufferBytes);
  if (io_ == nullptr) return E_OUTOFMEMORY;
  muxer_->pb = io_;
  muxer_->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The interleaving holds a stream's packets back at most this long, so
  // that what it holds is known when room is reserved for it.
  muxer_->max_interleave_delta = kInterleaveMs * 1000;
  const int written = avformat_write_header(muxer_, nullptr);
  if (written < 0) return HResultOfAvError(io_->error < 0 ? io_->error : written);
  headerWritten_ = true;
  avio_flush(io_);
  if (io_->error < 0) return HResultOfAvError(io_->error);
  // With its header on disk the file takes the target's place: from now on
  // a process killed while writing leaves it there, readable up to the
  // last flush. Until now a refusal has left the target as it was.
  if (!file_->Publish()) return HResultOfAvError(AVERROR(file_->Error()));
  lastFlush_ = std::chrono::steady_clock::now();
  return S_OK;
}

HRESULT WmvEncoder::OpenLive(const std::vector<NetworkSink*>& sinks) {
  auto* buffer = static_cast<uint8_t*>(av_malloc(kLiveBufferBytes));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  liveIo_ =
      avio_alloc_context(buffer, kLiveBufferBytes, 1, this, nullptr, &WriteLiveBytes, nullptr);
  if (liveIo_ == nullptr) {
    av_free(buffer);
    return E_OUTOFMEMORY;
  }
  live_->pb = liveIo_;
  live_->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The asf muxers number their streams from 1 in the order they were made.
  feed_ =
      std::make_unique<LiveAsfFeed>(sinks, videoStream_ != nullptr ? videoStream_->index + 1 : 0);
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "packet_size", kLivePacketBytes, 0);
  const int written = avformat_write_header(live_, &options);
  av_dict_free(&options);
  if (written < 0) return E_FAIL;
  avio_flush(liveIo_);
  feed_->Flush();
  liveHeaderWritten_ = true;
  liveWorking_ = true;
  return S_OK;
}

int WmvEncoder::WriteLiveBytes(void* opaque, uint8_t* data, int length) {
  static_cast<WmvEncoder*>(opaque)->feed_->Write(data, length);
  return length;
}

bool WmvEncoder::AddLiveStream(const AVCodecContext* codec, const AVStream* like) {
  // Without a file the encoders' streams are the live muxer's already.
  if (live_ == nullptr || live_ == Primary()) return true;
  AVStream* stream = avformat_new_stream(live_, nullptr);
  if (stream == nullptr) return false;
  if (avcodec_parameters_from_context(stream->codecpar, codec) < 0) return false;
  stream->time_base = like->time_base;
  stream->avg_frame_rate = like->avg_frame_rate;
  return stream->index == like->index;
}

void WmvEncoder::WriteLive(const AVPacket* packet) {
  if (!liveWorking_) return;
  if (av_packet_ref(liveCopy_, packet) < 0) return;
  // The streams were made alike, in the same order; their time bases are
  // the muxers' alike too.
  av_packet_rescale_ts(liveCopy_, Primary()->streams[packet->stream_index]->time_base,
                       live_->streams[packet->stream_index]->time_base);
  if (av_interleaved_write_frame(live_, liveCopy_) < 0) {
    // The sinks' stream ends here; the file goes on.
    liveWorking_ = false;
    feed_->End();
  } else {
    feed_->Flush();
  }
  av_packet_unref(liveCopy_);
}

bool WmvEncoder::OpenVideo(const VideoStreamPlan& plan) {
  videoPlan_ = plan;
  const AVCodec* codec = avcodec_find_encoder(plan.wmv1 ? AV_CODEC_ID_WMV1 : AV_CODEC_ID_WMV2);
  if (codec == nullptr) return false;
  video_ = avcodec_alloc_context3(codec);
  if (video_ == nullptr) return false;
  video_->width = plan.width;
  video_->height = plan.height;
  video_->pix_fmt = AV_PIX_FMT_YUV420P;
  // The rate control gives each frame the bit rate times one period of the
  // encoder's time base: the period the frames come at (the input's, or the
  // profile's when the input declares none), so that the file's bit rate is
  // the profile's. The packets get the frames' own times back (Encode).
  const int64_t period = plan.inputFrameDuration > 0 ? plan.inputFrameDuration
                                                     : std::max<int64_t>(plan.frameDuration, 1);
  av_reduce(&video_->time_base.num, &video_->time_base.den, period, 10'000'000, INT32_MAX);
  // The file declares the rate its frames come at, not the profile's: the
  // input is paced at its own rate, whatever the profile's name says.
  av_reduce(&video_->framerate.num, &video_->framerate.den, 10'000'000, period, INT32_MAX);
  video_->bit_rate = plan.bitRate;
  // A second's worth of buffer, and at most a tenth over the rate, so that
  // a busy picture does not take the file far beyond the profile's rate.
  video_->rc_buffer_size = static_cast<int>(std::min<int64_t>(plan.bitRate, INT32_MAX));
  video_->rc_max_rate = plan.bitRate + plan.bitRate / 10;
  video_->max_b_frames = 0;
  // A key frame at least every 2 s: the group by frame count, and a key
  // frame forced by time where frames come slower than the profile's rate.
  const int64_t framesIn2s = 20'000'000 / period;
  video_->gop_size = static_cast<int>(std::clamp<int64_t>(framesIn2s, 1, 600));
  keyInterval_ = std::max<int64_t>(2000 - plan.frameDuration / 10'000, 1);
  if ((Primary()->oformat->flags & AVFMT_GLOBALHEADER) != 0)
    video_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(video_, codec, nullptr) < 0) return false;
  videoStream_ = avformat_new_stream(Primary(), nullptr);
  if (videoStream_ == nullptr) return false;
  if (avcodec_parameters_from_context(videoStream_->codecpar, video_) < 0) return false;
  videoStream_->time_base = kMilliseconds;
  videoStream_->avg_frame_rate = video_->framerate;
  if (!AddLiveStream(video_, videoStream_)) return false;

  // At the input's size libswscale converts BGR24 to 4:2:0 on its unscaled
  // path. To a smaller size the input is converted there first and the
  // planes are shrunk after, with the generic filter (SWS_X): measured
  // against scaling and converting in one step with bilinear filtering
  // (640 x 480 to 320 x 240, 800 x 600 and 1920 x 1080 to 640 x 480), it
  // costs 14 to 24 % less and the picture's PSNR against a Lanczos
  // rendering of the source is at most 0.01 dB lower and up to 1.8 dB
  // higher. Enlarged, the one bilinear step stays: there the split is both
  // slower and worse, since it enlarges chroma already halved.
  const bool oneStep = plan.width >= plan.inputWidth || plan.height >= plan.inputHeight;
  if (oneStep) {
    scaler_ =
        sws_getContext(plan.inputWidth, plan.inputHeight, AV_PIX_FMT_BGR24, plan.width, plan.height,
                       AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler_ == nullptr) return false;
  } else {
    converter_ = sws_getContext(plan.inputWidth, plan.inputHeight, AV_PIX_FMT_BGR24,
                                plan.inputWidth, plan.inputHeight, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                nullptr, nullptr, nullptr);
    scaler_ = sws_getContext(plan.inputWidth, plan.inputHeight, AV_PIX_FMT_YUV420P, plan.width,
                             plan.height, AV_PIX_FMT_YUV420P, SWS_X, nullptr, nullptr, nullptr);
    fullSize_ = av_frame_alloc();
    if (converter_ == nullptr || scaler_ == nullptr || fullSize_ == nullptr) return false;
    fullSize_->format = AV_PIX_FMT_YUV420P;
    fullSize_->width = plan.inputWidth;
    fullSize_->height = plan.inputHeight;
    if (av_frame_get_buffer(fullSize_, 0) < 0) return false;
  }
  for (size_t i = 0; i < kPictures; ++i) {
    AVFrame* picture = av_frame_alloc();
    if (picture == nullptr) return false;
    pictures_.push_back(picture);
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = plan.width;
    picture->height = plan.height;
    if (av_frame_get_buffer(picture, 0) < 0) return false;
  }
  return true;
}

bool WmvEncoder::OpenSound(const SoundStreamPlan& plan) {
  soundPlan_ = plan;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
  if (codec == nullptr) return false;
  sound_ = avcodec_alloc_context3(codec);
  if (sound_ == nullptr) return false;
  sound_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  if (codec->sample_fmts != nullptr) sound_->sample_fmt = codec->sample_fmts[0];
  sound_->sample_rate = static_cast<int>(plan.rate);
  av_channel_layout_default(&sound_->ch_layout, plan.channels);
  sound_->bit_rate = plan.bitRate;
  sound_->time_base = AVRational{1, static_cast<int>(plan.rate)};
  if ((Primary()->oformat->flags & AVFMT_GLOBALHEADER) != 0)
    sound_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(sound_, codec, nullptr) < 0) return false;
  soundStream_ = avformat_new_stream(Primary(), nullptr);
  if (soundStream_ == nullptr) return false;
  if (avcodec_parameters_from_context(soundStream_->codecpar, sound_) < 0) return false;
  soundStream_->time_base = sound_->time_base;
  if (!AddLiveStream(sound_, soundStream_)) return false;

  AVChannelLayout inputLayout{};
  av_channel_layout_default(&inputLayout, plan.inputChannels);
  const AVSampleFormat inputFormat = plan.inputBits == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
  const int made =
      swr_alloc_set_opts2(&resampler_, &sound_->ch_layout, sound_->sample_fmt, sound_->sample_rate,
                          &inputLayout, inputFormat, static_cast<int>(plan.inputRate), 0, nullptr);
  av_channel_layout_uninit(&inputLayout);
  if (made < 0 || resampler_ == nullptr || swr_init(resampler_) < 0) return false;
  fifo_ = av_audio_fifo_alloc(sound_->sample_fmt, plan.channels,
                              static_cast<int>(plan.rate) * kFifoSeconds);
  if (fifo_ == nullptr) return false;
  soundFrame_ = av_frame_alloc();
  if (soundFrame_ == nullptr) return false;
  soundFrame_->format = sound_->sample_fmt;
  soundFrame_->sample_rate = sound_->sample_rate;
  soundFrame_->nb_samples = sound_->frame_size > 0 ? sound_->frame_size : 2048;
  if (av_channel_layout_copy(&soundFrame_->ch_layout, &sound_->ch_layout) < 0) return false;
  if (av_frame_get_buffer(soundFrame_, 0) < 0) return false;
  return true;
}

// Only the first error is kept, so follow-on errors from draining or closing do not hide the
// cause.
void WmvEncoder::Fail(int error) {
  if (failure_ == S_OK) failure_ = HResultOfAvError(error);
}

void WmvEncoder::FlushNowAndThen() {
  if (muxer_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastFlush_ < std::chrono::milliseconds(500)) return;
  lastFlush_ = now;
  avio_flush(muxer_->pb);
  if (muxer_->pb->error < 0) Fail(muxer_->pb->error);
}

void WmvEncoder::Encode(AVCodecContext* codec, AVStream* stream, AVFrame* frame) {
  int result = avcodec_send_frame(codec, frame);
  if (result < 0) {
    if (result != AVERROR_EOF) Fail(result);
    return;
  }
  while (failure_ == S_OK) {
    result = avcodec_receive_packet(codec, packet_);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
    if (result < 0) {
      Fail(result);
      break;
    }
    if (codec == video_) {
      // Back from the frame count to the frame's own time (milliseconds,
      // the stream's time base); without B-frames decoding order is
      // presentation order.
      const int64_t time = frameTimes_[static_cast<size_t>(packet_->pts) % kFrameTimes];
      packet_->pts = time;
      packet_->dts = time;
      packet_->duration = 0;
    } else {
      av_packet_rescale_ts(packet_, codec->time_base, stream->time_base);
    }
    packet_->stream_index = stream->index;
    // The live muxer gets its own reference first: the file's muxer takes
    // the packet over.
    if (live_ != nullptr) WriteLive(packet_);
    if (muxer_ == nullptr) {
      av_packet_unref(packet_);
      continue;
    }
    // The packet goes in only when the file has room for it, for what the
    // muxer still holds back to interleave, and for the file's end, so that
    // a file whose disk fills ends with a complete header and index of what
    // it holds.
    if (!ReserveFor(packet_->size, packet_->dts)) {
      Fail(AVERROR(errno != 0 ? errno : ENOSPC));
      break;
    }
    result = av_interleaved_write_frame(muxer_, packet_);
    if (result < 0) {
      Fail(muxer_->pb->error < 0 ? muxer_->pb->error : result);
      break;
    }
    if (muxer_->pb->error < 0) Fail(muxer_->pb->error);
  }
  av_packet_unref(packet_);
  if (failure_ == S_OK) FlushNowAndThen();
}

bool WmvEncoder::ReserveFor(int size, int64_t dts) {
  const int64_t at = avio_tell(muxer_->pb);
  if (at < 0 || size < 0) return false;
  // What the interleaving may hold back: the packets given within twice its
  // longest delay of the newest, this one among them.
  newestDts_ = std::max(newestDts_, dts != AV_NOPTS_VALUE ? dts : newestDts_);
  while (recentCount_ > 0 && recent_[recentHead_].dts < newestDts_ - 2 * kInterleaveMs) {
    recentBytes_ -= static_cast<uint64_t>(recent_[recentHead_].size);
    recentHead_ = (recentHead_ + 1) % kRecentPackets;
    --recentCount_;
  }
  if (recentCount_ == kRecentPackets) {
    // More packets within the delay than the ring holds: the oldest stays
    // counted for good, which only keeps more room than needed.
    spilledBytes_ += static_cast<uint64_t>(recent_[recentHead_].size);
    recentBytes_ -= static_cast<uint64_t>(recent_[recentHead_].size);
    recentHead_ = (recentHead_ + 1) % kRecentPackets;
    --recentCount_;
  }
  recent_[(recentHead_ + recentCount_) % kRecentPackets] = {newestDts_, size};
  ++recentCount_;
  recentBytes_ += static_cast<uint64_t>(size);
  // Those bytes spread over the muxer's fixed-size packets, each with its
  // headers, behind the one it is filling; the index holds an entry for
  // each second.
  const uint64_t held = recentBytes_ + spilledBytes_;
  const uint64_t headers = (held / (kAsfPacketBytes / 2) + recentCount_ + 2) * 64;
  const uint64_t seconds = static_cast<uint64_t>(std::max<int64_t>(newestDts_, 0)) / 1000 + 2;
  const uint64_t end = static_cast<uint64_t>(at) + held + headers + 2 * kAsfPacketBytes +
                       seconds * kIndexBytesPerSecond + kEndRoom;
  errno = 0;
  return file_->Reserve(end);
}

void WmvEncoder::Video(const uint8_t* frame, uint64_t time) {
  if (video_ == nullptr || failure_ != S_OK || finished_) return;
  // A picture the encoder no longer holds; made writable anew only when
  // it holds all of them.
  AVFrame* picture = pictures_[nextPicture_];
  nextPicture_ = (nextPicture_ + 1) % pictures_.size();
  if (av_frame_make_writable(picture) < 0) {
    Fail(AVERROR(ENOMEM));
    return;
  }
  // Bottom-up rows: the picture's top is the buffer's last row.
  const uint8_t* source[1] = {frame + static_cast<size_t>(videoPlan_.inputStride) *
                                          static_cast<size_t>(videoPlan_.inputHeight - 1)};
  const int sourceStride[1] = {-static_cast<int>(videoPlan_.inputStride)};
  if (converter_ != nullptr) {
    sws_scale(converter_, source, sourceStride, 0, videoPlan_.inputHeight, fullSize_->data,
              fullSize_->linesize);
    sws_scale(scaler_, fullSize_->data, fullSize_->linesize, 0, videoPlan_.inputHeight,
              picture->data, picture->linesize);
  } else {
    sws_scale(scaler_, source, sourceStride, 0, videoPlan_.inputHeight, picture->data,
              picture->linesize);
  }
  // Presentation times in milliseconds; each frame after the one before.
  int64_t pts = static_cast<int64_t>(time / 10'000);
  if (lastVideoPts_ != INT64_MIN && pts <= lastVideoPts_) pts = lastVideoPts_ + 1;
  lastVideoPts_ = pts;
  frameTimes_[static_cast<size_t>(framesSent_) % kFrameTimes] = pts;
  picture->pts = framesSent_++;
  if (lastKeyPts_ == INT64_MIN || pts - lastKeyPts_ >= keyInterval_) {
    picture->pict_type = AV_PICTURE_TYPE_I;
    lastKeyPts_ = pts;
  } else {
    picture->pict_type = AV_PICTURE_TYPE_NONE;
  }
  Encode(video_, videoStream_, picture);
}

void WmvEncoder::Sound(const uint8_t* data, uint32_t length, uint64_t time) {
  if (sound_ == nullptr || failure_ != S_OK || finished_) return;
  // For 16-bit stereo a block is 4 bytes; a trailing part of a block is dropped by the division
  // below.
  const uint32_t block = soundPlan_.inputChannels * (soundPlan_.inputBits / 8u);
  const int samples = static_cast<int>(std::min<uint32_t>(length / block, INT32_MAX / 2));
  if (samples == 0) return;
  // At 44,100 Hz a first buffer at 5,000,000 (half a second) starts the clock at 22,050 plus the
  // encoder's padding. The times of later buffers are not looked at, so a gap between them is not
  // filled.
  if (!soundStarted_) {
    // The sound's clock starts at its first sample's time and then counts
    // the samples, so that buffer times that round do not add up.
    soundStarted_ = true;
    // The encoder's packets come out its delay earlier than its frames; a
    // file cannot hold times below 0, so the frames are stamped that much
    // later and the packets keep the samples' times.
    soundPts_ = av_rescale(static_cast<int64_t>(time), soundPlan_.rate, 10'000'000) +
                sound_->initial_padding;
  }
  // An upper bound that includes samples the resampler still holds from earlier calls, so the
  // output buffer is large enough for all of them.
  const int room = swr_get_out_samples(resampler_, samples);
  if (room < 0) {
    Fail(room);
    return;
  }
  if (room > convertedCapacity_) {
    if (converted_ != nullptr) {
      av_freep(&converted_[0]);
      av_freep(&converted_);
    }
    // Stays 0 until the new buffer exists, so the capacity never describes memory already freed.
    convertedCapacity_ = 0;
    if (av_samples_alloc_array_and_samples(&converted_, nullptr, soundPlan_.channels, room,
                                           sound_->sample_fmt, 0) < 0) {
      Fail(AVERROR(ENOMEM));
      return;
    }
    convertedCapacity_ = room;
  }
  const uint8_t* input[1] = {data};
  const int got = swr_convert(resampler_, converted_, convertedCapacity_, input, samples);
  if (got < 0) {
    Fail(got);
    return;
  }
  if (got > 0 && av_audio_fifo_write(fifo_, reinterpret_cast<void**>(converted_), got) < got) {
    Fail(AVERROR(ENOMEM));
    return;
  }
  EncodeSoundFrames(false);
}

// With frames of 2048 and 5000 samples queued, two frames go out and 904 samples wait for the next
// call. When last is set, a third frame carries those 904 and 1144 of silence.
void WmvEncoder::EncodeSoundFrames(bool last) {
  const int frameSize = soundFrame_->nb_samples;
  while (failure_ == S_OK) {
    const int queued = av_audio_fifo_size(fifo_);
    if (queued == 0 || (queued < frameSize && !last)) break;
    // The encoder may still hold a reference to the frame sent before; writing into it directly
    // would change sound that is not yet encoded.
    if (av_frame_make_writable(soundFrame_) < 0) {
      Fail(AVERROR(ENOMEM));
      return;
    }
    const int take = std::min(queued, frameSize);
    av_audio_fifo_read(fifo_, reinterpret_cast<void**>(soundFrame_->data), take);
    // The encoder takes whole frames only: the last is filled with silence.
    if (take < frameSize)
      av_samples_set_silence(soundFrame_->data, take, frameSize - take, soundPlan_.channels,
                             sound_->sample_fmt);
    soundFrame_->pts = soundPts_;
    soundPts_ += frameSize;
    Encode(sound_, soundStream_, soundFrame_);
  }
}

HRESULT WmvEncoder::Finish() {
  if (finished_ || (muxer_ == nullptr && live_ == nullptr)) return failure_;
  finished_ = true;
  // A file that never took the target's place is dropped whole at its close.
  const bool fileOpen =
      muxer_ != nullptr && headerWritten_ && file_ != nullptr && file_->Published();
  const bool liveOpen = live_ != nullptr && liveHeaderWritten_;
  if (fileOpen || (liveOpen && muxer_ == nullptr)) {
    if (sound_ != nullptr && failure_ == S_OK && soundStarted_) {
      // What the resampler still holds, then the last part frame.
      const int got = convertedCapacity_ > 0
                          ? swr_convert(resampler_, converted_, convertedCapacity_, nullptr, 0)
                          : 0;
      if (got > 0) av_audio_fifo_write(fifo_, reinterpret_cast<void**>(converted_), got);
      EncodeSoundFrames(true);
    }
    if (video_ != nullptr && failure_ == S_OK) Encode(video_, videoStream_, nullptr);
    if (sound_ != nullptr && failure_ == S_OK) Encode(sound_, soundStream_, nullptr);
  }
  if (fileOpen) {
    // The trailer completes the header in place; after a failed write it
    // is still tried, so that the file says as much as it can.
    const int trailer = av_write_trailer(muxer_);
    if (trailer < 0) Fail(muxer_->pb->error < 0 ? muxer_->pb->error : trailer);
  }
  if (liveOpen && liveWorking_) {
    // The muxer's end chunk ends the sinks' stream.
    av_write_trailer(live_);
    avio_flush(liveIo_);
  }
  if (feed_ != nullptr) feed_->End();
  if (io_ != nullptr) {
    avio_flush(io_);
    if (io_->error < 0) Fail(io_->error);
  }
  if (file_ != nullptr && !file_->Close() && failure_ == S_OK) failure_ = kWriteFault;
  return failure_;
}

}  // namespace kp::media
