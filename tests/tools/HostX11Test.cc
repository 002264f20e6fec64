// The kestrova host embedded in an X window of another program, under a
// private Xvfb: the picture shows where the display rules put it, unscaled
// and zoomed to the control, and the X server's pixels agree with the
// host's own headless screenshot of the same window. Without a parent the
// preview shows a window of its own when there is a display, and a parent
// that is no window is named in the refusal.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "XvfbServer.h"
#include "support/Processes.h"
#include "tools/HostProcess.h"

// Xlib's macros (None, Bool, Status) come last, after every header that
// uses such names itself.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kestrova {
namespace {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> rgb;  // 0x00RRGGBB, rows top-down
  uint32_t At(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
};

struct Box {
  int left, top, right, bottom;
  friend bool operator==(const Box&, const Box&) = default;
  friend void PrintTo(const Box& b, std::ostream* os) {
    *os << "(" << b.left << ", " << b.top << ")-(" << b.right << ", " << b.bottom << ")";
  }
};

// Where the picture is: the bounding box of everything not black, which is
// the background colour of the control and its capture window.
Box PictureBox(const Picture& p) {
  Box box{p.width, p.height, 0, 0};
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (p.At(x, y) == 0) continue;
      box.left = std::min(box.left, x);
      box.top = std::min(box.top, y);
      box.right = std::max(box.right, x + 1);
      box.bottom = std::max(box.bottom, y + 1);
    }
  }
  return box;
}

int lastXError = 0;
int RecordXError(Display*, XErrorEvent* event) {
  lastXError = event->error_code;
  return 0;
}

Picture Grab(Display* display, Window window, int width, int height) {
  Picture p;

  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) {
    XSync(display, False);
    ADD_FAILURE() << "XGetImage failed, X error " << lastXError;
    return p;
  }
  p.width = width;
  p.height = height;
  p.rgb.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      p.rgb[static_cast<size_t>(y) * width + x] =
          static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFFu;
    }
  }
  XDestroyImage(image);
  return p;
}

Picture ReadPng(const std::string& path, int width, int height) {
  Picture p;
  const std::string raw = test::RunCommand("ffmpeg -v error -i " + test::ShellQuote(path) +
                                           " -f rawvideo -pix_fmt rgb24 -");
  if (raw.size() != static_cast<size_t>(width) * height * 3) return p;
  p.width = width;
  p.height = height;
  p.rgb.resize(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < p.rgb.size(); ++i) {
    const auto* px = reinterpret_cast<const uint8_t*>(raw.data()) + i * 3;
    p.rgb[i] = (uint32_t{px[0]} << 16) | (uint32_t{px[1]} << 8) | px[2];
  }
  return p;
}

// Starts the host and reads its output until it says its picture is on the
// display; null (the host closed) when it never does.
FILE* StartHostUntilReady(const std::string& command) {
  FILE* host = popen(command.c_str(), "r");
  if (host == nullptr) return nullptr;
  char line[256] = {};
  while (std::fgets(line, sizeof line, host) != nullptr) {
    if (std::string(line) == "ready\n") return host;
  }
  pclose(host);
  return nullptr;
}

// Reads what the host still prints and answers its exit status.
int FinishHost(FILE* host) {
  char line[256] = {};
  while (std::fgets(line, sizeof line, host) != nullptr) {
  }
  return pclose(host);
}

struct EmbedCase {
  const char* name;
  int parentWidth;
  int parentHeight;
  bool zoom;
  // The host window takes its size from the parent (no --window).
  bool followParent;
  Box box;  // in the control, which fills the parent
  friend void PrintTo(const EmbedCase& c, std::ostream* os) { *os << c.name; }
};

class HostX11 : public testing::TestWithParam<EmbedCase> {};

