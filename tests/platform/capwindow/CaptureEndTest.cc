// Captures that end on their own: the driver reports its device lost (an
// error, an unplugged or a silent device, the fake's and a V4L2 camera's),
// or the time limit is reached. Each end is reported on the capture thread,
// the error first and then the end of capture, once; a later STOP only joins,
// and the window takes a new capture (or, once the device is back, a new
// connection) without one.
#include <cerrno>
#include <thread>

#include "CaptureTestSupport.h"
#include "platform/capwindow/V4l2Camera.h"
#include "platform/capwindow/V4l2FakeDevice.h"

namespace capwindow_test {
namespace {

using namespace std::chrono_literals;

// The recorded end of one capture: what came after its last frame or sound
// buffer, in order.
std::vector<Event> EndEvents(const std::vector<Event>& events) {
  std::vector<Event> end;
  for (const Event& e : events) {
    if (e.kind == Event::kStatus || e.kind == Event::kError) end.push_back(e);
  }
  return end;
}

// Checks that a capture ended with `error` (0: none) and then, when the
// driver reports ends, one status 301 that was the last callback of all.
void ExpectEnd(Recorder& recorder, int error, bool reportsEnd, const void* user) {
  const std::vector<Event> events = recorder.Events();
  const std::vector<Event> end = EndEvents(events);
  std::vector<Event> expected;
  if (error != 0) expected.push_back(Event{.kind = Event::kError, .status = error});
  if (reportsEnd) expected.push_back(Event{.kind = Event::kStatus, .status = kCaptureStatusEnd});
  ASSERT_EQ(end.size(), expected.size());
  for (size_t i = 0; i < end.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(end[i].kind, expected[i].kind);
    EXPECT_EQ(end[i].status, expected[i].status);
    EXPECT_FALSE(end[i].text.empty());
    EXPECT_EQ(end[i].thread, "kp-capture");
    EXPECT_EQ(end[i].userDataSeen, reinterpret_cast<LONG_PTR>(user));
  }
  // Nothing of the capture came after its end.
  if (!end.empty()) {
    EXPECT_EQ(events.back().kind, end.back().kind);
    EXPECT_EQ(events.back().status, end.back().status);
  }
}

struct EndCase {
  const char* name;
  // Makes the running capture end; null: a time limit of one second ends it.
  void (*end)(kp::FakeCaptureDriver&);
  int error;       // 0: the capture ends without an error
  bool comesBack;  // the device is gone until ComeBack
  bool reportsEnd = true;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

const EndCase kEndCases[] = {
    {"DriverReportsAnError", [](kp::FakeCaptureDriver& f) { f.FailStream(); },
     kCaptureErrorDeviceLost, false},
    {"Unplugged", [](kp::FakeCaptureDriver& f) { f.LoseDevice(); }, kCaptureErrorDeviceLost, true},
    {"FallsSilent",
     [](kp::FakeCaptureDriver& f) {
       f.SetSilenceLimit(200);
       f.GoSilent();
     },
     kCaptureErrorDeviceLost, true},
    {"UnpluggedFromADriverThatReportsNoEnd", [](kp::FakeCaptureDriver& f) { f.LoseDevice(); },
     kCaptureErrorDeviceLost, true, false},
    {"TimeLimit", nullptr, 0, false},
};

class CaptureEnd : public CaptureWindowFixture, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CaptureEnd, IsReportedOnceAndTheWindowTakesANewCaptureWithoutAStop) {
  const EndCase& c = GetParam();
  auto fake = InstallFake();
  if (!c.reportsEnd) fake->NeverReportEndOfCapture();
  ConnectAt(160, 120);
  if (c.end == nullptr) {
    CAPTUREPARMS parameters = Parameters();
    parameters.fLimitEnabled = TRUE;
    parameters.wTimeLimit = 1;
    ASSERT_TRUE(SetParameters(parameters));
  }
  ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
  ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 2));
  if (c.end != nullptr) c.end(*fake);
  ASSERT_TRUE(recorder_.WaitFor(c.reportsEnd ? Event::kStatus : Event::kError, 1));
  EXPECT_FALSE(fake->Streaming());
  ExpectEnd(recorder_, c.error, c.reportsEnd, &recorder_);

