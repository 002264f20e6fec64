#include "pipeline/FramePump.h"

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cpu/CpuLevel.h"
#include "platform/win/Clock.h"

namespace kestrova {
namespace {

class CountingEvents : public FrameEvents {
 public:
  void PostEventCount(int32_t count) override { counts.push_back(count); }
  void PostWriterFailure() override { ++failures; }
  std::vector<int32_t> counts;
  int failures = 0;
};

// Records the first byte of every frame and sound buffer it is handed.
class RecordingSink : public WriterSink {
 public:
  // Reads frame[0] during the call and keeps no pointer, so a caller may reuse its buffer, but a
  // length of 0 would be read past its end.
  void OnFrame(const uint8_t* frame, uint32_t length) override {
    frames.push_back(frame[0]);
    lengths.push_back(length);
  }
  void OnSound(const uint8_t* data, uint32_t) override { sounds.push_back(data[0]); }
  std::vector<uint8_t> frames;
  std::vector<uint32_t> lengths;
  std::vector<uint8_t> sounds;
};

class FramePumpTest : public testing::Test {
 protected:
  // 8 x 2 pixels: stride 24, 48 bytes.
  void SetUp() override { ASSERT_TRUE(pump.AllocateFrameBuffers(8, 2)); }

  // Refills the shared frame vector on each call, so nothing a previous run left in it carries
  // over. The default length of 48 matches the 8 x 2 buffers; other lengths exercise the drop
  // path.
  intptr_t Feed(uint8_t value, uint32_t length = 48) {
    frame.assign(length, value);
    return pump.OnVideoFrame(frame.data(), length);
  }
  // The byte is copied out inside the callback, so no reference into the pump's buffers outlives
  // the access.
  uint8_t Byte(int buffer) const {
    return pump.WithFrameBuffers([buffer](const FrameBuffers& f) { return f.buffer[buffer][0]; });
  }
  int32_t Toggle() const {
    return pump.WithFrameBuffers([](const FrameBuffers& f) { return f.toggle; });
  }
  int32_t Valid() const {
    return pump.WithFrameBuffers([](const FrameBuffers& f) { return f.validCount; });
  }

