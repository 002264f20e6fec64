// Streams and the picture object: a byte stream (IStream) with an in-memory
// implementation, and the OLE picture object that hands a bitmap handle to a
// scripting host (IPicture, and IPictureDisp for late binding).
//
// SHCreateMemStream makes a growable stream in memory. Its members may be
// called from any thread (one lock orders them); a clone shares the bytes
// and has a seek position of its own. Read answers S_FALSE when it reads
// fewer bytes than asked, S_OK otherwise. Writing or seeking past the end is
// allowed; a write there fills the gap with zeros. Reading or writing 0
// bytes needs no buffer and changes nothing. A position before the
// start, or a seek origin other than the three, is STG_E_INVALIDFUNCTION and
// leaves the position as it was. A stream holds at most 1 GiB
// (STG_E_MEDIUMFULL beyond). Commit and Revert do nothing and succeed (the
// stream is not transacted); region locks are STG_E_INVALIDFUNCTION. Stat
// names no stream (pwcsName null) and reports STGTY_STREAM, the size and
// STGM_READWRITE.
//
// OleCreatePictureIndirect makes a picture of a bitmap handle. The
// description's cbSizeofstruct must be sizeof(PICTDESC) (24 here; the
// original 32-bit layout's 20 does not describe this one and is refused),
// picType PICTYPE_BITMAP with a live bitmap handle and a null palette, or
// PICTYPE_NONE for an empty picture; a null description makes an empty
// picture of type PICTYPE_UNINITIALIZED. Anything else is E_INVALIDARG, and
// an interface the picture lacks E_NOINTERFACE; after a failure the caller
// still owns the handle. With fOwn TRUE the final Release deletes the
// handle; with FALSE the caller keeps it and must keep it alive while the
// picture is used. The picture reads the pixels the handle had when it was
// made, so deleting a handle it does not own early leaves it saving those
// pixels, while the handle it answers is stale.
//
// The picture: get_Handle answers the bitmap handle as an OLE_HANDLE, the
// 32-bit value of the original; handles of this platform are small
// counters, and a bitmap whose handle does not fit 31 bits (so that hosts
// that sign-extend it get it back) is refused at creation. get_Type,
// get_Width and get_Height (HIMETRIC at 96 dpi: pixels x 2540 / 96 rounded
// to nearest), get_Attributes 0, get_hPal 0. SaveAsFile writes a complete
// BMP file (the 14-byte file header, the 40-byte info header, 24-bit rows
// bottom-up each padded to 4 bytes, 96 dpi) and answers its size, with as
// many writes as the stream needs to take it all; fSaveMemCopy changes
// nothing, since a picture made from a handle has only its pixels to save. A
// stream's failure is passed on; an empty picture has nothing to save
// (E_FAIL). Render and SelectPicture are
// E_NOTIMPL: the platform has no memory device contexts to select a picture
// into, and hosts here show a picture through its pixels or its file.
// get_CurDC answers null (the picture is selected into no context);
// set_hPal accepts null only; KeepOriginalFormat is kept and has no effect,
// since a picture made from a handle has no original format. IDispatch: no
// type information; the properties Handle (DISPID 0), hPal (2), Type (3),
// Width (4) and Height (5), names matched case-insensitively, read with
// DISPATCH_PROPERTYGET and no arguments; anything else is
// DISP_E_MEMBERNOTFOUND. The picture's state does not change once made
// (KeepOriginalFormat aside, which is atomic), so any thread may use it.
#pragma once

#include "platform/com/Interfaces.h"

// The window manager's handles and rectangle, as a picture names them. The
// window manager (platform/win/Win.h) lies above the component services and
// declares them the same way; a picture's users that draw include it.
struct HDC__;
struct HGDIOBJ__;
struct RECT;
using HDC = HDC__*;
using HGDIOBJ = HGDIOBJ__*;
using HBITMAP = HGDIOBJ;
using HPALETTE = HGDIOBJ;

// Streams.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct STATSTG {
  LPOLESTR pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};
static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(STATSTG) == 80);

inline constexpr DWORD STREAM_SEEK_SET = 0;
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;
inline constexpr DWORD STGTY_STREAM = 2;
inline constexpr DWORD STATFLAG_DEFAULT = 0;
inline constexpr DWORD STATFLAG_NONAME = 1;
inline constexpr DWORD STGM_READWRITE = 0x00000002;

