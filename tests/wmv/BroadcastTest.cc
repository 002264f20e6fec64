// The broadcast through IVideoCapture: the start's refusals, timer 1 at the
// client poll's period, the client count and list followed at each tick,
// and the guards while a broadcast runs. Real players are the host's tests
// (HostCommandLine) and the network sink's (NetworkSinkTest).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/com/Automation.h"
#include "platform/win/HostName.h"
#include "support/ControlHarness.h"
#include "support/Loopback.h"
#include "support/Processes.h"

namespace kestrova {
namespace {

using test::ControlHarness;
using test::FreePort;

// A plain HTTP client from `source` (a loopback address) that asks for the
// stream and reads it until it is closed or leaves.
class StreamClient : public test::LoopbackClient {
 public:
  StreamClient(uint16_t port, const char* source) : LoopbackClient(test::Ipv4(source), port) {
    Get();
    StartReading();
  }
  size_t Streamed() const { return bytes.load(); }
};

class Broadcast : public testing::Test {
 protected:
  ~Broadcast() override {
    harness_.reset();
    kp::SetHostNameOverride(nullptr);
    kp::SetResolverOverride(nullptr);
  }

  void Make(kp::CaptureSoundFormat sound = {2, 44'100, 16, 4'410}) {
    harness_ = ControlHarness::WithOneCamera({.sound = sound});
    camera_ = harness_->camera;
    c_ = harness_->control;
  }
  bool StartPreview() {
    VARIANT_BOOL ok = VARIANT_FALSE;
    c_->StartPreview(&ok);
    return ok == VARIANT_TRUE;
  }
  VARIANT_BOOL StartBroadcast(uint16_t port) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(c_->StartBroadcast(port, &ok), S_OK);
    return ok;
  }
  bool Running() {
    VARIANT_BOOL running = VARIANT_FALSE;
    c_->get_BroadcastIsRun(&running);
    return running == VARIANT_TRUE;
  }
  LONG ClientCount() {
    LONG count = -1;
    c_->get_ClientCount(&count);
    return count;
  }
  size_t Events(DISPID dispid) { return harness_->sink->Of(dispid).size(); }

