// The control with capture devices: choosing a driver and probing its sizes,
// the preview, the stops and their wait, device detection, the size and
// format puts, the source dialog and AVI recording read back by ffprobe.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "pipeline/FrameBuffers.h"
#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/com/Automation.h"
#include "support/ControlHarness.h"
#include "support/Processes.h"

namespace kestrova {
namespace {

using test::ControlHarness;
using test::RunningClock;

// Each call makes a separate fake device, and the version text is the same for all of them. The
// shared pointer lets a test keep steering the camera after the control has been given it.
std::shared_ptr<kp::FakeCaptureDriver> Fake(const char* name) {
  return std::make_shared<kp::FakeCaptureDriver>(name, "1.0");
}

// Fixture for tests that drive the control through fake drivers. A test calls Make first: until
// then c_ is null and there is no harness to pump, so the other helpers cannot be used.
class CaptureDevice : public testing::Test {
 protected:
  // A control whose drivers are the given fakes.
  void Make(std::vector<std::shared_ptr<kp::FakeCaptureDriver>> fakes) {
    // The fixture keeps the fakes under their own type, while the harness options take them as
    // plain drivers. Both share ownership, so a fake outlives a harness that is reset.
    fakes_ = std::move(fakes);
    ControlHarness::Options options;
    options.drivers.assign(fakes_.begin(), fakes_.end());
    harness_ = std::make_unique<ControlHarness>(options);
    // A plain pointer into the harness. It dangles once harness_ is reset, so a test that resets
    // the harness must call Make again before it touches c_.
    c_ = harness_->control;
  }

  bool WaitFor(const std::function<bool()>& done) { return harness_->WaitFor(done); }

  // Gives the values of one event in the order the sink recorded them, since the harness was made
  // or the sink's list was last cleared. Comparing the whole vector therefore also proves that no
  // extra event of that kind was raised.
  std::vector<int32_t> Events(DISPID dispid) const {
    std::vector<int32_t> out;
    for (const auto& e : harness_->sink->Of(dispid)) out.push_back(e.value);
    return out;
  }

  // A refused start still returns S_OK; the refusal is told through the out parameter. The helper
  // checks the first and returns the second, so tests can expect true or false without repeating
  // the HRESULT check.
  bool StartPreview() {
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(c_->StartPreview(&ok), S_OK);
    return ok == VARIANT_TRUE;
  }

  std::vector<std::shared_ptr<kp::FakeCaptureDriver>> fakes_;
  std::unique_ptr<ControlHarness> harness_;
  VideoCaptureControl* c_ = nullptr;
};

TEST_F(CaptureDevice, ChoosingADriverProbesItsSizesLargestFirst) {
  auto camera = Fake("Two Sizes");
  // The sizes are tried from the largest down but listed from the smallest up: 640 x 480 is tried
  // before 320 x 240, yet index 0 is 320 wide and index 1 is 640 wide.
  camera->AcceptSizes({{320, 240}, {640, 480}});
  Make({camera});
  EXPECT_EQ(c_->put_CaptureDriverIndex(0), S_OK);

  LONG l = -1;
  c_->get_VideoSizeCount(&l);
  EXPECT_EQ(l, 2);
  c_->GetVideoWidth(0, &l);
  EXPECT_EQ(l, 320);
  c_->GetVideoWidth(1, &l);
  EXPECT_EQ(l, 640);
  c_->GetVideoHeight(1, &l);
  EXPECT_EQ(l, 480);
  // With two sizes the valid indexes are 0 and 1. An index just past either end gives 0 instead of
  // leaving the -1 or 480 that was in the variable before.
  c_->GetVideoHeight(2, &l);
  EXPECT_EQ(l, 0);
  c_->GetVideoHeight(-1, &l);
  EXPECT_EQ(l, 0);
  c_->get_VideoSizeIndex(&l);
  EXPECT_EQ(l, 0);
  c_->get_VideoWidth(&l);
  EXPECT_EQ(l, 320);
  EXPECT_EQ(Events(DISPID_OnStartUp), (std::vector<int32_t>{0, 20, 40, 60, 80, 100}));
  // The smallest accepted size is the format the driver was left with, and
  // the driver is let go afterwards.
  EXPECT_EQ(camera->FormatSet(), (std::pair<int32_t, int32_t>{320, 240}));
  // The probe connects for its own use and disconnects at the end, so choosing a driver does not
  // hold the device. A later StartPreview has to connect again.
  EXPECT_FALSE(camera->Connected());
  EXPECT_FALSE(c_->Capture().DriverConnected());
}

TEST_F(CaptureDevice, DriverIndexUsesTheLow16BitsAndIgnoresWhatIsOutOfRange) {
  auto first = Fake("First");
  auto second = Fake("Second");
  Make({first, second});
  c_->put_CaptureDriverIndex(1);
  LONG index = -1;
  c_->get_CaptureDriverIndex(&index);
  EXPECT_EQ(index, 1);
  // 65536 is 0x10000, whose low 16 bits are 0, so this chooses the first driver and probes it.
  c_->put_CaptureDriverIndex(65536);  // index 0
  c_->get_CaptureDriverIndex(&index);
  EXPECT_EQ(index, 0);
  const size_t probes = Events(DISPID_OnStartUp).size();
  // With two drivers, 65535 and 2 are both past the last index 1. Neither may start a probe, which
  // is why the number of OnStartUp events is noted before and compared after.
  c_->put_CaptureDriverIndex(-1);  // 65535: out of range, nothing happens
  c_->put_CaptureDriverIndex(2);
  c_->get_CaptureDriverIndex(&index);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(Events(DISPID_OnStartUp).size(), probes);
  // One connection for each driver: the second from the put of 1, the first from the put of 65536.
  // The two rejected puts connected to nothing.
  EXPECT_EQ(first->ConnectCount(), 1);
  EXPECT_EQ(second->ConnectCount(), 1);
}

TEST_F(CaptureDevice, PreviewStreamsFramesThroughThePumpAndStopsCleanly) {
  auto camera = Fake("Camera");
  Make({camera});
  c_->put_CaptureDriverIndex(0);
  c_->put_VideoSizeIndex(2);  // 320 x 240
  ASSERT_TRUE(StartPreview());
  EXPECT_TRUE(c_->Capture().PreviewRunning());
  EXPECT_TRUE(camera->Streaming());
  EXPECT_FALSE(StartPreview());  // already running

  // The count rises on the capture thread, so the test waits for a condition and not for a fixed
  // time. Five frames are more than enough for the buffers to hold the two valid frames checked
  // next.
  ASSERT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= 5; }));
  // The buffers are read inside a callback, since frames are still arriving on the capture thread
  // while the preview runs.
  c_->Pump().WithFrameBuffers([](const FrameBuffers& frames) {
    EXPECT_EQ(frames.bufferLength, FrameLength(320, 240));
    EXPECT_EQ(frames.validCount, 2);
  });

  EXPECT_EQ(c_->StopPreview(), S_OK);
  EXPECT_FALSE(c_->Capture().PreviewRunning());
  EXPECT_FALSE(camera->Streaming());
  EXPECT_FALSE(c_->Capture().DriverConnected());
  // The list starts when the harness was made, so exactly two entries mean that the start raised
  // none: the stop disables the host's controls before its wait and enables them after it.
  EXPECT_EQ(Events(DISPID_OnEnableControls), (std::vector<int32_t>{VARIANT_FALSE, VARIANT_TRUE}));
  // No frame reaches the pump once the stop has returned.
  const uint32_t frames = c_->Pump().RateFrameCount();
  // This sleep is real time, during which a stream still running would deliver more frames and
  // raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(c_->Pump().RateFrameCount(), frames);
  BSTR name = nullptr;
  c_->get_CaptureDriverName(&name);
  EXPECT_EQ(kp::BstrView(name), u"Camera");
  SysFreeString(name);
}

