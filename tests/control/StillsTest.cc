// Stills: what GetCurFrame, SaveCurFrame, Copy and CaptureToVBPicture hand
// out. Every still is the picture the preview shows at that moment (the
// adjustments, the stamp and the region marks), upright, and the frame
// buffers stay raw however many stills are taken.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/com/Automation.h"
#include "platform/com/Picture.h"
#include "platform/com/UniqueBstr.h"
#include "platform/win/Presenter.h"
#include "platform/win/Surface.h"
#include "platform/win/XvfbServer.h"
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

  // A preview whose stream stops after `frames` frames, all of them
  // handled: every still then shows the same picture.
  void PreviewStill(LONG sizeIndex, int frames = 2) {
    camera_->HoldFrames();
    Preview(sizeIndex, 0);
    camera_->ReleaseFrames(frames);
    ASSERT_TRUE(camera_->WaitForFramesHandled(static_cast<uint64_t>(frames)));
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
                         << ", " << firstChanged / 4 / 320 << "), frames "
                         << camera_->FramesDelivered();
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

// The still as an upright BGR24 picture, from GetCurFrame.
std::vector<uint8_t> Bgr(const std::vector<uint8_t>& bgra) {
  std::vector<uint8_t> out;
  out.reserve(bgra.size() / 4 * 3);
  for (size_t k = 0; k + 3 < bgra.size(); k += 4) {
    out.insert(out.end(), {bgra[k], bgra[k + 1], bgra[k + 2]});
  }
  return out;
}

double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}

class SavedStill : public StillFixture {
 protected:
  VARIANT_BOOL Save(const std::string& path, LONG type) {
    const auto name = kp::UniqueBstr::FromUtf8(path);
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(c_->SaveCurFrame(name.Get(), type, &ok), S_OK);
    return ok;
  }
  static std::string Codec(const std::string& path) {
    return test::RunCommand(
        "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
        test::ShellQuote(path));
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
};

struct TypeCase {
  LONG type;
  const char* file;
  const char* codec;
  double tolerance;    // mean difference per byte from the still; 0: exact
  int pixelTolerance;  // for the top-left pixel
};

TEST_F(SavedStill, EveryTypeDecodesToTheUprightStampedStill) {
  const TypeCase cases[] = {
      {0, "still.bmp", "bmp", 0, 0},   {1, "still.jpg", "mjpeg", 8, 12},
      {2, "still.gif", "gif", 16, 40}, {3, "still.tif", "tiff", 0, 0},
      {4, "still.png", "png", 0, 0},
  };
  Make();
  c_->put_ShowDateTime(VARIANT_TRUE);
  PreviewStill(2);
  const std::vector<uint8_t> still = CurFrame();
  ASSERT_TRUE(StampAtBottomRight(still, 320, 240));
  const std::vector<uint8_t> expected = Bgr(still);
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = folder_.File(c.file);
    ASSERT_EQ(Save(path, c.type), VARIANT_TRUE);
    EXPECT_EQ(Codec(path), std::string(c.codec) + ",320,240\n");
    const std::vector<uint8_t> decoded = test::DecodeFrameBgr(path);
    ASSERT_EQ(decoded.size(), expected.size());
    if (c.tolerance == 0) {
      EXPECT_TRUE(decoded == expected) << "not the still byte for byte";
    } else {
      EXPECT_LT(MeanDifference(decoded, expected), c.tolerance);
    }
    // Upright: the top-left pixel is the pattern's, the stamp bottom-right.
    const Pixel topLeft = PatternAt(0, 0);
    EXPECT_NEAR(decoded[0], topLeft.blue, c.pixelTolerance);
    EXPECT_NEAR(decoded[1], topLeft.green, c.pixelTolerance);
    EXPECT_NEAR(decoded[2], topLeft.red, c.pixelTolerance);
    std::vector<uint8_t> bgra;
    for (size_t i = 0; i + 2 < decoded.size(); i += 3) {
      bgra.insert(bgra.end(), {decoded[i], decoded[i + 1], decoded[i + 2], 255});
    }
    EXPECT_TRUE(StampAtBottomRight(bgra, 320, 240));
  }
}

