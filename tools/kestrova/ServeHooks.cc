#include "ServeHooks.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

extern char** environ;

namespace kestrova::host {

HookRunner::~HookRunner() {
  for (Child& child : running_) {
    kill(-child.outcome.pid, SIGKILL);
    waitpid(child.outcome.pid, nullptr, 0);
  }
}

bool HookRunner::Start(const std::string& camera, const std::string& hook, int64_t event,
                       const std::vector<std::string>& command, const HookEnvironment& environment,
                       std::string& error) {
  if (command.empty()) return true;
  // The server's environment, with the event's fields over it.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    variables[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
  }
  for (const auto& [name, value] : environment) variables[name] = value;
  std::vector<std::string> texts;
  texts.reserve(variables.size());
  for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // No input; what it prints goes where the server's log goes.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // Nothing else of the server's: a hook that held a broadcast's or the
  // status page's socket would keep its connection open after the server
  // let it go.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that a kill at the deadline reaches whatever it
  // started; the signals the server catches or blocks are the defaults again.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    error = hook + ": cannot run " + command[0] + ": " + std::strerror(rc);
    return false;
  }
  Child child;
  child.outcome = {camera, hook, event, pid, false, 0};
  child.deadline = Clock::now() + timeout_;
  running_.push_back(std::move(child));
  return true;
}

std::vector<HookOutcome> HookRunner::Poll() {
  std::vector<HookOutcome> ended;
  const Clock::time_point now = Clock::now();
  for (size_t k = 0; k < running_.size();) {
    Child& child = running_[k];
    int status = 0;
    const pid_t done = waitpid(child.outcome.pid, &status, WNOHANG);
    if (done == 0 && now >= child.deadline && !child.outcome.killed) {
      kill(-child.outcome.pid, SIGKILL);
      child.outcome.killed = true;
    }
    if (done == 0) {
      ++k;
      continue;
    }
    if (done == child.outcome.pid) {
      child.outcome.status = WIFEXITED(status) ? WEXITSTATUS(status)
                                               : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    ended.push_back(child.outcome);
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return ended;
}

}  // namespace kestrova::host