  // A later STOP joins the thread and reports nothing again.
  const size_t reported = recorder_.Events().size();
  EXPECT_TRUE(Send(WM_CAP_STOP));
  EXPECT_FALSE(Send(WM_CAP_STOP));
  EXPECT_EQ(recorder_.Events().size(), reported);

  if (c.comesBack) {
    // Nothing to capture from, and no connection, until the device is back.
    EXPECT_FALSE(Send(WM_CAP_SEQUENCE_NOFILE));
    EXPECT_FALSE(Send(WM_CAP_DRIVER_CONNECT, 0));
    fake->ComeBack();
    ConnectAt(160, 120);
  }
  CAPTUREPARMS parameters = Parameters();
  parameters.fLimitEnabled = FALSE;
  ASSERT_TRUE(SetParameters(parameters));
  recorder_.Reset();
  ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
  ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 2));
  ASSERT_TRUE(Send(WM_CAP_STOP));
  ExpectEnd(recorder_, 0, c.reportsEnd, &recorder_);
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureEnd, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

class CaptureEndCallbacks : public CaptureWindowFixture {};

TEST_F(CaptureEndCallbacks, ARemovedErrorCallbackIsNeverCalledAndTheEndStillComes) {
  auto fake = InstallFake();
  ConnectAt(160, 120);
  std::atomic<bool> removed{false};
  std::atomic<int> lateCalls{0};
  recorder_.onError = [&](int) {
    if (removed) ++lateCalls;
  };
  ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
  ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 1));
  ASSERT_TRUE(Send(WM_CAP_SET_CALLBACK_ERRORA, 0, 0));
  removed = true;
  fake->FailStream();
  ASSERT_TRUE(recorder_.WaitFor(Event::kStatus, 1));
  EXPECT_EQ(recorder_.Count(Event::kError), 0u);
  EXPECT_EQ(lateCalls, 0);
  EXPECT_TRUE(Send(WM_CAP_STOP));

  // Set again, it hears of the next loss.
  removed = false;
  ASSERT_TRUE(Send(WM_CAP_SET_CALLBACK_ERRORA, 0, reinterpret_cast<LPARAM>(&Recorder::Error)));
  recorder_.Reset();
  ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
  ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 1));
  fake->FailStream();
  ASSERT_TRUE(recorder_.WaitFor(Event::kStatus, 1));
  ExpectEnd(recorder_, kCaptureErrorDeviceLost, true, &recorder_);
}

TEST_F(CaptureEndCallbacks, AQuietFakeWithoutASilenceLimitNeverReportsItsDeviceLost) {
  const struct {
    const char* name;
    void (*quiet)(kp::FakeCaptureDriver&);
  } cases[] = {
      // Held frames are how tests step a stream by hand: never a loss,
      // however short the limit.
      {"HeldFrames",
       [](kp::FakeCaptureDriver& f) {
         f.SetSilenceLimit(50);
         f.HoldFrames();
       }},
      {"SilentWithoutALimit",
       [](kp::FakeCaptureDriver& f) {
         f.SetSilenceLimit(0);
         f.GoSilent();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DestroyWindow(window_);
    recorder_.Reset();
    auto fake = InstallFake();
    ConnectAt(160, 120);
    ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
    ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 1));
    c.quiet(*fake);
    EXPECT_FALSE(recorder_.WaitFor(Event::kStatus, 1, 400ms));
    EXPECT_EQ(recorder_.Count(Event::kError), 0u);
    EXPECT_TRUE(fake->Streaming());
    EXPECT_FALSE(fake->Lost());
    EXPECT_FALSE(Send(WM_CAP_SEQUENCE_NOFILE)) << "the capture still runs";
    // Back from its silence, the stream delivers again.
    fake->ComeBack();
    fake->FreeRunFrames();
    const size_t frames = recorder_.Count(Event::kFrame);
    ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, frames + 2));
    ASSERT_TRUE(Send(WM_CAP_STOP));
    ExpectEnd(recorder_, 0, true, &recorder_);
  }
}

