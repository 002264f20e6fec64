// The kestrova host running beside the test: started through the shell,
// which execs it, so that its process id is the host's own; its output read
// as it comes, its errors collected in a file. Every wait is bounded, and a
// host still running when the object goes is ended by its id (SIGTERM, then
// SIGKILL), so a host that hangs fails the test instead of outliving it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace kestrova::test {

class HostProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // `command` is a simple shell command (the host, or `env` running it)
  // that the shell execs; its error stream goes to errorFile.
  HostProcess(const std::string& command, const std::string& errorFile) : errorFile_(errorFile) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const std::string script = "exec " + command;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~HostProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGTERM);
      if (!Wait(std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        int raw = 0;
        waitpid(pid_, &raw, 0);
      }
    }
    if (out_ >= 0) close(out_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // Sends the host SIGTERM, as `kill` or a session's end would.
  void Terminate() {
    if (pid_ > 0 && !status_) kill(pid_, SIGTERM);
  }

  // Reads until a line that begins with `prefix` has come; false when the
  // output ended or the time passed first.
  bool AwaitLine(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      for (size_t begin = scanned_;;) {
        const size_t end = output_.find('\n', begin);
        if (end == std::string::npos) break;
        if (output_.compare(begin, prefix.size(), prefix) == 0) {
          scanned_ = end + 1;
          return true;
        }
        begin = end + 1;
      }
      if (ended_ || Clock::now() >= deadline) return false;
      Drain(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    }
  }

  // Waits for the host to exit and answers its exit status (-1 for a
  // signal); nothing while it still runs after the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!status_) {
      int raw = 0;
      const pid_t done = waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        break;
      }
      if (done < 0 || Clock::now() >= deadline) break;
      // Reading keeps a talkative host from blocking on a full pipe.
      Drain(std::chrono::milliseconds(20));
    }
    if (status_) {
      while (!ended_) Drain(std::chrono::milliseconds(100));
    }
    return status_;
  }

  const std::string& Output() const { return output_; }
  std::string Errors() const {
    std::ifstream in(errorFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void Drain(std::chrono::milliseconds limit) {
    if (ended_ || out_ < 0) {
      std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(20)));
      return;
    }
    pollfd fd{out_, POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(limit.count(), 100))));
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n > 0) {
        output_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) ended_ = true;
      break;
    }
  }

  std::string errorFile_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string output_;
  size_t scanned_ = 0;  // where the line after the last one matched begins
  std::optional<int> status_;
};

}  // namespace kestrova::test
