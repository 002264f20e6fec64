// Streaming through the capture window with the programmable fake: frames
// and sound buffers on the capture thread, the callbacks' removal, the end of
// a capture (STOP, a lost device, a time limit, the window's destruction, a
// new connection) and what may not happen while a capture runs.
#include <atomic>
#include <thread>

#include "CaptureTestSupport.h"

namespace capwindow_test {
namespace {

using namespace std::chrono_literals;

// Drives a capture window through its messages, with a programmable fake driver behind it, and
// checks what the recorder saw. A test connects and sets a format, starts a capture, waits until
// the recorder or the fake has counted enough, ends the capture and then reads the events. The
// callbacks fill the recorder on the capture thread while the test's thread waits, so counts are
// compared exactly once the capture has ended or the source of the events is shut off. SetUp
// installs one fake and its window; a test that needs other drivers destroys that window and
// installs again.
class CaptureStreaming : public CaptureWindowFixture {
 protected:
  void SetUp() override { fake_ = InstallFake(); }

  std::shared_ptr<kp::FakeCaptureDriver> fake_;
};

TEST_F(CaptureStreaming, FramesArriveOnTheCaptureThreadInTheWindowsBuffer) {
  // Held before the start, so that no frame flows until ReleaseFrames; the exact count of three
  // below depends on this order.
  fake_->HoldFrames();
  ConnectAt(320, 240);
  ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
  EXPECT_TRUE(fake_->Streaming());
  fake_->ReleaseFrames(3);
  ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 3));
  std::this_thread::sleep_for(50ms);  // a held fake delivers no more
  ASSERT_TRUE(Send(WM_CAP_STOP));

  const std::vector<Event> frames = recorder_.Of(Event::kFrame);
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].thread, "kp-capture");
    // A row of 320 pixels is 7680 bits, already a multiple of 32, so 960 bytes, and the frame is
    // 960 * 240 = 230400 bytes.
    EXPECT_EQ(frames[i].length, FrameBytes(320, 240));
    EXPECT_EQ(frames[i].used, FrameBytes(320, 240));
    EXPECT_EQ(frames[i].user, reinterpret_cast<uintptr_t>(&recorder_));
    EXPECT_EQ(frames[i].firstByte, i);  // the fake paints frame i with i
    // One buffer of the window's for every frame.
    EXPECT_EQ(frames[i].data, frames[0].data);
    if (i > 0) EXPECT_GE(frames[i].timeCaptured, frames[i - 1].timeCaptured);
  }
  // The sending thread has another name, so the match above does tell the two threads apart.
  EXPECT_NE(ThreadName(), "kp-capture");
}

TEST_F(CaptureStreaming, StopJoinsAfterTheStreamStoppedAndTheEndWasReportedOnce) {
  const struct {
    bool reportsEnd;
    size_t ends;
  } cases[] = {{true, 1}, {false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reportsEnd);
    auto fake = std::make_shared<kp::FakeCaptureDriver>("Fake", "1");
    if (!c.reportsEnd) fake->NeverReportEndOfCapture();
    // The period is in microseconds: 500 frames a second, so the five frames waited for below take
    // about 10 ms.
    fake->SetFramePeriod(2000);
    // SetUp has already made a window. It goes before Install overwrites window_, because TearDown
    // destroys just the window held there.
    DestroyWindow(window_);
    recorder_.Reset();
    Install({fake});
    // Starts true, so the check below fails both when the hook never ran and when it ran while the
    // driver still streamed.
    std::atomic<bool> streamingAtEnd{true};
    recorder_.onStatus = [&](int) { streamingAtEnd = fake->Streaming(); };
    ConnectAt(160, 120);
    ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
    ASSERT_TRUE(fake->WaitForFramesDelivered(5));
    ASSERT_TRUE(Send(WM_CAP_STOP));

    // When STOP answers, everything of the capture has happened.
    EXPECT_FALSE(fake->Streaming());
    const std::vector<Event> events = recorder_.Events();
    const std::vector<Event> ends = recorder_.Of(Event::kStatus);
    ASSERT_EQ(ends.size(), c.ends);
    if (c.ends == 1) {
      EXPECT_EQ(ends[0].status, kCaptureStatusEnd);
      EXPECT_EQ(ends[0].text, "End of capture");
      EXPECT_EQ(ends[0].thread, "kp-capture");
      EXPECT_EQ(events.back().kind, Event::kStatus);  // nothing after the end
      EXPECT_FALSE(streamingAtEnd);                   // the stream stopped first
    }
    // This is fifteen frame periods, time enough for a capture that still ran to add events.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(recorder_.Events().size(), events.size());
    EXPECT_FALSE(Send(WM_CAP_STOP));  // nothing left to stop
  }
}