TEST_F(CaptureDevice, StartPreviewNeedsAChosenSize) {
  auto camera = Fake("Camera");
  // An empty list makes the fake refuse every size, so the probe ends with none. The index is then
  // -1 and StartPreview has no format to set.
  camera->AcceptSizes({});
  Make({camera});
  c_->put_CaptureDriverIndex(0);  // nothing accepted: no size to choose
  LONG l = 0;
  c_->get_VideoSizeIndex(&l);
  EXPECT_EQ(l, -1);
  EXPECT_FALSE(StartPreview());
  EXPECT_FALSE(camera->Streaming());
}

TEST_F(CaptureDevice, ARefusingDriverIsDetectedLaterByTimer2) {
  auto camera = Fake("Camera");
  Make({camera});
  c_->put_CaptureDriverIndex(0);
  // Set after the driver was chosen, because the probe connects too and would use up a refusal.
  // StartPreview takes the first, the detection tick at 2000 ms the second, and the tick at 4000
  // ms gets through.
  camera->RefuseConnections(2);
  EXPECT_FALSE(StartPreview());
  EXPECT_TRUE(c_->Capture().DeviceDetectionActive());
  harness_->Advance(2000, 100);  // the second refusal
  EXPECT_TRUE(Events(DISPID_OnCaptureDeviceIsDetected).empty());
  harness_->Advance(2000, 100);  // connects, lets go, reports
  EXPECT_EQ(Events(DISPID_OnCaptureDeviceIsDetected).size(), 1u);
  EXPECT_FALSE(c_->Capture().DeviceDetectionActive());
  // Detection disconnects before it reports, so the device is free when the host reacts to the
  // event with a start of its own.
  EXPECT_FALSE(camera->Connected());
  EXPECT_TRUE(StartPreview());
  c_->StopPreview();
}

TEST_F(CaptureDevice, ChangingToARefusingDriverStopsThePreviewAndKeepsTheOldIndex) {
  auto first = Fake("First");
  auto second = Fake("Second");
  Make({first, second});
  c_->put_CaptureDriverIndex(0);
  ASSERT_TRUE(StartPreview());
  // One refusal, used up by the put below. The running preview is stopped before the new driver is
  // tried, so the failure leaves no preview at all and starts device detection.
  second->RefuseConnections(1);
  c_->put_CaptureDriverIndex(1);
  EXPECT_FALSE(c_->Capture().PreviewRunning());
  EXPECT_FALSE(first->Streaming());
  LONG index = -1;
  c_->get_CaptureDriverIndex(&index);
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(c_->Capture().DeviceDetectionActive());
  // Detection tries the index last connected, the first driver.
  const int before = first->ConnectCount();
  harness_->Advance(2000, 100);
  // The second driver would accept a connection by now. The rise in the first driver's count shows
  // which of the two the detection tried.
  EXPECT_EQ(first->ConnectCount(), before + 1);
  EXPECT_EQ(Events(DISPID_OnCaptureDeviceIsDetected).size(), 1u);
}

