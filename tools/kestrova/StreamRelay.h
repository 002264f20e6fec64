// A relay from a Kestrova broadcast to a media server: it reads the
// broadcast's ASF stream over HTTP as one client like any other, decodes
// it, encodes the picture as H.264 (libx264) and the sound as AAC, and
// pushes both as FLV over RTMP to a server that fans the stream out to as
// many viewers as it serves (and to browsers as HLS, when it makes that).
// The broadcast itself serves at most 10 clients; the relay takes one of
// them.
//
// Threads. The owner (one thread) makes the relay, calls Start and Stop and
// destroys it; State may be called from any thread at any time. The relay
// runs on a thread of its own ("kestrova-relay"), which connects, relays
// and, when either side goes away, waits and connects again: 1 s after the
// first failure, doubling to at most 30 s, and back to 1 s once a
// connection has carried the stream. Stop returns promptly whatever that
// thread is doing (connecting, blocked in a read or a write, waiting to
// retry): every blocking call of libavformat is interrupted by it. After
// Stop returns, the thread has ended and both connections are closed.
//
// Each connection starts the output's times at 0 and keeps them rising;
// the picture is converted to yuv420p when the broadcast sends another
// format, the sound resampled to what the AAC encoder takes, and a key
// frame is made every `keyFrameSeconds` of stream time, so that a viewer
// joining the server gets a picture within that time. The relay reads as
// fast as the broadcast sends: when the server or the encoder cannot keep
// up, it falls behind as a slow client would, and the broadcast's own rule
// for slow clients applies; the broadcast is never held up by it.
//
// Going up and going down are logged through the platform's log, with the
// reason for going down: going up as information, a failure as a warning,
// and the same failure again, on the attempts after it, as information.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/sync/Mutex.h"

namespace kestrova::host {

// The relay's lock guards only its published state; it is taken for a
// copy or an update and nothing is called under it, not even the log, so
// it sits above every lock of the platform but the log's.
inline constexpr kp::LockLevel kStreamRelayLockLevel{700, "stream relay"};

class StreamRelay {
 public:
  struct Options {
    std::string from;              // the broadcast: http://HOST:PORT/
    std::string to;                // the server: rtmp://HOST[:PORT]/APP/NAME
    int videoBitRate = 1'000'000;  // bits per second of the H.264 picture
    int audioBitRate = 128'000;    // bits per second of the AAC sound
    double keyFrameSeconds = 2.0;  // stream time between two key frames
    int stallSeconds = 10;         // a side that neither sends nor takes for this long is gone
  };

  enum class Phase {
    kStopped,     // not started, or stopped
    kConnecting,  // opening the broadcast and the server
    kUp,          // the stream flows to the server
    kDown,        // a side went away; waiting for `retryAt`
  };

  struct Status {
    Phase phase = Phase::kStopped;
    // Why the last connection ended or failed, in one line; empty before
    // the first failure.
    std::string lastError;
    // While down: when the next attempt starts, and how long the wait is.
    std::chrono::steady_clock::time_point retryAt{};
    std::chrono::milliseconds retryDelay{0};
    // Since when the stream has flowed (while up); how many attempts to
    // connect have been made since the start, and how many connections
    // have carried the stream.
    std::chrono::steady_clock::time_point upSince{};
    uint64_t attempts = 0;
    uint64_t connections = 0;
    // Pictures and sound frames the server has taken on this connection.
    uint64_t videoFrames = 0;
    uint64_t audioFrames = 0;
  };

  explicit StreamRelay(Options options);
  ~StreamRelay();  // stops
  StreamRelay(const StreamRelay&) = delete;
  StreamRelay& operator=(const StreamRelay&) = delete;

  // Checks the options and starts the relay's thread; false, with the
  // reason in `error`, when an address is not of the scheme it must be
  // (http:// from, rtmp:// to), a figure is out of range, the encoders are
  // missing, or the relay already runs. An unreachable side is no refusal:
  // the relay keeps trying, and State says why it is down.
  [[nodiscard]] bool Start(std::string& error);
  // Ends the relay and waits for its thread; a stopped relay may be
  // started again.
  void Stop();

  Status State() const;
  const Options& Settings() const { return options_; }

  // The text of a phase: "stopped", "connecting", "up", "down".
  static const char* PhaseName(Phase phase);

 private:
  class Connection;
  friend class Connection;

  void Run();
  // Waits up to `delay` or until Stop; false when stopped.
  bool WaitToRetry(std::chrono::milliseconds delay);
  void Publish(Phase phase);
  void PublishDown(const std::string& error, std::chrono::milliseconds delay);
  void PublishCounts(uint64_t videoFrames, uint64_t audioFrames);

  const Options options_;
  std::thread thread_;
  std::string loggedError_;  // the relay's thread's: the last failure logged
  std::atomic<bool> stopping_{false};

  mutable kp::Mutex mutex_{kStreamRelayLockLevel};
  std::condition_variable wake_;
  Status status_ GUARDED_BY(mutex_);
};

}  // namespace kestrova::host