  // Declaration order matters: the clock and the events are built before the pump and destroyed
  // after it, and the pump is constructed with a reference to the events.
  kp::FakeClock clock{5000};
  CountingEvents events;
  FramePump pump{events};
  std::vector<uint8_t> frame;
};

TEST(FrameGeometry, StrideRoundsRowsToFourBytes) {
  struct Case {
    int32_t width, height, stride, length;
  };
  // Five pixels take 15 bytes, rounded up to 16. Widths of 0 or less give 0, and so does
  // 0x7FFFFFFF, whose row would not fit in 32 bits. For 40000 x 40000 the stride of 120000 is
  // fine, but 4,800,000,000 bytes exceed an int32_t, so just the length is 0.
  for (const Case& c : std::vector<Case>{{1, 1, 4, 4},
                                         {2, 3, 8, 24},
                                         {3, 1, 12, 12},
                                         {4, 1, 12, 12},
                                         {5, 2, 16, 32},
                                         {160, 120, 480, 57600},
                                         {176, 144, 528, 76032},
                                         {800, 600, 2400, 1440000},
                                         {0, 10, 0, 0},
                                         {-4, 10, 0, 0},
                                         {10, 0, 32, 0},
                                         {0x7FFFFFFF, 1, 0, 0},
                                         {40000, 40000, 120000, 0}}) {
    EXPECT_EQ(FrameStride(c.width), c.stride) << c.width;
    EXPECT_EQ(FrameLength(c.width, c.height), c.length) << c.width << "x" << c.height;
  }
}

// The toggle names the buffer written last. It starts at 0 and flips before the copy, which is why
// frame one lands in buffer 1 and frame three overwrites it.
TEST_F(FramePumpTest, FirstFrameGoesToBufferOneAndTheValidCountStopsAtTwo) {
  EXPECT_EQ(Feed(11), 0);
  EXPECT_EQ(Toggle(), 1);
  EXPECT_EQ(Byte(1), 11);
  EXPECT_EQ(Valid(), 1);
  Feed(22);
  EXPECT_EQ(Toggle(), 0);
  EXPECT_EQ(Byte(0), 22);
  EXPECT_EQ(Byte(1), 11);
  EXPECT_EQ(Valid(), 2);
  Feed(33);
  EXPECT_EQ(Byte(1), 33);
  EXPECT_EQ(Valid(), 2);
  EXPECT_EQ(pump.RateFrameCount(), 3u);
  EXPECT_EQ(pump.RecordFrameCounter(), 3u);
}

TEST_F(FramePumpTest, AllocationStartsAfresh) {
  Feed(1);
  Feed(2);
  // 4 x 4 has a stride of 12 and so again 48 bytes. The length alone could not tell new buffers
  // from old; the zeroed bytes, toggle and valid count do.
  ASSERT_TRUE(pump.AllocateFrameBuffers(4, 4));
  EXPECT_EQ(Valid(), 0);
  EXPECT_EQ(Toggle(), 0);
  EXPECT_EQ(pump.WithFrameBuffers([](const FrameBuffers& f) { return f.bufferLength; }), 48);
  EXPECT_EQ(Byte(0), 0);
  EXPECT_EQ(Byte(1), 0);
  // A refused size also gives up the pair that was there before, so the pump is left without
  // buffers.
  EXPECT_FALSE(pump.AllocateFrameBuffers(0, 10));
  EXPECT_EQ(pump.WithFrameBuffers([](const FrameBuffers& f) { return f.Allocated(); }), false);
}

TEST_F(FramePumpTest, AverageRateIsTheMeanSinceTheReset) {
  pump.ResetFrameRate();
  clock.Advance(1000);
  for (int i = 0; i < 30; ++i) Feed(static_cast<uint8_t>(i));
  EXPECT_DOUBLE_EQ(pump.AverageFrameRate(), 30.0);
  clock.Advance(1000);
  Feed(0);
  // 31 frames over the 2 seconds since the reset: the mean covers the whole span, not the latest
  // second.
  EXPECT_DOUBLE_EQ(pump.AverageFrameRate(), 31.0 / 2.0);
}

TEST_F(FramePumpTest, RateIsZeroAtTheResetTickAndAfterTheCounterWrapped) {
  clock.SetTick(0xFFFFFF00u);
  pump.ResetFrameRate();
  Feed(1);
  // No time has passed, so the rate is given as 0 instead of dividing by zero.
  EXPECT_DOUBLE_EQ(pump.AverageFrameRate(), 0.0);  // equal tick
  clock.SetTick(0xFFFFFFFFu);
  Feed(1);
  // From 0xFFFFFF00 to 0xFFFFFFFF is 255 ms, with two frames counted.
  EXPECT_DOUBLE_EQ(pump.AverageFrameRate(), 2.0 / (255 * 0.001));
  clock.SetTick(0x00000010u);  // wrapped below the start
  Feed(1);
  EXPECT_DOUBLE_EQ(pump.AverageFrameRate(), 0.0);
}

// A dropped frame must leave the toggle, both buffers, the valid count and the rate counter
// untouched, whether it is one byte short, one byte long or empty.
TEST_F(FramePumpTest, FrameOfAnotherLengthIsDroppedWhole) {
  Feed(7);
  for (uint32_t length : {0u, 47u, 49u, 4096u}) {
    Feed(99, length);
    EXPECT_EQ(Toggle(), 1) << length;
    EXPECT_EQ(Byte(1), 7) << length;
    EXPECT_EQ(Byte(0), 0) << length;
    EXPECT_EQ(Valid(), 1) << length;
    EXPECT_EQ(pump.RateFrameCount(), 1u) << length;
  }
  EXPECT_EQ(pump.OnVideoFrame(nullptr, 48), 0);
  EXPECT_EQ(pump.RateFrameCount(), 1u);
}

TEST_F(FramePumpTest, FrameBeforeAnyBuffersIsDropped) {
  pump.FreeFrameBuffers();
  // The return value is 0 for a dropped frame as for a stored one, so the counter is what shows
  // the drop.
  EXPECT_EQ(Feed(5), 0);
  EXPECT_EQ(pump.RateFrameCount(), 0u);
  EXPECT_EQ(pump.MeasureMotion(0), VARIANT_FALSE);
}

TEST_F(FramePumpTest, MotionComparesTheLastTwoRawFrames) {
  Feed(10);
  EXPECT_EQ(pump.MeasureMotion(1), VARIANT_FALSE);  // one frame only
  Feed(60);
  // Every byte differs by 60 - 10 = 50, and the threshold is inclusive: 50 reports motion, 51 does
  // not.
  EXPECT_EQ(pump.MeasureMotion(50), VARIANT_TRUE);
  EXPECT_EQ(pump.MeasureMotion(51), VARIANT_FALSE);
  Feed(60);
  EXPECT_EQ(pump.MeasureMotion(1), VARIANT_FALSE);
}

// The raw copy is written by the adjustments' pass: whatever the stages do
// to the frame, at every level, the buffers keep the bytes that came in.
TEST(FramePumpRawCopy, TheBuffersKeepTheFrameAsItCameIn) {
  struct Setting {
    const char* name;
    int32_t brightness;
    bool grey;
    bool detect;
  };
  const Setting settings[] = {
      {"neutral", 0, false, false},   {"tables", 40, false, false},
      {"grey", 0, true, false},       {"tables and grey", -30, true, false},
      {"everything", 25, true, true},
  };
  const kp::cpu::Level before = kp::cpu::ActiveLevel();
  for (int level = 0; level <= static_cast<int>(kp::cpu::DetectedLevel()); ++level) {
    kp::cpu::ForceLevel(static_cast<kp::cpu::Level>(level));
    for (const Setting& s : settings) {
      SCOPED_TRACE(std::string(kp::cpu::LevelName(kp::cpu::ActiveLevel())) + ", " + s.name);
      CountingEvents events;
      FramePump pump(events);
      // 67 x 9 pixels: rows of 201 bytes padded to 204.
      ASSERT_TRUE(pump.AllocateFrameBuffers(67, 9));
      pump.WithStages([&](PipelineStages& stages) {
        stages.decorator.SetBrightness(s.brightness);
        stages.decorator.SetDesaturate(s.grey);
        stages.detector.SetLearningBackground(s.detect);
        ASSERT_TRUE(stages.detector.AllocateBackground(67, 9));
        stages.eventDetectionEnable = s.detect;
      });
      std::mt19937 random(5);
      for (int f = 0; f < 3; ++f) {
        std::vector<uint8_t> frame(static_cast<size_t>(FrameLength(67, 9)));
        for (auto& b : frame) b = static_cast<uint8_t>(random());
        const std::vector<uint8_t> in = frame;
        pump.OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
        const std::vector<uint8_t> kept = pump.WithFrameBuffers([](const FrameBuffers& b) {
          return std::vector<uint8_t>(b.Newest(), b.Newest() + b.bufferLength);
        });
        EXPECT_EQ(kept, in) << "frame " << f;
        EXPECT_EQ(frame == in, s.brightness == 0 && !s.grey) << "frame " << f;
      }
    }
  }
  kp::cpu::ForceLevel(before);
}

TEST_F(FramePumpTest, RecordCounterResetsAlone) {
  Feed(1);
  Feed(1);
  pump.ResetRecordFrameCounter();
  Feed(1);
  EXPECT_EQ(pump.RecordFrameCounter(), 1u);
  EXPECT_EQ(pump.RateFrameCount(), 3u);
}

#ifndef NDEBUG
TEST_F(FramePumpTest, CallsFromTheWrongThreadAbortInDebugBuilds) {
  // The threadsafe style runs the test binary afresh for each death statement, which suits
  // statements that start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The control-thread calls belong to the thread that made the pump.
  EXPECT_DEATH(std::thread([&] { pump.ResetFrameRate(); }).join(), "CalledOnValidThread");
  EXPECT_DEATH(std::thread([&] { (void)pump.MeasureMotion(40); }).join(), "CalledOnValidThread");
  // The frames of one stream come from one capture thread; a new stream
  // may come from another.
  Feed(1);
  // Frame 2 is fed in the death test's child process, so this process's pump never sees it.
  EXPECT_DEATH(std::thread([&] { Feed(2); }).join(), "CalledOnValidThread");
  pump.BeginStream();
  std::thread([&] { Feed(3); }).join();
  // Frame 1 went to buffer 1, so frame 3 is the second one here and goes to buffer 0. Beginning a
  // stream changes which thread may feed but does not restart the toggle.
  EXPECT_EQ(Byte(0), 3);
}
#endif

class FramePumpSinks : public FramePumpTest {
 protected:
  void SetUp() override {
    FramePumpTest::SetUp();
    pump.SetDisplaySink(&display);
  }
  // Frames numbered from `first`: frame k carries the byte k.
  void FeedNumbered(uint8_t first, uint8_t last) {
    // The counter is an int because a uint8_t could never pass a last value of 255 and the loop
    // would not end.
    for (int k = first; k <= last; ++k) Feed(static_cast<uint8_t>(k));
  }
  void Sound(uint8_t value) {
    const uint8_t buffer[4] = {value, value, value, value};
    pump.OnSoundBuffer(buffer, sizeof buffer);
  }

