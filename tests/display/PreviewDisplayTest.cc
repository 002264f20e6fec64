// The preview display: where DrawFrame puts the picture in the capture
// window, unscaled and zoomed to the control, the fill colour, and what is
// left alone when nothing streams. The capture window's surface is read
// back as the presenters show it.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/com/Automation.h"
#include "platform/win/Surface.h"
#include "support/ControlHarness.h"
#include "support/Processes.h"

namespace kestrova {
namespace {

using test::ControlHarness;

constexpr uint32_t kPicture = 0x001EC80A;  // red 30, green 200, blue 10

struct Surface {
  std::vector<uint32_t> pixels;
  int width = 0;
  int height = 0;
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

class PreviewDisplay : public testing::Test {
 protected:
  void Make(SIZE controlSize) {
    camera_ = std::make_shared<kp::FakeCaptureDriver>("Camera", "1.0");
    camera_->SetFrameScript([](uint64_t, uint8_t* frame, uint32_t length) {
      for (uint32_t i = 0; i + 2 < length; i += 3) {
        frame[i] = 10;
        frame[i + 1] = 200;
        frame[i + 2] = 30;
      }
    });
    ControlHarness::Options options;
    options.drivers = {camera_};
    options.controlSize = controlSize;
    harness_ = std::make_unique<ControlHarness>(options);
    c_ = harness_->control;
    c_->put_CaptureDriverIndex(0);
  }

  void Preview(LONG sizeIndex) {
    c_->put_VideoSizeIndex(sizeIndex);
    VARIANT_BOOL ok = VARIANT_FALSE;
    c_->StartPreview(&ok);
    ASSERT_EQ(ok, VARIANT_TRUE);
    const uint64_t start = camera_->FramesDelivered();
    harness_->WaitFor([&] { return camera_->FramesDelivered() >= start + 3; });
  }

  Surface Read() const {
    Surface s;
    EXPECT_TRUE(kp::ReadWindowSurface(c_->CaptureWindow(), s.pixels, s.width, s.height));
    return s;
  }

  // The bounding box of the picture's colour.
  static RECT PictureBox(const Surface& s) {
    RECT box{s.width, s.height, -1, -1};
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        if (s.At(x, y) != kPicture) continue;
        box.left = std::min<LONG>(box.left, x);
        box.top = std::min<LONG>(box.top, y);
        box.right = std::max<LONG>(box.right, x + 1);
        box.bottom = std::max<LONG>(box.bottom, y + 1);
      }
    }
    return box;
  }

