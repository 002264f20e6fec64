// kestrova relay: a broadcast's stream pushed to a media server over RTMP,
// as H.264 and AAC in FLV, until interrupted or N seconds have passed. It
// prints a line each time the relay goes up, connects or goes down.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "Commands.h"
#include "Host.h"
#include "Session.h"
#include "StreamRelay.h"

extern "C" {
#include <libavutil/log.h>
}

namespace kestrova::host {
namespace {

void PrintChange(const StreamRelay::Status& status) {
  using StreamRelay::Phase::kDown;
  if (status.phase == kDown) {
    const auto delay = std::chrono::duration<double>(status.retryDelay).count();
    std::printf("relay down: %s; trying again in %.0f s\n", status.lastError.c_str(), delay);
  } else {
    std::printf("relay %s\n", StreamRelay::PhaseName(status.phase));
  }
  std::fflush(stdout);
}

}  // namespace

int Relay(const Arguments& args) {
  // The relay's lines say why a side failed; FFmpeg's own would say it
  // again, in its words, on every attempt.
  av_log_set_level(AV_LOG_FATAL);
  StreamRelay::Options options;
  options.from = args.from;
  options.to = args.to;
  StreamRelay relay(options);
  std::string error;
  if (!relay.Start(error)) return Fail(error);
  std::printf("relaying %s to %s\n", args.from.c_str(), args.to.c_str());
  std::fflush(stdout);
  const auto end = args.seconds
                       ? std::chrono::steady_clock::now() + std::chrono::seconds(*args.seconds)
                       : std::chrono::steady_clock::time_point::max();
  StreamRelay::Phase shown = StreamRelay::Phase::kStopped;
  uint64_t shownAttempts = 0;
  while (!Host::Interrupted() && std::chrono::steady_clock::now() < end) {
    const StreamRelay::Status status = relay.State();
    // An attempt that failed between two looks still shows as a change.
    if (status.phase != shown || status.attempts != shownAttempts) {
      PrintChange(status);
      shown = status.phase;
      shownAttempts = status.attempts;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  relay.Stop();
  std::printf("relay ended\n");
  if (Host::Interrupted()) return 130;
  // A run that never carried the stream did not do its job.
  const StreamRelay::Status status = relay.State();
  if (status.connections == 0) return Fail("the relay never went up (" + status.lastError + ")");
  return 0;
}

}  // namespace kestrova::host