TEST_F(CaptureDevice, ADriverChangeDuringThePreviewStopsItThenProbes) {
  auto first = Fake("First");
  auto second = Fake("Second");
  Make({first, second});
  c_->put_CaptureDriverIndex(0);
  ASSERT_TRUE(StartPreview());
  // Choosing the first driver already raised its own OnStartUp events. They are cleared so that
  // the order below covers the change alone.
  harness_->sink->events.clear();
  c_->put_CaptureDriverIndex(1);
  EXPECT_FALSE(c_->Capture().PreviewRunning());
  std::vector<DISPID> order;
  for (const auto& e : harness_->sink->events) order.push_back(e.dispid);
  // The two OnEnableControls come from the stop and the six OnStartUp from the probe, which
  // reports 0 to 100 in steps of 20. The stop must be complete before the probe begins, so the two
  // groups may not mix.
  const std::vector<DISPID> expected = {
      DISPID_OnEnableControls, DISPID_OnEnableControls, DISPID_OnStartUp, DISPID_OnStartUp,
      DISPID_OnStartUp,        DISPID_OnStartUp,        DISPID_OnStartUp, DISPID_OnStartUp};
  EXPECT_EQ(order, expected);
}

TEST_F(CaptureDevice, SizeChangesDuringThePreviewRestartTheStreamAtTheNewSize) {
  auto camera = Fake("Camera");
  Make({camera});
  c_->put_CaptureDriverIndex(0);
  LONG count = 0;
  c_->get_VideoSizeCount(&count);
  // The loop below relies on this count: with six sizes, index 6 is the first one past the end.
  ASSERT_EQ(count, 6);

  // Out of range: ignored.
  for (LONG bad : {-1L, 6L, 1000L}) {
    c_->put_VideoSizeIndex(bad);
    LONG index = -2;
    c_->get_VideoSizeIndex(&index);
    EXPECT_EQ(index, 0) << bad;
  }
  // No preview: the index follows at once, the driver at the next start.
  c_->put_VideoSizeIndex(1);
  LONG width = 0;
  c_->get_VideoWidth(&width);
  EXPECT_EQ(width, 176);
  ASSERT_TRUE(StartPreview());
  // The driver was let go after the probe, so the chosen 176 x 144 is handed to it when the
  // preview connects.
  EXPECT_EQ(camera->FormatSet(), (std::pair<int32_t, int32_t>{176, 144}));

  c_->put_EventDetectionEnable(VARIANT_TRUE);
  c_->put_VideoSizeIndex(4);
  VARIANT_BOOL detecting = VARIANT_TRUE;
  c_->get_EventDetectionEnable(&detecting);
  // Changing the size of a running preview switches event detection off. A host that wants it has
  // to put it on again after the change.
  EXPECT_EQ(detecting, VARIANT_FALSE);
  EXPECT_TRUE(c_->Capture().PreviewRunning());
  EXPECT_EQ(camera->FormatSet(), (std::pair<int32_t, int32_t>{640, 480}));
  // Taken after the put has returned with the stream running again, so the three further frames
  // waited for were made at the new size and the buffer length can be checked.
  const uint32_t before = c_->Pump().RateFrameCount();
  ASSERT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= before + 3; }));
  c_->Pump().WithFrameBuffers(
      [](const FrameBuffers& frames) { EXPECT_EQ(frames.bufferLength, FrameLength(640, 480)); });
  c_->StopPreview();
}

TEST_F(CaptureDevice, FramesOfAnotherLengthThanTheFormatAreNotProcessed) {
  auto camera = Fake("Disagreeing");
  // The fake accepts 320 x 240 but delivers buffers as long as a 160 x 120 frame. The length is
  // what tells such a frame from a good one.
  camera->DeliverLength(FrameLength(160, 120));
  Make({camera});
  c_->put_CaptureDriverIndex(0);
  c_->put_VideoSizeIndex(2);
  ASSERT_TRUE(StartPreview());
  // Waits on the driver's own count. Without proof that frames were delivered, a rate count of 0
  // would pass even if the stream had never started.
  ASSERT_TRUE(WaitFor([&] { return camera->FramesDelivered() >= 5; }));
  EXPECT_EQ(c_->Pump().RateFrameCount(), 0u);
  c_->StopPreview();
}

TEST_F(CaptureDevice, AStopWithoutAnEndOfCaptureGivesUpAfterFiveSeconds) {
  auto camera = Fake("Silent");
  camera->NeverReportEndOfCapture();
  Make({camera});
  c_->put_CaptureDriverIndex(0);
  ASSERT_TRUE(StartPreview());
  const DWORD before = GetTickCount();
  {
    // StopPreview blocks this thread, so nothing here can advance the harness clock meanwhile. The
    // running clock moves it on, letting the wait reach its time bound.
    RunningClock clock(harness_->clock);
    c_->StopPreview();
  }
  // GetTickCount returns an unsigned 32-bit count that wraps. Subtracting first and comparing the
  // difference stays right across a wrap, where comparing two absolute times would not.
  EXPECT_GE(GetTickCount() - before, VideoCaptureControl::kCaptureEndTimeout);
  EXPECT_FALSE(c_->Capture().PreviewRunning());
  EXPECT_FALSE(c_->Capture().CaptureEndPending());
  EXPECT_FALSE(camera->Streaming());
  // Giving up ends like a normal stop for the host: its controls are enabled again even though the
  // driver never reported an end.
  EXPECT_EQ(Events(DISPID_OnEnableControls), (std::vector<int32_t>{VARIANT_FALSE, VARIANT_TRUE}));
}