  std::shared_ptr<kp::FakeCaptureDriver> camera_;
  std::unique_ptr<ControlHarness> harness_;
  VideoCaptureControl* c_ = nullptr;
};

struct UnscaledCase {
  LONG sizeIndex;
  RECT box;
};

TEST_F(PreviewDisplay, UnscaledFramesAreCentredOneToOneInTheCaptureWindow) {
  const UnscaledCase cases[] = {
      {2, {240, 180, 560, 420}},  // 320 x 240
      {5, {0, 0, 800, 600}},      // 800 x 600
      {1, {312, 228, 488, 372}},  // 176 x 144
  };
  for (const UnscaledCase& c : cases) {
    SCOPED_TRACE(c.sizeIndex);
    Make({640, 480});
    c_->put_CapWindowBackColor(0x00000000);
    Preview(c.sizeIndex);
    const Surface s = Read();
    ASSERT_EQ(s.width, 800);
    ASSERT_EQ(s.height, 600);
    const RECT box = PictureBox(s);
    EXPECT_EQ(box.left, c.box.left);
    EXPECT_EQ(box.top, c.box.top);
    EXPECT_EQ(box.right, c.box.right);
    EXPECT_EQ(box.bottom, c.box.bottom);
    if (c.box.left > 0) EXPECT_EQ(s.At(c.box.left - 1, c.box.top), 0u);
    harness_.reset();
  }
}

struct ZoomCase {
  SIZE control;
  RECT box;  // in the capture window, clipped to it
};

TEST_F(PreviewDisplay, ZoomedFramesFitTheControlAndKeepTheirAspect) {
  const ZoomCase cases[] = {
      {{640, 480}, {80, 60, 720, 540}},    // s = 2: 640 x 480 at (80, 60)
      {{400, 600}, {200, 150, 600, 450}},  // s = 1.25: 400 x 300 at (200, 150)
      {{800, 400}, {133, 100, 666, 500}},  // s = 400/240: 533 x 400 at (133, 100)
      {{1000, 700}, {0, 0, 800, 600}},     // 933 x 700 at (-66, -50), clipped
  };
  for (const ZoomCase& c : cases) {
    SCOPED_TRACE(c.control.cx);
    Make(c.control);
    c_->put_ZoomToFit(VARIANT_TRUE);
    Preview(2);  // 320 x 240
    const RECT box = PictureBox(Read());
    EXPECT_EQ(box.left, c.box.left);
    EXPECT_EQ(box.top, c.box.top);
    EXPECT_EQ(box.right, c.box.right);
    EXPECT_EQ(box.bottom, c.box.bottom);
    harness_.reset();
  }
}

TEST_F(PreviewDisplay, BothPathsShowThePictureUpright) {
  for (bool zoom : {false, true}) {
    SCOPED_TRACE(zoom);
    Make({640, 480});
    // Bottom-up frames: the first rows in memory are the picture's bottom,
    // black; the rest its top, the picture's colour.
    camera_->SetFrameScript([](uint64_t, uint8_t* frame, uint32_t length) {
      for (uint32_t i = 0; i + 2 < length; i += 3) {
        const bool top = i >= length / 2;
        frame[i] = top ? 10 : 0;
        frame[i + 1] = top ? 200 : 0;
        frame[i + 2] = top ? 30 : 0;
      }
    });
    c_->put_CapWindowBackColor(0x00FFFFFF);
    c_->put_ZoomToFit(zoom ? VARIANT_TRUE : VARIANT_FALSE);
    Preview(2);  // 320 x 240: unscaled at (240, 180), zoomed 640 x 480 at (80, 60)
    const Surface s = Read();
    const int left = zoom ? 80 : 240, top = zoom ? 60 : 180, height = zoom ? 480 : 240;
    EXPECT_EQ(s.At(left + 10, top + 10), kPicture);
    EXPECT_EQ(s.At(left + 10, top + height - 10), 0u);
    c_->StopPreview();
    harness_.reset();
  }
}

TEST_F(PreviewDisplay, TheFillTakesTheLowThreeBytesOfTheOleColour) {
  Make({640, 480});
  c_->put_CapWindowBackColor(0x000000FF);  // red in OLE order
  EXPECT_EQ(Read().At(5, 5), 0x00FF0000u);
  c_->put_CapWindowBackColor(0x8000000F);  // a system colour, read as RGB
  EXPECT_EQ(Read().At(5, 5), 0x000F0000u);
  OLE_COLOR back = 0;
  c_->get_CapWindowBackColor(&back);
  EXPECT_EQ(back, 0x8000000Fu);

  // The container's paint path fills its context too.
  const HDC dc = GetDC(c_->ControlWindow());
  EXPECT_EQ(c_->OnDraw(dc), S_OK);
  ReleaseDC(c_->ControlWindow(), dc);
  Surface control;
  ASSERT_TRUE(
      kp::ReadWindowSurface(c_->ControlWindow(), control.pixels, control.width, control.height));
  EXPECT_EQ(control.At(0, 0), 0x000F0000u);
}

TEST_F(PreviewDisplay, NothingIsDrawnOrClearedWhenNothingStreams) {
  Make({640, 480});
  c_->put_CapWindowBackColor(0x00404040);
  const Surface before = Read();
  // ZoomToFit without a preview clears nothing.
  c_->put_CapWindowBackColor(0x00404040);
  const Surface cleared = Read();
  c_->put_ZoomToFit(VARIANT_TRUE);
  EXPECT_EQ(Read().pixels, cleared.pixels);
  // A frame handed to the pump while no preview runs is not drawn.
  c_->put_ZoomToFit(VARIANT_FALSE);
  c_->put_VideoSizeIndex(2);
  c_->Pump().AllocateFrameBuffers(320, 240);
  std::vector<uint8_t> frame(320 * 240 * 3, 200);
  c_->Pump().OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
  EXPECT_EQ(Read().pixels, before.pixels);
}

TEST_F(PreviewDisplay, OutsideThePictureTheLastClearStays) {
  Make({640, 480});
  c_->put_CapWindowBackColor(0x000000FF);
  Preview(5);  // 800 x 600 covers everything
  EXPECT_EQ(Read().At(10, 10), kPicture);
  c_->StopPreview();  // the end of capture clears the window
  EXPECT_EQ(Read().At(10, 10), 0x00FF0000u);
  Preview(2);  // a smaller picture leaves the clear around it
  const Surface s = Read();
  EXPECT_EQ(s.At(10, 10), 0x00FF0000u);
  EXPECT_EQ(s.At(400, 300), kPicture);
  c_->StopPreview();
}

TEST_F(PreviewDisplay, TheControlsOwnPaintFillsItsMarginsWithTheBackgroundColour) {
  // A control larger than the capture window: its margins are its own
  // pixels, painted when the window manager asks it to paint.
  Make({1000, 700});
  c_->put_CapWindowBackColor(0x000000FF);  // red in OLE order
  InvalidateRect(c_->ControlWindow(), nullptr, TRUE);
  harness_->Pump();
  Surface control;
  ASSERT_TRUE(
      kp::ReadWindowSurface(c_->ControlWindow(), control.pixels, control.width, control.height));
  ASSERT_EQ(control.width, 1000);
  ASSERT_EQ(control.height, 700);
  for (const POINT p : {POINT{0, 0}, POINT{99, 350}, POINT{950, 690}, POINT{500, 10}}) {
    EXPECT_EQ(control.At(p.x, p.y), 0x00FF0000u) << p.x << "," << p.y;
  }
}

TEST_F(PreviewDisplay, FramesOfAnotherSizeThanTheChosenOneAreNotDrawn) {
  // A size chosen during an AVI recording reaches the driver only when the
  // recording ends: until then the frames keep the old size, and neither
  // path may draw them with the new size's geometry.
  for (bool zoom : {false, true}) {
    SCOPED_TRACE(zoom);
    test::ScratchFolder folder;
    Make({640, 480});
    c_->put_ZoomToFit(zoom ? VARIANT_TRUE : VARIANT_FALSE);
    Preview(2);  // 320 x 240
    BSTR name = kp::AllocBstrFromUtf8(folder.File("size.avi"));
    VARIANT_BOOL recording = VARIANT_FALSE;
    c_->StartCapture(name, &recording);
    SysFreeString(name);
    ASSERT_EQ(recording, VARIANT_TRUE);
    c_->put_VideoSizeIndex(1);  // 176 x 144, for after the recording
    c_->put_CapWindowBackColor(0x00000000);
    const uint64_t start = camera_->FramesDelivered();
    ASSERT_TRUE(camera_->WaitForFramesHandled(start + 4));
    const Surface s = Read();
    for (const uint32_t pixel : s.pixels) ASSERT_EQ(pixel, 0u);
    c_->StopCapture();
    harness_.reset();
  }
}

TEST_F(PreviewDisplay,
       AZoomedPictureLargerThanTheCaptureWindowIsSeenWholeAndResizesLeaveNoStalePicture) {
  Make({1000, 700});
  c_->put_CapWindowBackColor(0x00000000);
  c_->put_ZoomToFit(VARIANT_TRUE);
  InvalidateRect(c_->ControlWindow(), nullptr, TRUE);
  Preview(2);  // 320 x 240: 933 x 700 at (-66, -50) of the capture window
  const auto control = [&] {
    Surface s;
    EXPECT_TRUE(kp::ReadWindowSurface(c_->ControlWindow(), s.pixels, s.width, s.height));
    return s;
  };
  const auto settle = [&] {
    const uint64_t start = camera_->FramesDelivered();
    ASSERT_TRUE(camera_->WaitForFramesHandled(start + 3));
    harness_->Pump();
    const uint64_t next = camera_->FramesDelivered();
    ASSERT_TRUE(camera_->WaitForFramesHandled(next + 2));
  };
  settle();
  // The capture window's own pixels are as before: all picture.
  EXPECT_EQ(PictureBox(Read()).left, 0);
  EXPECT_EQ(PictureBox(Read()).right, 800);
  // Around it, in the control's window (the capture window sits at
  // (100, 50)), the rest of the picture: (34, 0) to (967, 700).
  Surface big = control();
  ASSERT_EQ(big.width, 1000);
  EXPECT_EQ(big.At(40, 350), kPicture);   // left of the capture window
  EXPECT_EQ(big.At(960, 350), kPicture);  // right of it
  EXPECT_EQ(big.At(500, 10), kPicture);   // above it
  EXPECT_EQ(big.At(500, 690), kPicture);  // below it
  EXPECT_EQ(big.At(20, 350), 0u);         // beyond the picture
  EXPECT_EQ(big.At(980, 350), 0u);

  // Shrunk to 700 x 500: 666 x 500 at (66, 50) of the capture window, all
  // inside it; nothing of the larger picture stays in either window.
  RECT smaller{0, 0, 700, 500};
  ASSERT_EQ(c_->SetObjectRects(&smaller, &smaller), S_OK);
  settle();
  const Surface inside = Read();
  const RECT box = PictureBox(inside);
  EXPECT_NEAR(box.left, 66, 1);
  EXPECT_NEAR(box.top, 50, 1);
  EXPECT_NEAR(box.right, 732, 1);
  EXPECT_NEAR(box.bottom, 550, 1);
  EXPECT_EQ(inside.At(30, 300), 0u);
  EXPECT_EQ(inside.At(400, 20), 0u);
  const Surface small = control();
  EXPECT_EQ(small.At(50, 250), 0u);
  EXPECT_EQ(small.At(300, 20), 0u);

  // Grown again, the margins come back.
  RECT larger{0, 0, 1000, 700};
  ASSERT_EQ(c_->SetObjectRects(&larger, &larger), S_OK);
  settle();
  big = control();
  EXPECT_EQ(big.At(40, 350), kPicture);
  EXPECT_EQ(big.At(500, 690), kPicture);
  // Zoom off: the picture goes back to its own size, and the parts drawn
  // around the capture window go with the zoom.
  c_->put_ZoomToFit(VARIANT_FALSE);
  settle();
  big = control();
  EXPECT_EQ(big.At(40, 350), 0u);
  EXPECT_EQ(big.At(500, 690), 0u);
  c_->StopPreview();
}

}  // namespace
}  // namespace kestrova
