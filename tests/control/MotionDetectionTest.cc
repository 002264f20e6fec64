// Timer 1, the motion properties and OnMotionDetected; timer 2 and device
// detection as far as they meet the motion timer.
#include <gtest/gtest.h>

#include "control/ModuleState.h"
#include "control/VideoCaptureControl.h"
#include "support/ControlHarness.h"

namespace kestrova {
namespace {

using test::ControlHarness;

// Fixture with a control whose window exists and whose buffers hold 32 x 8 frames, so that pumped
// frames can be compared. The detection level is shared by the whole module, so TearDown puts 40
// back; without that, a level set in one test would carry over into the next.
class MotionDetectionTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(c->Pump().AllocateFrameBuffers(32, 8)); }
  void TearDown() override { MotionDetectionLevel().store(40); }

  size_t MotionEvents() const { return harness.sink->Of(DISPID_OnMotionDetected).size(); }
  LONG Interval() const {
    LONG value = 0;
    c->get_MotionDetectionInterval(&value);
    return value;
  }

  ControlHarness harness;
  // Declared after harness because members are initialised in declaration order and this one reads
  // harness.control.
  VideoCaptureControl* c = harness.control;
};

TEST_F(MotionDetectionTest, EveryTickFiresWithTheMeasureFalseIncluded) {
  EXPECT_EQ(c->put_MotionDetectionEnable(VARIANT_TRUE), S_OK);
  // The default period is 250: nothing may fire at 249, and the next step reaches the first tick.
  harness.Advance(249);
  EXPECT_EQ(MotionEvents(), 0u);
  harness.Advance(1);
  ASSERT_EQ(MotionEvents(), 1u);
  // Fewer than two frames: FALSE, and it still fires.
  EXPECT_EQ(harness.sink->events.back().vt, VT_BOOL);
  EXPECT_EQ(harness.sink->events.back().value, 0);

  // The two newest frames differ by 190 in brightness, well above the level of 40, so the tick
  // reports -1, the value of VARIANT_TRUE.
  harness.PumpFrames(1, 10);
  harness.PumpFrames(1, 200);
  harness.Advance(250);
  ASSERT_EQ(MotionEvents(), 2u);
  EXPECT_EQ(harness.sink->events.back().value, -1);

  harness.PumpFrames(1, 200);  // a still scene
  // Two periods pass with no new frame between them. Both ticks still fire, each comparing the
  // same two equal frames, which makes four events in total.
  harness.Advance(500);
  const auto motion = harness.sink->Of(DISPID_OnMotionDetected);
  ASSERT_EQ(motion.size(), 4u);
  EXPECT_EQ(motion[2].value, 0);
  EXPECT_EQ(motion[3].value, 0);
}

TEST_F(MotionDetectionTest, LevelIsModuleWideAndTakesAnyValue) {
  harness.PumpFrames(1, 10);
  harness.PumpFrames(1, 50);  // a difference of 40 in every byte
  c->put_MotionDetectionEnable(VARIANT_TRUE);
  // The same two frames are measured on each pass. Motion means a difference of at least the
  // level: 40 against 41 gives FALSE, 40 against 40 gives TRUE, zero and negative levels give
  // TRUE, and the largest LONG gives FALSE.
  for (LONG level : {41, 40, 0, -100, 0x7FFFFFFF}) {
    EXPECT_EQ(c->put_MotionDetectionLevel(level), S_OK);
    EXPECT_EQ(MotionDetectionLevel().load(), level);
    harness.Advance(250);
    EXPECT_EQ(harness.sink->events.back().value, level <= 40 ? -1 : 0) << level;
  }
  // A second control sees the same level.
  ControlHarness other;
  LONG seen = 0;
  other.control->get_MotionDetectionLevel(&seen);
  EXPECT_EQ(seen, 0x7FFFFFFF);
}

TEST_F(MotionDetectionTest, IntervalBelowFiftyIsIgnored) {
  EXPECT_EQ(c->put_MotionDetectionInterval(49), S_OK);
  EXPECT_EQ(Interval(), 250);
  EXPECT_EQ(c->put_MotionDetectionInterval(-1), S_OK);
  EXPECT_EQ(Interval(), 250);
  EXPECT_EQ(c->put_MotionDetectionInterval(50), S_OK);
  EXPECT_EQ(Interval(), 50);
  c->put_MotionDetectionEnable(VARIANT_TRUE);
  // 50 is the smallest accepted period, and 200 holds four of them.
  harness.Advance(200, 5);
  EXPECT_EQ(MotionEvents(), 4u);
}

