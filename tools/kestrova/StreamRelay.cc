#include "StreamRelay.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/log/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace kestrova::host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstRetry{1000};
constexpr milliseconds kLongestRetry{30000};
// The output's time base: FLV counts milliseconds.
constexpr AVRational kMilliseconds{1, 1000};

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Owners of libav's objects, so that every way out of a connection frees
// them.
struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c->pb != nullptr && (c->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct ResamplerFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoFreer {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

bool HasScheme(const std::string& url, const char* scheme) {
  const size_t n = std::strlen(scheme);
  return url.size() > n && url.compare(0, n, scheme) == 0;
}

// The sample rates AAC has tables for; the broadcast's rate is kept when it
// is one of them.
int AacSampleRate(int rate) {
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                   24000, 22050, 16000, 12000, 11025, 8000};
  for (int r : kRates) {
    if (r == rate) return rate;
  }
  return 44100;
}

}  // namespace

// One connection of both sides: the broadcast opened, the server opened,
// the stream relayed until one of them goes away. Everything it allocates
// is allocated while it opens; the relay loop reuses its frames and packets.
class StreamRelay::Connection {
 public:
  explicit Connection(StreamRelay& relay) : relay_(relay) {}

  // Runs the connection to its end; answers why it ended. `up` tells
  // whether the stream reached the server before that.
  std::string Run(bool& up);

 private:
  static int Interrupt(void* opaque) {
    auto* self = static_cast<Connection*>(opaque);
    if (self->relay_.stopping_.load(std::memory_order_relaxed)) return 1;
    return av_gettime_relative() > self->deadline_ ? 1 : 0;
  }
  // A side that makes no progress for this long counts as gone.
  void Progress() { deadline_ = av_gettime_relative() + relay_.options_.stallSeconds * 1000000ll; }
  std::string Failed(const char* what, int code) const {
    if (relay_.stopping_.load(std::memory_order_relaxed)) return "stopped";
    if (code == AVERROR_EXIT) {
      return std::string(what) + ": nothing for " + std::to_string(relay_.options_.stallSeconds) +
             " s";
    }
    return std::string(what) + ": " + ErrorText(code);
  }

  std::string OpenInput();
  std::string OpenVideo();
  std::string OpenAudio();
  std::string OpenOutput();
  std::string Relay(bool& up);
  // Decoded input → encoder input; each answers an error text or "".
  std::string PushVideo(AVFrame* decoded);
  std::string PushAudio(AVFrame* decoded);
  std::string SendAudioFrames();
  std::string Drain(AVCodecContext* encoder, AVStream* stream, uint64_t& counted);
  // The input time of a packet or frame, in milliseconds from the first.
  int64_t Rebased(int64_t time, AVRational base);

  StreamRelay& relay_;
  int64_t deadline_ = 0;
  AVIOInterruptCB interrupt_{&Connection::Interrupt, this};

  Input input_;
  Output output_;
  int videoIn_ = -1;
  int audioIn_ = -1;
  Codec videoDecoder_, audioDecoder_;
  Codec videoEncoder_, audioEncoder_;
  AVStream* videoOut_ = nullptr;
  AVStream* audioOut_ = nullptr;
  bool headerWritten_ = false;

  Packet packet_{av_packet_alloc()};
  Packet encoded_{av_packet_alloc()};
  Frame decoded_{av_frame_alloc()};
  Frame picture_{av_frame_alloc()};  // the encoder's format, when it differs
  Frame sound_{av_frame_alloc()};    // one AAC frame of samples
  std::unique_ptr<SwsContext, ScalerFreer> scaler_;
  std::unique_ptr<SwrContext, ResamplerFreer> resampler_;
  std::unique_ptr<AVAudioFifo, FifoFreer> fifo_;
  uint8_t** resampled_ = nullptr;  // av_samples_alloc_array_and_samples
  int resampledCapacity_ = 0;

  int64_t origin_ = AV_NOPTS_VALUE;  // the first input time, in milliseconds
  int64_t lastVideoPts_ = -1;
  int64_t nextKeyPts_ = 0;
  int64_t audioPts_ = AV_NOPTS_VALUE;  // in samples of the encoder's rate
  uint64_t videoFrames_ = 0;
  uint64_t audioFrames_ = 0;

