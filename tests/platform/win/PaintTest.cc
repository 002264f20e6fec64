// Painting: invalid regions and WM_PAINT, BeginPaint and erasing, device
// contexts on the window's surface, brushes, and reading the surface back.
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/Surface.h"
#include "platform/win/Win.h"

namespace {

// Message numbers in the order PaintTestProc received them, recorded before the hook is asked, so
// a message the hook answers is listed too. This and hook are globals because a window procedure
// is a plain function and has no way to reach the fixture.
std::vector<UINT> messages;
// Lets one test answer messages itself: a value becomes the procedure's result, nullopt passes the
// message on to DefWindowProc. An empty function means default handling throughout.
std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> hook;

LRESULT PaintTestProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  messages.push_back(message);
  if (hook) {
    if (auto answer = hook(hwnd, message, wParam, lParam)) return *answer;
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

constexpr COLORREF kRed = RGB(255, 0, 0);
// The three channels all differ, so a mix-up of red and blue would show: as a COLORREF this is
// 0x00908012, red in the lowest byte.
constexpr COLORREF kTeal = RGB(0x12, 0x80, 0x90);

class PaintTest : public ::testing::Test {
 protected:
  // Registers two classes that share one procedure and differ only in the background brush, so a
  // test picks its erase behaviour by class name.
  void SetUp() override {
    background_ = CreateSolidBrush(kTeal);
    WNDCLASS wc{};
    wc.lpfnWndProc = &PaintTestProc;
    wc.lpszClassName = "PaintTest";
    ASSERT_NE(RegisterClass(&wc), 0);
    wc.lpszClassName = "PaintTestWithBackground";
    wc.hbrBackground = background_;
    ASSERT_NE(RegisterClass(&wc), 0);
    hwnd = Make("PaintTest", 40, 30);
    // Drops what creating the window sent, so a test can compare the whole list with just the
    // messages it caused.
    messages.clear();
  }
  void TearDown() override {
    // The hook goes first: destroying the windows sends messages, and those should meet default
    // handling rather than a test's lambda.
    hook = nullptr;
    // A window the test destroyed itself is still listed here; the result is ignored, so the
    // second attempt does no harm to the test.
    for (HWND h : windows_) DestroyWindow(h);
    MSG msg;
    // Empties the thread's queue so that no message leaks into the next test. The bound matters
    // because PM_REMOVE does not take away the WM_PAINT of an invalid window, which could
    // otherwise keep this loop going forever.
    for (int i = 0; i < 1000 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    }
    // A class can be unregistered only once its windows are gone, so this follows the destroy
    // loop, and the brush is deleted after the class that refers to it.
    EXPECT_TRUE(UnregisterClass("PaintTest", nullptr));
    EXPECT_TRUE(UnregisterClass("PaintTestWithBackground", nullptr));
    DeleteObject(background_);
    messages.clear();
  }
  // The tests take w and h as the client size: a 40 by 30 window has its last pixel at (39, 29).
  // Each window is recorded so that TearDown destroys it.
  HWND Make(const char* cls, int w, int h) {
    HWND made = CreateWindowEx(0, cls, "", WS_VISIBLE, 0, 0, w, h, nullptr, 0, nullptr, nullptr);
    windows_.push_back(made);
    return made;
  }
  // Takes the next message without waiting, or gives nullopt when there is none. With a null
  // filter it also sees messages posted to the thread rather than to a window.
  static std::optional<MSG> Next(HWND filter = nullptr) {
    MSG msg;
    if (!PeekMessage(&msg, filter, 0, 0, PM_REMOVE)) return std::nullopt;
    return msg;
  }
  // Opens a context of its own for each read, so clipping set on a context the test holds does not
  // affect what is seen here.
  static COLORREF PixelAt(HWND h, int x, int y) {
    HDC dc = GetDC(h);
    const COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(h, dc);
    return c;
  }
  // Right and bottom are exclusive. FillRect reports 1 even when clipping leaves nothing to draw,
  // so the check here also holds for rectangles outside the window.
  static void Fill(HWND h, const RECT& r, COLORREF color) {
    HDC dc = GetDC(h);
    HBRUSH brush = CreateSolidBrush(color);
    EXPECT_EQ(FillRect(dc, &r, brush), 1);
    DeleteObject(brush);
    ReleaseDC(h, dc);
  }

  HBRUSH background_{};
  HWND hwnd{};
  std::vector<HWND> windows_;
};

// --- Invalid regions and WM_PAINT --------------------------------------------

TEST_F(PaintTest, WindowsStartValidAndPaintOnlyWhenInvalidated) {
  EXPECT_FALSE(Next());
  ASSERT_TRUE(InvalidateRect(hwnd, nullptr, FALSE));
  auto msg = Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->message, WM_PAINT);
  EXPECT_EQ(msg->hwnd, hwnd);
}

TEST_F(PaintTest, PaintWaitsForEveryPostedMessage) {
  // The window is invalidated before anything is posted, yet WM_PAINT comes out last, because it
  // is produced only when no posted message is left.
  InvalidateRect(hwnd, nullptr, FALSE);
  PostMessage(hwnd, WM_USER, 0, 0);
  PostMessage(nullptr, WM_USER + 1, 0, 0);
  EXPECT_EQ(Next()->message, WM_USER);
  EXPECT_EQ(Next()->message, WM_USER + 1);
  EXPECT_EQ(Next()->message, WM_PAINT);
}

TEST_F(PaintTest, PaintStaysUntilTheWindowIsValidated) {
  InvalidateRect(hwnd, nullptr, FALSE);
  // Retrieving WM_PAINT does not validate; only painting does.
  EXPECT_EQ(Next()->message, WM_PAINT);
  auto again = Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, WM_PAINT);
  DispatchMessage(&*again);  // DefWindowProc paints, which validates
  EXPECT_FALSE(Next());

