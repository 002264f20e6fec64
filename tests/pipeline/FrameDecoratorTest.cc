// The picture adjustments byte for byte, and the date-time stamp: its text,
// where it lands in a bottom-up frame, and that it is the last stage.
#include "pipeline/FrameDecorator.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/FrameBuffers.h"
#include "platform/gfx/Gdiplus.h"
#include "platform/win/Clock.h"

namespace kestrova {
namespace {

// 768 bytes hold every level three times and form complete groups of three.
std::vector<uint8_t> AllLevels() {
  std::vector<uint8_t> frame(256 * 3);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i % 256);
  return frame;
}

// The worked values: for each setting, what levels 0, 64, 127, 128, 200 and
// 255 become.
struct WorkedCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*apply)(FrameDecorator&);
  uint8_t out[6];
  friend void PrintTo(const WorkedCase& c, std::ostream* os) { *os << c.name; }
};

class WorkedValues : public testing::TestWithParam<WorkedCase> {};

// Six bytes are two complete groups, but no row turns on desaturation, so each byte is mapped on
// its own and can be checked by its index.
TEST_P(WorkedValues, MapTheSampleLevels) {
  const WorkedCase& c = GetParam();
  FrameDecorator decorator;
  c.apply(decorator);
  uint8_t frame[6] = {0, 64, 127, 128, 200, 255};
  decorator.Decorate(frame, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(frame[i], c.out[i]) << "input index " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Adjustments, WorkedValues,
    testing::Values(
        WorkedCase{"Brightness40",
                   [](FrameDecorator& d) { d.SetBrightness(40); },
                   {40, 104, 167, 168, 240, 255}},
        WorkedCase{"Contrast50",
                   [](FrameDecorator& d) { d.SetContrast(50); },
                   {63, 95, 127, 127, 163, 191}},
        WorkedCase{"Contrast150",
                   [](FrameDecorator& d) { d.SetContrast(150); },
                   {0, 32, 127, 128, 236, 255}},
        WorkedCase{"Gamma2", [](FrameDecorator& d) { d.SetGamma(2.0); }, {0, 16, 63, 64, 156, 255}},
        WorkedCase{
            "GammaHalf", [](FrameDecorator& d) { d.SetGamma(0.5); }, {0, 127, 179, 180, 225, 255}},
        WorkedCase{"BrightnessMinus255",
                   [](FrameDecorator& d) { d.SetBrightness(-255); },
                   {0, 0, 0, 0, 0, 0}},
        WorkedCase{"Brightness255",
                   [](FrameDecorator& d) { d.SetBrightness(255); },
                   {255, 255, 255, 255, 255, 255}},
        WorkedCase{"ContrastZero",
                   [](FrameDecorator& d) { d.SetContrast(0); },
                   {127, 127, 127, 127, 127, 127}},
        // The stages compose in order: 127 + 10 = 137, then (137 - 127) x 2 + 127.
        WorkedCase{"Brightness10ThenContrast200",
                   [](FrameDecorator& d) {
                     // Contrast is set first on purpose: the stage order decides, not the order of
                     // the calls. Contrast before brightness would leave 127 at 127 and then give
                     // 137, not the expected 147.
                     d.SetContrast(200);
                     d.SetBrightness(10);
                   },
                   {0, 21, 147, 149, 255, 255}},
        WorkedCase{"OutOfRangePutsKeepTheOldSetting",
                   [](FrameDecorator& d) {
                     // The expected bytes equal those of the Brightness40 row, so an out-of-range
                     // value is ignored and not pulled to the nearest limit. Clamping -256 to -255
                     // would have turned every byte to 0.
                     d.SetBrightness(40);
                     d.SetBrightness(256);
                     d.SetBrightness(-256);
                     d.SetContrast(201);
                     d.SetContrast(-1);
                   },
                   {40, 104, 167, 168, 240, 255}}),
    [](const testing::TestParamInfo<WorkedCase>& info) { return std::string(info.param.name); });

// One buffer serves all the blocks. Each must leave it equal to AllLevels, so the next one starts
// from known contents.
TEST(FrameDecorator, NeutralSettingsLeaveEveryByteAlone) {
  FrameDecorator fresh;
  std::vector<uint8_t> frame = AllLevels();
  fresh.Decorate(frame.data(), static_cast<int32_t>(frame.size()));
  EXPECT_EQ(frame, AllLevels());

  // After a reset the stale tables of the old settings are not applied.
  FrameDecorator reset;
  // Every setting is moved away from neutral first, so a reset that missed one would show in the
  // getters or in the bytes.
  reset.SetBrightness(-30);
  reset.SetContrast(170);
  reset.SetGamma(2.5);
  reset.SetDesaturate(true);
  reset.ResetVideoSettings();
  EXPECT_EQ(reset.Brightness(), 0);
  EXPECT_EQ(reset.Contrast(), 100);
  EXPECT_EQ(reset.Gamma(), 1.0);
  EXPECT_FALSE(reset.Desaturate());
  reset.Decorate(frame.data(), static_cast<int32_t>(frame.size()));
  EXPECT_EQ(frame, AllLevels());

  // Gamma back to exactly 1.0 switches its stage off.
  FrameDecorator gamma;
  gamma.SetGamma(2.0);
  gamma.SetGamma(1.0);
  gamma.Decorate(frame.data(), static_cast<int32_t>(frame.size()));
  EXPECT_EQ(frame, AllLevels());

  // A length of 0 or less changes nothing, whatever the settings.
  FrameDecorator dark;
  // This setting would turn every byte to 0, so any processed byte above 0 would be noticed.
  dark.SetBrightness(-255);
  dark.Decorate(frame.data(), 0);
  dark.Decorate(frame.data(), -5);
  EXPECT_EQ(frame, AllLevels());
}

TEST(FrameDecorator, GammaHasAFloorButNoCeiling) {
  FrameDecorator d;
  // NaN is false in every ordered comparison, so a plain "less than 0.001" test would let it
  // through. It must end at the floor like the other values.
  for (double v : {0.0, -3.0, 0.0009, std::numeric_limits<double>::quiet_NaN()}) {
    d.SetGamma(v);
    EXPECT_EQ(d.Gamma(), 0.001) << v;
  }
  std::vector<uint8_t> frame = AllLevels();
  d.Decorate(frame.data(), 256);
  EXPECT_EQ(frame[0], 0);
  EXPECT_EQ(frame[255], 255);
  // With an exponent of 0.001 nearly all levels crowd at the top: level 1 gives about 253.6, kept
  // as 253, and level 254 stays just under 255, kept as 254. Levels 0 and 255 are fixed points.
  for (int i = 1; i <= 254; ++i) {
    EXPECT_TRUE(frame[i] == 253 || frame[i] == 254) << "level " << i << " gave " << int{frame[i]};
  }

  d.SetGamma(1e6);
  EXPECT_EQ(d.Gamma(), 1e6);
  // Raising 1 to infinity gives 1, so level 255 survives, while any fraction below 1 falls to 0,
  // even 254 / 255.
  d.SetGamma(std::numeric_limits<double>::infinity());
  frame = AllLevels();
  d.Decorate(frame.data(), 256);
  EXPECT_EQ(frame[255], 255);
  EXPECT_EQ(frame[254], 0);
}

TEST(FrameDecorator, DesaturateTakesTheIntegerMeanOfCompleteGroups) {
  FrameDecorator d;
  d.SetDesaturate(true);
  uint8_t pixel[3] = {10, 20, 31};  // 61 / 3 = 20
  d.Decorate(pixel, 3);
  EXPECT_EQ(pixel[0], 20);
  EXPECT_EQ(pixel[1], 20);
  EXPECT_EQ(pixel[2], 20);

  // One or two bytes after the last group keep their values under the
  // grey, but the tables still reach them.
  for (int tail : {1, 2}) {
    // Cut to four or five bytes by the resize: one complete group with mean 60, then a tail of one
    // or two bytes.
    std::vector<uint8_t> frame = {30, 60, 90, 7, 8};
    frame.resize(3 + tail);
    std::vector<uint8_t> plain = frame;
    d.Decorate(frame.data(), static_cast<int32_t>(frame.size()));
    EXPECT_EQ(frame[0], 60);
    for (int i = 3; i < 3 + tail; ++i) EXPECT_EQ(frame[i], plain[i]);

    FrameDecorator bright;
    bright.SetDesaturate(true);
    bright.SetBrightness(40);
    // The first decorator has already greyed the buffer, so the second starts again from the
    // untouched copy.
    frame = plain;
    bright.Decorate(frame.data(), static_cast<int32_t>(frame.size()));
    EXPECT_EQ(frame[0], (70 + 100 + 130) / 3);
    for (int i = 3; i < 3 + tail; ++i) EXPECT_EQ(frame[i], plain[i] + 40);
  }
}

// The fields run year, month, day of week, day, hour, minute, second, milliseconds. The day of
// week and the milliseconds do not appear in the text.
TEST(FrameDecorator, StampTextHasTwoSpacesBeforeTheTimeAndNoLeadingZeros) {
  struct Case {
    SYSTEMTIME time;
    const char16_t* text;
  } cases[] = {
      {{2008, 12, 3, 31, 23, 59, 59, 999}, u"31 Dec 2008  23:59:59"},
      {{2009, 1, 4, 1, 0, 0, 0, 0}, u"1 Jan 2009  0:00:00"},
      {{2010, 3, 3, 3, 9, 5, 3, 0}, u"3 Mar 2010  9:05:03"},
      {{2024, 2, 4, 29, 12, 30, 0, 0}, u"29 Feb 2024  12:30:00"},
  };
  for (const Case& c : cases) {
    char16_t text[32];
    // The returned length excludes the terminator, which is checked separately below. The longest
    // sample takes 21 characters plus the terminator, well within the 32 provided.
    const int32_t length = FrameDecorator::FormatDateTime(c.time, text);
    EXPECT_EQ(std::u16string(text, static_cast<size_t>(length)), std::u16string(c.text));
    EXPECT_EQ(text[length], u'\0');
  }
}

class StampTest : public testing::Test {
 protected:
  void SetUp() override {
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    // The clock is pinned so that the stamp's text, and with it the measured box, is known
    // beforehand.
    clock_.SetLocalTime(SYSTEMTIME{2008, 12, 3, 31, 23, 59, 59, 0});
  }
  void TearDown() override { GdiplusShutdown(token_); }

  // The box the stamp's font measures for the stamp's text.
  static GpRectF MeasureStamp(const char16_t* text) {
    // Family, size, style and unit must match the stamp's own font, or the box computed here will
    // not enclose the drawn text. Failures use EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    GpFontFamily* family = nullptr;
    EXPECT_EQ(GdipCreateFontFamilyFromName(u"Arial", nullptr, &family), Ok);
    GpFont* font = nullptr;
    EXPECT_EQ(GdipCreateFont(family, 11.0f, FontStyleRegular, UnitPixel, &font), Ok);
    // Measuring needs a graphics object, and the tiny bitmap exists only to supply one. Its size
    // does not limit the result.
    GpBitmap* scratch = nullptr;
    GdipCreateBitmapFromScan0(8, 8, 0, PixelFormat24bppRGB, nullptr, &scratch);
    GpGraphics* graphics = nullptr;
    GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(scratch), &graphics);
    GpRectF origin{0, 0, 0, 0};
    GpRectF box{};
    // A length of -1 means the text ends at its terminator, and a layout rectangle of zero width
    // and height sets no limit, so the text is measured on one line.
    EXPECT_EQ(GdipMeasureString(graphics, text, -1, font, &origin, nullptr, &box, nullptr, nullptr),
              Ok);
    GdipDeleteGraphics(graphics);
    GdipDisposeImage(reinterpret_cast<GpImage*>(scratch));
    GdipDeleteFont(font);
    GdipDeleteFontFamily(family);
    return box;
  }

  uintptr_t token_ = 0;
  kp::FakeClock clock_;
};

