// The encoders and the muxer behind one writing session: an `asf` file with
// at most one video stream (wmv2 or wmv1) and one sound stream (wmav2).
// Open makes the file and writes its header; Video and Sound take the
// inputs' samples in the order they were written, converting bottom-up
// RGB24 through libswscale and PCM through libswresample; Finish drains the
// encoders, writes the trailer and closes the file. Sample times (100-ns
// units) become the packets' presentation times. The file is flushed to the
// system every half second of encoding, so that a process killed while
// writing leaves a file that decodes up to about then.
//
// The file is a CaptureFile (capwindow/CaptureFile.h): made under a
// temporary name beside the target and put in the target's place once its
// header is written, so that an Open that fails leaves an existing file
// there as it was and nothing else behind; an existing file is replaced
// whole, keeping its permission bits; a link is followed; a device is
// written in place; a folder, a pipe or a socket is refused at once.
//
// After a write to the file fails, every later sample is ignored and
// Failure() answers the error; Finish still closes the file, whose packets
// written before stay readable.
//
// With network sinks, a second muxer, `asf_stream`, writes the same packets
// (encoded once, each written to both muxers) into memory, where
// LiveAsfFeed takes the stream apart for the sinks: its header at Open, its
// packets as the muxer completes them, its end at Finish. Without a path
// there is no file and the sinks alone get the stream. Once Open has
// written both headers the live muxer never fails the session: should it
// fail, the sinks' stream ends there and the file goes on.
//
// One thread at a time: opened on the control's thread, fed on the writer's
// encoder thread, finished on the control's thread after that thread ended.
// Internal to the platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/Types.h"

struct AVAudioFifo;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct AVStream;
struct SwrContext;
struct SwsContext;

namespace kp {
class CaptureFile;
}  // namespace kp

namespace kp::media {

class LiveAsfFeed;
class NetworkSink;

struct VideoStreamPlan {
  bool wmv1 = false;  // else wmv2
  int32_t inputWidth = 0;
  int32_t inputHeight = 0;  // rows bottom-up
  uint32_t inputStride = 0;
  int32_t width = 0;  // the profile's size
  int32_t height = 0;
  int64_t frameDuration = 0;  // 100-ns units
  int64_t bitRate = 0;
  // The input's frame duration (100-ns units; 0 when it declares none):
  // frames come no more often than this.
  int64_t inputFrameDuration = 0;
};

struct SoundStreamPlan {
  uint16_t inputChannels = 0;
  uint32_t inputRate = 0;
  uint16_t inputBits = 0;  // 8 (unsigned) or 16 (signed)
  uint16_t channels = 0;   // the profile's
  uint32_t rate = 0;
  int64_t bitRate = 0;
};

class WmvEncoder {
 public:
  WmvEncoder();
  ~WmvEncoder();
  WmvEncoder(const WmvEncoder&) = delete;
  WmvEncoder& operator=(const WmvEncoder&) = delete;

  // Answers S_OK with the header written and the file in the target's
  // place, or the failure (the target as it was; Finish then removes what
  // was written).
  // An empty path makes no file; `sinks` (the caller's, held while the
  // session lasts) get the live stream.
  HRESULT Open(const std::string& path, const VideoStreamPlan* video, const SoundStreamPlan* sound,
               const std::vector<NetworkSink*>& sinks = {});
  // One frame of inputStride x inputHeight bytes.
  void Video(const uint8_t* frame, uint64_t time);
  // Whole sample blocks of the input's format.
  void Sound(const uint8_t* data, uint32_t length, uint64_t time);
  // Answers S_OK, or the first failure of the muxer or the file.
  HRESULT Finish();
  HRESULT Failure() const { return failure_; }

 private:
  bool OpenVideo(const VideoStreamPlan& plan);
  bool OpenSound(const SoundStreamPlan& plan);
  // Sends a frame (null: the end) and writes what the encoder gives back.
  void Encode(AVCodecContext* codec, AVStream* stream, AVFrame* frame);
  void EncodeSoundFrames(bool last);
  void Fail(int error);
  // Whether the file has room for a packet of `size` bytes at `dts`
  // (milliseconds), for what the muxer holds back with it and for the
  // file's end after it; false, with errno, when the disk has not.
  [[nodiscard]] bool ReserveFor(int size, int64_t dts);
  void FlushNowAndThen();
  // The muxer the encoders are set up for: the file's, else the live one.
  AVFormatContext* Primary() const;
  // Adds a stream like `like` to the live muxer.
  bool AddLiveStream(const AVCodecContext* codec, const AVStream* like);
  HRESULT OpenLive(const std::vector<NetworkSink*>& sinks);
  void WriteLive(const AVPacket* packet);
  static int WriteLiveBytes(void* opaque, uint8_t* data, int length);

  std::unique_ptr<CaptureFile> file_;
  // The packets given to the file's muxer lately (their times and sizes),
  // for the room its interleaving may hold back.
  static constexpr int64_t kInterleaveMs = 1000;
  static constexpr size_t kRecentPackets = 256;
  struct Recent {
    int64_t dts = 0;
    int size = 0;
  };
  Recent recent_[kRecentPackets];
  size_t recentHead_ = 0;
  size_t recentCount_ = 0;
  uint64_t recentBytes_ = 0;
  uint64_t spilledBytes_ = 0;
  int64_t newestDts_ = 0;
  AVIOContext* io_ = nullptr;  // the muxer's output, onto file_
  AVFormatContext* muxer_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool headerWritten_ = false;
  bool finished_ = false;
  HRESULT failure_ = S_OK;
  std::chrono::steady_clock::time_point lastFlush_{};

  AVFormatContext* live_ = nullptr;  // `asf_stream`, into feed_
  AVIOContext* liveIo_ = nullptr;
  AVPacket* liveCopy_ = nullptr;
  std::unique_ptr<LiveAsfFeed> feed_;
  bool liveHeaderWritten_ = false;
  bool liveWorking_ = false;

  AVCodecContext* video_ = nullptr;
  AVStream* videoStream_ = nullptr;
  SwsContext* scaler_ = nullptr;
  // For a profile of another size than the input: the input in the
  // encoder's format at its own size, converted by converter_ before
  // scaler_ scales it (see OpenVideo).
  SwsContext* converter_ = nullptr;
  AVFrame* fullSize_ = nullptr;
  std::vector<AVFrame*> pictures_;  // a few, so that one is free while the encoder keeps others
  size_t nextPicture_ = 0;
  VideoStreamPlan videoPlan_;
  int64_t lastVideoPts_ = INT64_MIN;  // milliseconds
  int64_t lastKeyPts_ = INT64_MIN;
  int64_t keyInterval_ = 2000;
  // The encoder counts frames in its own time base, one frame period each,
  // so that its rate control spends the bit rate per frame the frames
  // really come at; each frame's time in milliseconds waits here for its
  // packet.
  static constexpr size_t kFrameTimes = 64;
  int64_t frameTimes_[kFrameTimes] = {};
  int64_t framesSent_ = 0;

  AVCodecContext* sound_ = nullptr;
  AVStream* soundStream_ = nullptr;
  SwrContext* resampler_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  AVFrame* soundFrame_ = nullptr;
  uint8_t** converted_ = nullptr;  // resampler output, planar
  int convertedCapacity_ = 0;      // samples
  SoundStreamPlan soundPlan_;
  bool soundStarted_ = false;
  int64_t soundPts_ = 0;  // the next sound frame's, in samples of the profile's rate
};

}  // namespace kp::media
