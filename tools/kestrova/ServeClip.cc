/*
 * Cuts event clips out of a live ASF stream without decoding it. One thread loops in Run: it opens
 * the stream, puts packet references into a ring, and after storing a packet looks at the request
 * left by the main thread. A new request generation opens a file and writes the ring's tail into
 * it; later packets are appended as they arrive until the event has ended and its time is reached.
 * Requests and reports cross threads under one mutex, while the ring and the file belong to Run
 * alone. A lost stream closes the clip, empties the ring and starts the reading again.
 */
#include "ServeClip.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/log/Log.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace kestrova::host {
namespace {

using Clock = ClipRecorder::Clock;

// Enough for half a minute of a 10 frames a second stream with its sound
// several times over; a ring that fills drops its oldest packets.
constexpr size_t kRingCapacity = 4096;

// The buffer starts zeroed and has the size libavutil defines for its messages, so the text is
// terminated whatever the code.
std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Decode time is preferred because it grows through a stream even where pictures are shown out of
// order. The result is still AV_NOPTS_VALUE when the packet carries neither time, and callers test
// for that.
int64_t TimeOf(const AVPacket* packet) {
  return packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
}

// The stream's latest packets, each with the moment it arrived. The
// packets are made once; a push takes a new reference to the demuxer's
// data into the oldest free one.
class PacketRing {
 public:
  struct Slot {
    AVPacket* packet = nullptr;
    Clock::time_point arrival;
  };

  PacketRing() : slots_(kRingCapacity) {
    for (Slot& slot : slots_) slot.packet = av_packet_alloc();
  }
  ~PacketRing() {
    for (Slot& slot : slots_) av_packet_free(&slot.packet);
  }
  PacketRing(const PacketRing&) = delete;
  PacketRing& operator=(const PacketRing&) = delete;

  size_t Size() const { return size_; }
  // `k` counts from the oldest packet, not from the start of the storage: with 4096 slots and
  // head_ at 4090, At(10) is slot 4.
  const Slot& At(size_t k) const { return slots_[(head_ + k) % slots_.size()]; }

  void Clear() {
    while (size_ > 0) PopFront();
  }

  // Keeps what came within `keep` of `now`, from the video key frame at or
  // before its start, so that a clip from there decodes from its first
  // picture. False when the packet could not be kept (no memory for its
  // reference).
  bool Push(const AVPacket* packet, Clock::time_point now, Clock::duration keep, int video) {
    // Room is made before the slot is chosen: in a full ring the slot behind the newest is the
    // oldest one, which still holds its reference.
    if (size_ == slots_.size()) DropToNextKey(video, true);
    Slot& slot = slots_[(head_ + size_) % slots_.size()];
    // size_ grows after this succeeds, so a failed reference leaves the slot free and the packet
    // out.
    if (av_packet_ref(slot.packet, packet) < 0) return false;
    slot.arrival = now;
    ++size_;
    // The front moves on to the next key frame as long as that one is itself old enough. With keep
    // at 5 s, key frames at 0, 4 and 8 s and now at 9.5 s, the limit is 4.5 s: the packets before
    // 4 s go, and the key at 8 s stops the loop.
    for (;;) {
      const size_t next = NextKey(video, 1);
      if (next >= size_ || At(next).arrival > now - keep) break;
      for (size_t k = 0; k < next; ++k) PopFront();
    }
    return true;
  }

  // The first video key frame at index `from` or after; Size() when none.
  size_t NextKey(int video, size_t from) const {
    for (size_t k = from; k < size_; ++k) {
      const AVPacket* p = At(k).packet;
      if (p->stream_index == video && (p->flags & AV_PKT_FLAG_KEY) != 0) return k;
    }
    return size_;
  }