TEST_P(HostX11, ThePictureIsWhereTheDisplayPutsItAndMatchesTheScreenshot) {
  const EmbedCase& c = GetParam();
  kp::test::XvfbServer xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  const Window parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0,
                                            static_cast<unsigned>(c.parentWidth),
                                            static_cast<unsigned>(c.parentHeight), 0, 0, 0);
  XSetErrorHandler(&RecordXError);
  XMapWindow(display, parent);
  XSync(display, False);

  test::ScratchFolder folder;
  const std::string shot = folder.File("host.png");
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", parent);
  const std::string command =
      "DISPLAY=" + xvfb.display() + " " + KESTROVA_HOST_PATH + " preview --parent " + id +
      (c.followParent
           ? std::string()
           : " --window " + std::to_string(c.parentWidth) + "x" + std::to_string(c.parentHeight)) +
      " --size 320x240 --seconds 1" + (c.zoom ? " --zoom" : "") + " --screenshot " +
      test::ShellQuote(shot);
  FILE* host = StartHostUntilReady(command);
  ASSERT_NE(host, nullptr) << "the host never showed its picture";

  const Picture onScreen = Grab(display, parent, c.parentWidth, c.parentHeight);
  // The host saves its screenshot as it ends.
  EXPECT_EQ(FinishHost(host), 0);
  const Picture headless = ReadPng(shot, c.parentWidth, c.parentHeight);
  XDestroyWindow(display, parent);
  XCloseDisplay(display);

  ASSERT_EQ(onScreen.width, c.parentWidth);
  ASSERT_EQ(headless.width, c.parentWidth) << "the screenshot could not be read";
  EXPECT_EQ(PictureBox(onScreen), c.box);
  EXPECT_EQ(PictureBox(headless), c.box);
  // The colour bars stand still: their middles agree between the two.
  const Box& b = c.box;
  int same = 0, samples = 0;
  for (int bar = 0; bar < 7; ++bar) {
    const int x = b.left + (2 * bar + 1) * (b.right - b.left) / 16;
    for (int y = b.top + 2; y < b.top + (b.bottom - b.top) / 2; y += 7) {
      ++samples;
      if (onScreen.At(x, y) == headless.At(x, y)) ++same;
    }
  }
  EXPECT_GE(same * 10, samples * 9) << same << " of " << samples;
}

// A real toolkit as the other program: GTK 3 embeds the host through a
// GtkSocket, which takes the host's window in as its plug, and the picture
// shows where the display rules put it in the socket's 800 x 600.
TEST(HostGtk, AGtkSocketEmbedsThePreview) {
  kp::test::XvfbServer xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  const std::string env = "DISPLAY=" + xvfb.display() + " ";
  if (test::RunCommand("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gtk\", \"3.0\"); "
                       "from gi.repository import Gtk' 2>/dev/null && echo yes") != "yes\n") {
    GTEST_SKIP() << "GTK 3 for Python is not installed";
  }
  // A tag of this run on the GTK program's command line, so that ending it
  // ends no other process that merely names the script (a compiler building
  // this test has its path among its flags).
  const std::string tag = "kestrova-gtk-" + std::to_string(getpid());
  FILE* gtk = popen(
      (env + "exec /usr/bin/python3 " + KESTROVA_GTK_HOST + " 800x600 20 " + tag).c_str(), "r");
  ASSERT_NE(gtk, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, gtk), nullptr) << "the GTK host did not start";
  const unsigned long socket = std::strtoul(line, nullptr, 10);
  ASSERT_NE(socket, 0u) << line;

  test::ScratchFolder folder;
  const std::string shot = folder.File("gtk.png");
  const std::string command = env + KESTROVA_HOST_PATH + " preview --parent " +
                              std::to_string(socket) + " --size 320x240 --seconds 1 --screenshot " +
                              test::ShellQuote(shot);
  FILE* host = StartHostUntilReady(command);
  ASSERT_NE(host, nullptr) << "the host never showed its picture";
  // GTK saw the window join its socket.
  ASSERT_NE(std::fgets(line, sizeof line, gtk), nullptr);
  EXPECT_EQ(std::string(line), "plugged\n");

  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  XSetErrorHandler(&RecordXError);
  const Picture onScreen = Grab(display, socket, 800, 600);
  XCloseDisplay(display);
  EXPECT_EQ(FinishHost(host), 0);
  test::RunCommand("pkill -f -- " + test::ShellQuote(" 800x600 20 " + tag + "$"));
  pclose(gtk);

  ASSERT_EQ(onScreen.width, 800);
  EXPECT_EQ(PictureBox(onScreen), (Box{240, 180, 560, 420}));
  const Picture headless = ReadPng(shot, 800, 600);
  ASSERT_EQ(headless.width, 800) << "the screenshot could not be read";
  EXPECT_EQ(PictureBox(headless), (Box{240, 180, 560, 420}));
}

