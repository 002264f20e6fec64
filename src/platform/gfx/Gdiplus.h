// The 2-D drawing library: bitmaps with direct pixel access, drawing
// contexts on them, solid brushes and pens, rectangle outlines, fonts and
// text. A flat C-style API in the spelling of the drawing library the control
// was written for; every call answers a GpStatus and never throws.
//
// Objects are not shared between threads: a bitmap, a context, a font, a
// brush or a pen is used by one thread at a time (its owner may hand it to
// another thread between uses). Distinct objects may be used on distinct
// threads at once. The library itself needs GdiplusStartup before the first
// call that creates an object (GdiplusNotInitialized otherwise); startups
// nest and each is ended by the GdiplusShutdown of its token, a token that is
// not live being ignored. Objects made while started stay usable after the
// last shutdown. Handles are checked: a null, deleted or wrong-kind handle is
// InvalidParameter, never followed.
//
// Pixel formats. 24bppRGB stores a pixel as the three bytes blue, green,
// red; a row is Width x 3 bytes rounded up to a multiple of 4 unless a
// caller's stride says otherwise. 32bppRGB and 32bppARGB store blue, green,
// red, alpha. Rows are addressed from Scan0 by Stride, which may be negative
// (a bottom-up picture seen upright). A caller's stride needs only to span
// a row (|Stride| >= Width x bytes a pixel); the bytes past a row's pixels
// are never touched.
//
// Drawing rules (no anti-aliasing except text, no transformation: one unit
// is one pixel; everything is clipped to the bitmap):
// - Clearing and filling write the colour's bytes as they are (B, G, R and,
//   in the 32-bit formats, A; nothing is blended). A fill covers the columns
//   X .. X + Width - 1 and the rows Y .. Y + Height - 1.
// - A pen's width is rounded to the nearest whole number of pixels w, at
//   least one. It draws a rectangle outline centred on its edge lines. For
//   w = 2 the edge line x = X covers the pixel columns X - 1 and X, the line
//   x = X + Width the columns X + Width - 1 and X + Width, and likewise for
//   rows; the horizontal strokes run from column X - 1 to X + Width, so the
//   corners are closed. A pen of width w covers w / 2 pixels (rounded down)
//   before each edge line and the rest after it: for w = 1 the line x = X is
//   column X alone. The pen's colour is written as it is (its alpha is not
//   blended).
// - A rectangle with a negative width or height is InvalidParameter, and so
//   is a DrawRectanglesI count of 0 or less; every rectangle of a call is
//   checked before any is drawn. Width or height 0 is allowed: its edge
//   lines coincide.
// - Text is drawn with the face's hinted outlines, anti-aliased to 8-bit
//   coverage k, and blended onto the pixels with the brush colour c per
//   channel, in integers and exactly rounded to nearest:
//     out = (dst x (255 - k) + c x k + 127) / 255.
//   A brush alpha a below 255 scales the coverage first:
//   k = (k x a + 127) / 255. In the 32-bit formats the fourth byte is
//   blended toward 255 by the same rule.
// - The measured box of a string. Width = the sum of the glyphs' hinted
//   advances (whole pixels, no kerning) + 2 x padding, with padding = em size
//   / 6; height = the face's line spacing at the em size as FreeType's scaled
//   size metrics give it (ascender - descender + line gap, which a hinted
//   face rounds to whole pixels: 13 for Liberation Sans at 11 pixels). The
//   empty string measures 0 x 0. A string drawn at (x, y) has its first
//   glyph's origin at (x + padding, y + ascender), both rounded to the
//   nearest pixel (halves up), so that the box measured for it encloses the
//   text with the padding on either side.
// - Text is UTF-16; a surrogate without its partner stands for U+FFFD, and
//   a character the face lacks draws as the face's missing-glyph shape.
// - Drawing an image copies its pixels into the destination rectangle,
//   clipped to the target; nothing is blended, alpha included. A 32-bit
//   target receives the image's alpha (255 from an image without one). When
//   the rectangle has the image's size the pixels are copied one for one;
//   otherwise the image is scaled with bilinear interpolation, our own, in
//   integers (at most one level from exact when the sample positions fall
//   on 1/256 of a pixel, as at the zoom's 1.6; less than 1.5 levels
//   otherwise; see ImageScaler.h): a target pixel's centre maps to
//   the source point ((x + 0.5) x image width / rectangle width - 0.5, and
//   likewise for y), the four pixels around that point are weighted by
//   distance, and points beyond the outermost pixel centres take the edge
//   pixels. This is the default interpolation; there is no other. An image
//   cannot be drawn onto a context on itself (InvalidParameter), nor while
//   it is locked (ObjectBusy).
// - Contexts on windows (GdipCreateFromHWND, GdipCreateFromHDC) draw on the
//   window's surface by the same rules, as on a 32-bit bitmap whose fourth
//   byte is always 0 (the surface's pixels are 0x00RRGGBB). A window
//   context reaches the whole client area; a device-context context reaches
//   what its device context reaches (a BeginPaint context only the region
//   being painted), with the same coordinates. Clearing fills all it
//   reaches. Such a context looks its window or device context up for every
//   call and answers WrongState once it is gone; it may be used on any
//   thread (one at a time), and several contexts on one window may draw at
//   once, the window's surface lock ordering them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/Types.h"