TEST_F(CaptureDevice, StartsAndStopsFromHandlersDuringTheWaitChangeNothing) {
  // A driver that reports its end does so before the stop message returns,
  // so the guard must hold past the report; a silent one ends the wait by
  // its time bound.
  for (const bool reportsEnd : {true, false}) {
    SCOPED_TRACE(reportsEnd ? "a driver that reports its end" : "a silent driver");
    auto camera = Fake(reportsEnd ? "Camera" : "Silent");
    if (!reportsEnd) camera->NeverReportEndOfCapture();
    Make({camera});
    c_->put_CaptureDriverIndex(0);
    ASSERT_TRUE(StartPreview());
    // Both start as VARIANT_TRUE, so finding VARIANT_FALSE later proves that the handler ran and
    // that the calls in it were refused.
    VARIANT_BOOL started = VARIANT_TRUE;
    VARIANT_BOOL recording = VARIANT_TRUE;
    size_t probesDuringTheWait = 0;
    // The handler refers to locals of this round, so it has to be removed before they go out of
    // scope. It acts on the first OnEnableControls of the stop, the one raised with VARIANT_FALSE
    // while the end is pending.
    harness_->sink->onEvent = [&](const test::RecordedEvent& e) {
      if (e.dispid == DISPID_OnStartUp) ++probesDuringTheWait;
      if (e.dispid != DISPID_OnEnableControls || e.value != VARIANT_FALSE) return;
      // Inside the wait: every start and stop is refused.
      EXPECT_TRUE(c_->Capture().CaptureEndPending());
      c_->StartPreview(&started);
      c_->StopPreview();
      BSTR file = SysAllocString(u"/tmp/never.avi");
      c_->StartCapture(file, &recording);
      SysFreeString(file);
      c_->StopCapture();
      // If this were accepted it would probe, and the probe would show up as OnStartUp events. The
      // counter above is there to catch that.
      c_->put_CaptureDriverIndex(0);
      c_->put_VideoSizeIndex(3);
    };
    // An optional, so the clock can be ended by hand below. It has to cover the second StopPreview
    // too, where the silent driver again runs into the time bound.
    std::optional<RunningClock> clock(std::in_place, harness_->clock);
    const DWORD before = GetTickCount();
    c_->StopPreview();
    const DWORD waited = GetTickCount() - before;
    // Removed before the preview is started and stopped once more; otherwise that last stop would
    // run the handler and its refused calls again.
    harness_->sink->onEvent = nullptr;
    EXPECT_EQ(started, VARIANT_FALSE);
    EXPECT_EQ(recording, VARIANT_FALSE);
    EXPECT_EQ(probesDuringTheWait, 0u);
    // One stop, one wait: no nested stop waited out its bound.
    EXPECT_EQ(Events(DISPID_OnEnableControls), (std::vector<int32_t>{VARIANT_FALSE, VARIANT_TRUE}));
    if (reportsEnd) EXPECT_LT(waited, VideoCaptureControl::kCaptureEndTimeout);
    LONG index = -1;
    c_->get_VideoSizeIndex(&index);
    // The put of 3 inside the handler was dropped and not kept for later: the index is still the 0
    // that the probe chose.
    EXPECT_EQ(index, 0);
    VARIANT_BOOL capturing = VARIANT_TRUE;
    c_->get_IsCapturingNow(&capturing);
    EXPECT_EQ(capturing, VARIANT_FALSE);
    EXPECT_FALSE(c_->Capture().PreviewRunning());
    EXPECT_FALSE(c_->Capture().CaptureEndPending());
    EXPECT_FALSE(camera->Streaming());
    // After the wait the control starts again as usual.
    EXPECT_TRUE(StartPreview());
    c_->StopPreview();
    // The running clock works on a clock inside the harness, so it has to end before the harness
    // is destroyed.
    clock.reset();
    harness_.reset();
  }
}

TEST_F(CaptureDevice, TheWaitDispatchesWhatIsDueEvenWhenTheEndHasCome) {
  auto camera = Fake("Camera");
  Make({camera});
  c_->put_CaptureDriverIndex(0);
  ASSERT_TRUE(StartPreview());
  ASSERT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= 2; }));
  c_->put_MotionDetectionInterval(100);
  c_->put_MotionDetectionEnable(VARIANT_TRUE);
  // Dispatches what is already waiting, so that none of it lands in the list after the clear on
  // the next line.
  harness_->Pump();
  harness_->sink->events.clear();
  // A motion tick falls due while nothing dispatches; the stop's wait takes
  // it between its two OnEnableControls.
  harness_->clock.Advance(150);
  c_->StopPreview();
  std::vector<std::pair<DISPID, int32_t>> order;
  for (const auto& e : harness_->sink->events) {
    // Other events may fall into the same stretch and are left out, since the test is about where
    // the motion tick lands between the other two.
    if (e.dispid == DISPID_OnEnableControls || e.dispid == DISPID_OnMotionDetected) {
      order.push_back({e.dispid, e.value});
    }
  }
  const std::vector<std::pair<DISPID, int32_t>> expected = {
      {DISPID_OnEnableControls, VARIANT_FALSE},
      {DISPID_OnMotionDetected, VARIANT_FALSE},
      {DISPID_OnEnableControls, VARIANT_TRUE}};
  EXPECT_EQ(order, expected);
}

TEST_F(CaptureDevice, StartsAndStopsFromHandlersDuringTheProbeChangeNothing) {
  auto first = Fake("First");
  auto second = Fake("Second");
  Make({first, second});
  VARIANT_BOOL started = VARIANT_TRUE;
  harness_->sink->onEvent = [&](const test::RecordedEvent& e) {
    // The progress takes the values 0, 20, 40, 60, 80 and 100, so 40 picks one moment in the
    // middle of the probe. Had the nested put started its own probe, the list checked below would
    // hold more than these six values.
    if (e.dispid != DISPID_OnStartUp || e.value != 40) return;
    // A host that reacts to the progress by choosing and starting.
    c_->put_CaptureDriverIndex(1);
    c_->put_VideoSizeIndex(2);
    c_->StartPreview(&started);
    c_->StopPreview();
  };
  c_->put_CaptureDriverIndex(0);
  harness_->sink->onEvent = nullptr;
  EXPECT_EQ(started, VARIANT_FALSE);
  EXPECT_EQ(Events(DISPID_OnStartUp), (std::vector<int32_t>{0, 20, 40, 60, 80, 100}));
  LONG value = -1;
  c_->get_CaptureDriverIndex(&value);
  EXPECT_EQ(value, 0);
  c_->get_VideoSizeCount(&value);
  // All six sizes were found, so the probe went on to its end after the handler's calls.
  EXPECT_EQ(value, 6);
  EXPECT_FALSE(c_->Capture().PreviewRunning());
  EXPECT_FALSE(c_->Capture().DriverConnected());
  EXPECT_FALSE(second->Streaming());
  // And the control is not stuck: the preview starts and streams.
  ASSERT_TRUE(StartPreview());
  EXPECT_TRUE(first->Streaming());
  const uint32_t before = c_->Pump().RateFrameCount();
  EXPECT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= before + 2; }));
  c_->StopPreview();
}