 private:
  void PopFront() {
    av_packet_unref(slots_[head_].packet);
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  // A full ring gives up its oldest group of pictures at once.
  void DropToNextKey(int video, bool atLeastOne) {
    const size_t next = NextKey(video, atLeastOne ? 1 : 0);
    // With key frames at index 0 and 250 this drops 250 packets and the ring starts on a key
    // again; with no later key, `next` is size_ and the whole ring goes. The minimum of 1
    // guarantees Push a free slot.
    const size_t drop = std::max<size_t>(1, std::min(next, size_));
    for (size_t k = 0; k < drop; ++k) PopFront();
  }

  std::vector<Slot> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// One clip file: opened on the input's streams, packets rebased to start
// at 0, closed with its trailer (the index that lets a player seek).
class ClipFile {
 public:
  // Covers a clip that was not closed. After Close out_ is null and this does nothing, so a
  // finished file stays.
  ~ClipFile() { Abandon(); }

  // On false the half-made context and the .part file are left for the destructor, so the caller
  // drops the object and does not open it again.
  bool Open(const AVFormatContext* input, const std::string& path, int64_t event,
            std::string& error) {
    path_ = path;
    part_ = path + ".part";
    event_ = event;
    int rc = avformat_alloc_output_context2(&out_, nullptr, "asf", part_.c_str());
    if (rc < 0 || out_ == nullptr) {
      error = "no ASF muxer: " + AvError(rc);
      return false;
    }
    // -1 marks input streams that are left out of the clip; Write skips their packets. Both
    // vectors are indexed by the input's stream number.
    map_.assign(input->nb_streams, -1);
    last_.assign(input->nb_streams, AV_NOPTS_VALUE);
    for (unsigned k = 0; k < input->nb_streams; ++k) {
      const AVStream* in = input->streams[k];
      const AVMediaType type = in->codecpar->codec_type;
      if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
      AVStream* stream = avformat_new_stream(out_, nullptr);
      if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, in->codecpar) < 0) {
        error = "cannot copy the stream's parameters";
        return false;
      }
      // The copied tag belongs to the input's container; 0 lets the muxer choose its own.
      stream->codecpar->codec_tag = 0;
      stream->time_base = in->time_base;
      map_[k] = stream->index;
    }
    rc = avio_open(&out_->pb, part_.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
      error = "cannot write " + part_ + ": " + AvError(rc);
      return false;
    }
    rc = avformat_write_header(out_, nullptr);
    if (rc < 0) {
      error = "cannot write the header of " + part_ + ": " + AvError(rc);
      return false;
    }
    opened_ = true;
    return true;
  }

  // `base` is the time (in the input's units, milliseconds for ASF) that
  // becomes the clip's 0.
  void SetBase(int64_t base) { base_ = base; }

  bool Write(const AVFormatContext* input, const AVPacket* packet, AVPacket* scratch,
             std::string& error) {
    const int k = packet->stream_index;
    // A skipped packet counts as success, because false makes Run end the clip.
    if (k < 0 || static_cast<size_t>(k) >= map_.size() || map_[k] < 0) return true;
    if (TimeOf(packet) == AV_NOPTS_VALUE) return true;
    if (av_packet_ref(scratch, packet) < 0) return true;
    // Times are worked out in the input's units. With a base of 1000, packets of one stream at
    // 1000, 1000 and 1040 get 0, 1 and 40: the repeated time moves one unit past the last. pts is
    // then raised to dts where needed, since a picture cannot be shown before it is decoded.
    int64_t dts = std::max<int64_t>(0, TimeOf(packet) - base_);
    int64_t pts = packet->pts != AV_NOPTS_VALUE ? std::max<int64_t>(0, packet->pts - base_) : dts;
    // The muxer wants each stream's times to grow.
    if (last_[k] != AV_NOPTS_VALUE && dts <= last_[k]) dts = last_[k] + 1;
    pts = std::max(pts, dts);
    last_[k] = dts;
    scratch->dts = dts;
    scratch->pts = pts;
    scratch->pos = -1;
    AVStream* stream = out_->streams[map_[k]];
    // Writing the header may have changed the output's time base, so it is read here and not
    // assumed to be the one set in Open.
    av_packet_rescale_ts(scratch, input->streams[k]->time_base, stream->time_base);
    scratch->stream_index = map_[k];
    if (input->streams[k]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      // Video alone sets the reported length: its latest decode time in milliseconds, so 12500
      // becomes 12.5 s in Close.
      span_ = std::max(span_, av_rescale_q(dts, input->streams[k]->time_base, {1, 1000}));
    }
    // The muxer takes over the reference in `scratch`; the ring's packet keeps its own and can go
    // into a later clip too.
    const int rc = av_interleaved_write_frame(out_, scratch);
    av_packet_unref(scratch);
    if (rc < 0) {
      error = "the clip could not be written: " + AvError(rc);
      return false;
    }
    return true;
  }

