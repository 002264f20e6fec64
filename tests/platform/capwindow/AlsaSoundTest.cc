// ALSA sound capture: a device that is not there, and real-time capture
// from a PulseAudio server of the test's own (a null sink's monitor read
// through ALSA's pulse plugin), which paces its buffers as a sound card
// does without any hardware.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/capwindow/AlsaSound.h"

extern char** environ;

namespace kp {
namespace {

TEST(AlsaSound, NoDeviceMeansNoSound) {
  AlsaSound sound("hw:97,0");
  EXPECT_EQ(sound.Probe().channels, 0);
  CaptureSoundFormat format;
  format.channels = 2;
  format.samplesPerSec = 44100;
  format.bitsPerSample = 16;
  EXPECT_FALSE(sound.Start(format));
  pollfd fds[V4l2SoundSource::kMaxPollDescriptors];
  EXPECT_EQ(sound.PollDescriptors(fds, V4l2SoundSource::kMaxPollDescriptors), 0);
  uint8_t buffer[4];
  EXPECT_EQ(sound.Read(fds, 0, buffer, sizeof buffer).status, V4l2SoundSource::ReadStatus::kFailed);
}

// A PulseAudio daemon in a directory of its own, with one null sink; it
// goes when the object does.
class PulseDaemon {
 public:
  ~PulseDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!directory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
    }
  }

  // Answers why not when the daemon does not come up.
  std::string Start() {
    char directory[] = "/tmp/kp-pulse-XXXXXX";
    if (::mkdtemp(directory) == nullptr) return "no temporary directory";
    directory_ = directory;
    socket_ = directory_ + "/native";

    std::vector<std::string> arguments = {
        "pulseaudio", "-n", "--daemonize=no",
        // Run as root, the daemon wants to be told that it is not the
        // system's.
        "--system=false", "--disallow-exit", "--exit-idle-time=-1", "--use-pid-file=false",
        "--disable-shm=true", "--log-target=stderr",
        "--load=module-null-sink sink_name=kt rate=44100 channels=2",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.rfind("HOME=", 0) == 0 || text.rfind("XDG_", 0) == 0 ||
          text.rfind("PULSE_", 0) == 0) {
        continue;
      }
      environment.push_back(text);
    }
    for (const char* name : {"HOME=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "PULSE_RUNTIME_PATH=",
                             "PULSE_STATE_PATH="}) {
      environment.push_back(name + directory_);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = directory_ + "/log";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned =
        posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = 0;
      return "pulseaudio cannot be run";
    }
    for (int attempt = 0; attempt < 200; ++attempt) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return "pulseaudio exited at once (see its log in " + log + ")";
      }
      struct stat info {};
      if (::stat(socket_.c_str(), &info) == 0) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "pulseaudio never opened its socket";
  }

  const std::string& Socket() const { return socket_; }

 private:
  pid_t pid_ = 0;
  std::string directory_;
  std::string socket_;
};

// Points the pulse plugin at the test's daemon for as long as it lives.
class PulseServerVariable {
 public:
  explicit PulseServerVariable(const std::string& socket) {
    const char* old = std::getenv("PULSE_SERVER");
    if (old != nullptr) old_ = old;
    hadOld_ = old != nullptr;
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  }
  ~PulseServerVariable() {
    if (hadOld_) {
      ::setenv("PULSE_SERVER", old_.c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

TEST(AlsaSound, CapturesRealTimeBuffersThroughPulse) {
  PulseDaemon daemon;
  const std::string why = daemon.Start();
  if (!why.empty()) GTEST_SKIP() << "no PulseAudio daemon to capture from: " << why;
  PulseServerVariable server(daemon.Socket());

  AlsaSound sound("pulse");
  const CaptureSoundFormat format = sound.Probe();
  ASSERT_EQ(format.channels, AlsaSound::kWantedChannels);
  ASSERT_EQ(format.samplesPerSec, AlsaSound::kWantedRate);
  ASSERT_EQ(format.bitsPerSample, 16);
  ASSERT_EQ(format.bufferBytes, 17640u);  // 100 ms
  ASSERT_TRUE(sound.Start(format));

  // Reads as the camera does: poll, then take what is there without
  // blocking. Answers the bytes read until `until`, stopping at the first
  // data when `firstOnly`.
  std::vector<uint8_t> buffer(format.bufferBytes);
  uint32_t fill = 0;
  int buffers = 0;
  const auto readUntil = [&](std::chrono::steady_clock::time_point until, bool firstOnly) {
    uint64_t total = 0;
    while (std::chrono::steady_clock::now() < until) {
      pollfd fds[V4l2SoundSource::kMaxPollDescriptors];
      const int count = sound.PollDescriptors(fds, V4l2SoundSource::kMaxPollDescriptors);
      EXPECT_GT(count, 0);
      if (count <= 0) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (::poll(fds, static_cast<nfds_t>(count),
                 static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) {
        continue;
      }
      const V4l2SoundSource::ReadResult read =
          sound.Read(fds, count, buffer.data() + fill, format.bufferBytes - fill);
      EXPECT_NE(read.status, V4l2SoundSource::ReadStatus::kFailed);
      if (read.status == V4l2SoundSource::ReadStatus::kFailed) break;
      EXPECT_EQ(read.bytes % 4, 0u) << "whole stereo frames only";
      total += read.bytes;
      fill += read.bytes;
      if (fill == format.bufferBytes) {
        ++buffers;
        fill = 0;
      }
      if (firstOnly && total > 0) break;
    }
    return total;
  };
  // A fresh null sink renders its first two seconds ahead before it learns
  // how soon its monitor's reader wants data; after that first block the
  // monitor runs in real time.
  const auto now = std::chrono::steady_clock::now;
  ASSERT_GT(readUntil(now() + std::chrono::seconds(4), true), 0u)
      << "no sound from the null sink's monitor";
  buffers = 0;
  readUntil(now() + std::chrono::milliseconds(600), false);
  sound.Stop();
  // Real time: about six in 0.6 s, give or take the server's latency; a
  // device that neither paces nor fills would give hundreds.
  EXPECT_GE(buffers, 3);
  EXPECT_LE(buffers, 10);
  EXPECT_EQ(sound.Overruns(), 0u);
}

}  // namespace
}  // namespace kp
