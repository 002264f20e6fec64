// Composition of a window tree into one picture, and the headless
// screenshot, read back by an independent decoder.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/Presenter.h"
#include "platform/win/Win.h"

namespace {

// Pixels are 0x00RRGGBB with a zero top byte, the layout ComposeWindow's picture is compared in
// throughout.
constexpr uint32_t kRed = 0x00FF0000;
constexpr uint32_t kGreen = 0x0000FF00;
constexpr uint32_t kBlue = 0x000000FF;
constexpr uint32_t kYellow = 0x00FFFF00;

// Gives a pixel a colour that encodes its own position, so a wrong offset shows up as a wrong
// colour. Red and green take the low bytes of x and y; the low nibble of blue takes bits 8 to 11
// of x, the high nibble the bits of y from 8 up. (699, 499) is (0x2BB, 0x1F3) and gives
// 0x00BBF312. Positions stay distinct while both coordinates are below 4096.
uint32_t Marker(int x, int y) {
  return (static_cast<uint32_t>(x & 0xFF) << 16) | (static_cast<uint32_t>(y & 0xFF) << 8) |
         static_cast<uint32_t>(((x >> 8) & 0xF) | ((y >> 8) << 4));
}

LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, message, wParam, lParam);
}

void Fill(HWND hwnd, uint32_t pixel) {
  HDC dc = GetDC(hwnd);
  // RGB() keeps the low byte of each argument, so the shifted values need no masks. Going through
  // it also matters because a COLORREF has red in its lowest byte, the reverse of these pixels.
  HBRUSH brush = CreateSolidBrush(RGB(pixel >> 16, pixel >> 8, pixel));
  // Larger than every window made here; the fill relies on the DC clipping it to the window.
  RECT all{0, 0, 10000, 10000};
  FillRect(dc, &all, brush);
  DeleteObject(brush);
  ReleaseDC(hwnd, dc);
}

void DrawMarkers(HWND hwnd, int width, int height) {
  // Rows are packed without padding, while DIB rows must be a multiple of four bytes long. The 800
  // pixels used here give 2400 bytes, which fits; a width that is not a multiple of 4 would need
  // padding.
  std::vector<uint8_t> bits(static_cast<size_t>(width) * 3 * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t p = Marker(x, y);
      uint8_t* b = &bits[(static_cast<size_t>(y) * width + x) * 3];
      // 24-bit DIB pixels are stored blue, green, red.
      b[0] = static_cast<uint8_t>(p);
      b[1] = static_cast<uint8_t>(p >> 8);
      b[2] = static_cast<uint8_t>(p >> 16);
    }
  }
  // The negative height marks the rows as top-down, matching the loop above; a positive one would
  // flip the markers vertically.
  BITMAPINFOHEADER header{sizeof(BITMAPINFOHEADER), width, -height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  HDRAWDIB dib = DrawDibOpen();
  HDC dc = GetDC(hwnd);
  EXPECT_TRUE(
      DrawDibDraw(dib, dc, 0, 0, width, height, &header, bits.data(), 0, 0, width, height, 0));
  ReleaseDC(hwnd, dc);
  DrawDibClose(dib);
}

// The control (640 x 480, red) holds an 800 x 600 capture window at
// (-80, -60) showing markers, which holds a green window sticking out past
// both its own and the control's lower right corner; a hidden blue child
// and a later yellow sibling of the capture window complete the tree.
class PresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASS wc{};
    wc.lpfnWndProc = &PlainProc;
    wc.lpszClassName = "PresenterTest";
    ASSERT_NE(RegisterClass(&wc), 0);
    // Creation order is part of the test: later_ has to come after capture_ to be painted over it.
    control_ = Make(0, nullptr, 0, 0, 640, 480);
    capture_ = Make(WS_CHILD | WS_VISIBLE, control_, -80, -60, 800, 600);
    inner_ = Make(WS_CHILD | WS_VISIBLE, capture_, 700, 500, 200, 200);
    hidden_ = Make(WS_CHILD, control_, 0, 0, 50, 50);
    later_ = Make(WS_CHILD | WS_VISIBLE, control_, 0, 400, 100, 100);
    Fill(control_, kRed);
    DrawMarkers(capture_, 800, 600);
    Fill(inner_, kGreen);
    // Drawn while the window is hidden; the first test shows it later without redrawing and
    // expects this blue.
    Fill(hidden_, kBlue);
    Fill(later_, kYellow);
  }
  void TearDown() override {
    DestroyWindow(control_);
    // Drains what is still queued so that no message reaches the next test. The class goes last,
    // once its windows are destroyed, because each SetUp registers the same name again.
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    UnregisterClass("PresenterTest", nullptr);
  }
  HWND Make(DWORD style, HWND parent, int x, int y, int w, int h) {
    HWND made =
        CreateWindowEx(0, "PresenterTest", "", style, x, y, w, h, parent, 0, nullptr, nullptr);
    EXPECT_NE(made, nullptr);
    return made;
  }
  // What the control shows at (x, y), from the tree's geometry.
  static uint32_t Expected(int x, int y) {
    if (x < 100 && y >= 400) return kYellow;
    if (x >= 620 && y >= 440) return kGreen;
    return Marker(x + 80, y + 60);
  }

  HWND control_{}, capture_{}, inner_{}, hidden_{}, later_{};
};

