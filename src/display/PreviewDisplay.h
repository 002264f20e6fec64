// The preview display: the pump's first sink. It draws each finished frame
// into the capture window, pixel for pixel in the middle of that window or,
// with ZoomToFit, scaled to the control's size with its aspect kept, and
// fills the capture window (and a context it is given) with the background
// colour when the control paints, when the colour or the zoom changes and
// when a capture ends.
//
// The capture window is 800 x 600 and was centred in the control at the
// control's first resize; the picture is placed relative to it, so the
// picture's centre is the capture window's. A zoomed picture larger than the
// capture window (in a control larger than 800 x 600) is drawn in the
// capture window and, for the parts that fall outside it, in the control's
// own window around it, so the whole fitted picture is seen. When the
// control's size changes, both windows are cleared before the picture of
// the new size is drawn, so no part of an older, larger picture stays.
//
// Threads. The display belongs to the control thread: every call but
// OnFrame and Clear comes from there (asserted in debug builds). OnFrame
// runs on the capture thread once the pump has released the pipeline lock;
// Clear also runs on the capture thread when a capture ends. What OnFrame
// needs of the control's state is copied into the display under its own
// lock by the setters, so a frame never reads the control's members. The
// display lock is held while a frame is drawn, so a change made on the
// control thread waits for the frame being drawn and lands before the
// next.
//
// Nothing is allocated per frame: the capture window's contexts and the
// zoomed path's view of the frame are kept from frame to frame.
#pragma once

#include <atomic>
#include <cstdint>

#include "pipeline/FrameSink.h"
#include "pipeline/LockOrder.h"
#include "platform/gfx/Gdiplus.h"
#include "platform/sync/Mutex.h"
#include "platform/sync/ThreadChecker.h"
#include "platform/win/Win.h"

namespace kestrova {

class PreviewDisplay final : public FrameSink {
 public:
  // The capture window's size, which places the picture.
  static constexpr int32_t kAreaWidth = 800;
  static constexpr int32_t kAreaHeight = 600;

  PreviewDisplay();
  ~PreviewDisplay();
  PreviewDisplay(const PreviewDisplay&) = delete;
  PreviewDisplay& operator=(const PreviewDisplay&) = delete;

  // Opens the DrawDib context of the unscaled path; Close releases it and
  // every context and view the display keeps.
  void Open();
  void Close();

  // The control's window, whose size the zoom fits, and the capture window,
  // the drawing target, at `captureOrigin` in the control's client area;
  // null when they are gone.
  void SetWindows(HWND controlWindow, HWND captureWindow, POINT captureOrigin);
  // Whether a stream runs (a preview or a recording) and its frame size;
  // 0 x 0 when no size is chosen. A frame is drawn only while one runs.
  void SetStream(bool running, int32_t width, int32_t height);
  // A new format reached the driver: the next zoomed frame makes the view
  // for the new size.
  void FormatChanged();

  bool ZoomToFit() const;
  void SetZoomToFit(bool zoom);
  OLE_COLOR BackColor() const { return backColor_.load(); }
  void SetBackColor(OLE_COLOR colour) { backColor_.store(colour); }

  // Fills the given context, if any, and the capture window with the
  // background colour, and the control's window too when a zoomed picture
  // was drawn in it. On the control thread the capture window first paints
  // itself; from the capture thread the fill alone is done, since a send
  // would wait for the control thread, which may be waiting for this
  // capture's end.
  void Clear(HDC hdc);
  // Fills `rect` of `hdc` with the background colour; nothing else.
  void FillBackground(HDC hdc, const RECT& rect) const;

  // FrameSink, on the capture thread.
  void OnFrame(const uint8_t* frame, uint32_t length) override;

 private:
  struct State {
    bool running = false;
    int32_t width = 0;
    int32_t height = 0;
    bool zoomToFit = false;
    HWND captureWindow = nullptr;
    HWND controlWindow = nullptr;
    POINT captureOrigin{};
  };
  // A part of the control's window around the capture window that a zoomed
  // picture covers, with a context that reaches only that part.
  struct Margin {
    RECT rect{};
    HDC dc = nullptr;
    GpGraphics* graphics = nullptr;
  };
  static constexpr int kMargins = 4;

  bool TargetCaptureWindow(HWND window) REQUIRES(mutex_);
  void ReleaseDrawingObjects() REQUIRES(mutex_);
  void ReleaseMargins() REQUIRES(mutex_);
  void DrawZoomed(const State& d, const uint8_t* frame, uint32_t length) REQUIRES(mutex_);
  // Makes the margins' contexts for a picture at `picture` (control
  // coordinates); false when one could not be made.
  bool TargetMargins(const State& d, const RECT& picture) REQUIRES(mutex_);
  void Fill(HWND window) REQUIRES(mutex_);

  kp::ThreadChecker controlThread_;
  bool zoomToFit_ = false;  // the property, on the control thread
  std::atomic<OLE_COLOR> backColor_{0};
  HDRAWDIB drawDib_ = nullptr;

  kp::Mutex mutex_{kDisplayLockLevel};
  State state_ GUARDED_BY(mutex_);
  // The zoomed path's upright view of the frame, made once per size.
  GpBitmap* view_ GUARDED_BY(mutex_) = nullptr;
  // The capture window's device context and drawing context, kept between
  // frames for `target_`.
  HWND target_ GUARDED_BY(mutex_) = nullptr;
  HDC targetDc_ GUARDED_BY(mutex_) = nullptr;
  GpGraphics* targetGraphics_ GUARDED_BY(mutex_) = nullptr;
  // The last zoomed picture's place in the capture window's coordinates,
  // and the margins it covered in the control's window.
  RECT lastPicture_ GUARDED_BY(mutex_){};
  HWND marginWindow_ GUARDED_BY(mutex_) = nullptr;
  RECT marginsFor_ GUARDED_BY(mutex_){};
  Margin margins_[kMargins] GUARDED_BY(mutex_);
  int marginCount_ GUARDED_BY(mutex_) = 0;
  // A zoomed picture was drawn in the control's window since its last fill.
  bool drewInControl_ GUARDED_BY(mutex_) = false;
};

}  // namespace kestrova
