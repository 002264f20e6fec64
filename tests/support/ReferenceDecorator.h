// A literal, stage-by-stage rendering of the picture adjustments and the
// date-time stamp, kept deliberately simple: each table rebuilt by its
// setter, the gamma table rebuilt on every frame, one pass per stage, and
// the stamp drawn through an upright copy (copy in, flip, draw, flip, copy
// out). The fast decorator must give the same bytes; the benchmarks measure
// against it.
#pragma once

#include <cstdint>

#include "platform/gfx/Gdiplus.h"
#include "platform/win/Win.h"

namespace kestrova::reference {

struct Decorator {
  Decorator();
  ~Decorator();
  Decorator(const Decorator&) = delete;
  Decorator& operator=(const Decorator&) = delete;

  void SetBrightness(int32_t v);
  void SetContrast(int32_t v);
  void SetGamma(double v);
  void Decorate(uint8_t* frame, int32_t length);
  void CreateDrawingTools();
  void ReleaseDrawingTools();
  void SetFrameSize(int32_t w, int32_t h);
  void StampFrame(uint8_t* frame, int32_t length);
  void DrawDateTime(GpGraphics* graphics, int32_t w, int32_t h);

  int32_t brightness = 0;
  int32_t contrast = 100;
  bool desaturate = false;
  bool showDateTime = false;
  double gamma = 1.0;
  uint8_t brightnessTable[256] = {};
  uint8_t contrastTable[256] = {};
  uint8_t gammaTable[256] = {};
  double logTable[256] = {};
  GpBitmap* surface = nullptr;
  GpFont* font = nullptr;
  GpSolidFill* brush = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  SYSTEMTIME now{};
};

}  // namespace kestrova::reference