TEST_F(StampTest, LandsInTheBottomRightOfTheUprightPictureInRed) {
  constexpr int32_t W = 320, H = 240;
  const int32_t stride = FrameStride(W);
  FrameDecorator d;
  d.CreateDrawingTools();
  d.SetFrameSize(W, H);
  d.SetShowDateTime(true);
  d.SetDesaturate(true);  // the stamp comes after the grey and stays red
  // All three channels start equal, so desaturation leaves the background as it is and any
  // differing pixel comes from the stamp.
  std::vector<uint8_t> frame(static_cast<size_t>(stride) * H, 0x40);
  d.Decorate(frame.data(), static_cast<int32_t>(frame.size()));

  const GpRectF box = MeasureStamp(u"31 Dec 2008  23:59:59");
  // The box sits 1 pixel from the right edge and 2 from the bottom of the upright picture.
  const float x = W - box.Width - 1.0f;
  const float y = H - box.Height - 2.0f;
  // Every changed pixel lies in the box, in picture coordinates; in the
  // frame's bytes the picture's bottom row is the first row.
  int changed = 0;
  for (int32_t row = 0; row < H; ++row) {
    // Buffer row 0 is picture row 239, the bottom one.
    const int32_t pictureY = H - 1 - row;
    for (int32_t px = 0; px < W; ++px) {
      const uint8_t* p = &frame[static_cast<size_t>(row) * stride + px * 3];
      if (p[0] == 0x40 && p[1] == 0x40 && p[2] == 0x40) continue;
      ++changed;
      // The box has fractional edges, so its limits are widened to whole pixels.
      EXPECT_GE(px, std::floor(x)) << px << "," << pictureY;
      EXPECT_LE(px, std::ceil(x + box.Width)) << px << "," << pictureY;
      EXPECT_GE(pictureY, std::floor(y)) << px << "," << pictureY;
      EXPECT_LE(pictureY, std::ceil(y + box.Height)) << px << "," << pictureY;
      // Red blended over grey: red rises, blue and green fall, equally.
      EXPECT_GE(p[2], 0x40);
      EXPECT_LE(p[0], 0x40);
      EXPECT_EQ(p[0], p[1]);
    }
  }
  // Without this the loop above would also pass if no stamp had been drawn at all.
  EXPECT_GT(changed, 100);
  // The text is in the first rows of the buffer, not the last.
  for (size_t i = static_cast<size_t>(stride) * (H / 2); i < frame.size(); ++i) {
    ASSERT_EQ(frame[i], 0x40) << "byte " << i;
  }
}