#define KP_GFX_API KP_API

enum GpStatus : int32_t {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
};

using REAL = float;
using ARGB = uint32_t;  // 0xAARRGGBB
using PixelFormat = int32_t;
using GpUnit = int32_t;
using INT = int32_t;
using UINT = uint32_t;
using WCHAR = char16_t;

constexpr PixelFormat PixelFormat24bppRGB = 0x00021808;
constexpr PixelFormat PixelFormat32bppRGB = 0x00022009;
constexpr PixelFormat PixelFormat32bppARGB = 0x0026200A;

constexpr GpUnit UnitWorld = 0;
constexpr GpUnit UnitDisplay = 1;
constexpr GpUnit UnitPixel = 2;

constexpr INT FontStyleRegular = 0;

constexpr UINT ImageLockModeRead = 1;
constexpr UINT ImageLockModeWrite = 2;
constexpr UINT ImageLockModeUserInputBuf = 4;

enum RotateFlipType : int32_t {
  RotateNoneFlipNone = 0,
  RotateNoneFlipY = 6,
};

struct GpRect {
  INT X, Y, Width, Height;
};
struct GpRectF {
  REAL X, Y, Width, Height;
};

// What a lock hands out: the locked rectangle's first row and the distance
// between rows. The pixels are the bitmap's own, so bytes written through a
// lock are what the bitmap holds after the unlock.
struct BitmapData {
  UINT Width;
  UINT Height;
  INT Stride;
  PixelFormat PixelFormat;
  void* Scan0;
  uintptr_t Reserved;
};

struct GdiplusStartupInput {
  UINT GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};
struct GdiplusStartupOutput {
  void* NotificationHook = nullptr;
  void* NotificationUnhook = nullptr;
};

// Opaque objects. A bitmap is an image; a solid fill is a brush.
struct GpImage;
struct GpBitmap;
struct GpGraphics;
struct GpBrush;
struct GpSolidFill;
struct GpPen;
struct GpFontFamily;
struct GpFontCollection;
struct GpFont;
struct GpStringFormat;

// The window manager's handles (platform/win/Win.h), for contexts on
// windows.
struct HWND__;
struct HDC__;
using HWND = HWND__*;
using HDC = HDC__*;