  // Returning 0 keeps the message from DefWindowProc, so nothing calls BeginPaint and the region
  // stays invalid after the dispatch.
  hook = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_PAINT) return 0;  // a procedure that never paints
    return std::nullopt;
  };
  InvalidateRect(hwnd, nullptr, FALSE);
  auto ignored = Next();
  DispatchMessage(&*ignored);
  EXPECT_TRUE(Next());
  // A null rectangle validates the whole client area, which ends the repeated WM_PAINT without any
  // painting.
  EXPECT_TRUE(ValidateRect(hwnd, nullptr));
  EXPECT_FALSE(Next());
}

TEST_F(PaintTest, BeginPaintReportsTheBoundingRectangleClippedToTheClientArea) {
  // Clipped to 40 by 30, b becomes (0,20)-(8,30). Its bound together with a is left min(5,0)=0,
  // top min(6,20)=6, right max(10,8)=10 and bottom max(12,30)=30.
  RECT a{5, 6, 10, 12};
  RECT b{-20, 20, 8, 100};
  InvalidateRect(hwnd, &a, FALSE);
  InvalidateRect(hwnd, &b, FALSE);
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(hwnd, &ps);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(ps.hdc, dc);
  EXPECT_EQ(ps.rcPaint.left, 0);
  EXPECT_EQ(ps.rcPaint.top, 6);
  EXPECT_EQ(ps.rcPaint.right, 10);
  EXPECT_EQ(ps.rcPaint.bottom, 30);
  EXPECT_FALSE(ps.fErase);
  EXPECT_EQ(WindowFromDC(dc), hwnd);
  EXPECT_TRUE(EndPaint(hwnd, &ps));
  // EndPaint ends the context, so its handle no longer leads to a window.
  EXPECT_EQ(WindowFromDC(dc), nullptr);
  EXPECT_FALSE(Next());
}

TEST_F(PaintTest, InvalidatingNothingVisibleLeavesTheWindowValid) {
  // In turn: right of the window, ending at the exclusive edge y=0, zero width, and inverted. The
  // call succeeds for each, but adds nothing to the region.
  const RECT outside[] = {{50, 0, 60, 10}, {0, -10, 40, 0}, {10, 10, 10, 20}, {5, 5, 2, 2}};
  for (const RECT& r : outside) {
    EXPECT_TRUE(InvalidateRect(hwnd, &r, TRUE));
    EXPECT_FALSE(Next()) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
  }
}

