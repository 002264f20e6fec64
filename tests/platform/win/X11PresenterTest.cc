// The X11 presenter under a private Xvfb: top-level windows become X
// windows, a host's X window can hold one, the pictures that reach the
// server are the composed ones, and the server's resizes and closes come
// back as messages on the window's thread.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "XvfbServer.h"
#include "platform/win/Presenter.h"
#include "platform/win/Win.h"

// Xlib last: its macros must not reach the platform's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Drives the presenter from both ends: through window calls on a test class whose procedure logs
// size, close and destroy messages, and through an Xlib connection of the fixture's own that looks
// at the same server from outside. A change made over Xlib is flushed with XSync, then
// KpX11PresenterSync lets the presenter catch up, and Pump dispatches what it queued, so a check
// made before those steps may see the old state. The message log is a global shared by the windows
// of a test and cleared around each one. One server process serves the whole suite, while the
// presenter is started and stopped for each test.
struct Received {
  HWND hwnd;
  UINT message;
  LPARAM lParam;
};
std::vector<Received> received;

// Logs before calling DefWindowProc, whose handling of WM_CLOSE destroys the window; the close is
// therefore in the log ahead of the WM_DESTROY it causes.
LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SIZE || message == WM_DESTROY || message == WM_CLOSE) {
    received.push_back({hwnd, message, lParam});
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

int xErrors = 0;
// Stands in for Xlib's default handler, which would end the process on a protocol error. Xlib
// ignores the returned value.
int CountErrors(Display*, XErrorEvent*) {
  ++xErrors;
  return 0;
}

class X11PresenterTest : public ::testing::Test {
 protected:
  // The server outlives the single test. It runs with -noreset, so it stays up when a TearDown
  // closes the last connection.
  static void SetUpTestSuite() { server_ = new kp::test::XvfbServer; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // A skip leaves SetUp here, but TearDown still runs, with display_ null and no presenter
    // started.
    if (server_->display().empty()) GTEST_SKIP() << "Xvfb is not available";
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
    ASSERT_TRUE(KpUseX11Presenter(server_->display().c_str()));
    WNDCLASS wc{};
    wc.lpfnWndProc = &RecordingProc;
    wc.lpszClassName = "X11PresenterTest";
    ASSERT_NE(RegisterClass(&wc), 0);
    received.clear();
  }
  void TearDown() override {
    // Windows go before the class, which cannot be unregistered while one of its windows exists.
    // Tests destroy some of them themselves, hence the IsWindow check.
    for (HWND h : windows_) {
      if (IsWindow(h)) DestroyWindow(h);
    }
    // Also reached when a test has stopped the presenter already or was skipped, so stopping must
    // work with nothing running.
    KpStopX11Presenter();
    Pump();
    UnregisterClass("X11PresenterTest", nullptr);
    if (display_ != nullptr) XCloseDisplay(display_);
    received.clear();
  }

  // No WS_CHILD in the default style and no parent, so this makes a top-level window; a style of 0
  // makes it hidden. The handle is kept for TearDown.
  HWND Make(int x, int y, int w, int h, DWORD style = WS_VISIBLE) {
    HWND made = CreateWindowEx(0, "X11PresenterTest", "Kestrova test", style, x, y, w, h, nullptr,
                               0, nullptr, nullptr);
    windows_.push_back(made);
    return made;
  }
  // A plain X11 host: a mapped window of its own on the test's connection.
  Window HostWindow(int w, int h) {
    Window host =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), 0, 0, 0x808080);
    XMapWindow(display_, host);
    // The presenter talks to the server over another connection, so the host must exist there
    // before its id is handed over.
    XSync(display_, False);
    return host;
  }
  // After a sync, what the display did is in the window's queue already.
  static void Pump() {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  }
  // Keeps the order of arrival, so back() is the last message logged. It compares handles only and
  // works after the window is gone.
  static std::vector<UINT> MessagesTo(HWND hwnd) {
    std::vector<UINT> out;
    for (const Received& r : received) {
      if (r.hwnd == hwnd) out.push_back(r.message);
    }
    return out;
  }
  std::vector<uint32_t> Grab(Window window, int w, int h) {
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    std::vector<uint32_t> pixels;
    // An empty result differs from any real picture, and callers that index into it check the size
    // first.
    if (image == nullptr) return pixels;
    // Rows run from the top, left to right, so pixel (x, y) is at y * w + x. The mask drops the
    // bits above the 24 of colour.
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x)
        pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
    }
    XDestroyImage(image);
    return pixels;
  }
  bool Exists(Window window) {
    // Asking about a window that is gone raises a protocol error. The handler is process-wide, so
    // it is replaced for this query only, and the sync brings in outstanding errors before the old
    // one returns.
    XErrorHandler old = XSetErrorHandler(&CountErrors);
    xErrors = 0;
    XWindowAttributes attributes;
    const Status status = XGetWindowAttributes(display_, window, &attributes);
    XSync(display_, False);
    XSetErrorHandler(old);
    return status != 0 && xErrors == 0;
  }
  Window ParentOf(Window window) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, window, &root, &parent, &children, &count);
    // Xlib allocates the child list, and the caller has to free it.
    if (children != nullptr) XFree(children);
    return parent;
  }

  static kp::test::XvfbServer* server_;
  Display* display_ = nullptr;
  std::vector<HWND> windows_;
};