TEST_F(MotionDetectionTest, SecondTrueDoesNotRestartTheTimer) {
  c->put_MotionDetectionEnable(VARIANT_TRUE);
  harness.Advance(200);
  c->put_MotionDetectionEnable(-5);  // any non-zero value is TRUE
  harness.Advance(50);
  EXPECT_EQ(MotionEvents(), 1u);  // due at 250, not 450
  VARIANT_BOOL enabled = 0;
  // The put was given -5, but the flag reads back as VARIANT_TRUE.
  c->get_MotionDetectionEnable(&enabled);
  EXPECT_EQ(enabled, VARIANT_TRUE);
}

TEST_F(MotionDetectionTest, FalseStopsTheTimerAndFalseWhileOffDoesNothing) {
  EXPECT_EQ(c->put_MotionDetectionEnable(VARIANT_FALSE), S_OK);
  c->put_MotionDetectionEnable(VARIANT_TRUE);
  harness.Advance(250);
  c->put_MotionDetectionEnable(VARIANT_FALSE);
  // Four more periods pass, yet the count stays at the one event from before the stop.
  harness.Advance(1000);
  EXPECT_EQ(MotionEvents(), 1u);
}

TEST_F(MotionDetectionTest, IntervalPutWhileEnabledRestartsWithTheNewPeriod) {
  c->put_MotionDetectionEnable(VARIANT_TRUE);
  harness.Advance(200);
  // The put comes 200 into the old period and starts a full new one, so the event is due at 600
  // and the old due time of 250 passes silently.
  c->put_MotionDetectionInterval(400);
  harness.Advance(399);
  EXPECT_EQ(MotionEvents(), 0u);
  harness.Advance(1);
  EXPECT_EQ(MotionEvents(), 1u);
}

TEST_F(MotionDetectionTest, NoMotionIsMeasuredWhileDeviceDetectionRuns) {
  // The cast is unchecked, so it relies on the harness options holding fake drivers.
  auto driver = std::static_pointer_cast<kp::FakeCaptureDriver>(harness.options.drivers[0]);
  driver->RefuseConnections(1000);
  c->put_MotionDetectionEnable(VARIANT_TRUE);
  EXPECT_FALSE(c->Capture().ConnectDriver(0));  // refused: timer 2 starts
  EXPECT_TRUE(c->Capture().DeviceDetectionActive());
  // Seven motion periods of 250 fit into 1999, and none of them reports while detection is active.
  harness.Advance(1999);
  EXPECT_EQ(MotionEvents(), 0u);
  // Every tick of either timer tries the driver again: the first one after
  // the device is back connects, disconnects again and reports it.
  driver->RefuseConnections(0);
  harness.Advance(1);
  EXPECT_EQ(MotionEvents(), 0u);
  EXPECT_FALSE(c->Capture().DeviceDetectionActive());
  EXPECT_FALSE(c->Capture().DriverConnected());
  EXPECT_FALSE(driver->Connected());
  EXPECT_EQ(driver->ConnectCount(), 1);
  ASSERT_EQ(harness.sink->Of(DISPID_OnCaptureDeviceIsDetected).size(), 1u);
  EXPECT_EQ(harness.sink->Of(DISPID_OnCaptureDeviceIsDetected)[0].argCount, 0u);
  // Motion detection goes on once detection has ended.
  harness.Advance(250);
  EXPECT_EQ(MotionEvents(), 1u);
  // Long enough for two more detection periods of 2000; the count of one shows that the device is
  // reported once per detection.
  harness.Advance(4000);
  EXPECT_EQ(harness.sink->Of(DISPID_OnCaptureDeviceIsDetected).size(), 1u);
}

TEST_F(MotionDetectionTest, DetectionRetriesTheIndexLastConnected) {
  auto first = std::static_pointer_cast<kp::FakeCaptureDriver>(harness.options.drivers[0]);
  auto second = std::static_pointer_cast<kp::FakeCaptureDriver>(harness.options.drivers[1]);
  // A successful connection sets the index that detection retries. The refused attempt on index 0
  // further down starts detection but leaves the index at 1.
  ASSERT_TRUE(c->Capture().ConnectDriver(1));
  EXPECT_TRUE(c->Capture().DisconnectDriver());
  EXPECT_FALSE(c->Capture().DisconnectDriver());  // nothing connected any more
  second->RefuseConnections(1);
  first->RefuseConnections(1);
  EXPECT_FALSE(c->Capture().ConnectDriver(0));
  LONG index = 0;
  c->get_CaptureDriverIndex(&index);
  EXPECT_EQ(index, 1);
  harness.Advance(2000);
  // ConnectCount counts accepted connections only, so the refused retry at 2000 leaves it at 1 and
  // the one at 4000 raises it to 2.
  EXPECT_EQ(second->ConnectCount(), 1);  // index 1 refused once, then accepted
  harness.Advance(2000);
  EXPECT_EQ(second->ConnectCount(), 2);
  EXPECT_EQ(first->ConnectCount(), 0);
  EXPECT_EQ(harness.sink->Of(DISPID_OnCaptureDeviceIsDetected).size(), 1u);
}