TEST_F(CaptureStreaming, ARemovedCallbackIsNotRunningAndNeverCalledAgain) {
  fake_->SetFramePeriod(1000);
  std::atomic<bool> inside{false};
  std::atomic<bool> removed{false};
  std::atomic<int> lateCalls{0};
  recorder_.onFrame = [&](VIDEOHDR*) {
    // Counts a call that begins after the removal has returned; one already running at that moment
    // is not late.
    if (removed) ++lateCalls;
    inside = true;
    // A slow frame, so that the removal lands while it runs.
    std::this_thread::sleep_for(5ms);
    inside = false;
  };
  ConnectAt(160, 120);
  ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
  ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 2));
  while (!inside) std::this_thread::yield();
  // The hook is most likely in its sleep now. The message may answer only when that call has
  // returned, which the check of inside right after it tests.
  ASSERT_TRUE(Send(WM_CAP_SET_CALLBACK_VIDEOSTREAM, 0, 0));
  removed = true;
  EXPECT_FALSE(inside);
  // Recorder::Video adds its event after the hook, so this count is final only because the removal
  // waited for the whole callback.
  const size_t frames = recorder_.Count(Event::kFrame);
  // The fake counts deliveries whether or not a callback is set. Five more of them show that the
  // stream still runs while the recorder's count stands still.
  const uint64_t delivered = fake_->FramesDelivered();
  ASSERT_TRUE(fake_->WaitForFramesDelivered(delivered + 5));
  EXPECT_EQ(recorder_.Count(Event::kFrame), frames);
  EXPECT_EQ(lateCalls, 0);

  // The stream goes on, and a callback set again gets the frames.
  recorder_.onFrame = nullptr;  // no call runs while the callback is unset
  removed = false;
  ASSERT_TRUE(Send(WM_CAP_SET_CALLBACK_VIDEOSTREAM, 0, reinterpret_cast<LPARAM>(&Recorder::Video)));
  // The recorder keeps its earlier events, so the target is the old count plus two.
  ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, frames + 2));
  ASSERT_TRUE(Send(WM_CAP_STOP));
}

TEST_F(CaptureStreaming, AFrameOfAnotherLengthThanTheFormatComesThroughAsItIs) {
  // The driver hands over 480 * 120 = 57600 bytes where the window's format calls for 230400. Both
  // lengths in the header must follow the delivery, not the format.
  fake_->DeliverLength(FrameBytes(160, 120));
  ConnectAt(320, 240);
  ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
  ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 2));
  ASSERT_TRUE(Send(WM_CAP_STOP));
  for (const Event& e : recorder_.Of(Event::kFrame)) {
    EXPECT_EQ(e.length, FrameBytes(160, 120));
    EXPECT_EQ(e.used, FrameBytes(160, 120));
  }
}

TEST_F(CaptureStreaming, SoundGoesToTheWaveCallbackOnlyWhenTheCaptureAsksForIt) {
  // A second of this sound is 44100 * 2 * 2 = 176400 bytes, so a buffer of 4410 lasts 25 ms.
  // Buffer i is filled with 0x40 + i, which lets the first byte prove the order.
  fake_->SetSound({2, 44100, 16, 4410}, [](uint64_t index, uint8_t* sound, uint32_t length) {
    std::memset(sound, static_cast<int>(0x40 + index), length);
  });
  const struct {
    BOOL captureAudio;
    bool sound;
  } cases[] = {{TRUE, true}, {FALSE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.captureAudio);
    recorder_.Reset();
    ConnectAt(160, 120);
    CAPTUREPARMS parameters = Parameters();
    // The first pass writes TRUE back, so this holds on the second pass whether or not connecting
    // resets the parameters.
    EXPECT_EQ(parameters.fCaptureAudio, TRUE);
    parameters.fCaptureAudio = c.captureAudio;
    ASSERT_TRUE(SetParameters(parameters));
    ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
    // 25 ms buffers: three come within about four frames.
    ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 5));
    if (c.sound) ASSERT_TRUE(recorder_.WaitFor(Event::kSound, 3));
    ASSERT_TRUE(Send(WM_CAP_STOP));
    const std::vector<Event> sounds = recorder_.Of(Event::kSound);
    if (!c.sound) {
      EXPECT_TRUE(sounds.empty());
      continue;
    }
    for (size_t i = 0; i < sounds.size(); ++i) {
      EXPECT_EQ(sounds[i].thread, "kp-capture");
      EXPECT_EQ(sounds[i].length, 4410u);
      EXPECT_EQ(sounds[i].used, 4410u);
      EXPECT_EQ(sounds[i].user, reinterpret_cast<uintptr_t>(&recorder_));
      EXPECT_EQ(sounds[i].firstByte, 0x40 + i);
    }
  }
}