kp::test::XvfbServer* X11PresenterTest::server_ = nullptr;

// A picture with something in every corner: a background, a child that
// sticks out past the top-left, DIB markers, a fill.
void DrawPicture(HWND top, HWND child) {
  HDC dc = GetDC(top);
  HBRUSH teal = CreateSolidBrush(RGB(0, 0x80, 0x80));
  RECT all{0, 0, 4000, 4000};
  FillRect(dc, &all, teal);
  DeleteObject(teal);
  ReleaseDC(top, dc);
  // A row is 400 * 3 = 1200 bytes, already a multiple of four, so the DIB needs no row padding.
  std::vector<uint8_t> bits(static_cast<size_t>(400) * 3 * 300);
  // The value wraps at 256 and shifts with the row: byte 1200, the first of the second row, is
  // 8400 + 1, stored as 209.
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i * 7 + i / 1200);
  BITMAPINFOHEADER header{sizeof(BITMAPINFOHEADER), 400, 300, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  HDRAWDIB dib = DrawDibOpen();
  HDC childDc = GetDC(child);
  DrawDibDraw(dib, childDc, 0, 0, 400, 300, &header, bits.data(), 0, 0, 400, 300, DDF_SAME_HDC);
  ReleaseDC(child, childDc);
  DrawDibClose(dib);
}

