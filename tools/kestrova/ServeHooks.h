// The server's hooks: a command of the configuration run at an event's
// start or end or when a clip is closed, as its own process (posix_spawn,
// the program and its arguments as written, no shell), with the event's
// fields in its environment (KESTROVA_CAMERA, KESTROVA_EVENT, ...). A hook
// never holds the server up: it is started and left to run, Poll reaps it,
// and one still running at its deadline is killed, with every process it
// started (it runs in a process group of its own).
//
// Threads: the server's main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::host {

using HookEnvironment = std::vector<std::pair<std::string, std::string>>;

struct HookOutcome {
  std::string camera;
  std::string hook;  // on_event_start, ...
  int64_t event = 0;
  pid_t pid = 0;
  bool killed = false;  // at its deadline
  int status = 0;       // its exit status, or the signal that ended it (as 128 + N)
};

class HookRunner {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HookRunner(std::chrono::seconds timeout) : timeout_(timeout) {}
  ~HookRunner();  // kills what still runs
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;

  void SetTimeout(std::chrono::seconds timeout) { timeout_ = timeout; }

  // Starts `command` with `environment` added to the server's own; false
  // with `error` when it cannot be started (no such program, say).
  [[nodiscard]] bool Start(const std::string& camera, const std::string& hook, int64_t event,
                           const std::vector<std::string>& command,
                           const HookEnvironment& environment, std::string& error);

  // The hooks that ended since the last call; kills the overdue ones.
  std::vector<HookOutcome> Poll();

  size_t Running() const { return running_.size(); }

 private:
  struct Child {
    HookOutcome outcome;
    Clock::time_point deadline;
  };

  std::chrono::seconds timeout_;
  std::vector<Child> running_;
};

}  // namespace kestrova::host