  // Writes the trailer and gives the file its name.
  ClipReport Close(std::string why) {
    ClipReport report;
    report.event = event_;
    report.error = std::move(why);
    if (!opened_) {
      Abandon();
      return report;
    }
    // The trailer goes out through pb, so pb is closed after it. Freeing the context does not
    // close pb, which is why that is a step of its own.
    const int rc = av_write_trailer(out_);
    avio_closep(&out_->pb);
    avformat_free_context(out_);
    out_ = nullptr;
    opened_ = false;
    if (rc < 0 && report.error.empty()) report.error = "the index could not be written";
    if (std::rename(part_.c_str(), path_.c_str()) != 0) {
      report.error = "cannot name the clip " + path_;
      std::remove(part_.c_str());
      return report;
    }
    struct stat status {};
    if (stat(path_.c_str(), &status) == 0) report.bytes = status.st_size;
    report.path = path_;
    // `ok` speaks of the trailer alone: a clip cut short by a lost stream has ok true and an error
    // that says why. One whose trailer failed keeps its file and path, with ok false.
    report.ok = rc >= 0;
    report.seconds = static_cast<double>(span_) / 1000.0;
    return report;
  }

  bool IsOpen() const { return out_ != nullptr; }

 private:
  void Abandon() {
    if (out_ == nullptr) return;
    if (out_->pb != nullptr) avio_closep(&out_->pb);
    avformat_free_context(out_);
    out_ = nullptr;
    opened_ = false;
    std::remove(part_.c_str());
  }

  AVFormatContext* out_ = nullptr;
  bool opened_ = false;
  std::string path_;
  std::string part_;
  int64_t event_ = 0;
  int64_t base_ = 0;
  int64_t span_ = 0;
  std::vector<int> map_;
  std::vector<int64_t> last_;
};

// libavformat polls this during blocking network calls and gives up when it returns 1, so Stop
// does not have to wait out the read timeout.
int Interrupt(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; }

}  // namespace

ClipRecorder::ClipRecorder(std::string url, double keepSeconds)
    : url_(std::move(url)), keepSeconds_(keepSeconds) {}

ClipRecorder::~ClipRecorder() { Stop(); }