inline constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHResult(0x80030001u);
inline constexpr HRESULT STG_E_INVALIDPOINTER = MakeHResult(0x80030009u);
inline constexpr HRESULT STG_E_MEDIUMFULL = MakeHResult(0x80030070u);
inline constexpr HRESULT STG_E_INVALIDFLAG = MakeHResult(0x800300FFu);

struct ISequentialStream : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};

struct IStream : ISequentialStream {
  virtual HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                                         ULARGE_INTEGER* plibNewPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb,
                                           ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) = 0;
  virtual HRESULT STDMETHODCALLTYPE Commit(DWORD grfCommitFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Revert() = 0;
  virtual HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb,
                                               DWORD dwLockType) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb,
                                                 DWORD dwLockType) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) = 0;
};
using LPSTREAM = IStream*;

inline constexpr IID IID_ISequentialStream = {
    0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IStream = {
    0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The picture.
using OLE_HANDLE = UINT;
using OLE_XPOS_HIMETRIC = LONG;
using OLE_YPOS_HIMETRIC = LONG;
using OLE_XSIZE_HIMETRIC = LONG;
using OLE_YSIZE_HIMETRIC = LONG;

inline constexpr SHORT PICTYPE_UNINITIALIZED = -1;
inline constexpr SHORT PICTYPE_NONE = 0;
inline constexpr SHORT PICTYPE_BITMAP = 1;
inline constexpr SHORT PICTYPE_METAFILE = 2;
inline constexpr SHORT PICTYPE_ICON = 3;
inline constexpr SHORT PICTYPE_ENHMETAFILE = 4;

struct PICTDESC {
  UINT cbSizeofstruct;
  UINT picType;
  union {
    struct {
      HBITMAP hbitmap;
      HPALETTE hpal;
    } bmp;
  };
};
static_assert(sizeof(PICTDESC) == 24);

struct IPicture : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Handle(OLE_HANDLE* pHandle) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_hPal(OLE_HANDLE* phPal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Type(SHORT* pType) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Width(OLE_XSIZE_HIMETRIC* pWidth) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Height(OLE_YSIZE_HIMETRIC* pHeight) = 0;
  virtual HRESULT STDMETHODCALLTYPE Render(HDC hDC, LONG x, LONG y, LONG cx, LONG cy,
                                           OLE_XPOS_HIMETRIC xSrc, OLE_YPOS_HIMETRIC ySrc,
                                           OLE_XSIZE_HIMETRIC cxSrc, OLE_YSIZE_HIMETRIC cySrc,
                                           const RECT* pRcWBounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE set_hPal(OLE_HANDLE hPal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurDC(HDC* phDC) = 0;
  virtual HRESULT STDMETHODCALLTYPE SelectPicture(HDC hDCIn, HDC* phDCOut,
                                                  OLE_HANDLE* phBmpOut) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_KeepOriginalFormat(BOOL* pKeep) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_KeepOriginalFormat(BOOL keep) = 0;
  virtual HRESULT STDMETHODCALLTYPE PictureChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveAsFile(LPSTREAM pStream, BOOL fSaveMemCopy,
                                               LONG* pCbSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Attributes(DWORD* pDwAttr) = 0;
};

inline constexpr IID IID_IPicture = {
    0x7BF80980, 0xBF32, 0x101A, {0x8B, 0xBB, 0x00, 0xAA, 0x00, 0x30, 0x0C, 0xAB}};

// The picture's dispatch identifiers.
inline constexpr DISPID DISPID_PICT_HANDLE = 0;
inline constexpr DISPID DISPID_PICT_HPAL = 2;
inline constexpr DISPID DISPID_PICT_TYPE = 3;
inline constexpr DISPID DISPID_PICT_WIDTH = 4;
inline constexpr DISPID DISPID_PICT_HEIGHT = 5;

extern "C" {

// A new stream holding a copy of cbInit bytes from pInit (none when pInit
// is null), positioned at its start, with one reference for the caller;
// null when memory runs out or cbInit is above the stream's limit.
KP_API IStream* SHCreateMemStream(const BYTE* pInit, UINT cbInit);

// *lplpvObj is cleared first; E_POINTER when lplpvObj is null.
KP_API HRESULT OleCreatePictureIndirect(PICTDESC* lpPictDesc, REFIID riid, BOOL fOwn,
                                        void** lplpvObj);

}  // extern "C"
