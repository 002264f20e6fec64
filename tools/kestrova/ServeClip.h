// The clip recorder of one camera: a client of the camera's own broadcast
// (http://ADDRESS:PORT/, read with libavformat) that keeps the last seconds
// of the stream's packets in a ring, back to a video key frame, and on an
// event remuxes them, and what follows, into a Windows Media (ASF) file.
// Nothing is encoded a second time and the broadcast never stops: the
// recorder is one more of its clients, and counts as one of its 10.
//
// Threads: the recorder's own thread reads the stream and writes the
// files; every other member is called from the server's main thread. The
// requests (open, extend, end) and the reports go through one lock that is
// held only to hand them over. A clip open when Stop is called is closed
// with its index written, so that it plays; a file is written under a
// ".part" name and renamed when it is complete.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/Mutex.h"

namespace kestrova::host {

inline constexpr kp::LockLevel kServeClipLockLevel{710, "serve clip"};

struct ClipReport {
  int64_t event = 0;
  std::string path;  // the finished file (empty when none was written)
  bool ok = false;
  std::string error;   // why it ended early or failed, when it did
  double seconds = 0;  // the time its packets span
  int64_t bytes = 0;
};

class ClipRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  // `url` is the broadcast's address; the ring keeps `keepSeconds` of
  // packets (and back to the key frame before them).
  ClipRecorder(std::string url, double keepSeconds);
  ~ClipRecorder();
  ClipRecorder(const ClipRecorder&) = delete;
  ClipRecorder& operator=(const ClipRecorder&) = delete;

  void Start();
  // Ends the thread; a clip being written is closed first and reported.
  void Stop();

  // Begins the clip of `event` in `path`, from the key frame at or before
  // `from` (which the ring still holds), to go on at least until `until`.
  void OpenClip(int64_t event, const std::string& path, Clock::time_point from,
                Clock::time_point until);
  // The clip goes on at least until `until`.
  void ExtendClip(Clock::time_point until);
  // The event is over: the clip ends at the last time asked for.
  void EndClip();

  // The clips closed since the last call.
  std::vector<ClipReport> TakeReports();
  // Whether the stream is being read now.
  bool Connected() const { return connected_.load(); }

 private:
  struct Request {
    bool open = false;  // a clip is wanted
    bool ended = false;
    int64_t event = 0;
    std::string path;
    Clock::time_point from;
    Clock::time_point until;
    uint64_t generation = 0;  // counts the opens, so that the thread sees a new one
  };

  void Run();

  const std::string url_;
  const double keepSeconds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  mutable kp::Mutex mutex_{kServeClipLockLevel};
  Request request_ GUARDED_BY(mutex_);
  std::vector<ClipReport> reports_ GUARDED_BY(mutex_);
};

}  // namespace kestrova::host
