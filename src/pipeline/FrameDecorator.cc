#include "pipeline/FrameDecorator.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "pipeline/FrameBuffers.h"
#include "platform/cpu/PixelKernels.h"

namespace kestrova {
namespace {

// 1/255 as the double the gamma curve was defined with.
constexpr double kLevelScale = 0.00392156862745098;

constexpr char16_t kMonthNames[12][4] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                         u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

constexpr ARGB kStampColour = 0xFFFF0000;
constexpr REAL kStampEmSize = 11.0f;

uint8_t ClampToByte(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Appends ASCII text to a UTF-16 buffer of 32 units, keeping room for the
// terminating NUL.
void Append(char16_t (&text)[32], int32_t& length, const char* ascii) {
  for (; *ascii != '\0' && length < 31; ++ascii) text[length++] = static_cast<char16_t>(*ascii);
}

}  // namespace

FrameDecorator::FrameDecorator() {
  logTable_[0] = 0.0;
  for (int i = 1; i < 256; ++i) logTable_[i] = std::log(i * kLevelScale);
  Compose();
}

FrameDecorator::~FrameDecorator() { ReleaseDrawingTools(); }

void FrameDecorator::SetBrightness(int32_t value) {
  if (value < -255 || value > 255) return;
  brightness_ = value;
  for (int i = 0; i < 256; ++i) brightnessTable_[i] = ClampToByte(i + value);
  Compose();
}

void FrameDecorator::SetContrast(int32_t value) {
  if (value < 0 || value > 200) return;
  contrast_ = value;
  // The pivot is 127, so level 127 always maps to itself and contrast 0
  // maps every level to 127.
  const double f = value * 0.01;
  for (int i = 0; i < 256; ++i) {
    const double t = (i - 127) * f + 127.0;
    contrastTable_[i] = ClampToByte(static_cast<int32_t>(t));
  }
  Compose();
}

void FrameDecorator::SetGamma(double value) {
  // The negated test also stores 0.001 for a NaN, which would otherwise make
  // every level 0.
  gamma_ = value >= 0.001 ? value : 0.001;
  // trunc(255 x e^(gamma x ln(i / 255))) lies in 0..255 for every level.
  // ln(255 / 255) is 0, and an infinite gamma must keep level 255 too rather
  // than turn its exponent into infinity x 0.
  gammaTable_[0] = 0;
  for (int i = 1; i < 256; ++i) {
    const double exponent = logTable_[i] == 0.0 ? 0.0 : gamma_ * logTable_[i];
    gammaTable_[i] = static_cast<uint8_t>(static_cast<int32_t>(255.0 * std::exp(exponent)));
  }
  Compose();
}

void FrameDecorator::ResetVideoSettings() {
  gamma_ = 1.0;
  brightness_ = 0;
  contrast_ = 100;
  desaturate_ = false;
  showDateTime_ = false;
  Compose();
}

void FrameDecorator::Compose() {
  // A stage whose setting is neutral is skipped, so a stale table is never
  // applied; the composition mirrors that.
  const bool useBrightness = brightness_ != 0;
  const bool useContrast = contrast_ != 100;
  const bool useGamma = gamma_ != 1.0;
  tablesNeutral_ = !useBrightness && !useContrast && !useGamma;
  for (int i = 0; i < 256; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    if (useBrightness) b = brightnessTable_[b];
    if (useContrast) b = contrastTable_[b];
    if (useGamma) b = gammaTable_[b];
    combined_[i] = b;
  }
}

void FrameDecorator::Decorate(uint8_t* frame, int32_t length) { Decorate(frame, length, nullptr); }

void FrameDecorator::Decorate(uint8_t* frame, int32_t length, uint8_t* raw) {
  if (frame == nullptr || length <= 0) return;
  Adjust(frame, length, raw);
  if (showDateTime_) StampFrame(frame, length);
}

void FrameDecorator::Adjust(uint8_t* frame, int32_t length, uint8_t* raw) const {
  if (frame == nullptr || length <= 0) return;
  const size_t n = static_cast<size_t>(length);
  if (!desaturate_ && tablesNeutral_) {
    if (raw != nullptr) std::memcpy(raw, frame, n);
    return;
  }
  kp::cpu::ActiveKernels().adjust(frame, raw, n, tablesNeutral_ ? nullptr : combined_.data(),
                                  desaturate_);
}

void FrameDecorator::CreateDrawingTools() {
  if (brush_ == nullptr && GdipCreateSolidFill(kStampColour, &brush_) != Ok) brush_ = nullptr;
  if (font_ != nullptr) return;
  GpFontFamily* family = nullptr;
  if (GdipCreateFontFamilyFromName(u"Arial", nullptr, &family) == Ok) {
    if (GdipCreateFont(family, kStampEmSize, FontStyleRegular, UnitPixel, &font_) != Ok) {
      font_ = nullptr;
    }
    GdipDeleteFontFamily(family);
    family = nullptr;
  }
  if (font_ == nullptr && GdipGetGenericFontFamilySansSerif(&family) == Ok) {
    if (GdipCreateFont(family, kStampEmSize, FontStyleRegular, UnitPixel, &font_) != Ok) {
      font_ = nullptr;
    }
    GdipDeleteFontFamily(family);
  }
  WarmGlyphs();
}

void FrameDecorator::WarmGlyphs() {
  // Measuring renders and keeps every glyph the stamp can show, so that the
  // capture thread never renders one, and never allocates for one, later.
  if (font_ == nullptr || frameGraphics_ == nullptr) return;
  static constexpr char16_t kEveryStampCharacter[] =
      u"0123456789 : JanFebMarAprMayJunJulAugSepOctNovDec";
  const GpRectF origin{0.0f, 0.0f, 0.0f, 0.0f};
  GpRectF box{};
  GdipMeasureString(frameGraphics_, kEveryStampCharacter, -1, font_, &origin, nullptr, &box,
                    nullptr, nullptr);
}

void FrameDecorator::ReleaseSurface() {
  if (frameGraphics_ != nullptr) GdipDeleteGraphics(frameGraphics_);
  if (frameView_ != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(frameView_));
  if (surface_ != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(surface_));
  frameGraphics_ = nullptr;
  frameView_ = nullptr;
  surface_ = nullptr;
  surfaceLastRow_ = nullptr;
  stride_ = 0;
}

void FrameDecorator::ReleaseDrawingTools() {
  ReleaseSurface();
  if (font_ != nullptr) GdipDeleteFont(font_);
  if (brush_ != nullptr) GdipDeleteBrush(reinterpret_cast<GpBrush*>(brush_));
  font_ = nullptr;
  brush_ = nullptr;
}

void FrameDecorator::SetFrameSize(int32_t width, int32_t height) {
  ReleaseSurface();
  width_ = width;
  height_ = height;
  if (FrameLength(width, height) <= 0) return;
  if (GdipCreateBitmapFromScan0(width, height, 0, PixelFormat24bppRGB, nullptr, &surface_) != Ok) {
    surface_ = nullptr;
    return;
  }
  BitmapData bits{};
  if (GdipBitmapLockBits(surface_, nullptr, ImageLockModeRead | ImageLockModeWrite,
                         PixelFormat24bppRGB, &bits) != Ok) {
    ReleaseSurface();
    return;
  }
  GdipBitmapUnlockBits(surface_, &bits);
  stride_ = bits.Stride;
  // The view sees the rows from the last to the first: a bottom-up frame
  // upright. It starts on the surface's own pixels and is pointed at each
  // frame's rows when that frame is stamped.
  surfaceLastRow_ = static_cast<BYTE*>(bits.Scan0) + static_cast<ptrdiff_t>(height - 1) * stride_;
  if (GdipCreateBitmapFromScan0(width, height, -stride_, PixelFormat24bppRGB, surfaceLastRow_,
                                &frameView_) != Ok ||
      GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(frameView_), &frameGraphics_) != Ok) {
    ReleaseSurface();
    return;
  }
  WarmGlyphs();
}

void FrameDecorator::StampFrame(uint8_t* frame, int32_t length) {
  if (surface_ == nullptr || frameGraphics_ == nullptr || frame == nullptr) return;
  if (static_cast<int64_t>(length) != static_cast<int64_t>(stride_) * height_) return;
  uint8_t* lastRow = frame + static_cast<ptrdiff_t>(height_ - 1) * stride_;
  if (KpBitmapSetScan0(frameView_, -stride_, lastRow) != Ok) return;
  DrawDateTime(frameGraphics_, width_, height_);
  // The view rests on the surface's own pixels again, so it never refers to
  // a frame that its owner may free.
  KpBitmapSetScan0(frameView_, -stride_, surfaceLastRow_);
}

int32_t FrameDecorator::FormatDateTime(const SYSTEMTIME& now, char16_t (&text)[32]) {
  char day[8];
  char year[8];
  char time[16];
  std::snprintf(day, sizeof day, "%d", now.wDay);
  std::snprintf(year, sizeof year, "%d", now.wYear);
  std::snprintf(time, sizeof time, "%d:%02d:%02d", now.wHour, now.wMinute, now.wSecond);
  int32_t length = 0;
  Append(text, length, day);
  Append(text, length, " ");
  if (now.wMonth >= 1 && now.wMonth <= 12) {
    for (const char16_t* m = kMonthNames[now.wMonth - 1]; *m != u'\0'; ++m) text[length++] = *m;
  }
  Append(text, length, " ");
  Append(text, length, year);
  Append(text, length, "  ");
  Append(text, length, time);
  text[length] = u'\0';
  return length;
}

void FrameDecorator::DrawDateTime(GpGraphics* graphics, int32_t width, int32_t height) {
  if (stampTimeSet_) {
    now_ = stampTime_;
    stampTimeSet_ = false;
  } else {
    GetLocalTime(&now_);
  }
  const int32_t length = FormatDateTime(now_, text_);
  if (font_ == nullptr || brush_ == nullptr) return;
  const GpRectF origin{0.0f, 0.0f, 0.0f, 0.0f};
  GpRectF box{};
  if (GdipMeasureString(graphics, text_, length, font_, &origin, nullptr, &box, nullptr, nullptr) !=
      Ok) {
    return;
  }
  // The box's right edge one pixel from the picture's right edge, its bottom
  // two pixels above the bottom.
  const REAL x = static_cast<REAL>(width) - box.Width - 1.0f;
  const REAL y = static_cast<REAL>(height) - box.Height - 2.0f;
  const GpRectF at{x, y, 0.0f, 0.0f};
  GdipDrawString(graphics, text_, length, font_, &at, nullptr,
                 reinterpret_cast<const GpBrush*>(brush_));
}

}  // namespace kestrova