TEST_F(CaptureDevice, TheSourceDialogRunsWithTheStreamStopped) {
  auto camera = Fake("Camera");
  Make({camera});
  c_->put_CaptureDriverIndex(0);
  // Not connected: no dialog.
  c_->ShowVideoSourceDlg();
  EXPECT_FALSE(camera->DialogOpen());
  ASSERT_TRUE(StartPreview());
  bool streamingDuringDialog = true;
  // ShowVideoSourceDlg does not return until the dialog is closed, so another thread has to look
  // at the stream and close it. The flag is read after join, which orders the write in this thread
  // before the read.
  std::thread user([&] {
    camera->WaitForDialog();
    streamingDuringDialog = camera->Streaming();
    camera->CloseDialog();
  });
  EXPECT_EQ(c_->ShowVideoSourceDlg(), S_OK);
  user.join();
  EXPECT_FALSE(streamingDuringDialog);
  EXPECT_TRUE(c_->Capture().PreviewRunning());
  EXPECT_TRUE(camera->Streaming());
  c_->StopPreview();
}

TEST_F(CaptureDevice, VideoFormatTakesOnlyItsTwoValues) {
  Make({Fake("Camera")});
  LONG format = -1;
  // The three values are put one after another and the format is read once at the end: had one of
  // them been taken, it would no longer be 0.
  for (LONG bad : {2L, -1L, 100L}) c_->put_VideoFormat(bad);
  c_->get_VideoFormat(&format);
  EXPECT_EQ(format, 0);
  c_->put_VideoFormat(1);
  c_->get_VideoFormat(&format);
  EXPECT_EQ(format, 1);
}

TEST_F(CaptureDevice, TheSoundFormatIsReadBeforeARecording) {
  auto camera = Fake("With Sound");
  // The last number is the buffer length in bytes. Two channels of 16 bits at 44100 Hz make 176400
  // bytes a second, so 17640 bytes are 100 ms of sound.
  camera->SetSound({2, 44100, 16, 17640});
  auto mute = Fake("Mute");
  Make({camera, mute});
  c_->Capture().QueryAudioFormat();  // not connected: nothing to report
  EXPECT_EQ(c_->Capture().AudioFormat().channels, 0);

  c_->put_CaptureDriverIndex(0);
  ASSERT_TRUE(StartPreview());
  c_->Capture().QueryAudioFormat();
  EXPECT_EQ(c_->Capture().AudioFormat().channels, 2);
  EXPECT_EQ(c_->Capture().AudioFormat().samplesPerSecond, 44100u);
  EXPECT_EQ(c_->Capture().AudioFormat().bitsPerSample, 16);
  c_->StopPreview();

  c_->put_CaptureDriverIndex(1);
  ASSERT_TRUE(StartPreview());
  c_->Capture().QueryAudioFormat();
  // The mute driver is asked after the one with sound, so the zeros also show that the earlier 2
  // channels and 44100 Hz were not left standing.
  EXPECT_EQ(c_->Capture().AudioFormat().channels, 0);
  EXPECT_EQ(c_->Capture().AudioFormat().samplesPerSecond, 0u);
  c_->StopPreview();
}

TEST_F(CaptureDevice, APreviewWhoseDeviceIsLostEndsAndTheDeviceIsDetectedWhenItIsBack) {
  // Unplugged (the driver reports it at once), or hanging until the
  // driver's silence limit.
  for (const bool unplugged : {true, false}) {
    SCOPED_TRACE(unplugged ? "unplugged" : "silent");
    auto camera = Fake("Camera");
    // A short limit keeps the silent round quick, as the loss is not noticed until the driver has
    // been quiet that long.
    camera->SetSilenceLimit(200);
    Make({camera});
    c_->put_CaptureDriverIndex(0);
    c_->put_VideoSizeIndex(2);
    ASSERT_TRUE(StartPreview());
    ASSERT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= 2; }));
    if (unplugged) {
      camera->LoseDevice();
    } else {
      camera->GoSilent();
    }
    // The control ends this preview by itself. No StopPreview is called, so the test has to keep
    // dispatching until the loss has been dealt with.
    ASSERT_TRUE(WaitFor([&] { return !c_->Capture().PreviewRunning(); }));
    EXPECT_FALSE(c_->Capture().DriverConnected());
    EXPECT_TRUE(c_->Capture().DeviceDetectionActive());
    EXPECT_FALSE(camera->Streaming());
    // No picture is pretended: the stills have nothing to take.
    VARIANT_BOOL saved = VARIANT_TRUE;
    BSTR name = SysAllocString(u"/tmp/kestrova-never.png");
    c_->SaveCurFrame(name, 4, &saved);
    SysFreeString(name);
    EXPECT_EQ(saved, VARIANT_FALSE);
    // A stop now has nothing to stop and does not wait.
    const DWORD before = GetTickCount();
    c_->StopPreview();
    EXPECT_LT(GetTickCount() - before, VideoCaptureControl::kCaptureEndTimeout);

    // While the device is away the detection keeps trying; once it is back
    // the host hears of it and can start again.
    harness_->Advance(2100);
    EXPECT_TRUE(Events(DISPID_OnCaptureDeviceIsDetected).empty());
    camera->ComeBack();
    harness_->Advance(2100);
    EXPECT_EQ(Events(DISPID_OnCaptureDeviceIsDetected).size(), 1u);
    EXPECT_FALSE(c_->Capture().DeviceDetectionActive());
    ASSERT_TRUE(StartPreview());
    const uint32_t frames = c_->Pump().RateFrameCount();
    EXPECT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= frames + 2; }));
    c_->StopPreview();
    harness_.reset();
  }
}