  std::shared_ptr<kp::FakeCaptureDriver> camera_;
  std::unique_ptr<ControlHarness> harness_;
  VideoCaptureControl* c_ = nullptr;
};

TEST_F(Broadcast, NeedsAPreviewAndRunsOnce) {
  Make();
  const uint16_t port = FreePort();
  EXPECT_EQ(StartBroadcast(port), VARIANT_FALSE);
  EXPECT_FALSE(Running());
  ASSERT_TRUE(StartPreview());
  ASSERT_EQ(StartBroadcast(port), VARIANT_TRUE);
  EXPECT_TRUE(Running());
  EXPECT_EQ(StartBroadcast(FreePort()), VARIANT_TRUE);  // the running one, nothing else
  // No recording beside it.
  c_->put_VideoFormat(1);
  BSTR name = kp::AllocBstrFromUtf8("/tmp/never.wmv");
  VARIANT_BOOL recording = VARIANT_TRUE;
  c_->StartCapture(name, &recording);
  SysFreeString(name);
  EXPECT_EQ(recording, VARIANT_FALSE);
  c_->StopBroadcast();
  EXPECT_FALSE(Running());
  EXPECT_EQ(ClientCount(), 0);
  // The port was released at once: a new broadcast opens it again.
  ASSERT_EQ(StartBroadcast(port), VARIANT_TRUE);
  c_->StopBroadcast();
}

TEST_F(Broadcast, AStartThatFailsAfterOpeningTheSinkReleasesThePort) {
  // Without a sound format the writer's own start fails, after the sink
  // was opened and attached: both are undone, so the port is free at once.
  Make({0, 0, 0, 0});
  ASSERT_TRUE(StartPreview());
  const uint16_t port = FreePort();
  EXPECT_EQ(StartBroadcast(port), VARIANT_FALSE);
  EXPECT_FALSE(Running());
  EXPECT_TRUE(test::PortIsFree(port)) << "the port is still held";
  // And the next start meets a closed, detached sink.
  EXPECT_EQ(StartBroadcast(port), VARIANT_FALSE);
}

TEST_F(Broadcast, TimerOneTicksAtTheClientPollsPeriodAndMotionGoesOnAfter) {
  Make();
  c_->put_MotionDetectionInterval(250);
  c_->put_MotionDetectionEnable(VARIANT_TRUE);
  ASSERT_TRUE(StartPreview());
  auto ticksOver = [&](DWORD ms) {
    const size_t before = Events(DISPID_OnMotionDetected);
    harness_->Advance(ms);
    return Events(DISPID_OnMotionDetected) - before;
  };
  EXPECT_EQ(ticksOver(1000), 4u);
  // A start on a port in use fails, yet timer 1 takes the broadcast's
  // period all the same.
  test::PortHolder blocker;
  ASSERT_NE(blocker.port, 0);
  EXPECT_EQ(StartBroadcast(blocker.port), VARIANT_FALSE);
  blocker.Release();
  EXPECT_FALSE(Running());
  EXPECT_EQ(ticksOver(3000), 3u);
  // A stop without a broadcast changes nothing.
  c_->StopBroadcast();
  EXPECT_EQ(ticksOver(2000), 2u);

  ASSERT_EQ(StartBroadcast(FreePort()), VARIANT_TRUE);
  EXPECT_EQ(ticksOver(3000), 3u);
  // Ignored while it runs.
  c_->put_MotionDetectionInterval(100);
  c_->put_MotionDetectionEnable(VARIANT_FALSE);
  EXPECT_EQ(ticksOver(2000), 2u);
  c_->StopBroadcast();
  // Motion detection goes on at its own period after the broadcast.
  EXPECT_EQ(ticksOver(1000), 4u);
}

TEST_F(Broadcast, PutsThatWouldDisturbItAreIgnoredAndStopPreviewLeavesItRunning) {
  Make();
  ASSERT_TRUE(StartPreview());
  ASSERT_EQ(StartBroadcast(FreePort()), VARIANT_TRUE);
  LONG value = -1;
  c_->put_ProfileIndex(3);
  c_->get_ProfileIndex(&value);
  EXPECT_EQ(value, 38);
  c_->put_VideoFormat(1);
  c_->get_VideoFormat(&value);
  EXPECT_EQ(value, 0);
  c_->put_VideoSizeIndex(0);
  c_->get_VideoSizeIndex(&value);
  EXPECT_EQ(value, 2);
  c_->ShowVideoSourceDlg();
  EXPECT_FALSE(camera_->DialogOpen());
  c_->StopPreview();
  EXPECT_TRUE(Running());
  ASSERT_TRUE(StartPreview());
  c_->StopBroadcast();
  EXPECT_FALSE(Running());
}

TEST_F(Broadcast, ClientsAreCountedAtTheNextTickAndListedWithTheirAddresses) {
  Make();
  ASSERT_TRUE(StartPreview());
  const uint16_t port = FreePort();
  ASSERT_EQ(StartBroadcast(port), VARIANT_TRUE);
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int k = 2; k <= 11; ++k) {
    const std::string source = "127.0.0." + std::to_string(k);
    clients.push_back(std::make_unique<StreamClient>(port, source.c_str()));
  }
  // The count follows at a tick, not before, with one event for the change.
  // Each has the stream's header once it is served.
  ASSERT_TRUE(harness_->WaitFor([&] {
    for (const auto& client : clients)
      if (client->Streamed() == 0) return false;
    return true;
  }));
  EXPECT_EQ(ClientCount(), 0);
  const size_t before = Events(DISPID_OnChangeClientCount);
  harness_->Advance(1000);
  EXPECT_EQ(ClientCount(), 10);
  EXPECT_EQ(Events(DISPID_OnChangeClientCount), before + 1);
  // The eleventh is turned away and not counted.
  {
    StreamClient eleventh(port, "127.0.0.12");
    ASSERT_TRUE(harness_->WaitFor([&] { return eleventh.Streamed() > 0; }));
    harness_->Advance(1000);
    EXPECT_EQ(ClientCount(), 10);
    EXPECT_EQ(Events(DISPID_OnChangeClientCount), before + 1);
  }
  std::vector<std::string> listed;
  std::vector<std::string> expected;
  for (LONG index = 0; index < 10; ++index) {
    BSTR text = nullptr;
    c_->GetClientIPasString(index, &text);
    listed.push_back(kp::Utf16ToUtf8(kp::BstrView(text)));
    SysFreeString(text);
    LONG number = 0;
    c_->GetClientIPasLong(index, &number);
    EXPECT_EQ(static_cast<uint32_t>(number) >> 24, 127u);
  }
  for (int k = 2; k <= 11; ++k) expected.push_back("127.0.0." + std::to_string(k));
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // An index that names no client.
  BSTR none = nullptr;
  c_->GetClientIPasString(10, &none);
  EXPECT_EQ(kp::Utf16ToUtf8(kp::BstrView(none)), "0.0.0.0");
  SysFreeString(none);
  // After the stop the count is 0, and no event tells of the drop.
  c_->StopBroadcast();
  EXPECT_EQ(ClientCount(), 0);
  harness_->Advance(2000);
  EXPECT_EQ(Events(DISPID_OnChangeClientCount), before + 1);
}

