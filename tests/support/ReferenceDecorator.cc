/*
 * Changes a frame's bytes in place: brightness, contrast, gamma, grey, then the stamp, each pass
 * working on what the one before wrote. Brightness and contrast use tables their setters build,
 * while gamma's is derived on each frame from logarithms the constructor prepares. The stamp goes
 * through a GDI+ bitmap, so it needs SetFrameSize for the surface and CreateDrawingTools for font
 * and brush, in either order.
 */
#include "support/ReferenceDecorator.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace kestrova::reference {

namespace {
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
int Clamp(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
}  // namespace

Decorator::Decorator() {
  // Entry i holds ln(i / 255), so exp(gamma * entry) is (i / 255) to the power gamma. Entry 0 is
  // skipped because its logarithm is minus infinity.
  for (int i = 1; i < 256; ++i) logTable[i] = std::log(i * 0.00392156862745098);
}

Decorator::~Decorator() { ReleaseDrawingTools(); }

void Decorator::SetBrightness(int32_t v) {
  // A value out of range is ignored, and the earlier value and table stay in force.
  if (v < -255 || v > 255) return;
  brightness = v;
  for (int i = 0; i < 256; ++i) brightnessTable[i] = static_cast<uint8_t>(Clamp(i + v));
}

void Decorator::SetContrast(int32_t v) {
  if (v < 0 || v > 200) return;
  contrast = v;
  double f = v * 0.01;
  for (int i = 0; i < 256; ++i) {
    // Levels spread around 127: at 130, level 200 becomes 221.9 and is cut to 221, while 20
    // becomes -12.1 and is clamped to 0.
    double t = (i - 127) * f + 127.0;
    contrastTable[i] = static_cast<uint8_t>(Clamp(static_cast<int>(t)));
  }
}

// Small values are raised to the floor rather than refused; a NaN ends there too, as its
// comparison is false.
void Decorator::SetGamma(double v) { gamma = v >= 0.001 ? v : 0.001; }

void Decorator::Decorate(uint8_t* frame, int32_t length) {
  // The neutral value must skip the pass: until the setter first runs the table is all zeros and
  // would blacken the frame.
  if (brightness != 0) {
    for (int32_t i = 0; i < length; ++i) frame[i] = brightnessTable[frame[i]];
  }
  if (contrast != 100) {
    for (int32_t i = 0; i < length; ++i) frame[i] = contrastTable[frame[i]];
  }
  if (gamma != 1.0) {
    gammaTable[0] = 0;
    for (int i = 1; i < 256; ++i) {
      // With gamma 2, level 128 gives 64.25 and is stored as 64.
      gammaTable[i] = static_cast<uint8_t>(static_cast<int>(255.0 * std::exp(gamma * logTable[i])));
    }
    for (int32_t i = 0; i < length; ++i) frame[i] = gammaTable[frame[i]];
  }
  if (desaturate) {
    // The bound keeps p + 2 inside the frame; one or two bytes left over at the end stay as they
    // are.
    for (int32_t p = 0; p < length - 2; p += 3) {
      int grey = (frame[p] + frame[p + 1] + frame[p + 2]) / 3;
      frame[p] = frame[p + 1] = frame[p + 2] = static_cast<uint8_t>(grey);
    }
  }
  if (showDateTime) StampFrame(frame, length);
}

void Decorator::CreateDrawingTools() {
  GdipCreateSolidFill(0xFFFF0000, &brush);
  GpFontFamily* family = nullptr;
  if (GdipCreateFontFamilyFromName(u"Arial", nullptr, &family) != Ok ||
      GdipCreateFont(family, 11.0f, FontStyleRegular, UnitPixel, &font) != Ok) {
    // The family may exist although the font failed, so it is freed before the pointer is reused
    // for the generic one.
    if (family != nullptr) GdipDeleteFontFamily(family);
    family = nullptr;
    GdipGetGenericFontFamilySansSerif(&family);
    GdipCreateFont(family, 11.0f, FontStyleRegular, UnitPixel, &font);
  }
  if (family != nullptr) GdipDeleteFontFamily(family);
}

void Decorator::ReleaseDrawingTools() {
  if (surface != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(surface));
  if (font != nullptr) GdipDeleteFont(font);
  if (brush != nullptr) GdipDeleteBrush(reinterpret_cast<GpBrush*>(brush));
  // Nulling the pointers lets the destructor follow an explicit release without freeing twice. The
  // surface is gone as well, so stamping needs SetFrameSize again.
  surface = nullptr;
  font = nullptr;
  brush = nullptr;
}

void Decorator::SetFrameSize(int32_t w, int32_t h) {
  if (surface != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(surface));
  surface = nullptr;
  width = w;
  height = h;
  GdipCreateBitmapFromScan0(w, h, 0, PixelFormat24bppRGB, nullptr, &surface);
}

void Decorator::StampFrame(uint8_t* frame, int32_t length) {
  if (surface == nullptr) return;
  GpRect all{0, 0, width, height};
  BitmapData bits{};
  if (GdipBitmapLockBits(surface, &all, 0, PixelFormat24bppRGB, &bits) != Ok) return;
  // The copy takes the frame's rows to be laid out as the bitmap's, padded to four bytes: a width
  // of 5 takes 16 bytes a row. Length must not exceed the surface.
  std::memcpy(bits.Scan0, frame, static_cast<size_t>(length));
  GdipBitmapUnlockBits(surface, &bits);
  // The frame's rows run bottom to top, so the text is drawn on an upright picture and the second
  // flip restores the row order.
  GdipImageRotateFlip(reinterpret_cast<GpImage*>(surface), RotateNoneFlipY);
  GpGraphics* graphics = nullptr;
  GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(surface), &graphics);
  DrawDateTime(graphics, width, height);
  GdipDeleteGraphics(graphics);
  GdipImageRotateFlip(reinterpret_cast<GpImage*>(surface), RotateNoneFlipY);
  if (GdipBitmapLockBits(surface, &all, 0, PixelFormat24bppRGB, &bits) != Ok) return;
  std::memcpy(frame, bits.Scan0, static_cast<size_t>(length));
  GdipBitmapUnlockBits(surface, &bits);
}

void Decorator::DrawDateTime(GpGraphics* graphics, int32_t w, int32_t h) {
  GetLocalTime(&now);
  char day[3], year[5], time[9];
  std::snprintf(day, sizeof day, "%d", now.wDay);
  std::snprintf(year, sizeof year, "%d", now.wYear);
  std::snprintf(time, sizeof time, "%d:%02d:%02d", now.wHour, now.wMinute, now.wSecond);
  std::string text =
      std::string(day) + " " + kMonths[now.wMonth - 1] + " " + year + " " + " " + time;
  std::u16string wide(text.begin(), text.end());
  // The clock has been read into now by this point, even when nothing can be drawn.
  if (font == nullptr || brush == nullptr) return;
  GpRectF layout{0, 0, 0, 0};
  GpRectF box{};
  GdipMeasureString(graphics, wide.c_str(), static_cast<INT>(wide.size()), font, &layout, nullptr,
                    &box, nullptr, nullptr);
  // The zero-sized layout leaves the measurement unbounded, and the measured box sets the text in
  // the lower right corner: 320 wide with a box of 110 starts at 209.
  float x = static_cast<float>(w) - box.Width - 1.0f;
  float y = static_cast<float>(h) - box.Height - 2.0f;
  GpRectF at{x, y, 0, 0};
  GdipDrawString(graphics, wide.c_str(), static_cast<INT>(wide.size()), font, &at, nullptr,
                 reinterpret_cast<GpBrush*>(brush));
}

}  // namespace kestrova::reference
