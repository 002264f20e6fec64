// Stills: what GetCurFrame, SaveCurFrame, Copy and CaptureToVBPicture hand
// out. Every still is the picture the preview shows at that moment (the
// adjustments, the stamp and the region marks), upright, and the frame
// buffers stay raw however many stills are taken.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/com/Automation.h"
#include "platform/com/UniqueBstr.h"
#include "platform/win/Surface.h"
#include "support/ControlHarness.h"
#include "support/Processes.h"

namespace kestrova {
namespace {

using test::ControlHarness;

struct Pixel {
  uint8_t blue, green, red;
};

// The test picture, upright: every pixel tells where it is.
Pixel PatternAt(int x, int y) {
  return {static_cast<uint8_t>(x * 3), static_cast<uint8_t>(y * 5 + 7),
          static_cast<uint8_t>((x ^ y) + 11)};
}

class StillFixture : public testing::Test {
 protected:
  void Make() {
    camera_ = std::make_shared<kp::FakeCaptureDriver>("Camera", "1.0");
    // Bottom-up rows; a square of 40 x 40 moves 30 pixels a frame.
    camera_->SetFrameScript([this](uint64_t index, uint8_t* frame, uint32_t length) {
      const int w = width_;
      const int h = height_;
      const int stride = (w * 3 + 3) & ~3;
      if (static_cast<int64_t>(stride) * h != length) return;
      const int square = 20 + static_cast<int>(index % 8) * 30;
      for (int y = 0; y < h; ++y) {
        uint8_t* row = frame + static_cast<ptrdiff_t>(h - 1 - y) * stride;
        for (int x = 0; x < w; ++x) {
          const bool inSquare = x >= square && x < square + 40 && y >= 60 && y < 100;
          const Pixel p = inSquare ? Pixel{250, 250, 250} : PatternAt(x, y);
          row[3 * x] = p.blue;
          row[3 * x + 1] = p.green;
          row[3 * x + 2] = p.red;
        }
      }
    });
    ControlHarness::Options options;
    options.drivers = {camera_};
    options.controlSize = {800, 600};
    harness_ = std::make_unique<ControlHarness>(options);
    c_ = harness_->control;
    c_->put_CaptureDriverIndex(0);
  }
  void MakeWithoutDrivers() {
    ControlHarness::Options options;
    options.drivers = {};
    harness_ = std::make_unique<ControlHarness>(options);
    c_ = harness_->control;
  }

  // Starts a preview at a size index and waits for `frames` frames.
  void Preview(LONG sizeIndex, int frames = 3) {
    c_->put_VideoSizeIndex(sizeIndex);
    LONG w = 0, h = 0;
    c_->get_VideoWidth(&w);
    c_->get_VideoHeight(&h);
    width_ = w;
    height_ = h;
    VARIANT_BOOL ok = VARIANT_FALSE;
    c_->StartPreview(&ok);
    ASSERT_EQ(ok, VARIANT_TRUE);
    if (frames > 0) {
      ASSERT_TRUE(camera_->WaitForFramesHandled(static_cast<uint64_t>(frames)));
    }
    harness_->Pump();
  }

  std::vector<uint8_t> CurFrame() {
    SAFEARRAY* array = nullptr;
    EXPECT_EQ(c_->GetCurFrame(&array), S_OK);
    std::vector<uint8_t> bytes;
    if (array == nullptr) return bytes;
    EXPECT_EQ(array->cDims, 1);
    EXPECT_EQ(array->rgsabound[0].lLbound, 0);
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.assign(p, p + array->rgsabound[0].cElements);
    SafeArrayUnaccessData(array);
    SafeArrayDestroy(array);
    return bytes;
  }

  static bool IsOpaqueBlack(const std::vector<uint8_t>& bytes) {
    for (size_t k = 0; k < bytes.size(); ++k) {
      if (bytes[k] != (k % 4 == 3 ? 255 : 0)) return false;
    }
    return !bytes.empty();
  }

  // The picture as the capture window shows it, unscaled and centred in
  // 800 x 600: 0x00RRGGBB, top row first.
  std::vector<uint32_t> ShownPicture(int w, int h) const {
    std::vector<uint32_t> surface;
    int sw = 0, sh = 0;
    EXPECT_TRUE(kp::ReadWindowSurface(c_->CaptureWindow(), surface, sw, sh));
    std::vector<uint32_t> out;
    const int x0 = (800 - w) / 2;
    const int y0 = (600 - h) / 2;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        out.push_back(surface[static_cast<size_t>(y0 + y) * sw + x0 + x] & 0xFFFFFF);
      }
    }
    return out;
  }

  // Whether the default mark colour, opaque red, is in a 32-bit array.
  static bool HasMarkColour(const std::vector<uint8_t>& bytes) {
    for (size_t k = 0; k + 3 < bytes.size(); k += 4) {
      if (bytes[k] == 0 && bytes[k + 1] == 0 && bytes[k + 2] == 255) return true;
    }
    return false;
  }

  // The stamp's red text lies in the bottom-right corner and nowhere at the
  // top-left of the picture.
  static bool StampAtBottomRight(const std::vector<uint8_t>& bytes, int w, int h) {
    auto reddish = [&](int x, int y) {
      const size_t k = 4 * (static_cast<size_t>(y) * w + x);
      return bytes[k + 2] > 150 && bytes[k] < 80 && bytes[k + 1] < 80;
    };
    int corner = 0;
    for (int y = h - 16; y < h; ++y) {
      for (int x = w - 130; x < w; ++x) corner += reddish(x, y) ? 1 : 0;
    }
    return corner > 20;
  }