TEST_F(X11PresenterTest, EmbeddedWindowShowsTheComposedPictureAndFollowsTheServer) {
  const Window host = HostWindow(500, 400);
  // Created hidden, so that the X parent is set before the window is first shown.
  HWND top = Make(20, 30, 320, 240, 0);
  // The child spans -40 to 360 across and -30 to 270 down, covering the whole 320x240 client area;
  // its pixel (40, 30) lands on the parent's (0, 0).
  HWND child = CreateWindowEx(0, "X11PresenterTest", "", WS_CHILD | WS_VISIBLE, -40, -30, 400, 300,
                              top, 0, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(KpSetXParent(top, host));
  ShowWindow(top, SW_SHOW);
  DrawPicture(top, child);
  ASSERT_TRUE(KpX11PresenterSync());

  const Window shown = KpGetXWindow(top);
  ASSERT_NE(shown, 0u);
  EXPECT_EQ(ParentOf(shown), host);
  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(display_, shown, &attributes), 0);
  EXPECT_EQ(attributes.x, 20);
  EXPECT_EQ(attributes.y, 30);
  EXPECT_EQ(attributes.width, 320);
  EXPECT_EQ(attributes.height, 240);
  EXPECT_EQ(attributes.map_state, IsViewable);

  std::vector<uint32_t> composed;
  int width = 0;
  int height = 0;
  // Composes the same window in memory, without the server, as the reference for the grabbed
  // pixels.
  ASSERT_TRUE(kp::ComposeWindow(top, composed, width, height));
  EXPECT_EQ(Grab(shown, 320, 240), composed);

  // A new picture reaches the server too.
  HDC dc = GetDC(child);
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  // In the parent's coordinates this is 0 to 20 both ways, right and bottom excluded: (19, 19) is
  // the last white pixel and (20, 20) lies just outside.
  RECT corner{40, 30, 60, 50};
  FillRect(dc, &corner, white);
  DeleteObject(white);
  ReleaseDC(child, dc);
  ASSERT_TRUE(KpX11PresenterSync());
  const std::vector<uint32_t> grabbed = Grab(shown, 320, 240);
  ASSERT_EQ(grabbed.size(), 320u * 240u);
  EXPECT_EQ(grabbed[0], 0xFFFFFFu);
  EXPECT_EQ(grabbed[19 * 320 + 19], 0xFFFFFFu);
  EXPECT_NE(grabbed[20 * 320 + 20], 0xFFFFFFu);

  // The host resizes the window it holds: WM_SIZE with the new size, on
  // this thread, and the X window keeps that size.
  XResizeWindow(display_, shown, 300, 200);
  XSync(display_, False);
  ASSERT_TRUE(KpX11PresenterSync());
  Pump();
  RECT client{};
  GetClientRect(top, &client);
  EXPECT_EQ(client.right, 300);
  EXPECT_EQ(client.bottom, 200);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().message, static_cast<UINT>(WM_SIZE));
  // The width is in the low word and the height in the high one: 200 * 65536 + 300.
  EXPECT_EQ(received.back().lParam, MAKELPARAM(300, 200));
  // Another round after the message was handled, so that an old size sent back to the server would
  // show up here.
  ASSERT_TRUE(KpX11PresenterSync());
  ASSERT_NE(XGetWindowAttributes(display_, shown, &attributes), 0);
  EXPECT_EQ(attributes.width, 300);

  // The application resizes: the X window follows.
  MoveWindow(top, 20, 30, 200, 100, TRUE);
  ASSERT_TRUE(KpX11PresenterSync());
  ASSERT_NE(XGetWindowAttributes(display_, shown, &attributes), 0);
  EXPECT_EQ(attributes.width, 200);
  EXPECT_EQ(attributes.height, 100);

  // The host goes away: the window is closed and destroyed on its thread.
  received.clear();
  // The server destroys a window's subwindows with it, so the presenter's X window goes too,
  // without the presenter asking.
  XDestroyWindow(display_, host);
  XSync(display_, False);
  ASSERT_TRUE(KpX11PresenterSync());
  Pump();
  EXPECT_FALSE(IsWindow(top));
  const std::vector<UINT> closing = MessagesTo(top);
  EXPECT_NE(std::find(closing.begin(), closing.end(), static_cast<UINT>(WM_CLOSE)), closing.end());
  EXPECT_NE(std::find(closing.begin(), closing.end(), static_cast<UINT>(WM_DESTROY)),
            closing.end());
}

TEST_F(X11PresenterTest, TopLevelWindowsComeAndGoWithTheirXWindows) {
  // A hidden window gets an X window as well, only an unmapped one.
  HWND hidden = Make(0, 0, 120, 90, 0);
  HWND top = Make(50, 60, 160, 100);
  ASSERT_TRUE(KpX11PresenterSync());
  const Window shown = KpGetXWindow(top);
  const Window unmapped = KpGetXWindow(hidden);
  ASSERT_NE(shown, 0u);
  ASSERT_NE(unmapped, 0u);
  EXPECT_EQ(ParentOf(shown), DefaultRootWindow(display_));
  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(display_, unmapped, &attributes), 0);
  EXPECT_EQ(attributes.map_state, IsUnmapped);
  EXPECT_EQ(attributes.width, 120);
  ShowWindow(hidden, SW_SHOW);
  ASSERT_TRUE(KpX11PresenterSync());
  ASSERT_NE(XGetWindowAttributes(display_, unmapped, &attributes), 0);
  EXPECT_EQ(attributes.map_state, IsViewable);

  // A window manager's close button: WM_DELETE_WINDOW.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = shown;
  close.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  // With an empty event mask the server delivers the event to the client that created the window,
  // here the presenter's connection.
  XSendEvent(display_, shown, False, NoEventMask, &close);
  XSync(display_, False);
  ASSERT_TRUE(KpX11PresenterSync());
  Pump();
  EXPECT_FALSE(IsWindow(top));
  EXPECT_EQ(MessagesTo(top).back(), static_cast<UINT>(WM_DESTROY));
  // The window was destroyed during Pump, after the previous sync, so the presenter needs another
  // one to drop its X window.
  ASSERT_TRUE(KpX11PresenterSync());
  EXPECT_FALSE(Exists(shown));
  EXPECT_EQ(KpGetXWindow(top), 0u);

  // Stopping the presenter takes the remaining X windows with it.
  KpStopX11Presenter();
  EXPECT_FALSE(KpX11PresenterRunning());
  EXPECT_FALSE(KpX11PresenterSync());
  EXPECT_FALSE(Exists(unmapped));
  // Only the X side is torn down; the window itself lives on until TearDown.
  EXPECT_TRUE(IsWindow(hidden));
}