TEST_F(MotionDetectionTest, ConnectDriverOutOfRangeChangesNothing) {
  ASSERT_TRUE(c->Capture().ConnectDriver(1));
  // Index 2 is past the last driver. The call fails before it touches the existing connection, and
  // unlike a refusal it starts no detection.
  EXPECT_FALSE(c->Capture().ConnectDriver(2));
  EXPECT_TRUE(c->Capture().DriverConnected());
  EXPECT_FALSE(c->Capture().DeviceDetectionActive());
}

TEST_F(MotionDetectionTest, DestroyStopsBothTimersAndKeepsTheFlag) {
  auto driver = std::static_pointer_cast<kp::FakeCaptureDriver>(harness.options.drivers[0]);
  c->put_MotionDetectionEnable(VARIANT_TRUE);
  ASSERT_TRUE(c->Capture().ConnectDriver(0));
  // DestroyWindow delivers WM_DESTROY before it returns, so the disconnect can be checked at once
  // without pumping messages.
  DestroyWindow(c->ControlWindow());
  EXPECT_FALSE(driver->Connected());
  EXPECT_FALSE(c->Capture().DriverConnected());
  harness.Advance(1000);
  EXPECT_EQ(MotionEvents(), 0u);
  VARIANT_BOOL enabled = 0;
  c->get_MotionDetectionEnable(&enabled);
  EXPECT_EQ(enabled, VARIANT_TRUE);
  EXPECT_EQ(c->ControlWindow(), nullptr);
}

TEST_F(MotionDetectionTest, DestroyDuringDetectionStopsIt) {
  auto driver = std::static_pointer_cast<kp::FakeCaptureDriver>(harness.options.drivers[0]);
  // The single refusal is used up by the ConnectDriver call below. A detection timer that survived
  // the window would therefore connect at its first tick and report the device, which the final
  // count of zero rules out.
  driver->RefuseConnections(1);
  EXPECT_FALSE(c->Capture().ConnectDriver(0));
  DestroyWindow(c->ControlWindow());
  EXPECT_FALSE(c->Capture().DeviceDetectionActive());
  harness.Advance(4000);
  EXPECT_EQ(harness.sink->Of(DISPID_OnCaptureDeviceIsDetected).size(), 0u);
}

TEST(MotionDetectionBeforeTheWindow, EnableBeforeTheWindowStartsTheTimerWithIt) {
  ControlHarness::Options options;
  options.createWindow = false;
  ControlHarness harness(options);
  EXPECT_EQ(harness.control->put_MotionDetectionEnable(VARIANT_TRUE), S_OK);
  // Without a window the put only stores the flag, so two periods pass with no event. The period
  // counts from the window's creation, which gives exactly one event 250 later.
  harness.Advance(500);
  EXPECT_TRUE(harness.sink->events.empty());
  harness.CreateWindow();
  harness.Advance(250);
  EXPECT_EQ(harness.sink->Of(DISPID_OnMotionDetected).size(), 1u);
}

TEST(MotionDetectionReentrancy, SinkThatReleasesTheControlInsideTheTick) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  c->put_MotionDetectionEnable(VARIANT_TRUE);
  // Clearing harness.control makes a second event skip the Release, so the reference is given up
  // once. The local c may dangle from then on and is not used after the tick.
  harness.sink->onEvent = [&](const test::RecordedEvent&) {
    if (harness.control != nullptr) {
      harness.control->Release();  // the host lets go of the control in its handler
      harness.control = nullptr;
    }
  };
  harness.Advance(250);
  EXPECT_EQ(harness.sink->events.size(), 1u);
  // Four more periods pass to show that no timer goes on firing for the released control.
  harness.Advance(1000);
  EXPECT_EQ(harness.sink->events.size(), 1u);
}

}  // namespace
}  // namespace kestrova