TEST_F(PresenterTest, ChildrenAreClippedByTheirParentsAndPaintedInCreationOrder) {
  std::vector<uint32_t> picture;
  int width = 0;
  int height = 0;
  ASSERT_TRUE(kp::ComposeWindow(control_, picture, width, height));
  ASSERT_EQ(width, 640);
  ASSERT_EQ(height, 480);
  int wrong = 0;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      // The count rises only on a mismatch, and just the first five are printed, so a shifted
      // picture does not flood the log.
      if (picture[static_cast<size_t>(y) * 640 + x] != Expected(x, y) && ++wrong <= 5) {
        ADD_FAILURE() << "(" << x << ", " << y << "): " << std::hex
                      << picture[static_cast<size_t>(y) * 640 + x];
      }
    }
  }
  EXPECT_EQ(wrong, 0);

  // Showing the hidden child brings it in over the capture window; moving
  // the capture window moves its own child along.
  ShowWindow(hidden_, SW_SHOW);
  MoveWindow(capture_, -80, -100, 800, 600, FALSE);
  ASSERT_TRUE(kp::ComposeWindow(control_, picture, width, height));
  EXPECT_EQ(picture[10 * 640 + 10], kBlue);
  EXPECT_EQ(picture[100 * 640 + 300], Marker(380, 200));
  // Row 401 showed markers before the move, when green began at row 440, so this pixel proves that
  // the child followed its parent.
  EXPECT_EQ(picture[401 * 640 + 621], kGreen);  // the green window now ends at row 400 + 200
  EXPECT_EQ(picture[479 * 640 + 630], kGreen);
}

TEST_F(PresenterTest, AChildComposesAsItsOwnSubtree) {
  std::vector<uint32_t> picture;
  int width = 0;
  int height = 0;
  ASSERT_TRUE(kp::ComposeWindow(capture_, picture, width, height));
  ASSERT_EQ(width, 800);
  ASSERT_EQ(height, 600);
  // This pixel lies outside the control, at (-80, -60), so the parent's clipping must not apply
  // when the child is composed on its own.
  EXPECT_EQ(picture[0], Marker(0, 0));
  EXPECT_EQ(picture[599 * 800 + 799], kGreen);
  // The last marker pixel diagonally before the green window's corner at (700, 500).
  EXPECT_EQ(picture[499 * 800 + 699], Marker(699, 499));
}

TEST_F(PresenterTest, ComposeAndScreenshotRefuseWhatTheyCannotDo) {
  // Recognisable values, to show that a refused call leaves the caller's picture and width
  // untouched.
  std::vector<uint32_t> picture{1, 2, 3};
  int width = 7;
  int height = 9;
  EXPECT_FALSE(kp::ComposeWindow(nullptr, picture, width, height));
  EXPECT_FALSE(kp::ComposeWindow(reinterpret_cast<HWND>(0x4242), picture, width, height));
  EXPECT_EQ(picture.size(), 3u);
  EXPECT_EQ(width, 7);
  EXPECT_FALSE(KpSaveWindowScreenshot(control_, nullptr));
  EXPECT_FALSE(KpSaveWindowScreenshot(nullptr, "/tmp/kp-never.png"));
  EXPECT_FALSE(KpSaveWindowScreenshot(control_, "/nonexistent-dir/shot.png"));
  // Zero width with a height of 10: a real window, but without a single pixel to save.
  HWND empty = Make(0, nullptr, 0, 0, 0, 10);
  EXPECT_FALSE(KpSaveWindowScreenshot(empty, "/tmp/kp-never.png"));
  DestroyWindow(empty);
}

// Returns the command's standard output byte for byte; appending by count keeps zero bytes in raw
// pixel data. If the pipe cannot be opened the result is empty, which fails the callers'
// comparisons.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST_F(PresenterTest, ScreenshotDecodesToTheComposedPicture) {
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string path = "/tmp/kp-presenter-" + std::to_string(getpid()) + ".png";
  ASSERT_TRUE(KpSaveWindowScreenshot(control_, path.c_str()));
  const std::string probe = Output(
      "ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt "
      "-of csv=p=0 " +
      path);
  EXPECT_EQ(probe, "png,640,480,rgb24\n");
  const std::string rgb = Output("ffmpeg -v error -i " + path + " -f rawvideo -pix_fmt rgb24 -");
  // Removed before the fatal size check, which would otherwise leave the file behind when it
  // returns early. That check in turn guards the indexing of rgb below.
  std::remove(path.c_str());
  ASSERT_EQ(rgb.size(), 640u * 480u * 3u);
  std::vector<uint32_t> picture;
  int width = 0;
  int height = 0;
  ASSERT_TRUE(kp::ComposeWindow(control_, picture, width, height));
  for (size_t i = 0; i < picture.size(); ++i) {
    // Each char goes through uint8_t first: where char is signed, 0xFF would otherwise widen to
    // 0xFFFFFFFF and spoil the other channels.
    const uint32_t decoded = (static_cast<uint32_t>(static_cast<uint8_t>(rgb[i * 3])) << 16) |
                             (static_cast<uint32_t>(static_cast<uint8_t>(rgb[i * 3 + 1])) << 8) |
                             static_cast<uint8_t>(rgb[i * 3 + 2]);
    ASSERT_EQ(decoded, picture[i]) << "pixel " << i;
  }
}

}  // namespace
