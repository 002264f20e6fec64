// A control on a simulated camera with a scripted scene, as a host tests
// its own motion handling: OnMotionDetected follows the scene's periods,
// frame by frame, under the harness's clock.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/capwindow/SimulatedDevices.h"
#include "support/ControlHarness.h"

namespace kestrova {
namespace {

using test::ControlHarness;

// One motion measure after each frame of the scene, at the control's
// default level and interval: 'M' for motion, '.' for none.
std::string MotionFrameByFrame(const std::string& spec, int frames) {
  std::vector<std::shared_ptr<kp::CaptureDriver>> devices;
  std::string error;
  EXPECT_TRUE(kp::ParseSimulatedDevices(spec, devices, error)) << error;
  if (devices.empty()) return error;
  auto camera = std::static_pointer_cast<kp::FakeCaptureDriver>(devices[0]);
  camera->HoldFrames();
  ControlHarness::Options options;
  options.drivers = devices;
  ControlHarness harness(options);
  VideoCaptureControl* c = harness.control;
  c->put_CaptureDriverIndex(0);
  c->put_MotionDetectionEnable(VARIANT_TRUE);
  VARIANT_BOOL started = VARIANT_FALSE;
  c->StartPreview(&started);
  EXPECT_EQ(started, VARIANT_TRUE);
  std::string seen;
  for (int frame = 1; frame <= frames && started == VARIANT_TRUE; ++frame) {
    camera->ReleaseFrames(1);
    if (!camera->WaitForFramesHandled(static_cast<uint64_t>(frame))) return seen + "(stalled)";
    const size_t before = harness.sink->Of(DISPID_OnMotionDetected).size();
    harness.Advance(250);
    const auto events = harness.sink->Of(DISPID_OnMotionDetected);
    if (events.size() != before + 1) return seen + "(no single event)";
    seen += events.back().value != 0 ? 'M' : '.';
  }
  c->StopPreview();
  return seen;
}

TEST(SimulatedMotion, MotionStartsAndEndsWithTheScenesPeriods) {
  const struct {
    const char* spec;
    int frames;
    // The first frame has nothing to compare with; a move period's first
    // frame brings the square in, and the first still frame after it takes
    // the square away, so both count as motion.
    std::string motion;
  } cases[] = {
      {"fake:sizes=320x240,scene=still", 12, "............"},
      // 10 frames a second: 10 still frames, then 5 moving, repeating.
      {"fake:sizes=320x240,fps=10,motion=still:1s,move:500ms", 32,
       ".........."
       "MMMMM"
       "M........."
       "MMMMM"
       "M."},
      // Starting with a move; periods written with '/'.
      {"fake:sizes=176x144,fps=10,motion=move:300ms/still:400ms", 15,
       ".MM"
       "M..."
       "MMM"
       "M..."
       "M"},
      // A move period longer than one crossing at the least step sends the
      // square across again, and never stops it.
      {"fake:sizes=160x120,fps=30,motion=move:4s,still:100ms", 125,
       "." + std::string(119, 'M') +
           "M.."
           "MM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MotionFrameByFrame(c.spec, c.frames), c.motion) << c.spec;
  }
}

}  // namespace
}  // namespace kestrova