// The top-level windows on the display named name that are mapped.
int MappedWindowsNamed(Display* display, const std::string& name) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return 0;
  }
  int found = 0;
  for (unsigned i = 0; i < count; ++i) {
    char* title = nullptr;
    XWindowAttributes attributes{};
    if (XFetchName(display, children[i], &title) != 0 && title != nullptr) {
      if (name == title && XGetWindowAttributes(display, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable) {
        ++found;
      }
      XFree(title);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// With DISPLAY set the preview comes up on the display as the demo's does,
// unless it is told to stay headless.
TEST(HostX11Preview, APreviewShowsAWindowWhenThereIsADisplay) {
  kp::test::XvfbServer xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  const struct {
    const char* options;
    int windows;
    const char* where;
  } cases[] = {{"", 1, "(X11 window)"}, {" --headless", 0, "(headless)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    test::ScratchFolder folder;
    test::HostProcess host("env DISPLAY=" + xvfb.display() + " " + KESTROVA_HOST_PATH +
                               " preview --seconds 30 --fake-devices pattern" + c.options,
                           folder.File("err"));
    ASSERT_TRUE(host.AwaitLine("ready", std::chrono::seconds(30)))
        << host.Output() << host.Errors();
    EXPECT_NE(host.Output().find(c.where), std::string::npos) << host.Output();
    Display* display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(MappedWindowsNamed(display, "Kestrova"), c.windows);
    XCloseDisplay(display);
  }
}

// A parent id that is a number but no window of the display is named as it
// was written, in one line.
TEST(HostX11Preview, AParentThatIsNoWindowIsNamed) {
  kp::test::XvfbServer xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  // An id of this connection's that names no window any more: the server
  // gives it to nobody else while the connection lasts.
  const Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(display, gone);
  XSync(display, False);
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx", gone);
  for (const std::string& id : {std::string(hex), std::to_string(gone)}) {
    SCOPED_TRACE(id);
    test::ScratchFolder folder;
    int status = -1;
    // The leak checker of a sanitizer build keeps its list out of the line.
    test::RunCommand(
        "DISPLAY=" + xvfb.display() + " LSAN_OPTIONS=\"${LSAN_OPTIONS:-}:print_suppressions=0\" " +
            KESTROVA_HOST_PATH + " preview --seconds 1 --fake-devices pattern --parent " + id +
            " 2>" + test::ShellQuote(folder.File("err")),
        &status);
    const std::string err = test::RunCommand("cat " + test::ShellQuote(folder.File("err")));
    EXPECT_NE(status, 0);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("kestrova: --parent " + id + ": there is no X window", 0), 0u) << err;
  }
  XCloseDisplay(display);
}

INSTANTIATE_TEST_SUITE_P(
    Embedded, HostX11,
    testing::Values(
        // 800 x 600 control: the capture window fills it, the 320 x 240
        // picture sits 1:1 at (240, 180).
        EmbedCase{"Unscaled", 800, 600, false, false, {240, 180, 560, 420}},
        // 400 x 600 control: the capture window sits at (-200, 0); zoomed
        // by 1.25 the picture is 400 x 300 at (200, 150) in it.
        EmbedCase{"Zoomed", 400, 600, true, false, {0, 150, 400, 450}},
        // The same, the host window learning its size from the parent.
        EmbedCase{"ZoomedFollowingTheParent", 400, 600, true, true, {0, 150, 400, 450}},
        EmbedCase{"UnscaledFollowingTheParent", 800, 600, false, true, {240, 180, 560, 420}}),
    [](const testing::TestParamInfo<EmbedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