TEST_F(X11PresenterTest, HostWindowFillsItsParentAndKeepsItsChildFilled) {
  const Window host = HostWindow(360, 270);
  // Zero width and height ask for the parent's size, 360x270 here.
  HWND holder = KpCreateHostWindow(host, 0, 0, 0, 0);
  ASSERT_NE(holder, nullptr);
  // Not made through Make, so it is added by hand for TearDown to destroy.
  windows_.push_back(holder);
  // Starts at 10x10, so the sizes checked below can only come from the holder filling itself with
  // its child.
  HWND control = CreateWindowEx(0, "X11PresenterTest", "", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                                holder, 0, nullptr, nullptr);
  ASSERT_TRUE(KpX11PresenterSync());
  Pump();
  RECT client{};
  GetClientRect(control, &client);
  EXPECT_EQ(client.right, 360);
  EXPECT_EQ(client.bottom, 270);
  // The parent grows: so do the holder and the control.
  XResizeWindow(display_, host, 420, 300);
  XSync(display_, False);
  ASSERT_TRUE(KpX11PresenterSync());
  ASSERT_TRUE(KpX11PresenterSync());
  Pump();
  GetClientRect(control, &client);
  EXPECT_EQ(client.right, 420);
  EXPECT_EQ(client.bottom, 300);
  EXPECT_EQ(ParentOf(KpGetXWindow(holder)), host);
}

TEST_F(X11PresenterTest, RefusesWhatItCannotShow) {
  EXPECT_FALSE(KpUseX11Presenter(server_->display().c_str()));  // running already
  EXPECT_TRUE(KpX11PresenterRunning());
  HWND top = Make(0, 0, 50, 50);
  HWND child =
      CreateWindowEx(0, "X11PresenterTest", "", WS_CHILD, 0, 0, 5, 5, top, 0, nullptr, nullptr);
  EXPECT_FALSE(KpSetXParent(child, DefaultRootWindow(display_)));
  EXPECT_FALSE(KpSetXParent(nullptr, DefaultRootWindow(display_)));
  EXPECT_FALSE(KpSetXParent(top, 0x7FFFFFF0));  // no such X window
  EXPECT_EQ(KpCreateHostWindow(0x7FFFFFF0, 0, 0, 10, 10), nullptr);
  EXPECT_EQ(KpCreateHostWindow(0, 0, 0, 10, 10), nullptr);
  EXPECT_EQ(KpGetXWindow(child), 0u);
  // The refusals above must leave the running presenter in working order.
  EXPECT_TRUE(KpX11PresenterSync());
  KpStopX11Presenter();
  // No server answers at this display; the failed start must not leave the presenter marked as
  // running.
  EXPECT_FALSE(KpUseX11Presenter(":99999"));
  EXPECT_FALSE(KpX11PresenterRunning());
  // The same top-level window and a valid parent, refused now only because no presenter runs.
  EXPECT_FALSE(KpSetXParent(top, DefaultRootWindow(display_)));
  EXPECT_EQ(KpGetXWindow(top), 0u);
}

}  // namespace
