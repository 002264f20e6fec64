// The live view's pictures for a network sink's Motion JPEG clients. The
// capture's finished frames come in on the capture thread (Offer), at the
// live view's own rate, independent of the Windows Media encoder; while a
// picture client watches, each is copied into one of two buffers made for
// the frames' size beforehand (Prepare), and a thread of its own,
// "kp-live-view", encodes the newest one as a JPEG, each frame at most
// once, and hands the picture to the sink. The capture thread never waits
// for the encoding: a frame that comes while the other buffer is being
// encoded takes the place of the one waiting, and a frame comes to no
// buffer while none is free. Nothing is copied while no client watches, and
// nothing is allocated for a frame.
//
// What the sink's status tells of the frames (their size, when the latest
// came) is noted for every frame offered while the stream is live, whether
// or not anyone watches.
//
// Threads: Prepare and the destructor on the control's thread, Offer on
// the capture thread, SetLive on the writer's threads, SetWatched and the
// status on the sink's; the client is called on the view's own thread with
// no lock of this object held. Internal to the platform.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sync/Mutex.h"

namespace kp::media {

class LivePictures {
 public:
  // The sink's side, called on the view's thread.
  class Client {
   public:
    // Whether a picture client watches now, and at what quality its
    // pictures are made; when none does, the client also stops the copies
    // (SetWatched(false)) under the same lock as it admits new ones.
    virtual bool WantPicture(uint32_t& quality) = 0;
    // A picture made from the newest frame.
    virtual void PictureMade(std::shared_ptr<const std::vector<uint8_t>> jpeg) = 0;

   protected:
    ~Client() = default;
  };

  struct FrameStatus {
    int width = 0;
    int height = 0;
    // When the latest frame came; the epoch for none.
    std::chrono::steady_clock::time_point offered{};
  };

  explicit LivePictures(Client& client);
  // Ends the view's thread; the client is not called afterwards.
  ~LivePictures();
  LivePictures(const LivePictures&) = delete;
  LivePictures& operator=(const LivePictures&) = delete;

  // Frames of width x height (bottom-up 24-bit rows padded to 4 bytes) come
  // from now on: makes the two buffers for that size (kept while it stays
  // the same) and the view's thread. False, with frames then dropped, for a
  // size that is not a picture's or when memory runs out.
  bool Prepare(int width, int height);
  // A stream begins (the status forgets the frames before it) or ends.
  // Frames are taken only while one is live.
  void SetLive(bool live);
  // Whether a picture client watches, so that frames are copied.
  void SetWatched(bool watched) { watched_.store(watched, std::memory_order_release); }
  // One frame of `length` bytes, the prepared size's; another length is
  // dropped.
  void Offer(const uint8_t* frame, uint32_t length);
  FrameStatus LatestFrame() const;

 private:
  void Run();
  // The frame in `bytes` as a JPEG; null when the encoder failed or memory
  // ran out.
  static std::shared_ptr<const std::vector<uint8_t>> Encode(const uint8_t* bytes, int width,
                                                            int height, uint32_t stride,
                                                            uint32_t quality);

  Client& client_;
  std::atomic<bool> watched_{false};
  // Taken alone: nothing is locked under it, and the sink never takes it
  // under its own.
  mutable Mutex mutex_{kLivePicturesLockLevel};
  // The view's thread waits for a frame; Prepare for both buffers to be
  // free.
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool live_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  int width_ GUARDED_BY(mutex_) = 0;
  int height_ GUARDED_BY(mutex_) = 0;
  uint32_t stride_ GUARDED_BY(mutex_) = 0;
  uint32_t length_ GUARDED_BY(mutex_) = 0;
  // The two buffers. One is being written by the capture thread
  // (writing_), one is waiting to be encoded (ready_), one is being encoded
  // (reading_); -1 for none. The buffers' bytes are touched outside the
  // lock only by the side that holds that index.
  std::unique_ptr<uint8_t[]> buffers_[2] GUARDED_BY(mutex_);
  int writing_ GUARDED_BY(mutex_) = -1;
  int ready_ GUARDED_BY(mutex_) = -1;
  int reading_ GUARDED_BY(mutex_) = -1;
  FrameStatus status_ GUARDED_BY(mutex_);
  std::thread thread_;  // the control thread's
};

}  // namespace kp::media
