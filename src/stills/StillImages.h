// The still-image members' work: the current picture, composed by the
// StillComposer, saved as an image file (BMP, JPEG, GIF, TIFF or PNG),
// copied to the clipboard as a CF_DIB, drawn into a byte array of 32-bit
// pixels, or wrapped in a picture object.
//
// A still needs a running preview and a frame of its stream: the caller
// passes the stream's size, or nothing when no preview runs, and each output
// answers "no picture" (false, a null picture, the clipboard left alone, an
// opaque black array) when there is none.
//
// Threads. Control thread only; the composer asserts it. The pump is read
// under its lock only for the frame's copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pipeline/FrameBuffers.h"
#include "pipeline/FramePump.h"
#include "platform/com/Picture.h"
#include "platform/com/Types.h"
#include "platform/gfx/Gdiplus.h"
#include "platform/win/Win.h"
#include "stills/StillComposer.h"

namespace kestrova {

class StillImages {
 public:
  explicit StillImages(FramePump& pump) : pump_(pump) {}
  StillImages(const StillImages&) = delete;
  StillImages& operator=(const StillImages&) = delete;

  // Saves the still as `type` (0 BMP, 1 JPEG at `jpegQuality`, 2 GIF,
  // 3 TIFF, 4 PNG) under `fileName`, whose extension is not looked at. A
  // failed save leaves a file already there as it was. A name with a NUL
  // inside is refused: cut there it would name another file. A refusal
  // says why in `why` (one clause for the log, with the system's error
  // text and the path when the file could not be written).
  [[nodiscard]] bool SaveCurFrame(std::optional<FrameSize> stream, BSTR fileName, int32_t type,
                                  int32_t jpegQuality, std::string& why);
  // Puts the still on the clipboard for `owner`. True when a preview ran,
  // whether or not the clipboard could be had.
  bool Copy(std::optional<FrameSize> stream, HWND owner);
  // The still as a CF_DIB in a new global block, the caller's to free;
  // null when there is no picture or no memory for it.
  HGLOBAL MakeDib(std::optional<FrameSize> stream);
  // Draws the still scaled into `bounds` of `hdc`; false when there is no
  // picture (nothing is drawn).
  bool Draw(std::optional<FrameSize> stream, HDC hdc, const RECT& bounds);
  // A new array of 4 x width x height bytes for `arraySize`: the still's
  // pixels top row first, blue, green, red, alpha 255, or opaque black when
  // there is no picture. E_OUTOFMEMORY, and a null array, when it cannot be
  // made.
  HRESULT GetCurFrame(std::optional<FrameSize> stream, FrameSize arraySize, SAFEARRAY** out);
  // A picture object owning a bitmap handle of the still; null when there is
  // no picture or it cannot be made.
  void CaptureToVBPicture(std::optional<FrameSize> stream, IPictureDisp** out);

  // The index of the first encoder whose MIME type is mime, exactly, and its
  // class id; -1 when there is none.
  static int32_t FindEncoder(const char16_t* mime, CLSID& clsid);

 private:
  // The composition of the newest frame; false when there is no picture.
  bool ComposeCurrentStill(std::optional<FrameSize> stream);
  // An upright 24-bit bitmap over the composed still's rows (a view: it owns
  // nothing and lives while the composer keeps the picture); null on
  // failure.
  GpBitmap* MakeStillBitmap();
  // The composed still's header, and the still as a CF_DIB block.
  BITMAPINFOHEADER StillHeader() const;
  HGLOBAL ComposedDib();

  FramePump& pump_;
  StillComposer composer_;
};

}  // namespace kestrova
