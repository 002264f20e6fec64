// Which video nodes count as cameras, what they are called, and who may
// connect to them, against scripted nodes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/capwindow/V4l2Camera.h"
#include "platform/capwindow/V4l2FakeDevice.h"

namespace kp {
namespace {

// Packs a version the way V4L2 reports it: major from bit 16 up, minor and patch in one byte each.
// 5.10.200 becomes 0x050AC8. A minor or patch above 255 would spill into the field above it.
constexpr uint32_t KernelVersion(uint32_t major, uint32_t minor, uint32_t patch) {
  return (major << 16) | (minor << 8) | patch;
}

// The default format list of a fake node. Connect accepts it in OneConnectionAtATime, so a refusal
// elsewhere has another cause.
std::vector<V4l2FakeFormat> Yuyv() {
  return {V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{640, 480}})};
}

// Puts the same bits in both capability fields and flags the per-node field as filled in, so
// deviceCaps is what discovery goes by. Driver and version keep the fake's defaults.
V4l2FakeIdentity Identity(std::string card, uint32_t deviceCaps, std::string busInfo = "usb-1") {
  V4l2FakeIdentity identity;
  identity.card = std::move(card);
  identity.busInfo = std::move(busInfo);
  identity.deviceCaps = deviceCaps;
  identity.capabilities = deviceCaps | V4L2_CAP_DEVICE_CAPS;
  return identity;
}

// A camera needs single-planar video capture plus a way to get frames out, either streaming or
// read/write. The per-node bits decide when they are flagged as valid, and the device-wide bits
// otherwise.
TEST(V4l2Discovery, CapabilitiesDecideWhatIsACamera) {
  constexpr uint32_t kCapture = V4L2_CAP_VIDEO_CAPTURE;
  constexpr uint32_t kStreaming = V4L2_CAP_STREAMING;
  constexpr uint32_t kDeviceCaps = V4L2_CAP_DEVICE_CAPS;
  struct Case {
    const char* what;
    uint32_t capabilities;
    uint32_t deviceCaps;
    bool camera;
  };
  // Rows that differ between the two fields show which one is read. The metadata node has capture
  // in capabilities but not in deviceCaps, so it is no camera. The last row has capture in
  // deviceCaps only, without the flag, so its output capabilities decide.
  const Case cases[] = {
      {"capture node", kCapture | kStreaming | kDeviceCaps, kCapture | kStreaming, true},
      {"read/write only", kCapture | V4L2_CAP_READWRITE | kDeviceCaps,
       kCapture | V4L2_CAP_READWRITE, true},
      // A UVC camera's second node: the device can capture, this node only
      // carries metadata.
      {"metadata node of a camera", kCapture | V4L2_CAP_META_CAPTURE | kStreaming | kDeviceCaps,
       V4L2_CAP_META_CAPTURE | kStreaming, false},
      {"output only", V4L2_CAP_VIDEO_OUTPUT | kStreaming | kDeviceCaps,
       V4L2_CAP_VIDEO_OUTPUT | kStreaming, false},
      {"capture without any I/O", kCapture | kDeviceCaps, kCapture, false},
      {"multi-planar only", V4L2_CAP_VIDEO_CAPTURE_MPLANE | kStreaming | kDeviceCaps,
       V4L2_CAP_VIDEO_CAPTURE_MPLANE | kStreaming, false},
      // Without V4L2_CAP_DEVICE_CAPS the field is not filled in and must
      // not count.
      {"old driver without device caps", kCapture | kStreaming, 0, true},
      {"old driver, device caps not flagged", V4L2_CAP_VIDEO_OUTPUT | kStreaming,
       kCapture | kStreaming, false},
  };
  for (const Case& c : cases) {
    // Zeroed, so card, driver and version are empty and the verdict rests on the two capability
    // fields alone.
    v4l2_capability capability{};
    capability.capabilities = c.capabilities;
    capability.device_caps = c.deviceCaps;
    EXPECT_EQ(DescribeV4l2Camera(capability, "/dev/video0").has_value(), c.camera) << c.what;
  }
}

TEST(V4l2Discovery, NamesComeFromTheCardAndVersionsFromTheDriver) {
  v4l2_capability capability{};
  capability.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  // The kernel's text fields need not end in a NUL when they are full.
  std::memset(capability.card, 'C', sizeof capability.card);
  std::memset(capability.driver, 'd', sizeof capability.driver);
  capability.version = KernelVersion(5, 10, 200);
  const std::optional<V4l2NodeInfo> full = DescribeV4l2Camera(capability, "/dev/video4");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->card, std::string(sizeof capability.card, 'C'));
  // In the kernel's struct driver sits directly before card, so reading it as a C string would run
  // on into the 'C's. The length has to be capped at the field's size.
  EXPECT_EQ(full->driver, std::string(sizeof capability.driver, 'd'));

  // Name and Version come from the node info alone, so they work on a camera that has no way to
  // open its node.
  V4l2Camera camera(nullptr, *full, nullptr);
  EXPECT_EQ(camera.Name(), std::string(32, 'C'));
  EXPECT_EQ(camera.Version(), std::string(16, 'd') + " 5.10.200");
  EXPECT_FALSE(camera.Connect());  // no opener, no device
  EXPECT_FALSE(camera.ShowSourceDialog());
}