TEST_F(CaptureStreaming, WhileACaptureRunsItsSetupIsRefused) {
  ScratchFolder folder;
  ConnectAt(160, 120);
  ASSERT_TRUE(Send(WM_CAP_FILE_SET_CAPTURE_FILEA, 0,
                   reinterpret_cast<LPARAM>(folder.File("x.avi").c_str())));
  ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
  BITMAPINFOHEADER header = Header(320, 240);
  // Reading the setup is still answered during a capture; the same values sent back are refused,
  // so the refusal is not about their content.
  CAPTUREPARMS parameters = Parameters();
  EXPECT_FALSE(Send(WM_CAP_SET_VIDEOFORMAT, 40, reinterpret_cast<LPARAM>(&header)));
  EXPECT_FALSE(SetParameters(parameters));
  EXPECT_FALSE(Send(WM_CAP_SEQUENCE_NOFILE));
  EXPECT_FALSE(Send(WM_CAP_SEQUENCE));
  // The refused format must not have reached the driver either.
  EXPECT_EQ(fake_->FormatSet(), std::make_pair(160, 120));
  ASSERT_TRUE(Send(WM_CAP_STOP));
  EXPECT_EQ(recorder_.Count(Event::kStatus), 1u);  // one capture, one end
  // Naming a file does not create it, and neither does the refused WM_CAP_SEQUENCE.
  EXPECT_FALSE(std::filesystem::exists(folder.File("x.avi")));
}

TEST_F(CaptureStreaming, AStreamTheDriverRefusesIsNotStarted) {
  // One refusal only: the first start fails, and the second one below succeeds on the same
  // connection.
  fake_->RefuseStreams(1);
  ConnectAt(160, 120);
  EXPECT_FALSE(Send(WM_CAP_SEQUENCE_NOFILE));
  // A start that failed leaves no capture behind, so STOP has nothing to answer for and no end is
  // reported.
  EXPECT_FALSE(Send(WM_CAP_STOP));
  EXPECT_EQ(recorder_.Events().size(), 0u);
  EXPECT_TRUE(SetFormat(320, 240));  // nothing runs
  ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
  ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 1));
  ASSERT_TRUE(Send(WM_CAP_STOP));
}

TEST_F(CaptureStreaming, ACaptureThatEndsOnItsOwnReportsItsEndAndStopOnlyJoins) {
  const struct {
    const char* name;
    bool lostDevice;  // otherwise a time limit of one second
  } cases[] = {{"LostDevice", true}, {"TimeLimit", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Reset();
    ConnectAt(160, 120);
    if (!c.lostDevice) {
      CAPTUREPARMS parameters = Parameters();
      parameters.fLimitEnabled = TRUE;
      parameters.wTimeLimit = 1;
      ASSERT_TRUE(SetParameters(parameters));
    }
    // Taken before the start message, so the measured time cannot come out shorter than the limit
    // the capture itself kept.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
    ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 2));
    if (c.lostDevice) fake_->FailStream();
    ASSERT_TRUE(recorder_.WaitFor(Event::kStatus, 1));
    if (!c.lostDevice) EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    // Needs no wait: the stream is stopped before the end is reported, and the end has just been
    // recorded.
    EXPECT_FALSE(fake_->Streaming());
    // The window takes a new format without a STOP: nothing runs.
    EXPECT_TRUE(SetFormat(176, 144));
    // STOP still succeeds once after a capture that ended by itself, as it has a thread to join,
    // but it must not report a second end.
    EXPECT_TRUE(Send(WM_CAP_STOP));
    EXPECT_EQ(recorder_.Count(Event::kStatus), 1u);
    CAPTUREPARMS parameters = Parameters();
    parameters.fLimitEnabled = FALSE;
    ASSERT_TRUE(SetParameters(parameters));
  }
}

TEST_F(CaptureStreaming, DestroyingTheWindowEndsTheCaptureWhileItsUserDataStillAnswers) {
  ConnectAt(160, 120);
  ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
  ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 1));
  // The checks that follow do not wait, so the stream, the end callback and the connection must
  // all be finished when DestroyWindow returns.
  ASSERT_TRUE(DestroyWindow(window_));
  EXPECT_FALSE(fake_->Streaming());
  EXPECT_FALSE(fake_->Connected());
  const std::vector<Event> ends = recorder_.Of(Event::kStatus);
  ASSERT_EQ(ends.size(), 1u);
  // Read inside the callback. Had the user data been cleared first, Recorder::Status would have
  // found null and recorded no end at all.
  EXPECT_EQ(ends[0].userDataSeen, reinterpret_cast<LONG_PTR>(&recorder_));
}

TEST_F(CaptureStreaming, ConnectingOrDisconnectingEndsTheCaptureFirst) {
  const UINT messages[] = {WM_CAP_DRIVER_CONNECT, WM_CAP_DRIVER_DISCONNECT};
  for (UINT message : messages) {
    SCOPED_TRACE(message);
    recorder_.Reset();
    ConnectAt(160, 120);
    ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
    ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 1));
    ASSERT_TRUE(Send(message, 0));
    EXPECT_FALSE(fake_->Streaming());
    // Checked without a wait: the end must be reported before the message answers.
    EXPECT_EQ(recorder_.Count(Event::kStatus), 1u);
    EXPECT_EQ(fake_->Connected(), message == WM_CAP_DRIVER_CONNECT);
    // Leaves the driver unconnected, so the next pass starts as this one did.
    if (message == WM_CAP_DRIVER_CONNECT) ASSERT_TRUE(Send(WM_CAP_DRIVER_DISCONNECT));
  }
}

}  // namespace
}  // namespace capwindow_test
