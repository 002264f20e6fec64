// Why a driver refused a connection, as each driver tells it for the log: a
// V4L2 camera over a scripted node names the node and the system's error;
// the test pattern and the fake say what holds them.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/capwindow/TestPatternDriver.h"
#include "platform/capwindow/V4l2Camera.h"
#include "platform/capwindow/V4l2FakeDevice.h"

namespace kp {
namespace {

// Every node offers the same single format, YUYV at 640 x 480, and differs only in its card name,
// which is what the replaced-node case relies on.
std::shared_ptr<V4l2FakeDevice> Node(const char* card) {
  V4l2FakeIdentity identity;
  identity.card = card;
  return std::make_shared<V4l2FakeDevice>(
      identity,
      std::vector<V4l2FakeFormat>{V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{640, 480}})});
}

// Answers the first camera found, or null so that the caller can assert on it instead of indexing
// an empty list.
std::shared_ptr<CaptureDriver> CameraAt(const std::shared_ptr<V4l2FakeOpener>& opener) {
  const auto cameras = FindV4l2Cameras(opener, {});
  return cameras.empty() ? nullptr : cameras[0];
}

// Each case puts a found camera into a state where connecting must fail, then compares the whole
// text of the reason. The system's error follows the colon only where the system itself refused.
TEST(ConnectRefusal, AV4l2CameraNamesItsNodeAndTheSystemsError) {
  const struct {
    const char* what;
    // Leaves the camera unable to connect; answers the camera to ask.
    std::function<std::shared_ptr<CaptureDriver>(const std::shared_ptr<V4l2FakeOpener>&,
                                                 V4l2FakeDevice&, std::shared_ptr<CaptureDriver>)>
        refuse;
    const char* reason;
  } cases[] = {
      {"another capture of the node holds its record priority",
       [](const std::shared_ptr<V4l2FakeOpener>& opener, V4l2FakeDevice&,
          std::shared_ptr<CaptureDriver> camera) {
         // A second camera over the same node, as another process has.
         auto other = FindV4l2Cameras(opener, {});
         // The other camera is a separate object that holds nothing itself, so its refusal has to
         // come from the node, hence the system's busy error.
         EXPECT_TRUE(camera->Connect());
         return other.empty() ? nullptr : other[0];
       },
       "/dev/video0 is in use by another capture: Device or resource busy"},
      {"a capture window of this process holds it",
       [](const std::shared_ptr<V4l2FakeOpener>&, V4l2FakeDevice&,
          std::shared_ptr<CaptureDriver> camera) {
         // The same object is asked twice, so it refuses from its own state and the reason carries
         // no system error.
         EXPECT_TRUE(camera->Connect());
         return camera;
       },
       "/dev/video0 is in use by another capture window"},
      {"the node is unplugged",
       [](const std::shared_ptr<V4l2FakeOpener>&, V4l2FakeDevice& node,
          std::shared_ptr<CaptureDriver> camera) {
         // Unplugged only after the camera was found; otherwise there would be no camera to ask.
         node.Unplug();
         return camera;
       },
       "/dev/video0 cannot be opened: No such device"},
      {"another camera took the node's number",
       [](const std::shared_ptr<V4l2FakeOpener>& opener, V4l2FakeDevice&,
          std::shared_ptr<CaptureDriver> camera) {
         // The path stays the same and the new node would open, so the camera has to notice that
         // it is not the device it was found as.
         opener->Remove("/dev/video0");
         opener->Add("/dev/video0", Node("Another Camera"));
         return camera;
       },
       "/dev/video0 is another device now"},
  };
  // Node, opener and camera are built anew for each case, since a case leaves them held, unplugged
  // or replaced.
  for (const auto& c : cases) {
    const auto node = Node("Fake Camera");
    const auto opener = std::make_shared<V4l2FakeOpener>();
    opener->Add("/dev/video0", node);
    const auto camera = CameraAt(opener);
    ASSERT_NE(camera, nullptr);
    const auto asked = c.refuse(opener, *node, camera);
    ASSERT_NE(asked, nullptr) << c.what;
    EXPECT_FALSE(asked->Connect()) << c.what;
    EXPECT_EQ(asked->ConnectRefusal(), c.reason) << c.what;
    // Releases the camera that the first two cases left connected; in the others it never
    // connected.
    camera->Disconnect();
  }
}

TEST(ConnectRefusal, TheReasonIsTheLastConnectsAndGoesWithASuccess) {
  const auto opener = std::make_shared<V4l2FakeOpener>();
  opener->Add("/dev/video0", Node("Fake Camera"));
  const auto camera = CameraAt(opener);
  ASSERT_TRUE(camera->Connect());
  EXPECT_FALSE(camera->Connect());
  EXPECT_NE(camera->ConnectRefusal(), "");
  camera->Disconnect();
  // A success clears the old reason; the disconnect before it only makes the success possible.
  ASSERT_TRUE(camera->Connect());
  EXPECT_EQ(camera->ConnectRefusal(), "");
  camera->Disconnect();

  TestPatternDriver pattern;
  ASSERT_TRUE(pattern.Connect());
  EXPECT_FALSE(pattern.Connect());
  EXPECT_EQ(pattern.ConnectRefusal(), "the test pattern is in use by another capture window");

  FakeCaptureDriver fake("Fake", "1.0");
  // The single refusal is used up by the next call, so the connect after it succeeds without any
  // reset.
  fake.RefuseConnections(1);
  EXPECT_FALSE(fake.Connect());
  EXPECT_EQ(fake.ConnectRefusal(), "the simulated device refuses its connections");
  ASSERT_TRUE(fake.Connect());
  EXPECT_EQ(fake.ConnectRefusal(), "");
  EXPECT_FALSE(fake.Connect());
  EXPECT_EQ(fake.ConnectRefusal(), "the simulated device is in use by another capture window");
  fake.Disconnect();
  // Comes after the disconnect, so that being in use cannot be the reason and only the lost device
  // is left to name.
  fake.LoseDevice();
  EXPECT_FALSE(fake.Connect());
  EXPECT_EQ(fake.ConnectRefusal(), "the simulated device is unplugged");
}

}  // namespace
}  // namespace kp