// The opener maps paths to fake devices and is what discovery and the found cameras go through.
// The test keeps the same devices, so it can change them after discovery and inspect them at the
// end.
class V4l2DiscoveryOfNodes : public ::testing::Test {
 protected:
  std::shared_ptr<V4l2FakeDevice> AddNode(const std::string& path, V4l2FakeIdentity identity,
                                          std::vector<V4l2FakeFormat> formats = Yuyv()) {
    auto device = std::make_shared<V4l2FakeDevice>(std::move(identity), std::move(formats));
    opener_->Add(path, device);
    // Kept apart from the opener, so a device that was removed or replaced there is still checked
    // in TearDown.
    devices_.push_back(device);
    return device;
  }
  std::vector<std::shared_ptr<CaptureDriver>> Find() { return FindV4l2Cameras(opener_, nullptr); }

  // Cameras are locals of the test bodies and are gone by now, so a handle still open here was
  // leaked by discovery, Connect or Disconnect.
  void TearDown() override {
    for (const auto& device : devices_) {
      EXPECT_EQ(device->OpenHandles(), 0) << "a node was left open";
      EXPECT_TRUE(device->Violations().empty());
    }
  }

  std::shared_ptr<V4l2FakeOpener> opener_ = std::make_shared<V4l2FakeOpener>();
  std::vector<std::shared_ptr<V4l2FakeDevice>> devices_;
};

TEST_F(V4l2DiscoveryOfNodes, FindsTheCamerasAmongTheNodes) {
  // Four nodes give two cameras: video1 shares a card name and bus with video0 but only carries
  // metadata, and video3 is unplugged before the search. Neither stops the search or leaves a gap
  // in the list.
  constexpr uint32_t kCamera = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  V4l2FakeIdentity front = Identity("Front Camera", kCamera, "usb-0000:00:14.0-1");
  front.driver = "uvcvideo";
  front.version = KernelVersion(6, 1, 0);
  AddNode("/dev/video0", front);
  AddNode("/dev/video1", Identity("Front Camera", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING,
                                  "usb-0000:00:14.0-1"));
  AddNode("/dev/video2", Identity("Rear Camera", kCamera, "usb-0000:00:14.0-2"));
  AddNode("/dev/video3", Identity("Gone Camera", kCamera))->Unplug();

  const auto cameras = Find();
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0]->Name(), "Front Camera");
  EXPECT_EQ(cameras[0]->Version(), "uvcvideo 6.1.0");
  EXPECT_EQ(cameras[1]->Name(), "Rear Camera");
  // The rear camera set no driver or version, so this is the fake's default identity.
  EXPECT_EQ(cameras[1]->Version(), "vivid 6.1.0");
}

// With more nodes than the limit, the lowest numbers are kept, in numeric order. Sorting the paths
// as text would put video10 before video2 and give "Camera 10" at index 2.
TEST_F(V4l2DiscoveryOfNodes, ListsAtMostNineCameras) {
  for (int i = 0; i < 12; ++i) {
    AddNode("/dev/video" + std::to_string(i),
            Identity("Camera " + std::to_string(i), V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING,
                     "usb-" + std::to_string(i)));
  }
  const auto cameras = Find();
  ASSERT_EQ(cameras.size(), kMostV4l2Cameras);
  for (size_t i = 0; i < cameras.size(); ++i) {
    EXPECT_EQ(cameras[i]->Name(), "Camera " + std::to_string(i));
  }
}

// Connecting holds the node exclusively, across separately built lists as well as within one.
TEST_F(V4l2DiscoveryOfNodes, OneConnectionAtATime) {
  auto device =
      AddNode("/dev/video0", Identity("Cam", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING));
  const auto first = Find();
  const auto second = Find();  // another list, as another process would see it
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);

  ASSERT_TRUE(first[0]->Connect());
  // Connecting twice is refused instead of being treated as already done, and the first connection
  // stays in place, as the next check relies on.
  EXPECT_FALSE(first[0]->Connect());
  EXPECT_FALSE(second[0]->Connect()) << "the node is held for recording";
  first[0]->Disconnect();
  EXPECT_EQ(device->OpenHandles(), 0);
  EXPECT_TRUE(second[0]->Connect());
  second[0]->Disconnect();
  first[0]->Disconnect();  // not connected: nothing happens
}

// Connect looks at the node again instead of relying on what discovery saw. Each round finds
// "Cam", then puts a replacement behind the same path before connecting.
TEST_F(V4l2DiscoveryOfNodes, ConnectRefusesWhatIsNoLongerTheCameraFound) {
  constexpr uint32_t kCamera = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  struct Case {
    const char* what;
    V4l2FakeIdentity identity;
    std::vector<V4l2FakeFormat> formats;
    bool unplugged;
  };
  const Case cases[] = {
      {"unplugged", Identity("Cam", kCamera), Yuyv(), true},
      {"another device took the number", Identity("Other Cam", kCamera, "usb-9"), Yuyv(), false},
      {"the node turned into an output",
       Identity("Cam", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING), Yuyv(), false},
      {"only formats nothing here converts",
       Identity("Cam", kCamera),
       {V4l2FakeFormat::Discrete(V4L2_PIX_FMT_H264, {{640, 480}})},
       false},
  };
  for (const Case& c : cases) {
    // A fresh opener gives each round an empty set of paths. Devices from earlier rounds stay in
    // devices_ for TearDown.
    opener_ = std::make_shared<V4l2FakeOpener>();
    AddNode("/dev/video0", Identity("Cam", kCamera));
    const auto cameras = Find();
    ASSERT_EQ(cameras.size(), 1u);
    // The cameras were found through this same opener, so they meet the replacement when they
    // connect.
    opener_->Remove("/dev/video0");
    auto replacement = AddNode("/dev/video0", c.identity, c.formats);
    if (c.unplugged) replacement->Unplug();
    EXPECT_FALSE(cameras[0]->Connect()) << c.what;
  }
}

}  // namespace
}  // namespace kp