extern "C" {

// Version 1 only (UnsupportedGdiplusVersion otherwise). The output may be
// null unless SuppressBackgroundThread is set; its hooks do nothing, since
// there is no background thread for a host's message loop to drive.
KP_GFX_API GpStatus GdiplusStartup(uintptr_t* token, const GdiplusStartupInput* input,
                                   GdiplusStartupOutput* output);
KP_GFX_API void GdiplusShutdown(uintptr_t token);

// Bitmaps. With scan0 null the bitmap allocates its pixels zero-filled and
// owns them (stride must be 0 or the natural row length); more than 1 GiB of
// owned pixels is OutOfMemory. With scan0 given, the bitmap draws on the
// caller's memory, which must outlive it; stride is then the caller's
// distance between rows and may be negative.
KP_GFX_API GpStatus GdipCreateBitmapFromScan0(INT width, INT height, INT stride, PixelFormat format,
                                              BYTE* scan0, GpBitmap** bitmap);
KP_GFX_API GpStatus GdipDisposeImage(GpImage* image);
KP_GFX_API GpStatus GdipGetImageWidth(GpImage* image, UINT* width);
KP_GFX_API GpStatus GdipGetImageHeight(GpImage* image, UINT* height);
KP_GFX_API GpStatus GdipGetImagePixelFormat(GpImage* image, PixelFormat* format);
// Locks a rectangle (null: the whole bitmap; otherwise it must lie inside)
// in the bitmap's own format; a bitmap is locked at most once at a time
// (ObjectBusy otherwise). The bitmap's own pixels may be read and written
// through any lock, whatever its mode (0 included). With
// ImageLockModeUserInputBuf the caller's Scan0 and Stride name a buffer that
// the lock fills (with ImageLockModeRead) and the unlock copies back (with
// ImageLockModeWrite).
// While locked, the bitmap cannot be drawn on, flipped or re-pointed
// (ObjectBusy). Unlocking a bitmap that is not locked is WrongState.
KP_GFX_API GpStatus GdipBitmapLockBits(GpBitmap* bitmap, const GpRect* rect, UINT flags,
                                       PixelFormat format, BitmapData* locked);
KP_GFX_API GpStatus GdipBitmapUnlockBits(GpBitmap* bitmap, BitmapData* locked);
// RotateNoneFlipY mirrors the rows in place; the other turns and flips
// answer NotImplemented.
KP_GFX_API GpStatus GdipImageRotateFlip(GpImage* image, RotateFlipType type);

// Contexts. A context draws on its bitmap, which must outlive it; a context
// whose bitmap was disposed answers WrongState.
KP_GFX_API GpStatus GdipGetImageGraphicsContext(GpImage* image, GpGraphics** graphics);
KP_GFX_API GpStatus GdipDeleteGraphics(GpGraphics* graphics);
KP_GFX_API GpStatus GdipGraphicsClear(GpGraphics* graphics, ARGB color);
// Contexts on a window's client area and on what a device context reaches.
// A null or stale handle is InvalidParameter.
KP_GFX_API GpStatus GdipCreateFromHWND(HWND hwnd, GpGraphics** graphics);
KP_GFX_API GpStatus GdipCreateFromHDC(HDC hdc, GpGraphics** graphics);

// Images: the whole image at (x, y) pixel for pixel, or into the rectangle
// (x, y, width, height), scaled. A negative width or height is
// InvalidParameter; 0 draws nothing.
KP_GFX_API GpStatus GdipDrawImageI(GpGraphics* graphics, GpImage* image, INT x, INT y);
KP_GFX_API GpStatus GdipDrawImageRectI(GpGraphics* graphics, GpImage* image, INT x, INT y,
                                       INT width, INT height);

// Brushes and pens.
KP_GFX_API GpStatus GdipCreateSolidFill(ARGB color, GpSolidFill** brush);
KP_GFX_API GpStatus GdipDeleteBrush(GpBrush* brush);
KP_GFX_API GpStatus GdipCreatePen1(ARGB color, REAL width, GpUnit unit, GpPen** pen);
KP_GFX_API GpStatus GdipDeletePen(GpPen* pen);
KP_GFX_API GpStatus GdipDrawRectangleI(GpGraphics* graphics, GpPen* pen, INT x, INT y, INT width,
                                       INT height);
KP_GFX_API GpStatus GdipDrawRectanglesI(GpGraphics* graphics, GpPen* pen, const GpRect* rects,
                                        INT count);
KP_GFX_API GpStatus GdipFillRectangleI(GpGraphics* graphics, GpBrush* brush, INT x, INT y,
                                       INT width, INT height);

// Fonts. A family is found by name through the system's font configuration,
// which may stand a metric-compatible face in for the name ("Arial" is
// Liberation Sans); a name that resolves only to a generic fallback face is
// FontFamilyNotFound. The match is accepted when one of its family names is
// the name asked for (case and blanks aside) or a family the configuration
// binds strongly to that name, as it binds the metric-compatible stand-ins;
// the weakly bound fallbacks every name receives do not count, so a generic
// name such as "sans-serif" is not found this way. The collection must be
// null (the installed fonts). The generic sans-serif family always exists
// when any font is installed.
KP_GFX_API GpStatus GdipCreateFontFamilyFromName(const WCHAR* name, GpFontCollection* collection,
                                                 GpFontFamily** family);
KP_GFX_API GpStatus GdipGetGenericFontFamilySansSerif(GpFontFamily** family);
KP_GFX_API GpStatus GdipDeleteFontFamily(GpFontFamily* family);
// The family's face name as resolved (UTF-16, NUL-terminated, cut to fit).
KP_GFX_API GpStatus GdipGetFamilyName(const GpFontFamily* family, WCHAR* name, INT capacity);
// A font of em size emSize pixels, 0 < emSize <= 2048 (unit UnitPixel, or
// UnitWorld, which is the same here); only FontStyleRegular, other styles
// being FontStyleNotFound. The font keeps what it needs of the family, which
// may be deleted afterwards.
KP_GFX_API GpStatus GdipCreateFont(const GpFontFamily* family, REAL emSize, INT style, GpUnit unit,
                                   GpFont** font);
KP_GFX_API GpStatus GdipDeleteFont(GpFont* font);

// Text. length -1 means NUL-terminated. The layout rectangle gives the
// origin; its size (0 x 0: none) and the string format are not used.
// codepointsFitted answers the UTF-16 units measured and linesFilled 1 (0
// for the empty string); both may be null. Measuring and drawing a string
// whose characters the font has measured or drawn before allocates nothing.
KP_GFX_API GpStatus GdipMeasureString(GpGraphics* graphics, const WCHAR* string, INT length,
                                      const GpFont* font, const GpRectF* layoutRect,
                                      const GpStringFormat* format, GpRectF* boundingBox,
                                      INT* codepointsFitted, INT* linesFilled);
KP_GFX_API GpStatus GdipDrawString(GpGraphics* graphics, const WCHAR* string, INT length,
                                   const GpFont* font, const GpRectF* layoutRect,
                                   const GpStringFormat* format, const GpBrush* brush);

// Image encoders. The list holds the five built-in encoders in the order
// BMP, JPEG, GIF, TIFF, PNG, with the MIME types "image/bmp", "image/jpeg",
// "image/gif", "image/tiff" and "image/png"; a caller finds an encoder by
// its MimeType and saves with its Clsid (Kestrova's own fixed ids). The
// list is written into one buffer of the size GdipGetImageEncodersSize
// answers: the array of ImageCodecInfo first, then the strings and signature
// bytes its members point to, so that the caller frees it all at once.
// DllName is null (the encoders are built in); SigPattern and SigMask hold
// SigCount signatures of SigSize bytes each.
struct ImageCodecInfo {
  CLSID Clsid;
  GUID FormatID;
  const WCHAR* CodecName;
  const WCHAR* DllName;
  const WCHAR* FormatDescription;
  const WCHAR* FilenameExtension;
  const WCHAR* MimeType;
  DWORD Flags;
  DWORD Version;
  DWORD SigCount;
  DWORD SigSize;
  const BYTE* SigPattern;
  const BYTE* SigMask;
};

constexpr DWORD ImageCodecFlagsEncoder = 0x00000001;
constexpr DWORD ImageCodecFlagsDecoder = 0x00000002;
constexpr DWORD ImageCodecFlagsSupportBitmap = 0x00000004;
constexpr DWORD ImageCodecFlagsSupportVector = 0x00000008;
constexpr DWORD ImageCodecFlagsBuiltin = 0x00010000;

// One parameter of a save: NumberOfValues values of the given Type at Value.
struct EncoderParameter {
  GUID Guid;
  ULONG NumberOfValues;
  ULONG Type;
  void* Value;
};
// Count parameters, Parameter being the first of them.
struct EncoderParameters {
  UINT Count;
  EncoderParameter Parameter[1];
};
static_assert(sizeof(EncoderParameter) == 32);
static_assert(offsetof(EncoderParameters, Parameter) == 8);

// A Long value is a ULONG.
constexpr ULONG EncoderParameterValueTypeLong = 4;
// The JPEG quality, one Long from 0 (smallest file) to 100 (best picture).
constexpr GUID EncoderQuality = {
    0x1D5BE4B5, 0xFA4A, 0x452D, {0x9C, 0xDD, 0x5D, 0xB3, 0x51, 0x05, 0xE7, 0xEB}};

// Null arguments are InvalidParameter. GdipGetImageEncoders wants the count
// and size the first call answered: another count is InvalidParameter, a
// smaller size InsufficientBuffer (a larger one is used only as far as the
// list needs), and the buffer must be aligned as an ImageCodecInfo is.
KP_GFX_API GpStatus GdipGetImageEncodersSize(UINT* numEncoders, UINT* size);
KP_GFX_API GpStatus GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders);

