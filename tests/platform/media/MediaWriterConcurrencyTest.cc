// The writer's queue between the capture thread and its encoder thread:
// samples written faster than the encoder can take them drop the oldest
// queued frames, counted, never sound, and the caller never waits.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/media/WriterSession.h"
#include "support/Processes.h"

namespace kp {
namespace {

using namespace kp::media_test;
using kestrova::test::ScratchFolder;

constexpr QWORD k100ms = 1'000'000;

// The id of this process's thread of that name, once it has taken the
// name; 0 when none has within 5 s.
pid_t ThreadNamed(const std::string& name) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      std::getline(comm, line);
      if (line == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(MediaWriterConcurrencyTest, LaggingEncoderDropsOldestFramesCountedAndKeepsAllSound) {
  ScratchFolder folder;
  // Frames of 800 x 600 written back to back while the encoder thread
  // shares one processor with the writing thread and runs only when that
  // one does not: it lags as far behind as a slow machine could make it,
  // whatever this machine's speed (and a sanitizer's).
  const std::string path = folder.File("lag.wmv");
  SessionFormat format{u"wmv2", u"800", u"600", u"1000000", 800, 600, 2, 44100, 16, {}};
  WriterSession session(format);
  ASSERT_EQ(session.Begin(path), S_OK);
  const pid_t encoder = ThreadNamed("kp-wm-encoder");
  ASSERT_GT(encoder, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(encoder, sizeof one, &one), 0);
  const sched_param idle{};
  ASSERT_EQ(sched_setscheduler(encoder, SCHED_IDLE, &idle), 0);
  // 8 s of sample time: the gaps the drops leave stay below the 10 s at
  // which ffmpeg takes a jump in times for a discontinuity.
  constexpr int kSamples = 80;
  std::atomic<int> written{0};
  // The capture thread: a frame and 100 ms of sound every 100 ms of sample
  // time, back to back; none of its calls waits for the encoder.
  std::thread capture([&] {
    sched_setaffinity(0, sizeof one, &one);
    for (int i = 0; i < kSamples; ++i) {
      if (session.WriteFrame(i, i * k100ms) != S_OK) return;
      if (session.WriteSound(i * k100ms, 100) != S_OK) return;
      written.fetch_add(1);
    }
  });
  // Meanwhile the control's thread reads the counts.
  while (written.load() < kSamples / 2) {
    EXPECT_LE(session.Queue().queuedVideo, 4u);
    std::this_thread::yield();
  }
  capture.join();
  ASSERT_EQ(written.load(), kSamples);
  const KpWriterQueueState during = session.Queue();
  EXPECT_GT(during.droppedVideo, 0u);
  EXPECT_EQ(during.droppedSound, 0u);

  EXPECT_EQ(session.writer->EndWriting(), S_OK);
  const KpWriterQueueState after = session.Queue();
  EXPECT_EQ(after.droppedSound, 0u);

  // Every frame not counted as dropped is in the file; all the sound is.
  const ProbedPackets video = ProbePackets(path, "v:0");
  EXPECT_EQ(video.pts.size() + after.droppedVideo, static_cast<size_t>(kSamples));
  const ProbedPackets sound = ProbePackets(path, "a:0");
  EXPECT_NEAR(sound.End(), 0.1 * kSamples, 0.1);
  for (size_t i = 1; i < sound.pts.size(); ++i)
    ASSERT_NEAR(sound.pts[i], sound.pts[i - 1] + sound.durations[i - 1], 0.0015) << i;
  // Every frame decodes, at its packet's time. (The decoder is asked
  // through ffprobe: ffmpeg's command line renumbers the times of frames
  // that follow gaps and then reports its own numbers as out of order.)
  int status = -1;
  const std::string frames = kestrova::test::RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
          kestrova::test::ShellQuote(path) + " 2>&1",
      &status);
  EXPECT_EQ(status, 0);
  std::string expected;
  for (double pts : video.pts) {
    char line[32];
    std::snprintf(line, sizeof line, "%.6f\n", pts);
    expected += line;
  }
  EXPECT_EQ(frames, expected);
}

}  // namespace
}  // namespace kp