TEST_F(Broadcast, EveryChangeOfTheListFiresOnceEvenWhenTheCountStaysTheSame) {
  Make();
  ASSERT_TRUE(StartPreview());
  const uint16_t port = FreePort();
  ASSERT_EQ(StartBroadcast(port), VARIANT_TRUE);
  // What the sink lists now, read live as GetClientIPasString does.
  const auto listedNow = [&] {
    std::vector<std::string> listed;
    for (LONG index = 0;; ++index) {
      BSTR text = nullptr;
      c_->GetClientIPasString(index, &text);
      std::string address = kp::Utf16ToUtf8(kp::BstrView(text));
      SysFreeString(text);
      if (address == "0.0.0.0") return listed;
      listed.push_back(std::move(address));
    }
  };
  const auto listed = [&](std::vector<std::string> expected) {
    return harness_->WaitFor([&] { return listedNow() == expected; });
  };
  size_t events = Events(DISPID_OnChangeClientCount);
  // Each step changes the list between two ticks; the tick after it fires
  // one event, and a tick with no change none.
  const auto tick = [&](LONG count) {
    harness_->Advance(1000);
    EXPECT_EQ(Events(DISPID_OnChangeClientCount), ++events);
    EXPECT_EQ(ClientCount(), count);
    harness_->Advance(1000);
    EXPECT_EQ(Events(DISPID_OnChangeClientCount), events) << "no change, no event";
  };
  auto first = std::make_unique<StreamClient>(port, "127.0.0.2");
  ASSERT_TRUE(listed({"127.0.0.2"}));
  tick(1);
  // One leaves and another arrives between two ticks: the count is the
  // same, the list is not.
  first.reset();
  auto second = std::make_unique<StreamClient>(port, "127.0.0.3");
  ASSERT_TRUE(listed({"127.0.0.3"}));
  tick(1);
  // The same address from another port is another client.
  second.reset();
  auto third = std::make_unique<StreamClient>(port, "127.0.0.3");
  ASSERT_TRUE(harness_->WaitFor([&] { return third->Streamed() > 0; }));
  ASSERT_TRUE(listed({"127.0.0.3"}));
  tick(1);
  // The last one leaves: seen at the next tick, with no other connection
  // to prompt it.
  third.reset();
  ASSERT_TRUE(listed({}));
  tick(0);
  c_->StopBroadcast();
}

TEST_F(Broadcast, HostAddressAndComputerNameComeFromTheResolver) {
  kp::SetHostNameOverride([] { return std::string("kestrova-box"); });
  kp::SetResolverOverride([](const char* name, uint8_t address[4]) {
    if (std::strcmp(name, "kestrova-box") != 0) return false;
    const uint8_t first[4] = {10, 0, 0, 7};
    std::memcpy(address, first, 4);
    return true;
  });
  Make();
  BSTR text = nullptr;
  c_->get_HostAddress(&text);
  EXPECT_EQ(kp::Utf16ToUtf8(kp::BstrView(text)), "10.0.0.7");
  SysFreeString(text);
  c_->get_ComputerName(&text);
  EXPECT_EQ(kp::Utf16ToUtf8(kp::BstrView(text)), "kestrova-box");
  SysFreeString(text);
  harness_.reset();
  // A name that resolves to nothing leaves the address empty.
  kp::SetResolverOverride([](const char*, uint8_t*) { return false; });
  Make();
  c_->get_HostAddress(&text);
  EXPECT_EQ(kp::Utf16ToUtf8(kp::BstrView(text)), "");
  SysFreeString(text);
}

}  // namespace
}  // namespace kestrova