 public:
  ~Connection() {
    if (resampled_ != nullptr) av_freep(&resampled_[0]);
    av_freep(&resampled_);
  }
};

std::string StreamRelay::Connection::Run(bool& up) {
  up = false;
  if (!packet_ || !encoded_ || !decoded_ || !picture_ || !sound_) return "out of memory";
  std::string error = OpenInput();
  if (error.empty()) error = OpenOutput();
  if (error.empty()) error = Relay(up);
  if (headerWritten_) {
    // The trailer flushes what the muxer holds; a server that went away
    // makes it fail, which changes nothing.
    Progress();
    av_write_trailer(output_.get());
  }
  return error;
}

std::string StreamRelay::Connection::OpenInput() {
  const Options& o = relay_.options_;
  AVFormatContext* c = avformat_alloc_context();
  if (c == nullptr) return "out of memory";
  c->interrupt_callback = interrupt_;
  // The broadcast's header says what its streams are; two seconds of
  // looking are plenty for the rest.
  c->max_analyze_duration = 2 * AV_TIME_BASE;
  c->probesize = 1 << 20;
  AVDictionary* settings = nullptr;
  av_dict_set_int(&settings, "rw_timeout", int64_t{o.stallSeconds} * 1000000, 0);
  Progress();
  const int opened = avformat_open_input(&c, o.from.c_str(), nullptr, &settings);
  av_dict_free(&settings);
  if (opened < 0) return Failed(("cannot open " + o.from).c_str(), opened);  // c is freed
  input_.reset(c);
  Progress();
  const int found = avformat_find_stream_info(c, nullptr);
  if (found < 0) return Failed(("cannot read the streams of " + o.from).c_str(), found);
  videoIn_ = av_find_best_stream(c, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  audioIn_ = av_find_best_stream(c, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (videoIn_ < 0 && audioIn_ < 0) return o.from + " carries neither picture nor sound";
  std::string error;
  if (videoIn_ >= 0) error = OpenVideo();
  if (error.empty() && audioIn_ >= 0) error = OpenAudio();
  return error;
}

std::string StreamRelay::Connection::OpenVideo() {
  const Options& o = relay_.options_;
  const AVCodecParameters* in = input_->streams[videoIn_]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(in->codec_id);
  if (decoder == nullptr) return "no decoder for the broadcast's picture";
  videoDecoder_.reset(avcodec_alloc_context3(decoder));
  if (!videoDecoder_) return "out of memory";
  avcodec_parameters_to_context(videoDecoder_.get(), in);
  int result = avcodec_open2(videoDecoder_.get(), decoder, nullptr);
  if (result < 0) return "cannot open the picture's decoder: " + ErrorText(result);
  if (in->width < 2 || in->height < 2 || in->width > 8192 || in->height > 8192) {
    return "the broadcast's picture has no usable size";
  }

  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  if (x264 == nullptr) return "no libx264 encoder";
  videoEncoder_.reset(avcodec_alloc_context3(x264));
  AVCodecContext* e = videoEncoder_.get();
  if (e == nullptr) return "out of memory";
  // x264 wants even sizes for 4:2:0; an odd line or column is dropped.
  e->width = in->width & ~1;
  e->height = in->height & ~1;
  e->pix_fmt = AV_PIX_FMT_YUV420P;
  e->time_base = kMilliseconds;
  e->bit_rate = o.videoBitRate;
  e->rc_max_rate = o.videoBitRate;
  e->rc_buffer_size = o.videoBitRate;
  // Key frames come by stream time (frames forced in PushVideo), since the
  // broadcast's frame rate is not fixed; the count here only bounds them.
  e->gop_size = 600;
  e->max_b_frames = 0;
  e->sample_aspect_ratio = in->sample_aspect_ratio;
  // FLV carries the parameter sets once, in its header.
  e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(e->priv_data, "preset", "veryfast", 0);
  av_opt_set(e->priv_data, "tune", "zerolatency", 0);
  av_opt_set(e->priv_data, "forced-idr", "1", 0);
  result = avcodec_open2(e, x264, nullptr);
  if (result < 0) return "cannot open the H.264 encoder: " + ErrorText(result);

  picture_->format = e->pix_fmt;
  picture_->width = e->width;
  picture_->height = e->height;
  result = av_frame_get_buffer(picture_.get(), 0);
  if (result < 0) return "out of memory";
  return "";
}

std::string StreamRelay::Connection::OpenAudio() {
  const Options& o = relay_.options_;
  const AVCodecParameters* in = input_->streams[audioIn_]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(in->codec_id);
  if (decoder == nullptr) return "no decoder for the broadcast's sound";
  audioDecoder_.reset(avcodec_alloc_context3(decoder));
  if (!audioDecoder_) return "out of memory";
  avcodec_parameters_to_context(audioDecoder_.get(), in);
  int result = avcodec_open2(audioDecoder_.get(), decoder, nullptr);
  if (result < 0) return "cannot open the sound's decoder: " + ErrorText(result);
  AVCodecContext* d = audioDecoder_.get();
  // A stream that gives only a channel count gets the usual layout for it,
  // which the resampler needs to mix it down.
  if (d->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && d->ch_layout.nb_channels > 0) {
    const int channels = d->ch_layout.nb_channels;
    av_channel_layout_uninit(&d->ch_layout);
    av_channel_layout_default(&d->ch_layout, channels);
  }
  if (d->sample_rate <= 0 || d->sample_rate > 384000 || d->ch_layout.nb_channels <= 0) {
    return "the broadcast's sound has no usable format";
  }

  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (aac == nullptr) return "no AAC encoder";
  audioEncoder_.reset(avcodec_alloc_context3(aac));
  AVCodecContext* e = audioEncoder_.get();
  if (e == nullptr) return "out of memory";
  e->sample_fmt = AV_SAMPLE_FMT_FLTP;
  e->sample_rate = AacSampleRate(d->sample_rate);
  if (d->ch_layout.nb_channels == 1) {
    e->ch_layout = AV_CHANNEL_LAYOUT_MONO;
  } else {
    e->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
  }
  e->bit_rate = o.audioBitRate;
  e->time_base = AVRational{1, e->sample_rate};
  e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  result = avcodec_open2(e, aac, nullptr);
  if (result < 0) return "cannot open the AAC encoder: " + ErrorText(result);

  SwrContext* s = nullptr;
  result = swr_alloc_set_opts2(&s, &e->ch_layout, e->sample_fmt, e->sample_rate, &d->ch_layout,
                               d->sample_fmt, d->sample_rate, 0, nullptr);
  resampler_.reset(s);
  if (result < 0 || (result = swr_init(s)) < 0) {
    return "cannot resample the broadcast's sound: " + ErrorText(result);
  }
  const int frameSize = e->frame_size > 0 ? e->frame_size : 1024;
  fifo_.reset(av_audio_fifo_alloc(e->sample_fmt, e->ch_layout.nb_channels, 4 * frameSize));
  sound_->format = e->sample_fmt;
  sound_->sample_rate = e->sample_rate;
  av_channel_layout_copy(&sound_->ch_layout, &e->ch_layout);
  sound_->nb_samples = frameSize;
  if (!fifo_ || av_frame_get_buffer(sound_.get(), 0) < 0) return "out of memory";
  // Room for a second of resampled sound: a broadcast's packet holds far
  // less, so this is allocated once.
  resampledCapacity_ = e->sample_rate;
  int lineSize = 0;
  if (av_samples_alloc_array_and_samples(&resampled_, &lineSize, e->ch_layout.nb_channels,
                                         resampledCapacity_, e->sample_fmt, 0) < 0) {
    return "out of memory";
  }
  return "";
}

std::string StreamRelay::Connection::OpenOutput() {
  const Options& o = relay_.options_;
  AVFormatContext* c = nullptr;
  const int made = avformat_alloc_output_context2(&c, nullptr, "flv", o.to.c_str());
  if (made < 0 || c == nullptr) return "cannot make the FLV muxer: " + ErrorText(made);
  output_.reset(c);
  c->interrupt_callback = interrupt_;
  if (videoEncoder_) {
    videoOut_ = avformat_new_stream(c, nullptr);
    if (videoOut_ == nullptr) return "out of memory";
    avcodec_parameters_from_context(videoOut_->codecpar, videoEncoder_.get());
    videoOut_->time_base = kMilliseconds;
  }
  if (audioEncoder_) {
    audioOut_ = avformat_new_stream(c, nullptr);
    if (audioOut_ == nullptr) return "out of memory";
    avcodec_parameters_from_context(audioOut_->codecpar, audioEncoder_.get());
    audioOut_->time_base = kMilliseconds;
  }
  AVDictionary* raw = nullptr;
  av_dict_set_int(&raw, "rw_timeout", int64_t{o.stallSeconds} * 1000000, 0);
  Progress();
  int result = avio_open2(&c->pb, o.to.c_str(), AVIO_FLAG_WRITE, &interrupt_, &raw);
  av_dict_free(&raw);
  if (result < 0) return Failed(("cannot connect to " + o.to).c_str(), result);
  // A live stream has no length to write back at the end.
  av_dict_set(&raw, "flvflags", "no_duration_filesize", 0);
  Progress();
  result = avformat_write_header(c, &raw);
  av_dict_free(&raw);
  if (result < 0) return Failed(("cannot start the stream on " + o.to).c_str(), result);
  headerWritten_ = true;
  return "";
}

int64_t StreamRelay::Connection::Rebased(int64_t time, AVRational base) {
  if (time == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  const int64_t ms = av_rescale_q(time, base, kMilliseconds);
  if (origin_ == AV_NOPTS_VALUE) origin_ = ms;
  return std::max<int64_t>(0, ms - origin_);
}

std::string StreamRelay::Connection::Relay(bool& up) {
  const std::string& from = relay_.options_.from;
  AVPacket* packet = packet_.get();
  AVFrame* decoded = decoded_.get();
  for (;;) {
    Progress();
    int result = av_read_frame(input_.get(), packet);
    // FFmpeg's HTTP client tells a connection the server closed in the
    // middle of its live response as an I/O error, not as the end.
    if (result == AVERROR_EOF || result == AVERROR(EIO)) return "the broadcast " + from + " ended";
    if (result < 0) return Failed(("cannot read " + from).c_str(), result);
    const int index = packet->stream_index;
    AVCodecContext* decoder = index == videoIn_   ? videoDecoder_.get()
                              : index == audioIn_ ? audioDecoder_.get()
                                                  : nullptr;
    if (decoder == nullptr) {
      av_packet_unref(packet);
      continue;
    }
    // The first packet of the connection, of whichever stream, is time 0.
    const AVRational base = input_->streams[index]->time_base;
    Rebased(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts, base);
    result = avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    // A damaged packet loses a picture or a little sound, not the stream.
    if (result < 0 && result != AVERROR(EAGAIN)) continue;
    for (;;) {
      result = avcodec_receive_frame(decoder, decoded);
      if (result < 0) break;
      Progress();
      std::string error = index == videoIn_ ? PushVideo(decoded) : PushAudio(decoded);
      av_frame_unref(decoded);
      if (!error.empty()) return error;
    }
    if (!up && (videoFrames_ > 0 || audioFrames_ > 0)) {
      up = true;
      relay_.Publish(Phase::kUp);
    }
    relay_.PublishCounts(videoFrames_, audioFrames_);
  }
}

std::string StreamRelay::Connection::PushVideo(AVFrame* decoded) {
  AVCodecContext* e = videoEncoder_.get();
  int64_t pts = Rebased(decoded->best_effort_timestamp, input_->streams[videoIn_]->time_base);
  // The encoder wants strictly rising times; a picture without one, or
  // one out of order, follows the one before.
  if (pts == AV_NOPTS_VALUE || pts <= lastVideoPts_) pts = lastVideoPts_ + 1;
  lastVideoPts_ = pts;
  AVFrame* frame = decoded;
  if (decoded->format != e->pix_fmt || decoded->width != e->width || decoded->height != e->height) {
    scaler_.reset(sws_getCachedContext(scaler_.release(), decoded->width, decoded->height,
                                       static_cast<AVPixelFormat>(decoded->format), e->width,
                                       e->height, e->pix_fmt, SWS_BILINEAR, nullptr, nullptr,
                                       nullptr));
    if (!scaler_) return "cannot convert the broadcast's picture";
    // The encoder may still hold the last picture; then this copies it off.
    if (av_frame_make_writable(picture_.get()) < 0) return "out of memory";
    sws_scale(scaler_.get(), decoded->data, decoded->linesize, 0, decoded->height, picture_->data,
              picture_->linesize);
    frame = picture_.get();
  }
  frame->pts = pts;
  frame->pict_type = AV_PICTURE_TYPE_NONE;
  if (pts >= nextKeyPts_) {
    frame->pict_type = AV_PICTURE_TYPE_I;
    nextKeyPts_ = pts + std::llround(relay_.options_.keyFrameSeconds * 1000.0);
  }
  const int result = avcodec_send_frame(e, frame);
  if (result < 0) return "the H.264 encoder refused a picture: " + ErrorText(result);
  return Drain(e, videoOut_, videoFrames_);
}

std::string StreamRelay::Connection::PushAudio(AVFrame* decoded) {
  AVCodecContext* e = audioEncoder_.get();
  const int64_t ms = Rebased(decoded->best_effort_timestamp, input_->streams[audioIn_]->time_base);
  if (audioPts_ == AV_NOPTS_VALUE) {
    // The sound starts where its first frame falls on the connection's
    // clock; from then on its time is the count of its samples, which
    // keeps it even.
    audioPts_ = av_rescale(ms == AV_NOPTS_VALUE ? 0 : ms, e->sample_rate, 1000);
  } else if (ms != AV_NOPTS_VALUE) {
    // The count is held to the broadcast's clock when the two part by more
    // than half a second: after sound lost on the way the sound goes on
    // later, and sound ahead of its time is dropped, so that picture and
    // sound stay together however long the relay runs.
    const int64_t due = av_rescale(ms, e->sample_rate, 1000);
    const int64_t next = audioPts_ + av_audio_fifo_size(fifo_.get());
    if (due > next + e->sample_rate / 2) audioPts_ += due - next;
    if (due + e->sample_rate / 2 < next) return "";
  }
  const int room = std::min<int64_t>(resampledCapacity_,
                                     swr_get_out_samples(resampler_.get(), decoded->nb_samples));
  const int converted =
      swr_convert(resampler_.get(), resampled_, room, const_cast<const uint8_t**>(decoded->data),
                  decoded->nb_samples);
  if (converted < 0) return "cannot resample the sound: " + ErrorText(converted);
  if (converted > 0 && av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(resampled_),
                                           converted) < converted) {
    return "out of memory";
  }
  return SendAudioFrames();
}

std::string StreamRelay::Connection::SendAudioFrames() {
  AVCodecContext* e = audioEncoder_.get();
  AVFrame* frame = sound_.get();
  while (av_audio_fifo_size(fifo_.get()) >= frame->nb_samples) {
    if (av_frame_make_writable(frame) < 0) return "out of memory";
    av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), frame->nb_samples);
    frame->pts = audioPts_;
    audioPts_ += frame->nb_samples;
    const int result = avcodec_send_frame(e, frame);
    if (result < 0) return "the AAC encoder refused the sound: " + ErrorText(result);
    std::string error = Drain(e, audioOut_, audioFrames_);
    if (!error.empty()) return error;
  }
  return "";
}

