// DrawDib: 24-bit pictures drawn onto device contexts, pixel for pixel and
// stretched, in both row orders, clipped to the context; and the defined
// answers to bad handles, headers and rectangles.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/Surface.h"
#include "platform/win/Win.h"

namespace {

// Draws a computed picture into a child window and reads the window's surface back to compare it
// pixel by pixel. Marker gives the colour of a source position, Dib stores those colours as a
// 24-bit bitmap, and the fixture supplies the windows, a filled background and an open draw
// handle. The expected surface is worked out from the same Marker, so a wrong pixel's value hints
// at the source position it came from. The surface is read only after the context has been
// released or the paint ended.
constexpr uint32_t kBackground = 0x00123456;

// A picture whose every pixel tells where it is: red and green are x and y
// (low bits), blue the high bits of both.
uint32_t Marker(int x, int y) {
  // Marker(300, 5) is 0x002C0501: 300 & 0xFF is 0x2C, y is 5, and blue holds 300 >> 8 = 1 in its
  // low half. With four high bits for x and y each, positions stay distinct up to 4095.
  return (static_cast<uint32_t>(x & 0xFF) << 16) | (static_cast<uint32_t>(y & 0xFF) << 8) |
         static_cast<uint32_t>(((x >> 8) & 0xF) | ((y >> 8) << 4));
}

// A 24-bit DIB of the marker picture, rows bottom-up or top-down.
struct Dib {
  Dib(int width, int height, bool topDown) {
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = width;
    // A negative height is how a DIB header says that its first row in memory is the top one.
    header.biHeight = topDown ? -height : height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    // DIB rows are rounded up to four bytes: 33 pixels take 99 bytes, so the stride is 100 and one
    // padding byte follows each row.
    stride = (width * 3 + 3) / 4 * 4;
    header.biSizeImage = static_cast<DWORD>(stride * height);
    bits.assign(header.biSizeImage, 0xEE);  // padding bytes that must never show
    for (int y = 0; y < height; ++y) {
      // In a bottom-up picture of 7 rows, image row 0 lands in memory row 6 and row 6 in memory
      // row 0.
      const int memoryRow = topDown ? y : height - 1 - y;
      for (int x = 0; x < width; ++x) {
        const uint32_t p = Marker(x, y);
        uint8_t* b = &bits[static_cast<size_t>(memoryRow) * stride + x * 3];
        // A 24-bit pixel is stored blue, green, red, which is the marker value from its low byte
        // upwards.
        b[0] = static_cast<uint8_t>(p);
        b[1] = static_cast<uint8_t>(p >> 8);
        b[2] = static_cast<uint8_t>(p >> 16);
      }
    }
  }
  BITMAPINFOHEADER header{};
  int stride = 0;
  std::vector<uint8_t> bits;
};

// The windows get default handling only, so what shows on their surfaces comes from the fixture's
// fill and the test's own drawing.
LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, message, wParam, lParam);
}

