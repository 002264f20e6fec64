// The OLE picture object behind OleCreatePictureIndirect (contract in
// platform/com/Picture.h): a bitmap handle seen through IPicture and
// IPictureDisp, one object with one identity. Its state is fixed when it is
// made (KeepOriginalFormat aside, which is atomic), so every member may be
// called from any thread; reference counting is atomic.
#pragma once

#include <atomic>
#include <memory>
#include <span>

#include "platform/com/ComObject.h"
#include "platform/com/Picture.h"
#include "platform/win/GdiObjectTable.h"

namespace kp::win {

class PictureObject final : public ComObject<PictureObject, IPicture, IPictureDisp> {
 public:
  // A new picture with one reference for the caller, or E_INVALIDARG for a
  // description the picture does not take (a null one is an uninitialised
  // picture). Throws std::bad_alloc.
  static HRESULT Create(const PICTDESC* desc, bool own, PictureObject*& made);

  static std::span<const InterfaceEntry> InterfaceTable();

  // Leaves the handle to the caller after all, for a picture that never
  // reached anyone else (its QueryInterface for the caller's IID failed).
  void Disown() { own_ = false; }

  // IPicture.
  HRESULT STDMETHODCALLTYPE get_Handle(OLE_HANDLE* pHandle) override;
  HRESULT STDMETHODCALLTYPE get_hPal(OLE_HANDLE* phPal) override;
  HRESULT STDMETHODCALLTYPE get_Type(SHORT* pType) override;
  HRESULT STDMETHODCALLTYPE get_Width(OLE_XSIZE_HIMETRIC* pWidth) override;
  HRESULT STDMETHODCALLTYPE get_Height(OLE_YSIZE_HIMETRIC* pHeight) override;
  HRESULT STDMETHODCALLTYPE Render(HDC hDC, LONG x, LONG y, LONG cx, LONG cy,
                                   OLE_XPOS_HIMETRIC xSrc, OLE_YPOS_HIMETRIC ySrc,
                                   OLE_XSIZE_HIMETRIC cxSrc, OLE_YSIZE_HIMETRIC cySrc,
                                   const RECT* pRcWBounds) override;
  HRESULT STDMETHODCALLTYPE set_hPal(OLE_HANDLE hPal) override;
  HRESULT STDMETHODCALLTYPE get_CurDC(HDC* phDC) override;
  HRESULT STDMETHODCALLTYPE SelectPicture(HDC hDCIn, HDC* phDCOut, OLE_HANDLE* phBmpOut) override;
  HRESULT STDMETHODCALLTYPE get_KeepOriginalFormat(BOOL* pKeep) override;
  HRESULT STDMETHODCALLTYPE put_KeepOriginalFormat(BOOL keep) override;
  HRESULT STDMETHODCALLTYPE PictureChanged() override;
  HRESULT STDMETHODCALLTYPE SaveAsFile(LPSTREAM pStream, BOOL fSaveMemCopy, LONG* pCbSize) override;
  HRESULT STDMETHODCALLTYPE get_Attributes(DWORD* pDwAttr) override;

  // IDispatch.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                          DISPID* rgDispId) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                   DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                   EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

 private:
  PictureObject(SHORT type, HBITMAP bitmap, std::shared_ptr<const BitmapPixels> pixels, bool own);
  // Deletes an owned handle.
  ~PictureObject() override;

  const SHORT type_;
  const HBITMAP bitmap_;
  // Null for an empty picture.
  const std::shared_ptr<const BitmapPixels> pixels_;
  // Changed only by Disown, before the picture is handed out.
  bool own_;
  std::atomic<bool> keepOriginalFormat_{false};
};

}  // namespace kp::win