// Saves a bitmap as a file through the encoder of that class id. A
// 24bppRGB bitmap is written from its own rows as they are; of a 32-bit
// bitmap the colour bytes are written and the fourth byte is dropped (not
// blended). The file name is UTF-16 and used as a path as it stands.
// - Parameters: null or a Count of 0 gives the defaults (JPEG quality 75).
//   Every parameter needs a Value and at least one value. EncoderQuality, to
//   the JPEG encoder, must be one Long from 0 to 100 and come once; the
//   other encoders ignore it, and every encoder ignores parameters it does
//   not know.
// - InvalidParameter: a null or stale image, a null name or class id, an
//   empty name or one with a surrogate that lacks its partner, a parameter
//   list the encoder refuses. FileNotFound: a class id that names no
//   encoder. ObjectBusy: a locked bitmap. Nothing is written in any of
//   these cases.
// - The file is written under a temporary name in the target's folder and
//   renamed over the target only when all of it has been written and
//   closed (a symbolic link of the target's name is replaced, not
//   followed, and the file has the mode of a new file); after any failure the temporary file is
//   gone and an existing file of the target's name is as it was. A folder that does not exist (or a
//   part of the path that is a file) is Win32Error, one that may not be written (or a target that
//   is a folder) AccessDenied, a full disk or another I/O error Win32Error, a picture the format
//   cannot hold (a GIF side above 65535, a BMP above 4 GiB) GenericError.
KP_GFX_API GpStatus GdipSaveImageToFile(GpImage* image, const WCHAR* filename,
                                        const CLSID* clsidEncoder,
                                        const EncoderParameters* encoderParams);