// A 640 x 480 control with an 800 x 600 capture window centred on it, as the
// control lays them out, both filled with the background colour.
class DrawDibTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body but TearDown still runs, which is why the handles
  // start out as null.
  void SetUp() override {
    WNDCLASS wc{};
    wc.lpfnWndProc = &PlainProc;
    wc.lpszClassName = "DrawDibTest";
    ASSERT_NE(RegisterClass(&wc), 0);
    control_ = CreateWindowEx(0, "DrawDibTest", "", WS_VISIBLE, 0, 0, 640, 480, nullptr, 0, nullptr,
                              nullptr);
    // The offsets centre the larger child: (640 - 800) / 2 = -80 and (480 - 600) / 2 = -60. Its
    // edges lie outside the parent, yet the tests expect all 800 x 600 pixels to be drawn.
    capture_ = CreateWindowEx(0, "DrawDibTest", "", WS_CHILD | WS_VISIBLE, -80, -60, 800, 600,
                              control_, 0, nullptr, nullptr);
    ASSERT_NE(capture_, nullptr);
    Fill(capture_);
    dib_ = DrawDibOpen();
    ASSERT_NE(dib_, nullptr);
  }
  void TearDown() override {
    DrawDibClose(dib_);
    // Destroying the parent takes the capture window with it. The class can be unregistered only
    // once no window uses it, so that comes last.
    DestroyWindow(control_);
    MSG msg;
    // The tests share one thread and so one queue; whatever is left in it would otherwise turn up
    // in a later test.
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    UnregisterClass("DrawDibTest", nullptr);
  }
  static void Fill(HWND hwnd) {
    HDC dc = GetDC(hwnd);
    // RGB() keeps red in the low byte, while the surface is read as 0x00RRGGBB, so this brush is
    // the colour that kBackground spells 0x00123456.
    HBRUSH brush = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
    // Larger than either window; the context clips it to the surface.
    RECT all{0, 0, 10000, 10000};
    FillRect(dc, &all, brush);
    DeleteObject(brush);
    ReleaseDC(hwnd, dc);
  }
  // Returns the rows one after the other from the top. The size read is dropped, so callers index
  // with the capture window's known width of 800.
  static std::vector<uint32_t> Pixels(HWND hwnd) {
    std::vector<uint32_t> pixels;
    int w = 0;
    int h = 0;
    EXPECT_TRUE(kp::ReadWindowSurface(hwnd, pixels, w, h));
    return pixels;
  }

  HWND control_{};
  HWND capture_{};
  HDRAWDIB dib_{};
};

// One draw and the picture it draws from. A size of -1 is not a length: as a source size it means
// the rest of the picture, as a destination size it means the source size.
struct DrawCase {
  const char* name;
  int width, height;
  bool topDown;
  int xDst, yDst, dxDst, dyDst;
  int xSrc, ySrc, dxSrc, dySrc;
};

// Lets googletest show the case's name in a failure instead of the bytes of the struct.
void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }

class DrawDibDrawTest : public DrawDibTest, public ::testing::WithParamInterface<DrawCase> {};