TEST_F(PaintTest, ValidatingPartOfTheRegionShrinksItWhereItCan) {
  struct Case {
    RECT validated;
    // The bound of what is still invalid, or nullopt when the window should have become valid.
    std::optional<RECT> remaining;
  };
  // The invalid region is (0,0)-(40,30): the whole client area.
  const Case cases[] = {
      {{0, 0, 40, 10}, RECT{0, 10, 40, 30}},    // a band across the top
      {{0, 20, 40, 30}, RECT{0, 0, 40, 20}},    // a band across the bottom
      {{-5, -5, 15, 35}, RECT{15, 0, 40, 30}},  // a band down the left side
      {{10, 10, 20, 20}, RECT{0, 0, 40, 30}},   // a hole: the bound stays
      {{-1, -1, 41, 31}, std::nullopt},         // everything
  };
  for (const Case& c : cases) {
    // Invalidating everything again makes the cases independent; the round before ended with a
    // valid window, through BeginPaint or through full validation.
    InvalidateRect(hwnd, nullptr, FALSE);
    ValidateRect(hwnd, &c.validated);
    PAINTSTRUCT ps{};
    if (!c.remaining) {
      EXPECT_FALSE(Next());
      continue;
    }
    BeginPaint(hwnd, &ps);
    EXPECT_EQ(ps.rcPaint.left, c.remaining->left);
    EXPECT_EQ(ps.rcPaint.top, c.remaining->top);
    EXPECT_EQ(ps.rcPaint.right, c.remaining->right);
    EXPECT_EQ(ps.rcPaint.bottom, c.remaining->bottom);
    EndPaint(hwnd, &ps);
  }
}

TEST_F(PaintTest, UpdateWindowPaintsAtOnceOnlyWhenInvalid) {
  // On a valid window the call succeeds without sending anything.
  ASSERT_TRUE(UpdateWindow(hwnd));
  EXPECT_TRUE(messages.empty());
  InvalidateRect(hwnd, nullptr, FALSE);
  ASSERT_TRUE(UpdateWindow(hwnd));
  // WM_PAINT went straight to the procedure, not through the queue. It stands alone because the
  // invalidation asked for no erase, and DefWindowProc then validated the window.
  EXPECT_EQ(messages, (std::vector<UINT>{WM_PAINT}));
  EXPECT_FALSE(Next());
  EXPECT_FALSE(UpdateWindow(nullptr));
}

// --- Erasing -------------------------------------------------------------

TEST_F(PaintTest, EraseRequestFillsWithTheClassBackgroundWithinTheRegion) {
  HWND painted = Make("PaintTestWithBackground", 20, 20);
  RECT r{2, 3, 6, 8};
  InvalidateRect(painted, &r, TRUE);
  // Make has just sent creation messages to the same procedure; without this the exact comparison
  // below would include them.
  messages.clear();
  PAINTSTRUCT ps{};
  BeginPaint(painted, &ps);
  EndPaint(painted, &ps);
  EXPECT_EQ(messages, (std::vector<UINT>{WM_ERASEBKGND}));
  EXPECT_FALSE(ps.fErase);  // the background was erased
  // The region (2,3)-(6,8) ends at pixel (5,7). Its neighbours at x=6 and x=1 keep the black a new
  // surface starts with.
  EXPECT_EQ(PixelAt(painted, 2, 3), kTeal);
  EXPECT_EQ(PixelAt(painted, 5, 7), kTeal);
  EXPECT_EQ(PixelAt(painted, 6, 7), RGB(0, 0, 0));
  EXPECT_EQ(PixelAt(painted, 1, 3), RGB(0, 0, 0));
}

TEST_F(PaintTest, EraseIsReportedPendingWhenNothingErased) {
  // No class background, and a procedure answering 0: the caller must erase.
  InvalidateRect(hwnd, nullptr, TRUE);
  PAINTSTRUCT ps{};
  BeginPaint(hwnd, &ps);
  EndPaint(hwnd, &ps);
  // The message was sent, but DefWindowProc found no class brush to fill with, so fErase stays set
  // and leaves the erasing to the painter.
  EXPECT_EQ(messages, (std::vector<UINT>{WM_ERASEBKGND}));
  EXPECT_TRUE(ps.fErase);
  // Without an erase request no WM_ERASEBKGND is sent.
  messages.clear();
  InvalidateRect(hwnd, nullptr, FALSE);
  BeginPaint(hwnd, &ps);
  EndPaint(hwnd, &ps);
  EXPECT_TRUE(messages.empty());
  EXPECT_FALSE(ps.fErase);
}