// A V4L2 camera on a scripted node, through the capture window.
class V4l2CaptureEnd : public CaptureWindowFixture {
 protected:
  void SetUp() override {
    opener_ = std::make_shared<kp::V4l2FakeOpener>();
    Plug();
    const auto cameras = kp::FindV4l2Cameras(opener_, nullptr);
    ASSERT_EQ(cameras.size(), 1u);
    camera_ = std::static_pointer_cast<kp::V4l2Camera>(cameras[0]);
    Install({camera_});
  }
  void TearDown() override {
    stopFeeding_ = true;
    if (feeder_.joinable()) feeder_.join();
    CaptureWindowFixture::TearDown();
  }
  // A node at /dev/video0, in place of any before it.
  void Plug() {
    opener_->Remove("/dev/video0");
    node_ = std::make_shared<kp::V4l2FakeDevice>(
        kp::V4l2FakeIdentity{}, std::vector<kp::V4l2FakeFormat>{
                                    kp::V4l2FakeFormat::Discrete(V4L2_PIX_FMT_BGR24, {{4, 2}})});
    opener_->Add("/dev/video0", node_);
  }
  // Queues frames on the node, a few at a time, until told to stop.
  void Feed() {
    stopFeeding_ = false;
    feeder_ = std::thread([this, node = node_] {
      while (!stopFeeding_) {
        if (node->PendingFrames() < 2) node->QueueFrame(std::vector<uint8_t>(4 * 3 * 2, 0x40));
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  void StopFeeding() {
    stopFeeding_ = true;
    if (feeder_.joinable()) feeder_.join();
  }

  std::shared_ptr<kp::V4l2FakeOpener> opener_;
  std::shared_ptr<kp::V4l2FakeDevice> node_;
  std::shared_ptr<kp::V4l2Camera> camera_;
  std::thread feeder_;
  std::atomic<bool> stopFeeding_{true};
};

TEST_F(V4l2CaptureEnd, AGoneOrSilentNodeEndsTheCaptureAsALostDevice) {
  const struct {
    const char* name;
    void (*end)(kp::V4l2FakeDevice&);  // null: the node just stops delivering
    bool unplugged;
  } cases[] = {
      {"Unplugged", [](kp::V4l2FakeDevice& d) { d.Unplug(); }, true},
      {"DequeueFailsWithEio", [](kp::V4l2FakeDevice& d) { d.FailDequeue(EIO); }, false},
      {"DequeueFailsWithEnodev", [](kp::V4l2FakeDevice& d) { d.FailDequeue(ENODEV); }, false},
      {"Silent", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the silent node is to be found out by its silence.
    camera_->SetSilenceLimit(c.end == nullptr ? 200 : 0);
    recorder_.Reset();
    Plug();
    ConnectAt(4, 2);
    Feed();
    ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
    ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 3));
    StopFeeding();
    if (c.end != nullptr) c.end(*node_);
    ASSERT_TRUE(recorder_.WaitFor(Event::kStatus, 1));
    ExpectEnd(recorder_, kCaptureErrorDeviceLost, true, &recorder_);
    EXPECT_EQ(node_->LiveMappings(), 0u) << "the stream was taken down";
    EXPECT_TRUE(Send(WM_CAP_STOP));

    // An unplugged node refuses the connection until a node is there again.
    EXPECT_EQ(Send(WM_CAP_DRIVER_CONNECT, 0) != 0, !c.unplugged);
    Plug();
    ConnectAt(4, 2);
    Feed();
    recorder_.Reset();
    ASSERT_TRUE(Send(WM_CAP_SEQUENCE_NOFILE));
    ASSERT_TRUE(recorder_.WaitFor(Event::kFrame, 2));
    ASSERT_TRUE(Send(WM_CAP_STOP));
    StopFeeding();
    ExpectEnd(recorder_, 0, true, &recorder_);
    ASSERT_TRUE(Send(WM_CAP_DRIVER_DISCONNECT));
    EXPECT_EQ(node_->OpenHandles(), 0);
    EXPECT_TRUE(node_->Violations().empty());
  }
}

}  // namespace
}  // namespace capwindow_test