// The whole 800 x 600 surface is compared with what the rule gives: inside
// the destination rectangle (as far as it lies on the surface) the source
// pixel under the destination pixel's centre, elsewhere the background.
TEST_P(DrawDibDrawTest, DrawsTheSourcePixelUnderEachDestinationPixel) {
  const DrawCase& c = GetParam();
  const Dib dib(c.width, c.height, c.topDown);
  HDC dc = GetDC(capture_);
  ASSERT_TRUE(DrawDibDraw(dib_, dc, c.xDst, c.yDst, c.dxDst, c.dyDst, &dib.header, dib.bits.data(),
                          c.xSrc, c.ySrc, c.dxSrc, c.dySrc, DDF_SAME_HDC));
  ReleaseDC(capture_, dc);

  // Resolve the -1 sizes in this order, as the destination falls back on the source size already
  // resolved. 64 bits are needed below: twice a destination offset near 2000000000 no longer fits
  // in 32.
  const int64_t srcW = c.dxSrc == -1 ? c.width - c.xSrc : c.dxSrc;
  const int64_t srcH = c.dySrc == -1 ? c.height - c.ySrc : c.dySrc;
  const int64_t dstW = c.dxDst == -1 ? srcW : c.dxDst;
  const int64_t dstH = c.dyDst == -1 ? srcH : c.dyDst;
  const std::vector<uint32_t> pixels = Pixels(capture_);
  int wrong = 0;
  for (int y = 0; y < 600; ++y) {
    for (int x = 0; x < 800; ++x) {
      uint32_t expected = kBackground;
      // The subtraction is done in int and still fits for the farthest case: 799 + 2000000000 is
      // below 2147483647.
      const int64_t dx = x - c.xDst;
      const int64_t dy = y - c.yDst;
      if (dx >= 0 && dx < dstW && dy >= 0 && dy < dstH) {
        // The pixel's centre dx + 1/2 is scaled by srcW / dstW, with both sides doubled to stay in
        // integers. Stretching 160 to 320, dx = 3 gives 7 * 160 / 640 = 1; shrinking 320 to 107,
        // dx = 0 gives 320 / 214 = 1, not 0.
        const int sx = static_cast<int>(c.xSrc + (2 * dx + 1) * srcW / (2 * dstW));
        const int sy = static_cast<int>(c.ySrc + (2 * dy + 1) * srcH / (2 * dstH));
        expected = Marker(sx, sy);
      }
      // Every mismatch is counted, but only the first five are printed, as a wrong draw could
      // otherwise report 480000 pixels.
      if (pixels[static_cast<size_t>(y) * 800 + x] != expected && ++wrong <= 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex
                      << pixels[static_cast<size_t>(y) * 800 + x] << ", expected " << expected;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The last argument names each test after its case, so the names must be unique and made of
// letters and digits. In the last case column 0 is destination offset 2000000000, and 4000000001 *
// 10 / 4200000000 picks source column 9.
INSTANTIATE_TEST_SUITE_P(
    Frames, DrawDibDrawTest,
    ::testing::Values(
        // The control's unscaled display: the frame centred in the 800 x 600
        // capture window.
        DrawCase{"Frame320x240Centred", 320, 240, false, 240, 180, 320, 240, 0, 0, 320, 240},
        DrawCase{"Frame800x600Fills", 800, 600, false, 0, 0, 800, 600, 0, 0, 800, 600},
        DrawCase{"Frame176x144Centred", 176, 144, false, 312, 228, 176, 144, 0, 0, 176, 144},
        DrawCase{"TopDownRows", 176, 144, true, 312, 228, 176, 144, 0, 0, 176, 144},
        // Odd widths pad their rows; the padding must not shift the next row.
        DrawCase{"OddWidthPadsRows", 33, 7, false, 3, 4, 33, 7, 0, 0, 33, 7},
        DrawCase{"ClippedTopLeft", 320, 240, false, -100, -50, 320, 240, 0, 0, 320, 240},
        DrawCase{"ClippedBottomRight", 320, 240, true, 700, 500, 320, 240, 0, 0, 320, 240},
        DrawCase{"EntirelyOffTheSurface", 64, 48, false, 900, -200, 64, 48, 0, 0, 64, 48},
        DrawCase{"SourceRectangle", 320, 240, false, 10, 20, 100, 50, 30, 40, 100, 50},
        DrawCase{"SourceRectangleTopDown", 320, 240, true, 10, 20, 100, 50, 30, 40, 100, 50},
        DrawCase{"MinusOneMeansWholeAndSourceSize", 64, 48, false, 5, 6, -1, -1, 0, 0, -1, -1},
        DrawCase{"StretchedTwice", 160, 120, false, 100, 80, 320, 240, 0, 0, 160, 120},
        DrawCase{"Shrunk", 320, 240, true, 0, 0, 107, 61, 0, 0, 320, 240},
        DrawCase{"StretchedAndClipped", 100, 100, false, -150, -150, 700, 300, 0, 0, 100, 100},
        DrawCase{"FarOffOriginStretched", 10, 10, false, -2000000000, 0, 2100000000, 600, 0, 0, 10,
                 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DrawDibTest, BeginPaintContextDrawsOnlyInsideTheRegionBeingPainted) {
  const Dib dib(800, 600, false);
  RECT region{100, 100, 200, 150};
  // FALSE asks for no background erase, so pixels outside the drawn part keep the fixture's fill.
  InvalidateRect(capture_, &region, FALSE);
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(capture_, &ps);
  ASSERT_TRUE(
      DrawDibDraw(dib_, dc, 0, 0, 800, 600, &dib.header, dib.bits.data(), 0, 0, 800, 600, 0));
  EndPaint(capture_, &ps);
  const std::vector<uint32_t> pixels = Pixels(capture_);
  // Steps of 7 sample the surface but still straddle the region's edges: 98 and 105 around 100,
  // 196 and 203 around the right edge at 200, 147 and 154 around the bottom at 150.
  for (int y = 0; y < 600; y += 7) {
    for (int x = 0; x < 800; x += 7) {
      const bool inside = x >= 100 && x < 200 && y >= 100 && y < 150;
      ASSERT_EQ(pixels[static_cast<size_t>(y) * 800 + x], inside ? Marker(x, y) : kBackground)
          << x << ", " << y;
    }
  }
}

TEST_F(DrawDibTest, ZeroSizesDrawNothingAndSucceed) {
  const Dib dib(16, 16, false);
  HDC dc = GetDC(capture_);
  // One call has no destination width, the other no source height; both count as success, unlike
  // the size -2 in the refusal test.
  EXPECT_TRUE(DrawDibDraw(dib_, dc, 0, 0, 0, 16, &dib.header, dib.bits.data(), 0, 0, 16, 16, 0));
  EXPECT_TRUE(DrawDibDraw(dib_, dc, 0, 0, 16, 16, &dib.header, dib.bits.data(), 0, 0, 16, 0, 0));
  ReleaseDC(capture_, dc);
  for (uint32_t p : Pixels(capture_)) ASSERT_EQ(p, kBackground);
}

// Every refusal leaves the surface as it was.
TEST_F(DrawDibTest, RefusesBadHeadersRectanglesAndHandles) {
  // One way to spoil a valid call. The header change works on a copy, the destination height stays
  // 16, and the captureless lambdas convert to the plain function pointer.
  struct Bad {
    const char* what;
    void (*spoil)(BITMAPINFOHEADER&);
    int xSrc, ySrc, dxSrc, dySrc, dxDst;
  };
  // The base is a 16 x 16 picture with a stride of 48, so 16 * 48 = 768 bytes is the smallest
  // image size that covers it. The source rectangles miss by little: 1 + 16 and 8 + 9 are both 17,
  // and the whole width from 17 would be -1.
  const Bad cases[] = {
      {"header size 0", [](BITMAPINFOHEADER& h) { h.biSize = 0; }, 0, 0, 16, 16, 16},
      {"header size of a newer header", [](BITMAPINFOHEADER& h) { h.biSize = 124; }, 0, 0, 16, 16,
       16},
      {"two planes", [](BITMAPINFOHEADER& h) { h.biPlanes = 2; }, 0, 0, 16, 16, 16},
      {"32 bits", [](BITMAPINFOHEADER& h) { h.biBitCount = 32; }, 0, 0, 16, 16, 16},
      {"8 bits", [](BITMAPINFOHEADER& h) { h.biBitCount = 8; }, 0, 0, 16, 16, 16},
      {"compressed", [](BITMAPINFOHEADER& h) { h.biCompression = 1; }, 0, 0, 16, 16, 16},
      {"width 0", [](BITMAPINFOHEADER& h) { h.biWidth = 0; }, 0, 0, 16, 16, 16},
      {"negative width", [](BITMAPINFOHEADER& h) { h.biWidth = -16; }, 0, 0, 16, 16, 16},
      {"height 0", [](BITMAPINFOHEADER& h) { h.biHeight = 0; }, 0, 0, 16, 16, 16},
      {"image size one byte short", [](BITMAPINFOHEADER& h) { h.biSizeImage = 16 * 48 - 1; }, 0, 0,
       16, 16, 16},
      {"more than 32 bits of pixels",
       [](BITMAPINFOHEADER& h) {
         h.biWidth = 0x7FFFFFFF;
         h.biHeight = 0x7FFFFFFF;
         // Zero is a legal image size for BI_RGB, so the refusal has to come from the dimensions
         // and not from a stated size that is too small.
         h.biSizeImage = 0;
       },
       0, 0, 16, 16, 16},
      {"source beyond the right edge", [](BITMAPINFOHEADER&) {}, 1, 0, 16, 16, 16},
      {"source beyond the bottom", [](BITMAPINFOHEADER&) {}, 0, 8, 16, 9, 16},
      {"negative source origin", [](BITMAPINFOHEADER&) {}, -1, 0, 8, 8, 8},
      {"source size -2", [](BITMAPINFOHEADER&) {}, 0, 0, -2, 16, 16},
      {"destination size -2", [](BITMAPINFOHEADER&) {}, 0, 0, 16, 16, -2},
      {"whole width from past the edge", [](BITMAPINFOHEADER&) {}, 17, 0, -1, 16, 16},
  };
  const Dib dib(16, 16, false);
  HDC dc = GetDC(capture_);
  for (const Bad& c : cases) {
    // A fresh copy each time, so that one case's damage does not carry over into the next.
    BITMAPINFOHEADER header = dib.header;
    c.spoil(header);
    EXPECT_FALSE(DrawDibDraw(dib_, dc, 0, 0, c.dxDst, 16, &header, dib.bits.data(), c.xSrc, c.ySrc,
                             c.dxSrc, c.dySrc, 0))
        << c.what;
  }
  EXPECT_FALSE(DrawDibDraw(dib_, dc, 0, 0, 16, 16, nullptr, dib.bits.data(), 0, 0, 16, 16, 0));
  EXPECT_FALSE(DrawDibDraw(dib_, dc, 0, 0, 16, 16, &dib.header, nullptr, 0, 0, 16, 16, 0));
  EXPECT_FALSE(
      DrawDibDraw(nullptr, dc, 0, 0, 16, 16, &dib.header, dib.bits.data(), 0, 0, 16, 16, 0));
  // A live handle of another kind must be refused as well, not just null.
  EXPECT_FALSE(DrawDibDraw(reinterpret_cast<HDRAWDIB>(dc), dc, 0, 0, 16, 16, &dib.header,
                           dib.bits.data(), 0, 0, 16, 16, 0));
  ReleaseDC(capture_, dc);
  // A released context, and one of a destroyed window.
  EXPECT_FALSE(DrawDibDraw(dib_, dc, 0, 0, 16, 16, &dib.header, dib.bits.data(), 0, 0, 16, 16, 0));
  // Checked after all the refusals on this window, so a single pixel written by one of them would
  // show.
  for (uint32_t p : Pixels(capture_)) ASSERT_EQ(p, kBackground);

  HWND doomed = CreateWindowEx(0, "DrawDibTest", "", 0, 0, 0, 10, 10, nullptr, 0, nullptr, nullptr);
  HDC doomedDc = GetDC(doomed);
  // The context is still held when its window goes, so the window's end alone must make it
  // unusable.
  DestroyWindow(doomed);
  EXPECT_FALSE(
      DrawDibDraw(dib_, doomedDc, 0, 0, 16, 16, &dib.header, dib.bits.data(), 0, 0, 16, 16, 0));
}

TEST_F(DrawDibTest, ClosedHandleIsRefusedEverywhere) {
  HDRAWDIB closed = DrawDibOpen();
  ASSERT_NE(closed, nullptr);
  // Handles open at the same time are distinct, so closing this one leaves the fixture's own open
  // for TearDown.
  EXPECT_NE(closed, dib_);
  EXPECT_TRUE(DrawDibClose(closed));
  // A second close reports failure rather than success.
  EXPECT_FALSE(DrawDibClose(closed));
  EXPECT_FALSE(DrawDibClose(nullptr));
  const Dib dib(16, 16, false);
  HDC dc = GetDC(capture_);
  EXPECT_FALSE(
      DrawDibDraw(closed, dc, 0, 0, 16, 16, &dib.header, dib.bits.data(), 0, 0, 16, 16, 0));
  ReleaseDC(capture_, dc);
}

}  // namespace