TEST_F(PaintTest, PaintContextReachesOnlyTheInvalidRegion) {
  RECT r{10, 10, 20, 20};
  InvalidateRect(hwnd, &r, FALSE);
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(hwnd, &ps);
  RECT everything{0, 0, 40, 30};
  HBRUSH red = CreateSolidBrush(kRed);
  EXPECT_EQ(FillRect(dc, &everything, red), 1);
  // The two calls answer clipping differently: FillRect reports success for the part it could not
  // reach, while SetPixel on a clipped pixel returns CLR_INVALID.
  EXPECT_EQ(SetPixel(dc, 0, 0, kRed), CLR_INVALID);
  EndPaint(hwnd, &ps);
  DeleteObject(red);
  EXPECT_EQ(PixelAt(hwnd, 10, 10), kRed);
  EXPECT_EQ(PixelAt(hwnd, 19, 19), kRed);
  EXPECT_EQ(PixelAt(hwnd, 20, 19), RGB(0, 0, 0));
  EXPECT_EQ(PixelAt(hwnd, 9, 10), RGB(0, 0, 0));
}

// --- Drawing -----------------------------------------------------------------

TEST_F(PaintTest, ANarrowedContextReachesOnlyItsRectangle) {
  HDC dc = GetDC(hwnd);
  EXPECT_EQ(IntersectClipRect(dc, 5, 5, 15, 12), SIMPLEREGION);
  // Narrowing again keeps what both rectangles share.
  EXPECT_EQ(IntersectClipRect(dc, 10, 0, 40, 30), SIMPLEREGION);
  HBRUSH red = CreateSolidBrush(kRed);
  RECT everything{0, 0, 40, 30};
  EXPECT_EQ(FillRect(dc, &everything, red), 1);
  // The two rectangles share (10,5)-(15,12), so the corner pixels (10,5) and (14,11) turn red and
  // the pixels one step left, right and below stay black.
  EXPECT_EQ(PixelAt(hwnd, 10, 5), kRed);
  EXPECT_EQ(PixelAt(hwnd, 14, 11), kRed);
  EXPECT_EQ(PixelAt(hwnd, 9, 5), RGB(0, 0, 0));
  EXPECT_EQ(PixelAt(hwnd, 15, 11), RGB(0, 0, 0));
  EXPECT_EQ(PixelAt(hwnd, 14, 12), RGB(0, 0, 0));
  // A rectangle the context does not reach leaves it reaching nothing.
  EXPECT_EQ(IntersectClipRect(dc, 30, 20, 35, 25), NULLREGION);
  HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
  // Pixel (32,22) lies inside the last rectangle and still stays black: narrowing intersects with
  // the earlier clip and does not replace it.
  EXPECT_EQ(FillRect(dc, &everything, blue), 1);
  EXPECT_EQ(PixelAt(hwnd, 10, 5), kRed);
  EXPECT_EQ(PixelAt(hwnd, 32, 22), RGB(0, 0, 0));
  ReleaseDC(hwnd, dc);
  // Other contexts of the window are not narrowed, and a stale handle is no
  // context.
  EXPECT_EQ(IntersectClipRect(dc, 0, 0, 1, 1), ERROR);
  Fill(hwnd, RECT{0, 0, 2, 2}, RGB(0, 0, 255));
  EXPECT_EQ(PixelAt(hwnd, 0, 0), RGB(0, 0, 255));
  DeleteObject(red);
  DeleteObject(blue);
}

TEST_F(PaintTest, FillRectIsClippedToTheClientArea) {
  struct Case {
    RECT rect;
    // A pixel the clipped fill must reach, and one just past its edge that it must leave alone.
    POINT inside, outside;
  };
  const Case cases[] = {
      {{-10, -10, 5, 5}, {0, 0}, {5, 5}},
      {{35, 25, 100, 100}, {39, 29}, {34, 29}},
      {{-5, 10, 100, 11}, {39, 10}, {0, 11}},
      {{10, 10, 11, 11}, {10, 10}, {11, 10}},
  };
  for (const Case& c : cases) {
    // Blackens the whole window first, so red left by the previous case cannot be taken for this
    // one's.
    Fill(hwnd, RECT{0, 0, 40, 30}, RGB(0, 0, 0));
    Fill(hwnd, c.rect, kRed);
    EXPECT_EQ(PixelAt(hwnd, c.inside.x, c.inside.y), kRed) << c.rect.left << "," << c.rect.top;
    EXPECT_EQ(PixelAt(hwnd, c.outside.x, c.outside.y), RGB(0, 0, 0))
        << c.rect.left << "," << c.rect.top;
  }
  // Entirely outside, or empty: nothing drawn, still a success.
  Fill(hwnd, RECT{0, 0, 40, 30}, RGB(0, 0, 0));
  Fill(hwnd, RECT{100, 100, 200, 200}, kRed);
  Fill(hwnd, RECT{20, 20, 10, 10}, kRed);
  std::vector<uint32_t> pixels;
  int w = 0, h = 0;
  ASSERT_TRUE(kp::ReadWindowSurface(hwnd, pixels, w, h));
  // ASSERT stops at the first wrong pixel instead of reporting up to 1200 of them.
  for (uint32_t p : pixels) ASSERT_EQ(p, 0u);
}