// A writer as the pump sees one, filled on the capture thread.
class LiveWriter : public WriterSink {
 public:
  // Runs on the capture thread while the test thread polls the getters, hence the lock. The length
  // is kept and the picture is not, as the test checks which frames arrive and not what they show.
  void OnFrame(const uint8_t*, uint32_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frameLengths_.push_back(length);
  }
  void OnSound(const uint8_t* data, uint32_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps the first byte as the buffer's mark, which is enough because the test fills a whole
    // buffer with one value. Reading it needs a buffer of at least one byte.
    sounds_.push_back({data[0], length});
  }
  // Returns a copy made under the lock, so the caller can walk through it while the capture thread
  // goes on adding.
  std::vector<uint32_t> FrameLengths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frameLengths_;
  }
  std::vector<std::pair<uint8_t, uint32_t>> Sounds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sounds_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<uint32_t> frameLengths_;
  std::vector<std::pair<uint8_t, uint32_t>> sounds_;
};

TEST_F(CaptureDevice, AWriterOnThePumpGetsTheLiveFramesAndTheSoundAfterItsGate) {
  auto camera = Fake("With Sound");
  // Sound buffer k is all bytes k + 1.
  camera->SetSound({2, 44100, 16, 4410}, [](uint64_t index, uint8_t* sound, uint32_t length) {
    // memset stores the low byte, so the marks run up to 255 and then go on from 0. The comparison
    // of neighbours below casts to uint8_t for the same reason.
    std::memset(sound, static_cast<int>(index + 1), length);
  });
  Make({camera});
  c_->put_CaptureDriverIndex(0);
  c_->put_VideoSizeIndex(2);  // 320 x 240
  ASSERT_TRUE(StartPreview());
  ASSERT_TRUE(WaitFor([&] { return camera->SoundBuffersDelivered() >= 1; }));

  LiveWriter writer;
  // Read before the attach. If it is 3, the buffers marked 1 to 3 were already counted, so the
  // first one the writer may see is marked 4 or higher.
  const uint64_t soundBefore = camera->SoundBuffersDelivered();
  c_->Pump().SetActiveWriter(&writer);
  ASSERT_TRUE(
      WaitFor([&] { return writer.FrameLengths().size() >= 5 && writer.Sounds().size() >= 2; }));
  // The pump was given a plain pointer to a local of this test, so the writer must be detached
  // before it goes out of scope.
  c_->Pump().SetActiveWriter(nullptr);
  EXPECT_TRUE(c_->Pump().RecordFrameCounter() < 1000);

  for (uint32_t length : writer.FrameLengths()) EXPECT_EQ(length, FrameLength(320, 240));
  const auto sounds = writer.Sounds();
  // The buffer that opened the gate came after the attach and was dropped;
  // the rest follow in order, each whole. The fake counts a buffer as it
  // hands it to the capture window, so the last one counted before the
  // attach may still be on its way to the pump and be the one that opens
  // the gate: none counted before it reaches the writer.
  EXPECT_GE(sounds.front().first, static_cast<uint8_t>(soundBefore + 1));
  for (size_t k = 1; k < sounds.size(); ++k) {
    EXPECT_EQ(sounds[k].first, static_cast<uint8_t>(sounds[k - 1].first + 1));
  }
  for (const auto& sound : sounds) EXPECT_EQ(sound.second, 4410u);

  // Detached, nothing more reaches it.
  const size_t frames = writer.FrameLengths().size();
  const uint32_t pumped = c_->Pump().RateFrameCount();
  // Three more frames pass through the pump after the detach, so an unchanged writer count means
  // they were withheld and not merely that none had come.
  ASSERT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= pumped + 3; }));
  EXPECT_EQ(c_->StopPreview(), S_OK);
  EXPECT_EQ(writer.FrameLengths().size(), frames);
}

class AviRecording : public CaptureDevice {
 protected:
  VARIANT_BOOL StartCapture(const std::string& path) { return harness_->StartCapture(path); }
  // Asks ffprobe about one stream, such as v:0 or a:0, and returns the bare values with a line
  // end. -count_frames makes it read the stream through, which fills nb_read_frames with the
  // frames really present and not a number taken from a header.
  static std::string Probe(const std::string& path, const std::string& stream,
                           const std::string& entries) {
    return test::RunCommand("ffprobe -v error -select_streams " + stream +
                            " -count_frames -show_entries stream=" + entries + " -of csv=p=0 " +
                            test::ShellQuote(path));
  }
  test::ScratchFolder folder_;
};