std::string StreamRelay::Connection::Drain(AVCodecContext* encoder, AVStream* stream,
                                           uint64_t& counted) {
  AVPacket* packet = encoded_.get();
  for (;;) {
    int result = avcodec_receive_packet(encoder, packet);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return "";
    if (result < 0) return "the encoder failed: " + ErrorText(result);
    av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    Progress();
    result = av_interleaved_write_frame(output_.get(), packet);
    if (result < 0) return Failed(("cannot send to " + relay_.options_.to).c_str(), result);
    ++counted;
  }
}

StreamRelay::StreamRelay(Options options) : options_(std::move(options)) {}

StreamRelay::~StreamRelay() { Stop(); }

const char* StreamRelay::PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kStopped: return "stopped";
    case Phase::kConnecting: return "connecting";
    case Phase::kUp: return "up";
    case Phase::kDown: return "down";
  }
  return "stopped";
}

bool StreamRelay::Start(std::string& error) {
  if (thread_.joinable()) {
    error = "the relay already runs";
    return false;
  }
  if (!HasScheme(options_.from, "http://")) {
    error = "the relay reads from an http:// address, not '" + options_.from + "'";
    return false;
  }
  if (!HasScheme(options_.to, "rtmp://")) {
    error = "the relay sends to an rtmp:// address, not '" + options_.to + "'";
    return false;
  }
  if (options_.videoBitRate < 10'000 || options_.videoBitRate > 100'000'000) {
    error = "the picture's bit rate must be from 10000 to 100000000";
    return false;
  }
  if (options_.audioBitRate < 8'000 || options_.audioBitRate > 512'000) {
    error = "the sound's bit rate must be from 8000 to 512000";
    return false;
  }
  if (!(options_.keyFrameSeconds >= 0.1 && options_.keyFrameSeconds <= 60)) {
    error = "the time between key frames must be from 0.1 to 60 seconds";
    return false;
  }
  if (options_.stallSeconds < 1 || options_.stallSeconds > 3600) {
    error = "the stall time must be from 1 to 3600 seconds";
    return false;
  }
  if (avcodec_find_encoder_by_name("libx264") == nullptr) {
    error = "this FFmpeg has no libx264 encoder";
    return false;
  }
  if (avcodec_find_encoder(AV_CODEC_ID_AAC) == nullptr) {
    error = "this FFmpeg has no AAC encoder";
    return false;
  }
  stopping_.store(false);
  loggedError_.clear();
  {
    kp::MutexLock lock(mutex_);
    status_ = Status{};
    status_.phase = Phase::kConnecting;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void StreamRelay::Stop() {
  if (!thread_.joinable()) return;
  {
    // Under the lock, so that a wait to retry cannot miss it.
    kp::MutexLock lock(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  thread_.join();
  kp::MutexLock lock(mutex_);
  status_.phase = Phase::kStopped;
}

StreamRelay::Status StreamRelay::State() const {
  kp::MutexLock lock(mutex_);
  return status_;
}

void StreamRelay::Publish(Phase phase) {
  {
    kp::MutexLock lock(mutex_);
    status_.phase = phase;
    if (phase == Phase::kUp) {
      status_.upSince = Clock::now();
      ++status_.connections;
    }
    if (phase == Phase::kConnecting) {
      ++status_.attempts;
      status_.videoFrames = 0;
      status_.audioFrames = 0;
    }
  }
  if (phase == Phase::kUp) {
    loggedError_.clear();
    kp::Log(KP_LOG_INFO, "relay from %s to %s is up", options_.from.c_str(), options_.to.c_str());
  }
}

void StreamRelay::PublishDown(const std::string& error, milliseconds delay) {
  {
    kp::MutexLock lock(mutex_);
    status_.phase = Phase::kDown;
    status_.lastError = error;
    status_.retryDelay = delay;
    status_.retryAt = Clock::now() + delay;
  }
  // A side that stays away fails the same way on every attempt: that is
  // told once as a warning, and the attempts after it only as information.
  const bool news = error != loggedError_;
  loggedError_ = error;
  kp::Log(news ? KP_LOG_WARNING : KP_LOG_INFO,
          "relay from %s to %s is down (%s); trying again in %lld s", options_.from.c_str(),
          options_.to.c_str(), error.c_str(), static_cast<long long>((delay.count() + 999) / 1000));
}

void StreamRelay::PublishCounts(uint64_t videoFrames, uint64_t audioFrames) {
  kp::MutexLock lock(mutex_);
  status_.videoFrames = videoFrames;
  status_.audioFrames = audioFrames;
}

bool StreamRelay::WaitToRetry(milliseconds delay) {
  kp::MutexLock lock(mutex_);
  const auto until = Clock::now() + delay;
  while (!stopping_.load()) {
    if (wake_.wait_until(lock.Native(), until) == std::cv_status::timeout) break;
  }
  return !stopping_.load();
}

void StreamRelay::Run() {
  pthread_setname_np(pthread_self(), "kestrova-relay");
  milliseconds delay = kFirstRetry;
  while (!stopping_.load()) {
    Publish(Phase::kConnecting);
    bool up = false;
    std::string error;
    {
      Connection connection(*this);
      error = connection.Run(up);
    }
    if (stopping_.load()) break;
    // A connection that carried the stream was a success: the next wait
    // starts short again.
    if (up) delay = kFirstRetry;
    PublishDown(error, delay);
    if (!WaitToRetry(delay)) break;
    delay = std::min(delay * 2, kLongestRetry);
  }
}

}  // namespace kestrova::host