TEST_F(SavedStill, JpegQualityChangesTheFileAndOutOfRangeValuesAreIgnored) {
  Make();
  PreviewStill(2);
  LONG quality = 0;
  c_->get_JpegQuality(&quality);
  EXPECT_EQ(quality, 90);
  ASSERT_EQ(Save(folder_.File("q90.jpg"), 1), VARIANT_TRUE);
  for (LONG ignored : {101, -1}) {
    c_->put_JpegQuality(ignored);
    c_->get_JpegQuality(&quality);
    EXPECT_EQ(quality, 90);
  }
  c_->put_JpegQuality(10);
  ASSERT_EQ(Save(folder_.File("q10.jpg"), 1), VARIANT_TRUE);
  EXPECT_EQ(test::DecodeFrameBgr(folder_.File("q90.jpg")).size(), 320u * 240 * 3);
  EXPECT_EQ(test::DecodeFrameBgr(folder_.File("q10.jpg")).size(), 320u * 240 * 3);
  EXPECT_LT(std::filesystem::file_size(folder_.File("q10.jpg")) * 2,
            std::filesystem::file_size(folder_.File("q90.jpg")));
}

TEST_F(SavedStill, TheTypeDecidesTheFormatAndBadRequestsWriteNothing) {
  Make();
  Preview(2);
  // The extension is not compared with the type.
  ASSERT_EQ(Save(folder_.File("really-a-bmp.jpg"), 0), VARIANT_TRUE);
  EXPECT_EQ(Codec(folder_.File("really-a-bmp.jpg")), "bmp,320,240\n");
  for (LONG type : {5, -1, 1000}) {
    EXPECT_EQ(Save(folder_.File("none.png"), type), VARIANT_FALSE) << type;
  }
  EXPECT_FALSE(Exists(folder_.File("none.png")));
  EXPECT_EQ(Save(folder_.File("no-such-folder/still.png"), 4), VARIANT_FALSE);
  EXPECT_EQ(Save("", 4), VARIANT_FALSE);
  VARIANT_BOOL ok = VARIANT_TRUE;
  EXPECT_EQ(c_->SaveCurFrame(nullptr, 4, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_FALSE);
  EXPECT_EQ(c_->SaveCurFrame(nullptr, 4, nullptr), E_POINTER);
  // A folder in the way of the name: the save fails and the folder stays.
  std::filesystem::create_directory(folder_.File("taken"));
  EXPECT_EQ(Save(folder_.File("taken"), 4), VARIANT_FALSE);
  EXPECT_TRUE(std::filesystem::is_directory(folder_.File("taken")));
  // An existing file is replaced by a good save.
  ASSERT_EQ(Save(folder_.File("again.png"), 0), VARIANT_TRUE);
  ASSERT_EQ(Save(folder_.File("again.png"), 4), VARIANT_TRUE);
  EXPECT_EQ(Codec(folder_.File("again.png")), "png,320,240\n");
  // Nothing but the files asked for is left in the folder.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 3u);  // really-a-bmp.jpg, taken, again.png
}

TEST_F(SavedStill, ANameWithANulInsideIsRefusedNotCut) {
  Make();
  Preview(2);
  const std::u16string path = kp::Utf8ToUtf16(folder_.File("emb"));
  const std::u16string withNul = path + std::u16string(1, u'\0') + u"tail.png";
  BSTR name = SysAllocStringLen(withNul.data(), static_cast<UINT>(withNul.size()));
  VARIANT_BOOL ok = VARIANT_TRUE;
  EXPECT_EQ(c_->SaveCurFrame(name, 4, &ok), S_OK);
  SysFreeString(name);
  EXPECT_EQ(ok, VARIANT_FALSE);
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
}

TEST_F(SavedStill, NoFileWithoutAPictureToSave) {
  Make();
  camera_->HoldFrames();
  Preview(2, 0);
  // The stream started, no frame came: no black picture is made up.
  EXPECT_EQ(Save(folder_.File("early.png"), 4), VARIANT_FALSE);
  camera_->ReleaseFrames(2);
  ASSERT_TRUE(camera_->WaitForFramesHandled(2));
  EXPECT_EQ(Save(folder_.File("now.png"), 4), VARIANT_TRUE);
  c_->StopPreview();
  EXPECT_EQ(Save(folder_.File("after.png"), 4), VARIANT_FALSE);
  EXPECT_FALSE(Exists(folder_.File("early.png")));
  EXPECT_FALSE(Exists(folder_.File("after.png")));
}

class ClipboardStill : public StillFixture {
 protected:
  // The CF_DIB block on the clipboard, empty when there is none.
  static std::vector<uint8_t> ClipboardDib() {
    std::vector<uint8_t> bytes;
    if (!OpenClipboard(nullptr)) return bytes;
    if (HGLOBAL block = GetClipboardData(CF_DIB)) {
      const auto* p = static_cast<const uint8_t*>(GlobalLock(block));
      if (p != nullptr) bytes.assign(p, p + GlobalSize(block));
      GlobalUnlock(block);
    }
    CloseClipboard();
    return bytes;
  }
  // Another program's content: a small block of its own, owned by the
  // host's window.
  void PutForeignContent() {
    ASSERT_TRUE(OpenClipboard(harness_->host));
    EmptyClipboard();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 48);
    auto* p = static_cast<uint8_t*>(GlobalLock(block));
    std::memset(p, 0x5A, 48);
    GlobalUnlock(block);
    SetClipboardData(CF_DIB, block);
    CloseClipboard();
  }
  void SetUp() override {
    // The clipboard is the process's: each test starts with it empty.
    if (OpenClipboard(nullptr)) {
      EmptyClipboard();
      CloseClipboard();
    }
  }
};