TEST_F(PaintTest, PixelsOutsideTheSurfaceAreInvalid) {
  HDC dc = GetDC(hwnd);
  EXPECT_EQ(SetPixel(dc, 3, 4, kTeal), kTeal);
  EXPECT_EQ(GetPixel(dc, 3, 4), kTeal);
  EXPECT_EQ(SetPixel(dc, 0, 0, 0xFF123456), 0x00123456u);  // the unused top byte is dropped
  // The points at x=40 and y=30 are the first ones past the edges, since (39,29) is the last pixel
  // of the surface.
  const POINT outside[] = {{-1, 0}, {0, -1}, {40, 0}, {0, 30}, {40, 30}, {-100000, 5}};
  for (const POINT& p : outside) {
    EXPECT_EQ(SetPixel(dc, p.x, p.y, kRed), CLR_INVALID) << p.x << "," << p.y;
    EXPECT_EQ(GetPixel(dc, p.x, p.y), CLR_INVALID) << p.x << "," << p.y;
  }
  EXPECT_EQ(GetPixel(dc, 39, 29), RGB(0, 0, 0));
  ReleaseDC(hwnd, dc);
}

TEST_F(PaintTest, SurfaceIsXrgbRowByRow) {
  HDC dc = GetDC(hwnd);
  // A COLORREF holds red in the low byte, the surface holds it in bits 16 to 23: 0x00332211 here
  // is stored as 0x00112233.
  SetPixel(dc, 1, 0, RGB(0x11, 0x22, 0x33));
  SetPixel(dc, 0, 2, RGB(0xAA, 0xBB, 0xCC));
  ReleaseDC(hwnd, dc);
  std::vector<uint32_t> pixels;
  int w = 0, h = 0;
  ASSERT_TRUE(kp::ReadWindowSurface(hwnd, pixels, w, h));
  ASSERT_EQ(w, 40);
  ASSERT_EQ(h, 30);
  ASSERT_EQ(pixels.size(), 40u * 30u);
  EXPECT_EQ(pixels[1], 0x00112233u);
  // Pixel (x, y) is at y * width + x, so (0, 2) is element 80.
  EXPECT_EQ(pixels[2 * 40], 0x00AABBCCu);

  bool visited = false;
  // The flag proves that the callback ran, and ran before the call returned. The stride counts
  // pixels, not bytes: two strides of 40 lead to the same element 80.
  EXPECT_TRUE(kp::VisitWindowSurface(hwnd, [&](const kp::SurfaceView& view) {
    visited = true;
    EXPECT_EQ(view.width, 40);
    EXPECT_EQ(view.height, 30);
    EXPECT_EQ(view.stride, 40);
    EXPECT_EQ(view.pixels[2 * view.stride], 0x00AABBCCu);
  }));
  EXPECT_TRUE(visited);
}

TEST_F(PaintTest, ResizingKeepsTheOverlapAndBlackensNewArea) {
  Fill(hwnd, RECT{0, 0, 40, 30}, kRed);
  // Shrinking discards what lies outside 20 by 10, so growing afterwards brings back black there
  // and not the old red.
  MoveWindow(hwnd, 0, 0, 20, 10, FALSE);
  MoveWindow(hwnd, 0, 0, 50, 40, FALSE);
  std::vector<uint32_t> pixels;
  int w = 0, h = 0;
  ASSERT_TRUE(kp::ReadWindowSurface(hwnd, pixels, w, h));
  ASSERT_EQ(w, 50);
  ASSERT_EQ(h, 40);
  const uint32_t red = 0x00FF0000u;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool kept = x < 20 && y < 10;
      ASSERT_EQ(pixels[y * w + x], kept ? red : 0u) << x << "," << y;
    }
  }
  // A window without area still has a surface that can be read; it is just empty.
  MoveWindow(hwnd, 0, 0, 0, 0, FALSE);
  ASSERT_TRUE(kp::ReadWindowSurface(hwnd, pixels, w, h));
  EXPECT_EQ(w, 0);
  EXPECT_TRUE(pixels.empty());
}

