#include "display/PreviewDisplay.h"

#include <algorithm>
#include <cstddef>

#include "pipeline/FrameBuffers.h"

namespace kestrova {
namespace {

// The fill colour: the three low bytes of the OLE colour (0x00BBGGRR) as
// opaque ARGB. A system-colour value is read as plain RGB.
ARGB FillColour(OLE_COLOR colour) {
  return 0xFF000000u | ((colour & 0xFFu) << 16) | (colour & 0xFF00u) | ((colour >> 16) & 0xFFu);
}

}  // namespace

PreviewDisplay::PreviewDisplay() = default;

PreviewDisplay::~PreviewDisplay() { Close(); }

void PreviewDisplay::Open() {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (drawDib_ == nullptr) drawDib_ = DrawDibOpen();
}

void PreviewDisplay::Close() {
  {
    kp::MutexLock lock(mutex_);
    ReleaseDrawingObjects();
    ReleaseMargins();
    if (view_ != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(view_));
    view_ = nullptr;
    state_ = State{};
  }
  if (drawDib_ != nullptr) DrawDibClose(drawDib_);
  drawDib_ = nullptr;
}

void PreviewDisplay::SetWindows(HWND controlWindow, HWND captureWindow, POINT captureOrigin) {
  KP_DCHECK_CALLED_ON(controlThread_);
  kp::MutexLock lock(mutex_);
  state_.controlWindow = controlWindow;
  state_.captureWindow = captureWindow;
  state_.captureOrigin = captureOrigin;
  if (controlWindow == nullptr) {
    ReleaseDrawingObjects();
    ReleaseMargins();
  }
}

void PreviewDisplay::SetStream(bool running, int32_t width, int32_t height) {
  KP_DCHECK_CALLED_ON(controlThread_);
  kp::MutexLock lock(mutex_);
  state_.running = running;
  state_.width = width;
  state_.height = height;
}

void PreviewDisplay::FormatChanged() {
  KP_DCHECK_CALLED_ON(controlThread_);
  kp::MutexLock lock(mutex_);
  if (view_ != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(view_));
  view_ = nullptr;
}

bool PreviewDisplay::ZoomToFit() const {
  KP_DCHECK_CALLED_ON(controlThread_);
  return zoomToFit_;
}

void PreviewDisplay::SetZoomToFit(bool zoom) {
  KP_DCHECK_CALLED_ON(controlThread_);
  zoomToFit_ = zoom;
  kp::MutexLock lock(mutex_);
  state_.zoomToFit = zoom;
}

void PreviewDisplay::FillBackground(HDC hdc, const RECT& rect) const {
  if (hdc == nullptr) return;
  GpGraphics* graphics = nullptr;
  if (GdipCreateFromHDC(hdc, &graphics) != Ok) return;
  GpSolidFill* brush = nullptr;
  if (GdipCreateSolidFill(FillColour(backColor_.load()), &brush) == Ok) {
    GdipFillRectangleI(graphics, reinterpret_cast<GpBrush*>(brush), rect.left, rect.top,
                       rect.right - rect.left, rect.bottom - rect.top);
    GdipDeleteBrush(reinterpret_cast<GpBrush*>(brush));
  }
  GdipDeleteGraphics(graphics);
}

void PreviewDisplay::Clear(HDC hdc) {
  const ARGB fill = FillColour(backColor_.load());
  if (hdc != nullptr) {
    GpGraphics* graphics = nullptr;
    if (GdipCreateFromHDC(hdc, &graphics) == Ok) {
      GdipGraphicsClear(graphics, fill);
      GdipDeleteGraphics(graphics);
    }
  }
  HWND window = nullptr;
  {
    kp::MutexLock lock(mutex_);
    window = state_.captureWindow;
    // Parts of a zoomed picture drawn around the capture window go with the
    // rest of it.
    if (drewInControl_ && state_.controlWindow != nullptr) Fill(state_.controlWindow);
    drewInControl_ = false;
    lastPicture_ = RECT{};
  }
  if (window == nullptr || !IsWindow(window)) return;
  // The capture window paints itself first, where that is a call and not a
  // wait for another thread.
  if (controlThread_.CalledOnValidThread()) SendMessage(window, WM_PAINT, 0, 0);
  GpGraphics* graphics = nullptr;
  if (GdipCreateFromHWND(window, &graphics) == Ok) {
    GdipGraphicsClear(graphics, fill);
    GdipDeleteGraphics(graphics);
  }
}

void PreviewDisplay::Fill(HWND window) {
  if (!IsWindow(window)) return;
  GpGraphics* graphics = nullptr;
  if (GdipCreateFromHWND(window, &graphics) == Ok) {
    GdipGraphicsClear(graphics, FillColour(backColor_.load()));
    GdipDeleteGraphics(graphics);
  }
}

void PreviewDisplay::ReleaseMargins() {
  for (int i = 0; i < marginCount_; ++i) {
    Margin& m = margins_[i];
    if (m.graphics != nullptr) GdipDeleteGraphics(m.graphics);
    if (m.dc != nullptr) ReleaseDC(marginWindow_, m.dc);
    m = Margin{};
  }
  marginCount_ = 0;
  marginWindow_ = nullptr;
  marginsFor_ = RECT{};
}

bool PreviewDisplay::TargetMargins(const State& d, const RECT& picture) {
  const bool same = marginWindow_ == d.controlWindow && marginsFor_.left == picture.left &&
                    marginsFor_.top == picture.top && marginsFor_.right == picture.right &&
                    marginsFor_.bottom == picture.bottom;
  if (same) return true;
  ReleaseMargins();
  marginWindow_ = d.controlWindow;
  marginsFor_ = picture;
  // The parts of the picture outside the capture window: the bands above
  // and below it across the picture's width, and the ones left and right of
  // it between them.
  const RECT area{d.captureOrigin.x, d.captureOrigin.y, d.captureOrigin.x + kAreaWidth,
                  d.captureOrigin.y + kAreaHeight};
  const LONG middleTop = std::max(picture.top, area.top);
  const LONG middleBottom = std::min(picture.bottom, area.bottom);
  const RECT parts[kMargins] = {
      {picture.left, picture.top, picture.right, std::min(picture.bottom, area.top)},
      {picture.left, std::max(picture.top, area.bottom), picture.right, picture.bottom},
      {picture.left, middleTop, std::min(picture.right, area.left), middleBottom},
      {std::max(picture.left, area.right), middleTop, picture.right, middleBottom},
  };
  for (const RECT& part : parts) {
    if (part.left >= part.right || part.top >= part.bottom) continue;
    Margin& m = margins_[marginCount_++];
    m.rect = part;
    m.dc = GetDC(d.controlWindow);
    if (m.dc == nullptr ||
        IntersectClipRect(m.dc, part.left, part.top, part.right, part.bottom) == ERROR ||
        GdipCreateFromHDC(m.dc, &m.graphics) != Ok) {
      m.graphics = nullptr;
      return false;
    }
  }
  return true;
}

void PreviewDisplay::ReleaseDrawingObjects() {
  if (targetGraphics_ != nullptr) GdipDeleteGraphics(targetGraphics_);
  if (targetDc_ != nullptr) ReleaseDC(target_, targetDc_);
  targetGraphics_ = nullptr;
  targetDc_ = nullptr;
  target_ = nullptr;
}

bool PreviewDisplay::TargetCaptureWindow(HWND window) {
  if (window == target_ && targetDc_ != nullptr && targetGraphics_ != nullptr) return true;
  ReleaseDrawingObjects();
  target_ = window;
  targetDc_ = GetDC(window);
  if (targetDc_ == nullptr) return false;
  if (GdipCreateFromHWND(window, &targetGraphics_) != Ok) {
    targetGraphics_ = nullptr;
    return false;
  }
  return true;
}

void PreviewDisplay::OnFrame(const uint8_t* frame, uint32_t length) {
  kp::MutexLock lock(mutex_);
  const State& d = state_;
  if (!d.running || frame == nullptr) return;
  if (d.width <= 0 || d.height <= 0 || d.captureWindow == nullptr) return;
  // A frame of another size than the chosen one (the size changed while a
  // recording kept the old format) is not this picture: drawn with this
  // size's geometry it would be torn rows, so it is not drawn at all.
  if (static_cast<int64_t>(length) != FrameLength(d.width, d.height)) return;
  if (!TargetCaptureWindow(d.captureWindow)) return;
  if (d.zoomToFit) {
    DrawZoomed(d, frame, length);
    return;
  }
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = d.width;
  header.biHeight = d.height;  // bottom-up rows
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  header.biSizeImage = length;
  const int x = (kAreaWidth - d.width) / 2;
  const int y = (kAreaHeight - d.height) / 2;
  DrawDibDraw(drawDib_, targetDc_, x, y, d.width, d.height, &header, frame, 0, 0, d.width, d.height,
              DDF_SAME_HDC);
}

void PreviewDisplay::DrawZoomed(const State& d, const uint8_t* frame, uint32_t length) {
  if (d.controlWindow == nullptr) return;
  RECT outer{};
  if (!GetWindowRect(d.controlWindow, &outer)) return;
  const int32_t W = outer.right - outer.left;
  const int32_t H = outer.bottom - outer.top;
  // Fit the width unless that leaves less than a pixel above the picture;
  // then fit the height.
  double s = static_cast<double>(W) / d.width;
  if ((H / 2) - d.height * s * 0.5 < 1.0) s = static_cast<double>(H) / d.height;
  const int32_t x0 = static_cast<int32_t>((kAreaWidth - d.width * s) * 0.5);
  const int32_t y0 = static_cast<int32_t>((kAreaHeight - d.height * s) * 0.5);
  const int32_t scaledWidth = static_cast<int32_t>(d.width * s);
  const int32_t scaledHeight = static_cast<int32_t>(d.height * s);
  if (scaledWidth <= 0 || scaledHeight <= 0) return;

  // A picture of another place or size than the last one (the control was
  // resized) starts from clean windows, so nothing of the old one stays.
  const RECT picture{x0, y0, x0 + scaledWidth, y0 + scaledHeight};
  if (picture.left != lastPicture_.left || picture.top != lastPicture_.top ||
      picture.right != lastPicture_.right || picture.bottom != lastPicture_.bottom) {
    if (lastPicture_.right > lastPicture_.left) {
      Fill(d.captureWindow);
      if (drewInControl_) Fill(d.controlWindow);
      drewInControl_ = false;
    }
    lastPicture_ = picture;
  }

  // The view is the frame itself: seen from its last row with a negative
  // stride, the bottom-up rows are the picture upright, so neither a copy
  // nor a flip is needed. It is re-pointed at every frame (the drawing only
  // reads through it) and made once per size.
  const int32_t stride = FrameStride(d.width);
  BYTE* top = const_cast<BYTE*>(frame) + static_cast<ptrdiff_t>(d.height - 1) * stride;
  if (view_ == nullptr) {
    if (GdipCreateBitmapFromScan0(d.width, d.height, -stride, PixelFormat24bppRGB, top, &view_) !=
        Ok) {
      view_ = nullptr;
      return;
    }
  } else if (KpBitmapSetScan0(view_, -stride, top) != Ok) {
    return;
  }

  // Scaled straight into the capture window at (x0, y0): the pixels are the
  // ones a scratch bitmap of the scaled size drawn there would give, and the
  // parts the 800 x 600 window clips away are never computed.
  if (GdipDrawImageRectI(targetGraphics_, reinterpret_cast<GpImage*>(view_), x0, y0, scaledWidth,
                         scaledHeight) == WrongState) {
    // The window went: its contexts go with it, and new ones are made when
    // frames come again.
    ReleaseDrawingObjects();
    return;
  }

  // What falls outside the capture window is drawn in the control's window
  // around it, each margin through a context that reaches only that margin,
  // so the scaler computes no pixel twice and none the capture window hides.
  if (x0 >= 0 && y0 >= 0 && picture.right <= kAreaWidth && picture.bottom <= kAreaHeight) return;
  const RECT inControl{picture.left + d.captureOrigin.x, picture.top + d.captureOrigin.y,
                       picture.right + d.captureOrigin.x, picture.bottom + d.captureOrigin.y};
  if (!TargetMargins(d, inControl)) {
    ReleaseMargins();
    return;
  }
  for (int i = 0; i < marginCount_; ++i) {
    if (GdipDrawImageRectI(margins_[i].graphics, reinterpret_cast<GpImage*>(view_), inControl.left,
                           inControl.top, scaledWidth, scaledHeight) == WrongState) {
      ReleaseMargins();
      return;
    }
    drewInControl_ = true;
  }
}

}  // namespace kestrova