TEST_F(AviRecording, NeedsARunningPreviewAndRunsOneAtATime) {
  Make({Fake("Camera")});
  c_->put_CaptureDriverIndex(0);
  EXPECT_EQ(StartCapture(folder_.File("a.avi")), VARIANT_FALSE);
  ASSERT_TRUE(StartPreview());
  ASSERT_EQ(StartCapture(folder_.File("a.avi")), VARIANT_TRUE);
  // The refusal must leave the first recording alone: the format put below is ignored because that
  // one is still running.
  EXPECT_EQ(StartCapture(folder_.File("b.avi")), VARIANT_FALSE);
  // A running recording keeps its format.
  c_->put_VideoFormat(1);
  LONG format = -1;
  c_->get_VideoFormat(&format);
  EXPECT_EQ(format, 0);
  c_->StopCapture();
  c_->StopPreview();
}

TEST_F(AviRecording, TheFileHoldsTheDecoratedFramesAndTheSound) {
  auto camera = Fake("Camera");
  camera->SetSound({2, 44100, 16, 17640});
  Make({camera});
  c_->put_CaptureDriverIndex(0);
  c_->put_VideoSizeIndex(2);  // 320 x 240
  ASSERT_TRUE(StartPreview());
  ASSERT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= 3; }));
  // Set before the recording starts, so that no frame of normal brightness gets into the file. At
  // -255 even a byte of 255 comes down to 0, which makes the expected picture easy to state
  // exactly.
  c_->put_Brightness(-255);  // every recorded frame is black

  const std::string path = folder_.File("recording.avi");
  ASSERT_EQ(StartCapture(path), VARIANT_TRUE);
  VARIANT_BOOL capturing = VARIANT_FALSE;
  c_->get_IsCapturingNow(&capturing);
  EXPECT_EQ(capturing, VARIANT_TRUE);
  EXPECT_FALSE(c_->Capture().PreviewRunning());  // the preview counts as not running
  const uint32_t rateFrames = c_->Pump().RateFrameCount();
  const uint64_t start = camera->FramesDelivered();
  ASSERT_TRUE(WaitFor([&] { return camera->FramesDelivered() >= start + 10; }));
  EXPECT_EQ(c_->StopCapture(), S_OK);

  c_->get_IsCapturingNow(&capturing);
  EXPECT_EQ(capturing, VARIANT_FALSE);
  EXPECT_TRUE(c_->Capture().PreviewRunning());  // back, without a rate reset
  // Starting a preview anew would count from zero again. A count no lower than before shows that
  // the return from a recording carries on with the old one.
  EXPECT_GE(c_->Pump().RateFrameCount(), rateFrames);
  c_->StopPreview();

  EXPECT_EQ(Probe(path, "v:0", "codec_name,width,height,pix_fmt"), "rawvideo,320,240,bgr24\n");
  const std::string frames = Probe(path, "v:0", "nb_read_frames");
  EXPECT_GE(std::stoi(frames), 10) << frames;
  // ffprobe prints the fields in its own order, not in the order asked for, so the sample rate
  // comes before the channels.
  EXPECT_EQ(Probe(path, "a:0", "codec_name,channels,sample_rate"), "pcm_s16le,44100,2\n");
  const std::vector<uint8_t> picture = test::DecodeFrameBgr(path);
  // Three bytes a pixel without padding: 320 * 240 * 3 = 230400 bytes, all of which must be 0.
  ASSERT_EQ(picture.size(), 320u * 240u * 3u);
  EXPECT_EQ(picture, std::vector<uint8_t>(picture.size(), 0));
}

TEST_F(AviRecording, FileNamesReachThePlatformAsUtf8) {
  Make({Fake("Camera")});
  c_->put_CaptureDriverIndex(0);
  ASSERT_TRUE(StartPreview());
  // The escapes spell an accented Latin letter and a CJK character in UTF-8. A hex escape takes in
  // all the hex digits that follow it, so take care when changing the text: a letter from a to f
  // straight after one would become part of it.
  const std::string path = folder_.File("caf\xC3\xA9 \xE6\x97\xA5.avi");
  ASSERT_EQ(StartCapture(path), VARIANT_TRUE);
  c_->StopCapture();
  c_->StopPreview();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(path)));
}

TEST_F(AviRecording, ANameWithANulInsideIsRefusedNotCut) {
  Make({Fake("Camera")});
  c_->put_CaptureDriverIndex(0);
  ASSERT_TRUE(StartPreview());
  const std::u16string path = kp::Utf8ToUtf16(folder_.File("emb"));
  const std::u16string withNul = path + std::u16string(1, u'\0') + u"tail.avi";
  // SysAllocStringLen takes the length and so keeps the NUL and the tail. SysAllocString would
  // stop at the NUL and the test would pass in a plain name.
  BSTR name = SysAllocStringLen(withNul.data(), static_cast<UINT>(withNul.size()));
  VARIANT_BOOL ok = VARIANT_TRUE;
  EXPECT_EQ(c_->StartCapture(name, &ok), S_OK);
  SysFreeString(name);
  EXPECT_EQ(ok, VARIANT_FALSE);
  // Had the name been cut at the NUL, a file called emb would now lie in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
  // The preview goes on.
  EXPECT_TRUE(c_->Capture().PreviewRunning());
  c_->StopPreview();
}