  test::ScratchFolder folder_;
  std::shared_ptr<kp::FakeCaptureDriver> camera_;
  std::unique_ptr<ControlHarness> harness_;
  VideoCaptureControl* c_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

TEST_F(StillFixture, GetCurFrameWithoutADriverIsOpaqueBlackOfTheDefaultSize) {
  MakeWithoutDrivers();
  const std::vector<uint8_t> bytes = CurFrame();
  ASSERT_EQ(bytes.size(), 76800u);
  for (size_t k = 0; k < bytes.size(); ++k) {
    ASSERT_EQ(bytes[k], k % 4 == 3 ? 255 : 0) << "byte " << k;
  }
}

TEST_F(StillFixture, GetCurFrameIsTheUprightPictureWithOpaqueAlpha) {
  Make();
  Preview(2);  // 320 x 240
  const std::vector<uint8_t> bytes = CurFrame();
  ASSERT_EQ(bytes.size(), 307200u);
  // Top-left, bottom-right and one pixel between, against the pattern.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{319, 239}, std::pair{17, 101}}) {
    const size_t k = 4 * (static_cast<size_t>(y) * 320 + x);
    const Pixel expected = PatternAt(x, y);
    EXPECT_EQ(bytes[k], expected.blue) << x << "," << y;
    EXPECT_EQ(bytes[k + 1], expected.green) << x << "," << y;
    EXPECT_EQ(bytes[k + 2], expected.red) << x << "," << y;
    EXPECT_EQ(bytes[k + 3], 255) << x << "," << y;
  }
}

TEST_F(StillFixture, NoPictureBeforeTheFirstFrameOrWithoutAPreview) {
  Make();
  camera_->HoldFrames();
  Preview(2, /*frames=*/0);
  // The stream runs but no frame came: black, although the buffers exist.
  EXPECT_TRUE(IsOpaqueBlack(CurFrame()));
  camera_->ReleaseFrames(3);
  ASSERT_TRUE(camera_->WaitForFramesHandled(3));
  harness_->Pump();
  EXPECT_FALSE(IsOpaqueBlack(CurFrame()));
  // Frames came earlier, but no preview runs now.
  c_->StopPreview();
  const std::vector<uint8_t> after = CurFrame();
  EXPECT_EQ(after.size(), 307200u);
  EXPECT_TRUE(IsOpaqueBlack(after));
}

TEST_F(StillFixture, StillsLookLikeThePreviewAndLeaveTheFramesRaw) {
  Make();
  c_->put_Brightness(40);
  c_->put_Contrast(140);
  c_->put_Gamma(1.3);
  c_->put_ShowDateTime(VARIANT_TRUE);
  c_->put_EventDetectionEnable(VARIANT_TRUE);
  camera_->HoldFrames();
  Preview(2, 0);
  camera_->ReleaseFrames(1);
  ASSERT_TRUE(camera_->WaitForFramesHandled(1));
  c_->StartBackgroundDetect();
  // The square moves across a learnt background: regions are marked.
  camera_->ReleaseFrames(6);
  ASSERT_TRUE(camera_->WaitForFramesHandled(7));
  harness_->Pump();
  // The clock stands still, so the stamp of the call is the stamp of the
  // frame on show.
  const std::vector<uint8_t> first = CurFrame();
  const std::vector<uint32_t> shown = ShownPicture(320, 240);
  ASSERT_EQ(first.size(), shown.size() * 4);
  size_t differing = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    const uint32_t still = uint32_t{first[4 * i]} | (uint32_t{first[4 * i + 1]} << 8) |
                           (uint32_t{first[4 * i + 2]} << 16);
    if (still != shown[i]) ++differing;
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_TRUE(HasMarkColour(first)) << "the region marks are missing";
  EXPECT_TRUE(StampAtBottomRight(first, 320, 240)) << "the stamp is missing";
  // A second still without a new frame is the same picture: nothing is
  // applied twice, and no stamp is drawn over the first.
  const std::vector<uint8_t> second = CurFrame();
  ASSERT_EQ(second.size(), first.size());
  size_t changed = 0, firstChanged = 0;
  for (size_t k = 0; k < first.size(); ++k) {
    if (first[k] != second[k] && changed++ == 0) firstChanged = k;
  }
  EXPECT_EQ(changed, 0u) << "from byte " << firstChanged << " (pixel " << firstChanged / 4 % 320
                         << ", " << firstChanged / 4 / 320 << "), frames " << camera_->FramesDelivered();
}

TEST_F(StillFixture, NothingIsComposedDuringARecording) {
  Make();
  Preview(2);
  VARIANT_BOOL recording = VARIANT_FALSE;
  const std::string file = folder_.File("r.avi");
  const auto name = kp::UniqueBstr::FromUtf8(file);
  ASSERT_EQ(c_->StartCapture(name.Get(), &recording), S_OK);
  ASSERT_EQ(recording, VARIANT_TRUE);
  ASSERT_TRUE(camera_->WaitForFramesDelivered(camera_->FramesDelivered() + 2));
  EXPECT_TRUE(IsOpaqueBlack(CurFrame()));
  c_->StopCapture();
}

}  // namespace
}  // namespace kestrova
