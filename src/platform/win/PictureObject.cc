#include "platform/win/PictureObject.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include "platform/gfx/ImageEncoding.h"
#include "platform/gfx/PixelRows.h"

namespace kp::win {
namespace {

// Hosts receive a handle as a 32-bit OLE_HANDLE, and some widen it back with
// sign extension; below 2^31 both ways of widening give the handle back.
constexpr uintptr_t kMaxHandleValue = 0x7FFFFFFF;

constexpr int64_t kHimetricPerInch = 2540;
constexpr int64_t kPixelsPerInch = 96;
// A size beyond what a LONG holds (a row of more than 84 million pixels)
// answers the largest LONG.
LONG ToHimetric(int pixels) {
  // Adding half the divisor rounds to the nearest unit: 96 pixels give 2540, and 100 pixels give
  // 254048 / 96 = 2646 where the exact value is 2645.83. The 64-bit constants keep the product
  // from overflowing an int.
  const int64_t himetric = (pixels * kHimetricPerInch + kPixelsPerInch / 2) / kPixelsPerInch;
  return static_cast<LONG>(std::min<int64_t>(himetric, std::numeric_limits<LONG>::max()));
}

// The BMP file of the pixels, through the platform's BMP encoder, which
// takes 24-bit rows. Empty when the file would not fit the LONG that
// SaveAsFile answers its size in. Throws std::bad_alloc.
std::vector<uint8_t> BmpFile(const BitmapPixels& pixels) {
  // Rows are packed without padding, so a width of 3 takes 9 bytes, and the view below must state
  // this same stride.
  const size_t rowBytes = static_cast<size_t>(pixels.width) * 3;
  std::vector<uint8_t> rows(rowBytes * static_cast<size_t>(pixels.height));
  for (int y = 0; y < pixels.height; ++y) {
    gfx::ConvertRow(pixels.bits.get() + static_cast<size_t>(y) * pixels.RowBytes(), 4,
                    rows.data() + static_cast<size_t>(y) * rowBytes, 3,
                    static_cast<size_t>(pixels.width), gfx::kKeepFourth);
  }
  const gfx::PixelView view{rows.data(), pixels.width, pixels.height,
                            static_cast<ptrdiff_t>(rowBytes)};
  std::vector<uint8_t> file;
  // An empty vector stands for both a failed encoding and a file that is too large; SaveAsFile
  // turns it into E_FAIL.
  if (!gfx::EncodeImage(gfx::ImageFormat::Bmp, view, gfx::EncodeOptions{}, file) ||
      file.size() > static_cast<size_t>(std::numeric_limits<LONG>::max())) {
    return {};
  }
  return file;
}

// Compares without regard to case, folding A to Z only. The given name must be non-null and end in
// a zero; stopping at that zero inside the loop keeps a shorter name from being read past its end.
// "WIDTH" matches Width, while "Widths" fails the final check.
bool SameName(const OLECHAR* given, std::u16string_view name) {
  for (char16_t expected : name) {
    const char16_t c = *given++;
    auto lower = [](char16_t ch) {
      return ch >= u'A' && ch <= u'Z' ? static_cast<char16_t>(ch - u'A' + u'a') : ch;
    };
    if (c == 0 || lower(c) != lower(expected)) return false;
  }
  return *given == 0;
}

struct Property {
  std::u16string_view name;
  DISPID dispid;
};

constexpr Property kProperties[] = {
    {u"Handle", DISPID_PICT_HANDLE}, {u"hPal", DISPID_PICT_HPAL},     {u"Type", DISPID_PICT_TYPE},
    {u"Width", DISPID_PICT_WIDTH},   {u"Height", DISPID_PICT_HEIGHT},
};

}  // namespace

// On any refusal made stays null and the handle remains the caller's, since no object exists to
// delete it. The two empty kinds of picture ignore own, as they have no handle to delete.
HRESULT PictureObject::Create(const PICTDESC* desc, bool own, PictureObject*& made) {
  made = nullptr;
  if (desc == nullptr) {
    made = new PictureObject(PICTYPE_UNINITIALIZED, nullptr, nullptr, false);
    return S_OK;
  }
  if (desc->cbSizeofstruct != sizeof(PICTDESC)) return E_INVALIDARG;
  if (desc->picType == static_cast<UINT>(PICTYPE_NONE)) {
    made = new PictureObject(PICTYPE_NONE, nullptr, nullptr, false);
    return S_OK;
  }
  if (desc->picType != static_cast<UINT>(PICTYPE_BITMAP)) return E_INVALIDARG;
  if (desc->bmp.hpal != nullptr) return E_INVALIDARG;
  if (reinterpret_cast<uintptr_t>(desc->bmp.hbitmap) > kMaxHandleValue) return E_INVALIDARG;
  // The share taken here keeps the pixels alive for the picture even if the handle is deleted
  // elsewhere.
  auto pixels = GdiObjectTable::Instance().FindBitmap(desc->bmp.hbitmap);
  if (!pixels) return E_INVALIDARG;
  made = new PictureObject(PICTYPE_BITMAP, desc->bmp.hbitmap, std::move(pixels), own);
  return S_OK;
}

PictureObject::PictureObject(SHORT type, HBITMAP bitmap, std::shared_ptr<const BitmapPixels> pixels,
                             bool own)
    : type_(type), bitmap_(bitmap), pixels_(std::move(pixels)), own_(own) {}

PictureObject::~PictureObject() {
  // own_ can be true only for a bitmap picture, so an empty one does not reach the table.
  if (own_) GdiObjectTable::Instance().DeleteObject(bitmap_);
}

// IDispatch is reached by way of IPictureDisp, so both ids lead to the same methods. The table is
// static because the returned span only points at it.
std::span<const InterfaceEntry> PictureObject::InterfaceTable() {
  static constexpr InterfaceEntry table[] = {
      InterfaceEntryFor<PictureObject, IPicture>(IID_IPicture),
      InterfaceEntryFor<PictureObject, IPictureDisp>(IID_IPictureDisp),
      InterfaceEntryFor<PictureObject, IDispatch, IPictureDisp>(IID_IDispatch),
  };
  return table;
}

// An empty picture succeeds with handle 0.
HRESULT PictureObject::get_Handle(OLE_HANDLE* pHandle) {
  if (pHandle == nullptr) return E_POINTER;
  // Create let through only handles that fit.
  *pHandle = static_cast<OLE_HANDLE>(reinterpret_cast<uintptr_t>(bitmap_));
  return S_OK;
}

HRESULT PictureObject::get_hPal(OLE_HANDLE* phPal) {
  if (phPal == nullptr) return E_POINTER;
  *phPal = 0;
  return S_OK;
}

HRESULT PictureObject::get_Type(SHORT* pType) {
  if (pType == nullptr) return E_POINTER;
  *pType = type_;
  return S_OK;
}

// An empty picture has width 0; otherwise the size is converted at 96 pixels to the inch, whatever
// device the caller has in mind.
HRESULT PictureObject::get_Width(OLE_XSIZE_HIMETRIC* pWidth) {
  if (pWidth == nullptr) return E_POINTER;
  *pWidth = pixels_ ? ToHimetric(pixels_->width) : 0;
  return S_OK;
}

HRESULT PictureObject::get_Height(OLE_YSIZE_HIMETRIC* pHeight) {
  if (pHeight == nullptr) return E_POINTER;
  *pHeight = pixels_ ? ToHimetric(pixels_->height) : 0;
  return S_OK;
}

HRESULT PictureObject::Render(HDC, LONG, LONG, LONG, LONG, OLE_XPOS_HIMETRIC, OLE_YPOS_HIMETRIC,
                              OLE_XSIZE_HIMETRIC, OLE_YSIZE_HIMETRIC, const RECT*) {
  return E_NOTIMPL;
}

// Accepts only the null palette, which is the one get_hPal reports.
HRESULT PictureObject::set_hPal(OLE_HANDLE hPal) { return hPal == 0 ? S_OK : E_INVALIDARG; }

// SelectPicture selects the picture into no context, so there is none to report.
HRESULT PictureObject::get_CurDC(HDC* phDC) {
  if (phDC == nullptr) return E_POINTER;
  *phDC = nullptr;
  return S_OK;
}

// The outputs are cleared before refusing, so a caller that ignores the result does not read stale
// handles.
HRESULT PictureObject::SelectPicture(HDC, HDC* phDCOut, OLE_HANDLE* phBmpOut) {
  if (phDCOut != nullptr) *phDCOut = nullptr;
  if (phBmpOut != nullptr) *phBmpOut = 0;
  return E_NOTIMPL;
}

HRESULT PictureObject::get_KeepOriginalFormat(BOOL* pKeep) {
  // Relaxed order is enough: the flag stands alone and no other data is published through it.
  // SaveAsFile does not consult it.
  if (pKeep == nullptr) return E_POINTER;
  *pKeep = keepOriginalFormat_.load(std::memory_order_relaxed) ? TRUE : FALSE;
  return S_OK;
}

HRESULT PictureObject::put_KeepOriginalFormat(BOOL keep) {
  keepOriginalFormat_.store(keep != FALSE, std::memory_order_relaxed);
  return S_OK;
}

// Nothing is cached from the handle's pixels, so there is nothing to renew.
HRESULT PictureObject::PictureChanged() { return S_OK; }

// The size is zeroed first and filled in only after the last byte is written. A write that fails
// midway therefore leaves 0 there, though the stream may already hold part of the file.
HRESULT PictureObject::SaveAsFile(LPSTREAM pStream, BOOL, LONG* pCbSize) {
  if (pCbSize != nullptr) *pCbSize = 0;
  if (pStream == nullptr) return E_POINTER;
  if (!pixels_) return E_FAIL;
  std::vector<uint8_t> file;
  try {
    file = BmpFile(*pixels_);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (file.empty()) return E_FAIL;
  // A stream may take less than it was given and still succeed; the rest
  // goes in further writes, and one that takes nothing ends the save.
  size_t done = 0;
  while (done < file.size()) {
    ULONG written = 0;
    const HRESULT hr =
        pStream->Write(file.data() + done, static_cast<ULONG>(file.size() - done), &written);
    if (FAILED(hr)) return hr;
    if (written == 0) return STG_E_MEDIUMFULL;
    // Capped at what was left, so a stream that reports more than it was given cannot push done
    // past the end.
    done += std::min<size_t>(written, file.size() - done);
  }
  if (pCbSize != nullptr) *pCbSize = static_cast<LONG>(file.size());
  return S_OK;
}

HRESULT PictureObject::get_Attributes(DWORD* pDwAttr) {
  if (pDwAttr == nullptr) return E_POINTER;
  // Neither scalable nor transparent.
  *pDwAttr = 0;
  return S_OK;
}

HRESULT PictureObject::GetTypeInfoCount(UINT* pctinfo) {
  if (pctinfo == nullptr) return E_POINTER;
  *pctinfo = 0;
  return S_OK;
}

// With a type info count of 0, every index is out of range.
HRESULT PictureObject::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo == nullptr) return E_POINTER;
  *ppTInfo = nullptr;
  return DISP_E_BADINDEX;
}

