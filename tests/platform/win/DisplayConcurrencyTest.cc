// The display across threads: a capture-like thread draws frames into a
// child window's surface (DrawDib and a drawing context, as the preview
// does) while a presenter composes the window on another thread and the
// owning thread resizes and pumps. Run under ThreadSanitizer: no race, and
// the picture that ends up shown is the last one drawn.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "XvfbServer.h"
#include "platform/gfx/Gdiplus.h"
#include "platform/win/Presenter.h"
#include "platform/win/Win.h"

namespace {

LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, message, wParam, lParam);
}

constexpr int kFrameWidth = 320;
constexpr int kFrameHeight = 240;

std::vector<uint8_t> Frame(int n) {
  std::vector<uint8_t> bits(static_cast<size_t>(kFrameWidth) * 3 * kFrameHeight);
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i + n * 17);
  return bits;
}

// Draws frames into the capture window until told to stop, alternating the
// unscaled blit and the zoomed path's 1:1 draw of a bitmap.
void CaptureLoop(HWND capture, const std::atomic<bool>& stop, std::atomic<int>& drawn) {
  const BITMAPINFOHEADER header{
      sizeof(BITMAPINFOHEADER), kFrameWidth, kFrameHeight, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  HDRAWDIB dib = DrawDibOpen();
  GpBitmap* bitmap = nullptr;
  GdipCreateBitmapFromScan0(kFrameWidth, kFrameHeight, 0, PixelFormat24bppRGB, nullptr, &bitmap);
  for (int n = 0; !stop.load() || n < 20; ++n) {
    const std::vector<uint8_t> bits = Frame(n);
    if (n % 2 == 0) {
      HDC dc = GetDC(capture);
      DrawDibDraw(dib, dc, 0, 0, kFrameWidth, kFrameHeight, &header, bits.data(), 0, 0, kFrameWidth,
                  kFrameHeight, DDF_SAME_HDC);
      ReleaseDC(capture, dc);
    } else {
      GpGraphics* graphics = nullptr;
      if (GdipCreateFromHWND(capture, &graphics) == Ok) {
        GdipDrawImageRectI(graphics, reinterpret_cast<GpImage*>(bitmap), -10, -10, 400, 300);
        GdipDeleteGraphics(graphics);
      }
    }
    drawn = n + 1;
  }
  // The last frame, unscaled, so the final picture is known.
  const std::vector<uint8_t> last = Frame(-1);
  HDC dc = GetDC(capture);
  DrawDibDraw(dib, dc, 0, 0, kFrameWidth, kFrameHeight, &header, last.data(), 0, 0, kFrameWidth,
              kFrameHeight, DDF_SAME_HDC);
  ReleaseDC(capture, dc);
  GdipDisposeImage(reinterpret_cast<GpImage*>(bitmap));
  DrawDibClose(dib);
}

class DisplayConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    WNDCLASS wc{};
    wc.lpfnWndProc = &PlainProc;
    wc.lpszClassName = "DisplayConcurrency";
    ASSERT_NE(RegisterClass(&wc), 0);
    control_ = CreateWindowEx(0, "DisplayConcurrency", "", WS_VISIBLE, 0, 0, 300, 200, nullptr, 0,
                              nullptr, nullptr);
    capture_ = CreateWindowEx(0, "DisplayConcurrency", "", WS_CHILD | WS_VISIBLE, -10, -20,
                              kFrameWidth, kFrameHeight, control_, 0, nullptr, nullptr);
    ASSERT_NE(capture_, nullptr);
  }
  void TearDown() override {
    DestroyWindow(control_);
    KpStopX11Presenter();
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    UnregisterClass("DisplayConcurrency", nullptr);
    GdiplusShutdown(token_);
  }

  // Runs the capture loop while `meanwhile` runs on this thread, the owner.
  template <class Meanwhile>
  void DrawWhile(Meanwhile&& meanwhile) {
    std::atomic<bool> stop{false};
    std::atomic<int> drawn{0};
    std::thread capture(CaptureLoop, capture_, std::cref(stop), std::ref(drawn));
    for (int round = 0; round < 40 || drawn.load() < 20; ++round) {
      meanwhile(round);
      // Resizing the control and the capture window resizes the surfaces
      // that the other threads are reading and writing.
      MoveWindow(control_, 0, 0, 300 + round % 7, 200 + round % 5, TRUE);
      MoveWindow(capture_, -10, -20, kFrameWidth - round % 3, kFrameHeight - round % 4, TRUE);
      MSG msg;
      while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    }
    stop = true;
    capture.join();
    MoveWindow(control_, 0, 0, 300, 200, TRUE);
    MoveWindow(capture_, -10, -20, kFrameWidth, kFrameHeight, TRUE);
  }

  // The composed control shows the last frame where the capture window is.
  void ExpectLastFrameShown() {
    std::vector<uint32_t> picture;
    int width = 0;
    int height = 0;
    ASSERT_TRUE(kp::ComposeWindow(control_, picture, width, height));
    ASSERT_EQ(width, 300);
    const std::vector<uint8_t> last = Frame(-1);
    // Control pixel (x, y) is capture pixel (x + 10, y + 20), which is
    // picture row y + 20 counted from the top of a bottom-up frame.
    for (int y = 0; y < 200; y += 13) {
      for (int x = 0; x < 300; x += 11) {
        const size_t row = static_cast<size_t>(kFrameHeight - 1 - (y + 20));
        const uint8_t* p = &last[row * kFrameWidth * 3 + static_cast<size_t>(x + 10) * 3];
        const uint32_t expected = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
        ASSERT_EQ(picture[static_cast<size_t>(y) * 300 + x], expected) << x << ", " << y;
      }
    }
  }

  uintptr_t token_ = 0;
  HWND control_{};
  HWND capture_{};
};

TEST_F(DisplayConcurrency, CaptureThreadDrawsWhileAnotherThreadComposes) {
  std::atomic<bool> stop{false};
  std::thread composer([this, &stop] {
    std::vector<uint32_t> picture;
    int width = 0;
    int height = 0;
    while (!stop.load()) kp::ComposeWindow(control_, picture, width, height);
  });
  DrawWhile([](int) {});
  stop = true;
  composer.join();
  ExpectLastFrameShown();
}

TEST_F(DisplayConcurrency, CaptureThreadDrawsWhileTheX11PresenterPushes) {
  kp::test::XvfbServer server;
  if (server.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_TRUE(KpUseX11Presenter(server.display().c_str()));
  DrawWhile([](int round) {
    if (round % 10 == 0) EXPECT_TRUE(KpX11PresenterSync());
  });
  EXPECT_TRUE(KpX11PresenterSync());
  ExpectLastFrameShown();
  KpStopX11Presenter();
}

}  // namespace