// --- Handles -----------------------------------------------------------------

TEST_F(PaintTest, StaleAndForeignHandlesAreRefused) {
  HDC dc = GetDC(hwnd);
  HBRUSH brush = CreateSolidBrush(kRed);
  RECT r{0, 0, 5, 5};
  // A brush is no context, a context no brush, a window neither.
  EXPECT_EQ(FillRect(reinterpret_cast<HDC>(brush), &r, brush), 0);
  EXPECT_EQ(FillRect(dc, &r, reinterpret_cast<HBRUSH>(dc)), 0);
  EXPECT_EQ(FillRect(reinterpret_cast<HDC>(hwnd), &r, brush), 0);
  EXPECT_EQ(FillRect(dc, nullptr, brush), 0);
  // DeleteObject is not the way to end a context; that is left to ReleaseDC, which succeeds
  // further down.
  EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(dc)));
  EXPECT_EQ(WindowFromDC(reinterpret_cast<HDC>(brush)), nullptr);

  EXPECT_TRUE(DeleteObject(brush));
  EXPECT_FALSE(DeleteObject(brush));
  EXPECT_FALSE(DeleteObject(nullptr));
  EXPECT_EQ(FillRect(dc, &r, brush), 0);

  HWND otherWindow = Make("PaintTest", 5, 5);
  EXPECT_EQ(ReleaseDC(otherWindow, dc), 0);  // not that window's context
  EXPECT_EQ(ReleaseDC(hwnd, dc), 1);
  // A context is released once: after that the handle is refused by a second release and by pixel
  // access alike.
  EXPECT_EQ(ReleaseDC(hwnd, dc), 0);
  EXPECT_EQ(GetPixel(dc, 0, 0), CLR_INVALID);
  EXPECT_EQ(SetPixel(dc, 0, 0, kRed), CLR_INVALID);
  EXPECT_EQ(GetPixel(nullptr, 0, 0), CLR_INVALID);
  EXPECT_EQ(GetDC(nullptr), nullptr);
}

TEST_F(PaintTest, ContextsDieWithTheirWindow) {
  HWND doomed = Make("PaintTest", 5, 5);
  HDC dc = GetDC(doomed);
  ASSERT_EQ(WindowFromDC(dc), doomed);
  DestroyWindow(doomed);
  EXPECT_EQ(WindowFromDC(dc), nullptr);
  EXPECT_EQ(SetPixel(dc, 0, 0, kRed), CLR_INVALID);
  EXPECT_EQ(ReleaseDC(doomed, dc), 0);
  EXPECT_EQ(GetDC(doomed), nullptr);
  // Starting values that a successful read would replace, so the checks below show that a failed
  // read leaves pixels and w as they were.
  std::vector<uint32_t> pixels{1, 2};
  int w = 7, h = 7;
  EXPECT_FALSE(kp::ReadWindowSurface(doomed, pixels, w, h));
  EXPECT_EQ(w, 7);
  EXPECT_EQ(pixels.size(), 2u);
  EXPECT_FALSE(kp::VisitWindowSurface(doomed, [](const kp::SurfaceView&) {}));
}

TEST_F(PaintTest, PaintingCallsRefuseBadArguments) {
  PAINTSTRUCT ps{};
  EXPECT_EQ(BeginPaint(nullptr, &ps), nullptr);
  EXPECT_EQ(BeginPaint(hwnd, nullptr), nullptr);
  EXPECT_FALSE(EndPaint(hwnd, nullptr));
  EXPECT_FALSE(InvalidateRect(nullptr, nullptr, FALSE));
  EXPECT_FALSE(ValidateRect(reinterpret_cast<HWND>(0x40), nullptr));
  // BeginPaint of a valid window gives an empty region and draws nothing.
  HDC dc = BeginPaint(hwnd, &ps);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(ps.rcPaint.right - ps.rcPaint.left, 0);
  // The pixel is inside the window, but nothing was invalid, so the paint context reaches no pixel
  // at all.
  EXPECT_EQ(SetPixel(dc, 1, 1, kRed), CLR_INVALID);
  EXPECT_TRUE(EndPaint(hwnd, &ps));
}

}  // namespace