TEST_F(StampTest, IsSkippedWithoutToolsOrForAFrameOfAnotherSize) {
  constexpr int32_t W = 160, H = 120;
  const size_t length = static_cast<size_t>(FrameStride(W)) * H;
  std::vector<uint8_t> frame(length, 0x10);
  std::vector<uint8_t> before = frame;

  FrameDecorator noSize;  // tools but no surface
  noSize.CreateDrawingTools();
  noSize.SetShowDateTime(true);
  noSize.Decorate(frame.data(), static_cast<int32_t>(length));
  EXPECT_EQ(frame, before);

  FrameDecorator noTools;  // a surface but no font and brush
  noTools.SetFrameSize(W, H);
  noTools.SetShowDateTime(true);
  noTools.Decorate(frame.data(), static_cast<int32_t>(length));
  EXPECT_EQ(frame, before);

  FrameDecorator other;
  other.CreateDrawingTools();
  other.SetFrameSize(W * 2, H * 2);  // the frame is smaller than the surface
  other.SetShowDateTime(true);
  other.Decorate(frame.data(), static_cast<int32_t>(length));
  EXPECT_EQ(frame, before);

  // Off: no trace, whatever the tools.
  FrameDecorator off;
  off.CreateDrawingTools();
  off.SetFrameSize(W, H);
  off.Decorate(frame.data(), static_cast<int32_t>(length));
  EXPECT_EQ(frame, before);

  // A new size takes effect for the next stamp.
  other.SetFrameSize(W, H);
  // The same decorator that skipped the frame before now stamps it, with its tools still in place.
  // The buffer is still unmarked here, as each earlier check showed, so a difference can only come
  // from this call.
  other.Decorate(frame.data(), static_cast<int32_t>(length));
  EXPECT_NE(frame, before);
}

}  // namespace
}  // namespace kestrova