// Platform extension: points a bitmap made over caller memory at other
// memory of the same size and format, without allocating, so that one
// bitmap and its context can draw on a new buffer every frame. InvalidParameter
// for a bitmap that owns its pixels; ObjectBusy while it is locked.
KP_GFX_API GpStatus KpBitmapSetScan0(GpBitmap* bitmap, INT stride, BYTE* scan0);

// Bitmap handles of the window manager (platform/win/Win.h).
struct HGDIOBJ__;
using HBITMAP = HGDIOBJ__*;

// A new bitmap handle (32 bits a pixel, rows top-down, the bitmap's size)
// holding the bitmap's picture; the caller deletes it with DeleteObject.
// Pixels of the 24bppRGB and 32bppRGB formats are copied as they are, their
// alpha being taken as opaque; 32bppARGB pixels of alpha a are composited
// over the background colour, per channel, in integers and exactly rounded
// to nearest: out = (c x a + background x (255 - a) + 127) / 255. The fourth
// byte of the handle's pixels follows the same rule, with 255 for c and the
// background's alpha for background, so an opaque background gives 255. A
// bitmap above 1 GiB as a handle is OutOfMemory; a locked one ObjectBusy;
// *hbmReturn is null after any failure.
KP_GFX_API GpStatus GdipCreateHBITMAPFromBitmap(GpBitmap* bitmap, HBITMAP* hbmReturn,
                                                ARGB background);

}  // extern "C"