  RecordingSink display;
  RecordingSink writer;
};

TEST_F(FramePumpSinks, WithoutAWriterTheDisplayGetsEveryFinishedFrame) {
  FeedNumbered(1, 5);
  EXPECT_EQ(display.frames, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(display.lengths, std::vector<uint32_t>(5, 48));
  // Sound goes nowhere while no writer writes, and opens no gate.
  Sound(9);
  EXPECT_FALSE(pump.WriterGateOpen());
  EXPECT_TRUE(display.sounds.empty());
}

TEST_F(FramePumpSinks, AWriterGetsEveryFrameOnceItsGateIsOpenAndTheDisplayEverySecond) {
  FeedNumbered(1, 3);  // before the writer: three displayed frames
  pump.SetActiveWriter(&writer);
  EXPECT_TRUE(pump.WriterAttached());
  EXPECT_EQ(pump.RecordFrameCounter(), 0u);

  // No sound yet: the gate is shut, but the display decimation applies
  // already, counted from the attach (frames 2, 4 after it are shown).
  FeedNumbered(11, 14);
  EXPECT_TRUE(writer.frames.empty());
  EXPECT_EQ(display.frames, (std::vector<uint8_t>{1, 2, 3, 12, 14}));

  // The first sound buffer opens the gate and is dropped; the next goes
  // through.
  Sound(7);
  EXPECT_TRUE(pump.WriterGateOpen());
  EXPECT_TRUE(writer.sounds.empty());
  Sound(8);
  EXPECT_EQ(writer.sounds, (std::vector<uint8_t>{8}));

  // These are the fifth to tenth frames since the attach. Opening the gate does not restart the
  // display's count, so the even ones, 16, 18 and 20, are shown.
  FeedNumbered(15, 20);
  EXPECT_EQ(writer.frames, (std::vector<uint8_t>{15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(display.frames, (std::vector<uint8_t>{1, 2, 3, 12, 14, 16, 18, 20}));
  EXPECT_TRUE(display.sounds.empty());

  // A frame of another length reaches no sink.
  Feed(99, 24);
  EXPECT_EQ(writer.frames.size(), 6u);
  EXPECT_EQ(display.frames.size(), 8u);

  // Detached, the writer hears nothing more and the display gets every
  // frame again.
  pump.SetActiveWriter(nullptr);
  EXPECT_FALSE(pump.WriterAttached());
  EXPECT_FALSE(pump.WriterGateOpen());
  FeedNumbered(21, 23);
  Sound(9);
  EXPECT_EQ(writer.frames.size(), 6u);
  EXPECT_EQ(writer.sounds.size(), 1u);
  EXPECT_EQ(display.frames, (std::vector<uint8_t>{1, 2, 3, 12, 14, 16, 18, 20, 21, 22, 23}));
}

TEST_F(FramePumpSinks, ANewWriterStartsWithItsGateShut) {
  pump.SetActiveWriter(&writer);
  Sound(1);
  FeedNumbered(1, 2);
  ASSERT_EQ(writer.frames.size(), 2u);
  // The next writer (or the same one started again) waits for its own first
  // sound buffer: frames and sound start together.
  RecordingSink next;
  // Replacing one writer directly by another, with no detach between, must still shut the gate the
  // first one had opened.
  pump.SetActiveWriter(&next);
  FeedNumbered(3, 4);
  EXPECT_TRUE(next.frames.empty());
  Sound(2);
  FeedNumbered(5, 5);
  EXPECT_EQ(next.frames, (std::vector<uint8_t>{5}));
  EXPECT_EQ(writer.frames.size(), 2u);
}

TEST_F(FramePumpSinks, FramesBeforeTheBuffersReachNoSink) {
  FramePump fresh{events};
  fresh.SetDisplaySink(&display);
  fresh.SetActiveWriter(&writer);
  const uint8_t sound[2] = {1, 1};
  // With the gate open, a shut gate cannot be the reason the writer receives nothing.
  fresh.OnSoundBuffer(sound, sizeof sound);  // opens the gate
  frame.assign(48, 5);
  fresh.OnVideoFrame(frame.data(), 48);
  EXPECT_TRUE(display.frames.empty());
  EXPECT_TRUE(writer.frames.empty());
}

// Asks for the pipeline lock from another thread while the calling thread
// is inside a call the pump made; the asks are kept until the end, since
// one that waits for the lock must not be waited for here.
class LockProbe {
 public:
  explicit LockProbe(const FramePump& pump) : pump_(pump) {}
  // Whether the lock could be taken meanwhile.
  bool LockIsFree() {
    asks_.push_back(std::async(std::launch::async, [this] { return pump_.RateFrameCount(); }));
    return asks_.back().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }

 private:
  const FramePump& pump_;
  std::vector<std::future<uint32_t>> asks_;
};

class ProbingEvents : public FrameEvents {
 public:
  void PostEventCount(int32_t) override { free.push_back(probe->LockIsFree()); }
  void PostWriterFailure() override {
    ++failures;
    free.push_back(probe->LockIsFree());
  }
  LockProbe* probe = nullptr;
  std::vector<bool> free;
  int failures = 0;
};

class ProbingSink : public WriterSink {
 public:
  explicit ProbingSink(LockProbe& probe) : probe_(probe) {}
  void OnFrame(const uint8_t*, uint32_t) override { free.push_back(probe_.LockIsFree()); }
  void OnSound(const uint8_t*, uint32_t) override { free.push_back(probe_.LockIsFree()); }
  bool OutputFailed() const override { return failed; }
  std::vector<bool> free;
  bool failed = false;

 private:
  LockProbe& probe_;
};

TEST(FramePumpLock, TheCountTheSinksAndAFailureLeaveThePumpAfterItsLockIsReleased) {
  // Everything that leaves the pump may take locks of the platform's
  // windows, queues and media; none of it runs under the pipeline lock.
  kp::FakeClock clock{5000};
  ProbingEvents events;
  FramePump pump{events};
  LockProbe probe(pump);
  events.probe = &probe;
  ProbingSink display(probe);
  ProbingSink writer(probe);
  ASSERT_TRUE(pump.AllocateFrameBuffers(8, 2));
  pump.WithStages([](PipelineStages& s) { s.eventDetectionEnable = true; });
  pump.SetDisplaySink(&display);
  std::vector<uint8_t> frame(48, 1);
  pump.OnVideoFrame(frame.data(), 48);  // the first count is posted
  pump.SetActiveWriter(&writer);
  pump.OnSoundBuffer(frame.data(), 4);  // opens the gate
  pump.OnSoundBuffer(frame.data(), 4);
  pump.OnVideoFrame(frame.data(), 48);
  pump.OnVideoFrame(frame.data(), 48);
  writer.failed = true;
  pump.OnVideoFrame(frame.data(), 48);
  pump.OnSoundBuffer(frame.data(), 4);
  EXPECT_EQ(events.failures, 1) << "once for the attach";
  EXPECT_EQ(display.free, (std::vector<bool>{true, true})) << "frames 0 and 2 after the attach";
  EXPECT_EQ(writer.free, std::vector<bool>(5, true));
  EXPECT_EQ(events.free, (std::vector<bool>{true, true}));
  // A writer attached again is asked afresh.
  pump.SetActiveWriter(&writer);
  pump.OnSoundBuffer(frame.data(), 4);
  pump.OnSoundBuffer(frame.data(), 4);
  EXPECT_EQ(events.failures, 2);
}

// A writer whose frame call waits until it is let go.
class HeldWriter : public WriterSink {
 public:
  void OnFrame(const uint8_t*, uint32_t) override {
    entered.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    frames.fetch_add(1);
  }
  void OnSound(const uint8_t*, uint32_t) override {}
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<int> frames{0};
};

TEST(FramePumpLock, ADetachReturnsOnlyOnceTheFrameBeingHandedToTheWriterIsDone) {
  kp::FakeClock clock{5000};
  CountingEvents events;
  FramePump pump{events};
  ASSERT_TRUE(pump.AllocateFrameBuffers(8, 2));
  HeldWriter writer;
  pump.SetActiveWriter(&writer);
  std::vector<uint8_t> frame(48, 1);
  pump.OnSoundBuffer(frame.data(), 4);  // the gate opens
  pump.BeginStream();                   // the frames come from another thread
  std::thread capture([&] { pump.OnVideoFrame(frame.data(), 48); });
  while (!writer.entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    writer.release.store(true);
  });
  pump.SetActiveWriter(nullptr);
  EXPECT_EQ(writer.frames.load(), 1) << "the detach came back while the writer had the frame";
  releaser.join();
  capture.join();
  pump.BeginStream();
  std::thread([&] { pump.OnVideoFrame(frame.data(), 48); }).join();
  EXPECT_EQ(writer.frames.load(), 1);
}

}  // namespace
}  // namespace kestrova