void ClipRecorder::Start() {
  // A second call while the thread exists is ignored; assigning to a joinable std::thread would
  // end the process.
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void ClipRecorder::Stop() {
  // The flag comes before the join, as Run leaves its loops by it. The last reports can still be
  // taken afterwards.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Replaces the request as a whole. Run copies it after its next packet and compares generations,
// so a second open is noticed even while the first clip is being written.
void ClipRecorder::OpenClip(int64_t event, const std::string& path, Clock::time_point from,
                            Clock::time_point until) {
  kp::MutexLock lock(mutex_);
  request_.open = true;
  request_.ended = false;
  request_.event = event;
  request_.path = path;
  request_.from = from;
  request_.until = until;
  ++request_.generation;
}

// An earlier time changes nothing: with 20 s in force, asking for 15 s leaves 20 and asking for 30
// s gives 30. Once Run has cleared `open`, the call has no effect.
void ClipRecorder::ExtendClip(Clock::time_point until) {
  kp::MutexLock lock(mutex_);
  if (request_.open) request_.until = std::max(request_.until, until);
}

// Just marks the request; Run does the closing, when a packet arrives at or after `until`.
void ClipRecorder::EndClip() {
  kp::MutexLock lock(mutex_);
  request_.ended = true;
}

// The exchange empties the list under the lock, so a report is handed out once.
std::vector<ClipReport> ClipRecorder::TakeReports() {
  kp::MutexLock lock(mutex_);
  return std::exchange(reports_, {});
}

void ClipRecorder::Run() {
  PacketRing ring;
  std::unique_ptr<ClipFile> clip;
  AVPacket* packet = av_packet_alloc();
  AVPacket* scratch = av_packet_alloc();
  uint64_t seen = 0;  // the generation of the clip open or last begun
  const auto keep =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(keepSeconds_));
  bool toldRefusal = false;

  auto report = [this](ClipReport done) {
    kp::MutexLock lock(mutex_);
    reports_.push_back(std::move(done));
  };
  // Takes mutex_ through `report`, so it must not be called with the lock held; the inner blocks
  // below release it first for that reason.
  auto closeClip = [&](std::string why) {
    if (clip == nullptr) return;
    ClipReport done = clip->Close(std::move(why));
    clip.reset();
    report(std::move(done));
  };

  while (!stop_) {
    AVFormatContext* input = avformat_alloc_context();
    input->interrupt_callback = {Interrupt, &stop_};
    AVDictionary* options = nullptr;
    // A stream that stops sending is given up after 5 s and read again.
    av_dict_set(&options, "rw_timeout", "5000000", 0);
    // On failure this frees the context and sets `input` to null, which is why the loop allocates
    // a new one for the next try.
    int rc = avformat_open_input(&input, url_.c_str(), av_find_input_format("asf"), &options);
    av_dict_free(&options);
    if (rc < 0) {
      // The broadcast is not up yet, or its 10 places are taken.
      if (!toldRefusal && !stop_) {
        kp::Log(KP_LOG_WARNING, "the clip reader cannot read %s: %s", url_.c_str(),
                AvError(rc).c_str());
        toldRefusal = true;
      }
      // A pause of one second in tenths, so that Stop is noticed within about 100 ms.
      for (int k = 0; k < 10 && !stop_; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    toldRefusal = false;
    int video = -1;
    for (unsigned k = 0; k < input->nb_streams; ++k) {
      if (input->streams[k]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
        video = static_cast<int>(k);
    }
    connected_ = true;
    kp::Log(KP_LOG_INFO, "the clip reader reads %s", url_.c_str());
    std::string why;
    while (!stop_) {
      rc = av_read_frame(input, packet);
      if (rc < 0) {
        why = rc == AVERROR_EOF ? "the broadcast ended" : "the broadcast was lost: " + AvError(rc);
        break;
      }
      const Clock::time_point now = Clock::now();
      const bool kept = ring.Push(packet, now, keep, video);
      // The ring holds a reference of its own, so the packet read can be released at once.
      av_packet_unref(packet);
      if (!kept) continue;

      Request wanted;
      {
        kp::MutexLock lock(mutex_);
        wanted = request_;
      }
      if (wanted.open && wanted.generation != seen) {
        // A new event's clip: the one still open ends here.
        closeClip({});
        // Set before the file is opened, so a clip that cannot be opened is reported once and not
        // tried again with the next packet.
        seen = wanted.generation;
        clip = std::make_unique<ClipFile>();
        std::string error;
        if (!clip->Open(input, wanted.path, wanted.event, error)) {
          clip.reset();
          kp::MutexLock lock(mutex_);
          request_.open = false;
          reports_.push_back({wanted.event, {}, false, error, 0, 0});
          continue;
        }
        // From the last key frame that came at or before `from`.
        size_t first = ring.NextKey(video, 0);
        for (size_t k = first; k < ring.Size(); k = ring.NextKey(video, k + 1)) {
          if (ring.At(k).arrival > wanted.from) break;
          first = k;
        }
        // The smallest time over sound and picture together, so neither starts below 0: video at
        // 5000 and sound at 4980 give a base of 4980, and the video starts at 20.
        int64_t base = INT64_MAX;
        for (size_t k = first; k < ring.Size(); ++k) {
          const int64_t t = TimeOf(ring.At(k).packet);
          if (t != AV_NOPTS_VALUE) base = std::min(base, t);
        }
        clip->SetBase(base == INT64_MAX ? 0 : base);
        bool ok = true;
        for (size_t k = first; k < ring.Size() && ok; ++k) {
          ok = clip->Write(input, ring.At(k).packet, scratch, error);
        }
        if (!ok) {
          {
            kp::MutexLock lock(mutex_);
            request_.open = false;
          }
          closeClip(error);
        }
        // The packet just read was in the ring and has been dealt with there; falling through
        // would write it twice.
        continue;
      }
      if (clip == nullptr) continue;
      std::string error;
      // `packet` was released above, so its data is taken from the ring, where Push has put it
      // last.
      if (!clip->Write(input, ring.At(ring.Size() - 1).packet, scratch, error)) {
        {
          kp::MutexLock lock(mutex_);
          request_.open = false;
        }
        closeClip(error);
        continue;
      }
      if (wanted.ended && now >= wanted.until) {
        {
          kp::MutexLock lock(mutex_);
          // OpenClip may have been called since the copy was made. That request has a higher
          // generation and has to stay open for the next packet.
          if (request_.generation == seen) request_.open = false;
        }
        closeClip({});
      }
    }
    connected_ = false;
    // Stop also makes the read fail, so the flag is tested before `why` is used, which would blame
    // the broadcast.
    if (stop_) {
      closeClip("the server stopped");
    } else if (clip != nullptr) {
      kp::Log(KP_LOG_WARNING, "the clip reader: %s", why.c_str());
      {
        kp::MutexLock lock(mutex_);
        if (request_.generation == seen) request_.open = false;
      }
      closeClip(why);
    }
    // Packet times and stream numbers belong to this connection and must not be mixed with those
    // of the next.
    ring.Clear();
    avformat_close_input(&input);
  }
  closeClip("the server stopped");
  av_packet_free(&packet);
  av_packet_free(&scratch);
}

}  // namespace kestrova::host