TEST_F(AviRecording, ARecordingWhoseDiskFillsEndsLikeAStopAndThePreviewComesBack) {
  // A disk of 1 MiB (a tmpfs mounted for the test, where the process may),
  // and a device that is always full.
  const std::string disk = folder_.File("disk");
  std::filesystem::create_directory(disk);
  // Mounting needs rights the process may not have. If it fails, the test goes on with /dev/full
  // alone.
  const bool mounted = mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") == 0;
  // Unmounts when the test body is left, also through a failed ASSERT, which returns early.
  // MNT_DETACH takes the mount out of the folder at once even if a file on it is still open, as it
  // may be after such a return.
  struct Unmount {
    bool mounted;
    std::string path;
    ~Unmount() {
      if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{mounted, disk};
  // Every write to /dev/full fails with "no space left", so this round runs without special rights
  // and covers a recording that fails from its first write to the device.
  std::vector<std::string> targets{"/dev/full"};
  if (mounted) targets.insert(targets.begin(), disk + "/recording.avi");
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    auto camera = Fake("Camera");
    camera->SetSound({2, 44100, 16, 8820});
    Make({camera});
    c_->put_CaptureDriverIndex(0);
    // At 230400 bytes a frame, 1 MiB (1048576 bytes) has room for four frames and not for a fifth,
    // even before the sound and the file's own structure are counted.
    c_->put_VideoSizeIndex(2);  // 320 x 240: a 1 MiB disk holds a few frames
    ASSERT_TRUE(StartPreview());
    ASSERT_EQ(StartCapture(target), VARIANT_TRUE);
    // No stop is called: the failed write must end the recording by itself, and the control tells
    // of it through get_IsCapturingNow.
    ASSERT_TRUE(WaitFor([&] {
      VARIANT_BOOL capturing = VARIANT_TRUE;
      c_->get_IsCapturingNow(&capturing);
      return capturing == VARIANT_FALSE;
    }));
    // The preview is back on the same connection, and frames flow again.
    EXPECT_TRUE(c_->Capture().PreviewRunning());
    const uint32_t frames = c_->Pump().RateFrameCount();
    EXPECT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= frames + 3; }));
    // StopCapture has nothing left to stop and does not wait.
    const DWORD before = GetTickCount();
    c_->StopCapture();
    EXPECT_LT(GetTickCount() - before, VideoCaptureControl::kCaptureEndTimeout);
    EXPECT_TRUE(c_->Capture().PreviewRunning());
    c_->StopPreview();
    // /dev/full keeps nothing, so there is no file to read back in that round.
    if (target != "/dev/full") {
      // What fitted on the disk is a whole file.
      EXPECT_EQ(Probe(target, "v:0", "codec_name,width,height"), "rawvideo,320,240\n");
      EXPECT_GT(std::stoi(Probe(target, "v:0", "nb_read_frames")), 0);
    }
    harness_.reset();
  }
}

TEST_F(AviRecording, ARefusedStartLeavesAnExistingFileAsItWas) {
  auto camera = Fake("Camera");
  Make({camera});
  c_->put_CaptureDriverIndex(0);
  ASSERT_TRUE(StartPreview());
  // An earlier recording of the host's, under the name it asks for again.
  const std::string path = folder_.File("earlier.avi");
  // Two MiB of one letter: a start that emptied, shortened or wrote over any part of the file
  // would show in the comparison.
  const std::string earlier(2 * 1024 * 1024, 'k');
  {
    // The inner block closes the stream, so the whole text has been handed to the system before
    // the recording is tried.
    std::ofstream out(path, std::ios::binary);
    out << earlier;
  }
  // Set once the preview is running, so the refusal meets the recording's stream and not the
  // preview's. With a count of 1 it is used up there, and the preview can stream again afterwards.
  camera->RefuseStreams(1);  // the device is busy: the start is refused
  EXPECT_EQ(StartCapture(path), VARIANT_FALSE);
  EXPECT_TRUE(c_->Capture().PreviewRunning());
  std::ifstream in(path, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings of 2 MiB on a failure.
  // The size in the message is enough to tell what happened.
  EXPECT_TRUE(after == earlier) << "the old file was touched: " << after.size() << " bytes";
  // Nothing else was left beside it.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
    (void)entry;
    ++files;
  }
  // The one file is the earlier recording itself. A start that first wrote to a temporary file
  // would have to remove it again when refused.
  EXPECT_EQ(files, 1u);
  c_->StopPreview();
}

TEST_F(AviRecording, ARefusedFileBringsThePreviewBack) {
  Make({Fake("Camera")});
  c_->put_CaptureDriverIndex(0);
  ASSERT_TRUE(StartPreview());
  // The folders in this path do not exist, so the file cannot be created. The start has to undo
  // what it did to the preview before it reports the failure.
  EXPECT_EQ(StartCapture(folder_.File("no/such/folder/x.avi")), VARIANT_FALSE);
  EXPECT_TRUE(c_->Capture().PreviewRunning());
  EXPECT_FALSE(c_->Capture().CaptureRunning());
  // Windows Media recording is not there yet.
  c_->put_VideoFormat(1);
  EXPECT_EQ(StartCapture(folder_.File("x.wmv")), VARIANT_FALSE);
  EXPECT_TRUE(c_->Capture().PreviewRunning());
  c_->StopPreview();
}

TEST_F(AviRecording, ASizeChosenDuringARecordingReachesTheDriverAtItsEnd) {
  auto camera = Fake("Camera");
  Make({camera});
  c_->put_CaptureDriverIndex(0);
  c_->put_VideoSizeIndex(0);
  ASSERT_TRUE(StartPreview());
  ASSERT_EQ(StartCapture(folder_.File("r.avi")), VARIANT_TRUE);
  // Unlike during a stop's wait, where such a put is dropped, the choice made here is kept. The
  // recording goes on in its old size, and 320 x 240 is set when StopCapture brings the preview
  // back.
  c_->put_VideoSizeIndex(2);
  c_->StopCapture();
  EXPECT_EQ(camera->FormatSet(), (std::pair<int32_t, int32_t>{320, 240}));
  const uint32_t before = c_->Pump().RateFrameCount();
  ASSERT_TRUE(WaitFor([&] { return c_->Pump().RateFrameCount() >= before + 3; }));
  c_->StopPreview();
}

}  // namespace
}  // namespace kestrova