HRESULT PictureObject::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                                     DISPID* rgDispId) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (cNames == 0) return S_OK;
  if (rgszNames == nullptr || rgDispId == nullptr) return E_POINTER;
  // All ids are set to unknown first, so entries after the first hold a defined value even when
  // the call fails. For "Width" plus one argument name, the first id is found, the second stays
  // unknown and the answer is DISP_E_UNKNOWNNAME.
  for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
  if (rgszNames[0] != nullptr) {
    for (const Property& property : kProperties) {
      if (SameName(rgszNames[0], property.name)) rgDispId[0] = property.dispid;
    }
  }
  // The properties take no arguments, so no further name is known.
  return rgDispId[0] != DISPID_UNKNOWN && cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

// Checks run from interface id to member and flags to arguments, and the first failure decides the
// answer. A get combined with the method flag is accepted, as some callers cannot tell the two
// apart.
HRESULT PictureObject::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags,
                              DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO*, UINT*) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  bool known = false;
  for (const Property& property : kProperties) known = known || property.dispid == dispIdMember;
  // Every property is read-only here (hPal takes no palette but null), so a
  // put finds no member, as a method call without the get flag does.
  if (!known || (wFlags & DISPATCH_PROPERTYGET) == 0 ||
      (wFlags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) {
    return DISP_E_MEMBERNOTFOUND;
  }
  if (pDispParams != nullptr) {
    if (pDispParams->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (pDispParams->cArgs != 0) return DISP_E_BADPARAMCOUNT;
  }
  // Built in a local, so the caller's VARIANT is written only on success; a null result pointer is
  // allowed.
  VARIANT result{};
  switch (dispIdMember) {
    case DISPID_PICT_HANDLE: {
      OLE_HANDLE handle = 0;
      get_Handle(&handle);
      result.vt = VT_I4;
      result.lVal = static_cast<LONG>(handle);
      break;
    }
    case DISPID_PICT_HPAL:
      result.vt = VT_I4;
      result.lVal = 0;
      break;
    case DISPID_PICT_TYPE:
      result.vt = VT_I2;
      result.iVal = type_;
      break;
    case DISPID_PICT_WIDTH:
      result.vt = VT_I4;
      get_Width(&result.lVal);
      break;
    case DISPID_PICT_HEIGHT:
      result.vt = VT_I4;
      get_Height(&result.lVal);
      break;
  }
  if (pVarResult != nullptr) *pVarResult = result;
  return S_OK;
}

}  // namespace kp::win

extern "C" {

// Exceptions are turned into HRESULTs here because the caller is on the other side of a C
// interface.
HRESULT OleCreatePictureIndirect(PICTDESC* lpPictDesc, REFIID riid, BOOL fOwn, void** lplpvObj) {
  if (lplpvObj == nullptr) return E_POINTER;
  *lplpvObj = nullptr;
  try {
    kp::win::PictureObject* picture = nullptr;
    if (HRESULT hr = kp::win::PictureObject::Create(lpPictDesc, fOwn != FALSE, picture);
        FAILED(hr)) {
      return hr;
    }
    const HRESULT hr = picture->QueryInterface(riid, lplpvObj);
    // Must come before Release: with no interface handed out, that Release destroys the picture,
    // and an owned handle would be deleted although the caller got an error and still holds it. On
    // success, QueryInterface has added the caller's reference and Release drops only the one from
    // Create.
    if (FAILED(hr)) picture->Disown();
    picture->Release();
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

}  // extern "C"