TEST_F(ClipboardStill, CopyPutsTheStillAsADeviceIndependentBitmap) {
  Make();
  c_->put_ShowDateTime(VARIANT_TRUE);
  PreviewStill(2);
  ASSERT_EQ(c_->Copy(), S_OK);
  const std::vector<uint8_t> dib = ClipboardDib();
  ASSERT_EQ(dib.size(), 230444u);
  BITMAPINFOHEADER header{};
  std::memcpy(&header, dib.data(), sizeof header);
  EXPECT_EQ(header.biSize, 40u);
  EXPECT_EQ(header.biWidth, 320);
  EXPECT_EQ(header.biHeight, 240);
  EXPECT_EQ(header.biPlanes, 1);
  EXPECT_EQ(header.biBitCount, 24);
  EXPECT_EQ(header.biCompression, 0u);
  EXPECT_EQ(header.biSizeImage, 230400u);
  // The rows bottom-up: row r of the block is row 239 - r of the still,
  // whose stamp therefore lies at the end of the block's first rows.
  const std::vector<uint8_t> still = CurFrame();
  size_t wrong = 0;
  for (int r = 0; r < 240; ++r) {
    for (int x = 0; x < 320; ++x) {
      const uint8_t* d = dib.data() + 40 + static_cast<size_t>(r) * 960 + x * 3;
      const uint8_t* s = still.data() + (static_cast<size_t>(239 - r) * 320 + x) * 4;
      if (d[0] != s[0] || d[1] != s[1] || d[2] != s[2]) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(StampAtBottomRight(still, 320, 240));
}

TEST_F(ClipboardStill, CopyWithoutAPictureLeavesAnotherProgramsContent) {
  Make();
  PutForeignContent();
  // No preview.
  EXPECT_EQ(c_->Copy(), S_OK);
  EXPECT_EQ(ClipboardDib(), std::vector<uint8_t>(48, 0x5A));
  // A preview whose first frame has not come.
  camera_->HoldFrames();
  Preview(2, 0);
  EXPECT_EQ(c_->Copy(), S_OK);
  EXPECT_EQ(ClipboardDib(), std::vector<uint8_t>(48, 0x5A));
  // The clipboard held open by another thread: nothing changes.
  camera_->ReleaseFrames(1);
  ASSERT_TRUE(camera_->WaitForFramesHandled(1));
  std::promise<void> opened, done;
  std::thread holder([&] {
    OpenClipboard(nullptr);
    opened.set_value();
    done.get_future().wait();
    CloseClipboard();
  });
  opened.get_future().wait();
  EXPECT_EQ(c_->Copy(), S_OK);
  done.set_value();
  holder.join();
  EXPECT_EQ(ClipboardDib(), std::vector<uint8_t>(48, 0x5A));
  // Now it is free.
  EXPECT_EQ(c_->Copy(), S_OK);
  EXPECT_EQ(ClipboardDib().size(), 230444u);
}

TEST_F(ClipboardStill, OtherProgramsOfTheDisplayPasteTheCopiedStill) {
  kp::test::XvfbServer xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  if (test::RunCommand("command -v xclip").empty()) GTEST_SKIP() << "xclip is not installed";
  ASSERT_TRUE(KpUseX11Presenter(xvfb.display().c_str()));
  Make();
  c_->put_ShowDateTime(VARIANT_TRUE);
  PreviewStill(2);
  ASSERT_EQ(c_->Copy(), S_OK);
  ASSERT_TRUE(KpX11PresenterSync());
  const std::vector<uint8_t> expected = Bgr(CurFrame());
  for (const char* target : {"image/png", "image/bmp"}) {
    SCOPED_TRACE(target);
    const std::string file = folder_.File(std::string("pasted.") + (target + 6));
    int status = -1;
    test::RunCommand("DISPLAY=" + xvfb.display() + " timeout 10 xclip -selection clipboard -t " +
                         target + " -o > " + test::ShellQuote(file),
                     &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(test::DecodeFrameBgr(file) == expected) << "not the still, upright";
  }
  KpStopX11Presenter();
}

TEST_F(StillFixture, CaptureToVBPictureHandsOutABitmapPictureOfTheStill) {
  Make();
  IPictureDisp* none = reinterpret_cast<IPictureDisp*>(0x1);
  EXPECT_EQ(c_->CaptureToVBPicture(&none), S_OK);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(c_->CaptureToVBPicture(nullptr), E_POINTER);

  PreviewStill(2);
  IPictureDisp* picture = nullptr;
  ASSERT_EQ(c_->CaptureToVBPicture(&picture), S_OK);
  ASSERT_NE(picture, nullptr);
  IPicture* ipicture = nullptr;
  ASSERT_EQ(picture->QueryInterface(IID_IPicture, reinterpret_cast<void**>(&ipicture)), S_OK);
  SHORT type = 0;
  ipicture->get_Type(&type);
  EXPECT_EQ(type, PICTYPE_BITMAP);
  OLE_XSIZE_HIMETRIC width = 0;
  OLE_YSIZE_HIMETRIC height = 0;
  ipicture->get_Width(&width);
  ipicture->get_Height(&height);
  EXPECT_EQ(width, 8467);
  EXPECT_EQ(height, 6350);
  OLE_HANDLE handle = 0;
  ASSERT_EQ(ipicture->get_Handle(&handle), S_OK);
  BITMAP bitmap{};
  const auto hbitmap = reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(handle));
  ASSERT_EQ(GetObject(hbitmap, sizeof bitmap, &bitmap), static_cast<int>(sizeof bitmap));
  EXPECT_EQ(bitmap.bmWidth, 320);
  EXPECT_EQ(bitmap.bmHeight, 240);
  // The bitmap holds the still upright.
  const std::vector<uint8_t> still = CurFrame();
  std::vector<uint8_t> bits(static_cast<size_t>(bitmap.bmWidthBytes) * 240);
  ASSERT_EQ(GetBitmapBits(hbitmap, static_cast<LONG>(bits.size()), bits.data()),
            static_cast<LONG>(bits.size()));
  size_t wrong = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      const uint8_t* b = bits.data() + static_cast<size_t>(y) * bitmap.bmWidthBytes + x * 4;
      const uint8_t* s = still.data() + (static_cast<size_t>(y) * 320 + x) * 4;
      if (b[0] != s[0] || b[1] != s[1] || b[2] != s[2]) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
  ipicture->Release();
  // The last reference takes the handle with it.
  EXPECT_EQ(picture->Release(), 0u);
  EXPECT_EQ(GetObject(hbitmap, sizeof bitmap, &bitmap), 0);
}

}  // namespace
}  // namespace kestrova
