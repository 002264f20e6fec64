// The picture adjustments and the date-time stamp, applied to a frame in
// place: brightness, contrast and gamma as byte tables, desaturation as the
// plain mean of a pixel's three bytes, then the stamp in the bottom-right
// corner of the upright picture.
//
// Threads. The control's decorator is applied by the frame pump on the
// capture thread and changed by the property puts on the control thread;
// both hold the pipeline lock, so a change lands between two frames and a
// frame never sees half a table. A still builds a private decorator on the
// control thread. The object itself has no lock.
//
// Speed. The three tables are composed into one whenever a setting changes
// (on the control thread, not per frame), and that table and the grey run
// in one pass over the frame, in the vector code the processor offers
// (platform/cpu/PixelKernels.h: byte permutes on AVX-512, sixteen shuffles
// a lookup on AVX2), which gives the bytes of the plain loops. The stamp is drawn straight into the
// frame's rows through a bottom-up view of them, which gives the same bytes as copying the frame
// into an upright surface, drawing and copying back. Nothing is allocated per frame: the glyphs the
// stamp can show are rendered when the tools and the surface are made.
#pragma once

#include <array>
#include <cstdint>

#include "platform/gfx/Gdiplus.h"
#include "platform/win/Win.h"

namespace kestrova {

class FrameDecorator {
 public:
  FrameDecorator();
  ~FrameDecorator();
  FrameDecorator(const FrameDecorator&) = delete;
  FrameDecorator& operator=(const FrameDecorator&) = delete;

  // Out-of-range brightness (-255..255) and contrast (0..200) are ignored:
  // the old setting and its table stay. Gamma below 0.001 is stored as 0.001.
  void SetBrightness(int32_t value);
  void SetContrast(int32_t value);
  void SetGamma(double value);
  void SetDesaturate(bool on) { desaturate_ = on; }
  void SetShowDateTime(bool on) { showDateTime_ = on; }
  // Neutral settings; the tables are left as they are, since neutral
  // settings switch their stages off.
  void ResetVideoSettings();

  int32_t Brightness() const { return brightness_; }
  int32_t Contrast() const { return contrast_; }
  double Gamma() const { return gamma_; }
  bool Desaturate() const { return desaturate_; }
  bool ShowDateTime() const { return showDateTime_; }

  // The stages in order over `length` bytes of a frame; a length of 0 or
  // less changes nothing. With `raw`, the frame's bytes as they came in are
  // copied there (length bytes, not overlapping the frame) in the same pass
  // as the tables and the grey, which spares the caller a pass of its own.
  void Decorate(uint8_t* frame, int32_t length);
  void Decorate(uint8_t* frame, int32_t length, uint8_t* raw);
  // The tables and the grey only, with the same copy.
  void Adjust(uint8_t* frame, int32_t length, uint8_t* raw) const;

  // The stamp's tools: a red brush and the 11-pixel "Arial" font (the
  // generic sans-serif face if Arial cannot be had). A tool that cannot be
  // made stays absent and the stamp is skipped.
  void CreateDrawingTools();
  void ReleaseDrawingTools();
  // The frame size the stamp draws on; without it there is no stamp.
  void SetFrameSize(int32_t width, int32_t height);
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }

  // Stamps a bottom-up 24-bit frame of the set size. A frame of another
  // length than the set size's rows is left unstamped, so the stamp never
  // reads or writes past it.
  void StampFrame(uint8_t* frame, int32_t length);
  // Draws the local time's stamp on an upright W x H context.
  void DrawDateTime(GpGraphics* graphics, int32_t width, int32_t height);
  // The local time the next stamp shows, read by the caller beforehand: the
  // frame pump reads the clock, which has a lock of its own, before it takes
  // the pipeline lock. Without it a stamp reads the clock itself.
  void SetStampTime(const SYSTEMTIME& now) {
    stampTime_ = now;
    stampTimeSet_ = true;
  }

  // The stamp text for a local time: "31 Dec 2008  23:59:59". Answers its
  // length in UTF-16 units; `text` holds it NUL-terminated.
  static int32_t FormatDateTime(const SYSTEMTIME& now, char16_t (&text)[32]);

  // The composed byte table of the three adjustments (identity when all are
  // neutral), for tests and the still path.
  const std::array<uint8_t, 256>& CombinedTable() const { return combined_; }

 private:
  void Compose();
  void WarmGlyphs();
  void ReleaseSurface();

  int32_t brightness_ = 0;
  int32_t contrast_ = 100;
  bool desaturate_ = false;
  bool showDateTime_ = false;
  double gamma_ = 1.0;

  std::array<uint8_t, 256> brightnessTable_{};
  std::array<uint8_t, 256> contrastTable_{};
  std::array<uint8_t, 256> gammaTable_{};
  std::array<double, 256> logTable_{};
  std::array<uint8_t, 256> combined_{};
  bool tablesNeutral_ = true;

  // The surface of the frame size, and a bottom-up view that is pointed at
  // each frame's rows in turn, with its drawing context.
  GpBitmap* surface_ = nullptr;
  GpBitmap* frameView_ = nullptr;
  BYTE* surfaceLastRow_ = nullptr;
  GpGraphics* frameGraphics_ = nullptr;
  GpFont* font_ = nullptr;
  GpSolidFill* brush_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t stride_ = 0;

  SYSTEMTIME now_{};
  SYSTEMTIME stampTime_{};
  bool stampTimeSet_ = false;
  char16_t text_[32]{};
};

}  // namespace kestrova
