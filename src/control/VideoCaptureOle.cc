// The control as a container sees it beyond siting: its view (extent, hit
// testing, status), windowless activation refused cleanly, the active
// object, IOleControl, persistence, error-info support, property pages,
// quick activation and the data object.
//
// The saved state is the control's extent and nothing else, so a control
// loaded again has every property at its construction default. Its layout,
// in a stream (IPersistStreamInit) or in a storage's "Contents" stream
// (IPersistStorage), is three little-endian 32-bit words: the version
// kPersistVersion, "_cx" and "_cy" (the extent's width and height in
// HIMETRIC, each as an unsigned word). A stream that is shorter, or begins
// with another version, is refused and changes nothing.
#include <cstring>

#include "control/EntryGuard.h"
#include "control/KestrovaLib.h"
#include "control/VideoCaptureControl.h"
#include "platform/com/ComEnumerator.h"
#include "platform/com/ComPtr.h"

namespace kestrova {
namespace {

using FormatEnumerator =
    kp::ComEnumerator<IEnumFORMATETC, IID_IEnumFORMATETC, FORMATETC, kp::EnumCopyPlain>;

// The storage form of Load and Save both name the stream through this constant. Changing it would
// leave storages that are already saved without a stream Load can open.
constexpr OLECHAR kContentsStream[] = u"Contents";
// Three 4-byte words. Load demands exactly this many bytes and GetSizeMax reports the same figure,
// so a change of layout must change this count and kPersistVersion together, or old and new states
// could not be told apart.
constexpr ULONG kStateBytes = 12;

// What the data object offers: the current still as a DIB in global memory.
constexpr FORMATETC kStillFormat{CF_DIB, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};

// Whether a FORMATETC asks for what the data object has, as GetData and
// QueryGetData answer it.
HRESULT MatchStillFormat(const FORMATETC& asked) {
  // The checks run from format to medium and the first mismatch decides the answer, so a request
  // wrong in several ways gets the code of the earliest one. The target device (ptd) is not
  // compared: a request made for a particular device still matches.
  if (asked.cfFormat != kStillFormat.cfFormat) return DV_E_FORMATETC;
  if (asked.dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (asked.lindex != -1) return DV_E_LINDEX;
  // tymed is a set of bits, and the caller may list several media it can take. A request for
  // TYMED_HGLOBAL | TYMED_ISTREAM (1 | 4 = 5) passes because the global-memory bit is among them;
  // TYMED_ISTREAM alone (4) is refused.
  if ((asked.tymed & TYMED_HGLOBAL) == 0) return DV_E_TYMED;
  return S_OK;
}

// Writes the low byte first whatever the machine's own byte order, so a saved state reads the same
// everywhere. For example 5080 (0x13D8) becomes the bytes D8 13 00 00, which Word turns back into
// 5080. The buffer must have 4 bytes from at onwards.
void PutWord(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
// The inverse of PutWord. Each byte is widened to uint32_t before it is shifted: left as a
// promoted int, a top byte of 0x80 or more would be shifted into the sign bit.
uint32_t Word(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

// ---------------------------------------------------------------------------
// IViewObject2 and IViewObjectEx.

HRESULT VideoCaptureControl::GetExtent(DWORD dwDrawAspect, LONG, DVTARGETDEVICE*,
                                       SIZEL* lpsizel) try {
  RETURN_IF_WRONG_THREAD();
  // Hands over to the two-argument overload, so both forms of the question get one answer. The
  // page index and the target device play no part in it.
  return GetExtent(dwDrawAspect, lpsizel);
}
// The method body is a function try block and this macro supplies its catch clauses, which is why
// it stands after the closing brace. Handlers in this place cannot see the body's local variables,
// so whatever a method must release on an exception has to be owned by an object that releases it
// itself.
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetRect(DWORD dwAspect, RECTL* pRect) try {
  RETURN_IF_WRONG_THREAD();
  if (pRect == nullptr) return E_POINTER;
  if (dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  *pRect = RECTL{0, 0, extent_.cx, extent_.cy};
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetViewStatus(DWORD* pdwStatus) try {
  RETURN_IF_WRONG_THREAD();
  if (pdwStatus == nullptr) return E_POINTER;
  // The picture or the background covers the whole view.
  *pdwStatus = VIEWSTATUS_OPAQUE | VIEWSTATUS_SOLIDBKGND;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::QueryHitPoint(DWORD dwAspect, const RECT* pRectBounds, POINT ptlLoc,
                                           LONG, DWORD* pHitResult) try {
  RETURN_IF_WRONG_THREAD();
  if (pRectBounds == nullptr || pHitResult == nullptr) return E_POINTER;
  if (dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  // The bounds are half open: the left and top edges belong to the view, the right and bottom ones
  // do not. With bounds from 0 to 100, x = 99 is a hit and x = 100 is outside. Empty bounds
  // therefore contain no point.
  const bool inside = ptlLoc.x >= pRectBounds->left && ptlLoc.x < pRectBounds->right &&
                      ptlLoc.y >= pRectBounds->top && ptlLoc.y < pRectBounds->bottom;
  *pHitResult = inside ? HITRESULT_HIT : HITRESULT_OUTSIDE;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::QueryHitRect(DWORD dwAspect, const RECT* pRectBounds,
                                          const RECT* pRectLoc, LONG, DWORD* pHitResult) try {
  RETURN_IF_WRONG_THREAD();
  if (pRectBounds == nullptr || pRectLoc == nullptr || pHitResult == nullptr) return E_POINTER;
  if (dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  // Strict comparisons keep to the same half-open edges as QueryHitPoint: a rectangle that starts
  // at 100 only touches bounds that end at 100 and is reported outside. Partial overlap is enough
  // for a hit.
  const bool overlap = pRectLoc->left < pRectBounds->right && pRectLoc->right > pRectBounds->left &&
                       pRectLoc->top < pRectBounds->bottom && pRectLoc->bottom > pRectBounds->top;
  *pHitResult = overlap ? HITRESULT_HIT : HITRESULT_OUTSIDE;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetNaturalExtent(DWORD dwAspect, LONG, DVTARGETDEVICE*, HDC,
                                              DVEXTENTINFO*, SIZEL* pSizel) try {
  RETURN_IF_WRONG_THREAD();
  if (pSizel == nullptr) return E_POINTER;
  if (dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  // The picture's own size: the chosen frame size, at 96 pixels an inch.
  const std::optional<FrameSize> size = capture_.ChosenSize();
  // With no size chosen the call fails and *pSizel is left as it was. Otherwise the conversion
  // multiplies before it divides, to keep the fraction of 2540 / 96: 640 x 480 gives 16933 x
  // 12700, while dividing first would use 26 and give 16640 x 12480.
  if (!size) return E_FAIL;
  *pSizel = SIZEL{size->width * 2540 / 96, size->height * 2540 / 96};
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

// ---------------------------------------------------------------------------
// IOleInPlaceObjectWindowless and IOleInPlaceActiveObject.

HRESULT VideoCaptureControl::OnWindowMessage(UINT, WPARAM, LPARAM, LRESULT* plResult) try {
  RETURN_IF_WRONG_THREAD();
  // The result pointer is optional here, and is zeroed so that a caller that reads it despite
  // S_FALSE finds a defined value.
  if (plResult != nullptr) *plResult = 0;
  // Its own window receives its messages; none arrive through the
  // container.
  return S_FALSE;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetDropTarget(IDropTarget** ppDropTarget) try {
  RETURN_IF_WRONG_THREAD();
  if (ppDropTarget == nullptr) return E_POINTER;
  *ppDropTarget = nullptr;
  return E_NOTIMPL;  // nothing can be dropped on it
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::TranslateAccelerator(MSG* lpmsg) try {
  RETURN_IF_WRONG_THREAD();
  if (lpmsg == nullptr) return E_POINTER;
  return S_FALSE;  // not one of ours: the container goes on with it
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::OnFrameWindowActivate(BOOL) try {
  RETURN_IF_WRONG_THREAD();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::OnDocWindowActivate(BOOL) try {
  RETURN_IF_WRONG_THREAD();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) try {
  RETURN_IF_WRONG_THREAD();
  return S_OK;  // no toolbars to place
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::EnableModeless(BOOL) try {
  RETURN_IF_WRONG_THREAD();
  return S_OK;  // it shows no modeless window
}
KESTROVA_CATCH_RETURN_HRESULT()

// ---------------------------------------------------------------------------
// IOleControl.

HRESULT VideoCaptureControl::GetControlInfo(CONTROLINFO* pCI) try {
  RETURN_IF_WRONG_THREAD();
  if (pCI == nullptr) return E_POINTER;
  // A larger record than this one is accepted, since only the fields known here are written. cb
  // itself stays as the caller set it.
  if (pCI->cb < sizeof(CONTROLINFO)) return E_INVALIDARG;
  // No accelerator table and a count of zero tell the container that there are no keys to match on
  // this control's behalf.
  pCI->hAccel = nullptr;
  pCI->cAccel = 0;
  pCI->dwFlags = 0;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::OnMnemonic(MSG* pMsg) try {
  RETURN_IF_WRONG_THREAD();
  if (pMsg == nullptr) return E_POINTER;
  return S_OK;  // it has no mnemonics
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::OnAmbientPropertyChange(DISPID) try {
  RETURN_IF_WRONG_THREAD();
  return S_OK;  // it reads no ambient property
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::FreezeEvents(BOOL) try {
  RETURN_IF_WRONG_THREAD();
  return S_OK;  // events reach the sinks frozen or not
}
KESTROVA_CATCH_RETURN_HRESULT()

// ---------------------------------------------------------------------------
// IPersist, IPersistStreamInit, IPersistStorage.

HRESULT VideoCaptureControl::GetClassID(CLSID* pClassID) try {
  RETURN_IF_WRONG_THREAD();
  if (pClassID == nullptr) return E_POINTER;
  *pClassID = CLSID_VideoCapture;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::IsDirty() try {
  RETURN_IF_WRONG_THREAD();
  // Both answers are success codes, so a caller must compare with S_OK; SUCCEEDED would be true
  // for a clean control as well.
  return dirty_ ? S_OK : S_FALSE;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::Load(IStream* pStm) try {
  RETURN_IF_WRONG_THREAD();
  if (pStm == nullptr) return E_POINTER;
  uint8_t state[kStateBytes] = {};
  ULONG read = 0;
  const HRESULT hr = pStm->Read(state, kStateBytes, &read);
  if (FAILED(hr)) return hr;
  // A stream may report success and still deliver fewer bytes, at its end for instance, so the
  // count is checked apart from the HRESULT.
  if (read != kStateBytes) return STG_E_READFAULT;
  if (Word(state) != kPersistVersion) return E_FAIL;  // not a state of ours
  const uint32_t cx = Word(state + 4);
  const uint32_t cy = Word(state + 8);
  // The words are unsigned but the extent's fields are signed LONGs. 0x7FFFFFFF is the largest
  // value that fits; 0x80000000 would turn into a negative width or height.
  if (cx > 0x7FFFFFFFu || cy > 0x7FFFFFFFu) return E_FAIL;
  // The members are first touched here, after both words have passed, so a refused state leaves
  // the old extent and the dirty flag intact.
  extent_ = SIZEL{static_cast<LONG>(cx), static_cast<LONG>(cy)};
  dirty_ = false;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::Save(IStream* pStm, BOOL fClearDirty) try {
  RETURN_IF_WRONG_THREAD();
  if (pStm == nullptr) return E_POINTER;
  uint8_t state[kStateBytes];
  PutWord(state, kPersistVersion);
  // The offsets 4 and 8 must agree with the ones Load reads from.
  PutWord(state + 4, static_cast<uint32_t>(extent_.cx));
  PutWord(state + 8, static_cast<uint32_t>(extent_.cy));
  ULONG written = 0;
  const HRESULT hr = pStm->Write(state, kStateBytes, &written);
  if (FAILED(hr)) return hr;
  // A short write that reports success is still a failed save. Returning here leaves dirty_ set,
  // so the control goes on reporting unsaved changes.
  if (written != kStateBytes) return STG_E_MEDIUMFULL;
  // Cleared only once all 12 bytes are written, and only if the caller asks. A container that
  // saves a copy passes FALSE and the control stays dirty.
  if (fClearDirty) dirty_ = false;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetSizeMax(ULARGE_INTEGER* pCbSize) try {
  RETURN_IF_WRONG_THREAD();
  if (pCbSize == nullptr) return E_POINTER;
  // The exact size and not just an upper bound, as the state has no variable part.
  pCbSize->QuadPart = kStateBytes;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::InitNew() try {
  RETURN_IF_WRONG_THREAD();
  // A new control starts from the construction defaults, which it has.
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::InitNew(IStorage* pStg) try {
  RETURN_IF_WRONG_THREAD();
  if (pStg == nullptr) return E_POINTER;
  // Overload resolution picks the stream form, which takes no argument. The storage is only
  // checked for null: nothing is written to it until Save.
  return InitNew();
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::Load(IStorage* pStg) try {
  RETURN_IF_WRONG_THREAD();
  if (pStg == nullptr) return E_POINTER;
  kp::ComPtr<IStream> stream;
  // Compound files open a stream inside a storage only in exclusive share mode, so
  // STGM_SHARE_EXCLUSIVE is required even for reading.
  const HRESULT hr = pStg->OpenStream(kContentsStream, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                      stream.GetAddressOf());
  if (FAILED(hr)) return hr;
  if (!stream) return E_POINTER;
  // The stream form does the validation, so both kinds of persistence refuse the same states. The
  // ComPtr releases the stream on return, whatever the outcome.
  return Load(stream.Get());
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::Save(IStorage* pStgSave, BOOL) try {
  RETURN_IF_WRONG_THREAD();
  if (pStgSave == nullptr) return E_POINTER;
  kp::ComPtr<IStream> stream;
  // STGM_CREATE replaces a "Contents" stream left by an earlier save; without it, a second save
  // into the same storage would fail because the name is taken.
  const HRESULT hr =
      pStgSave->CreateStream(kContentsStream, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                             0, 0, stream.GetAddressOf());
  if (FAILED(hr)) return hr;
  if (!stream) return E_POINTER;
  return Save(stream.Get(), TRUE);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::SaveCompleted(IStorage*) try {
  RETURN_IF_WRONG_THREAD();
  return S_OK;  // no storage is held between calls
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::HandsOffStorage() try {
  RETURN_IF_WRONG_THREAD();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

// ---------------------------------------------------------------------------
// ISupportErrorInfo, ISpecifyPropertyPages, IQuickActivate.

HRESULT VideoCaptureControl::InterfaceSupportsErrorInfo(REFIID riid) try {
  // Answers from its argument and a constant alone and touches no member of the control, so it
  // does without the thread check its neighbours make.
  return riid == IID_IVideoCapture ? S_OK : S_FALSE;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetPages(CAUUID* pPages) try {
  RETURN_IF_WRONG_THREAD();
  if (pPages == nullptr) return E_POINTER;
  // Zero pages with a null array is a successful answer, and leaves the caller no memory to free.
  pPages->cElems = 0;
  pPages->pElems = nullptr;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::QuickActivate(QACONTAINER* pQaContainer, QACONTROL* pQaControl) try {
  RETURN_IF_WRONG_THREAD();
  if (pQaContainer == nullptr || pQaControl == nullptr) return E_POINTER;
  // The container's record must reach the event sink; the control's must
  // be whole.
  if (pQaContainer->cbSize < offsetof(QACONTAINER, dwAmbientFlags) ||
      pQaControl->cbSize < sizeof(QACONTROL))
    return E_INVALIDARG;
  // The caller's size is kept across the clearing, which covers only the fields of QACONTROL known
  // here even if the record is larger. After it, a cookie reads 0 when the container passed no
  // sink for it.
  const ULONG size = pQaControl->cbSize;
  std::memset(pQaControl, 0, sizeof(QACONTROL));
  pQaControl->cbSize = size;
  // The site is set before any sink is connected, so if it is refused no connection has been made
  // that would have to be undone.
  if (const HRESULT hr = SetClientSite(pQaContainer->pClientSite); FAILED(hr)) return hr;
  // Both sinks are optional. Each cookie goes straight into the control's record, where the
  // container finds it to disconnect with later.
  if (pQaContainer->pUnkEventSink != nullptr)
    events_.Advise(pQaContainer->pUnkEventSink, &pQaControl->dwEventCookie);
  if (pQaContainer->pPropertyNotifySink != nullptr)
    propertyNotify_.Advise(pQaContainer->pPropertyNotifySink, &pQaControl->dwPropNotifyCookie);
  pQaControl->dwMiscStatus = kMiscStatus;
  // The same flags GetViewStatus reports; the two must be changed together, as a container that
  // activates this way may not ask again.
  pQaControl->dwViewStatus = VIEWSTATUS_OPAQUE | VIEWSTATUS_SOLIDBKGND;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::SetContentExtent(SIZEL* pSizel) try {
  RETURN_IF_WRONG_THREAD();
  return SetExtent(DVASPECT_CONTENT, pSizel);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetContentExtent(SIZEL* pSizel) try {
  RETURN_IF_WRONG_THREAD();
  return GetExtent(DVASPECT_CONTENT, pSizel);
}
KESTROVA_CATCH_RETURN_HRESULT()

// ---------------------------------------------------------------------------
// IProvideClassInfo and IProvideClassInfo2.

HRESULT VideoCaptureControl::GetClassInfo(ITypeInfo** ppTI) try {
  RETURN_IF_WRONG_THREAD();
  return KestrovaTypeInfo(CLSID_VideoCapture, ppTI);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetGUID(DWORD dwGuidKind, GUID* pGUID) try {
  RETURN_IF_WRONG_THREAD();
  if (pGUID == nullptr) return E_POINTER;
  *pGUID = GUID_NULL;
  // Only the default event interface can be asked for. For another kind the caller gets GUID_NULL,
  // stored above, along with the error.
  if (dwGuidKind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
  *pGUID = DIID__IVideoCaptureEvents;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

// ---------------------------------------------------------------------------
// IDataObject.

HRESULT VideoCaptureControl::GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) try {
  RETURN_IF_WRONG_THREAD();
  if (pformatetcIn == nullptr || pmedium == nullptr) return E_POINTER;
  // Cleared before the first check that can fail, so that on an error the medium reads as
  // TYMED_NULL and releasing it does nothing. It also leaves pUnkForRelease null, which is what
  // makes ReleaseStgMedium free the memory handle itself.
  std::memset(pmedium, 0, sizeof *pmedium);
  if (const HRESULT hr = MatchStillFormat(*pformatetcIn); FAILED(hr)) return hr;
  HGLOBAL still = stills_.MakeDib(StillStream());
  if (still == nullptr) return OLE_E_BLANK;  // no picture yet
  pmedium->tymed = TYMED_HGLOBAL;
  pmedium->hGlobal = still;  // the caller's, freed by ReleaseStgMedium
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) try {
  RETURN_IF_WRONG_THREAD();
  if (pformatetc == nullptr || pmedium == nullptr) return E_POINTER;
  // A request for the wrong format, aspect or index gets its own code first, so DV_E_TYMED below
  // also tells the caller that the rest of the request was right and that GetData is the call to
  // use.
  if (const HRESULT hr = MatchStillFormat(*pformatetc); FAILED(hr)) return hr;
  return DV_E_TYMED;  // a still's size is known only once it is made
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::QueryGetData(FORMATETC* pformatetc) try {
  RETURN_IF_WRONG_THREAD();
  if (pformatetc == nullptr) return E_POINTER;
  // Judges the request only and does not look for a picture, so S_OK here can still be followed by
  // OLE_E_BLANK from GetData.
  return MatchStillFormat(*pformatetc);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetCanonicalFormatEtc(FORMATETC* pformatectIn,
                                                   FORMATETC* pformatetcOut) try {
  RETURN_IF_WRONG_THREAD();
  if (pformatectIn == nullptr || pformatetcOut == nullptr) return E_POINTER;
  *pformatetcOut = *pformatectIn;
  // Stills do not depend on a target device, so the canonical form drops it. That also keeps the
  // copied structure from sharing the caller's ptd pointer. The input is not matched against the
  // offered format.
  pformatetcOut->ptd = nullptr;
  return DATA_S_SAMEFORMATETC;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::SetData(FORMATETC*, STGMEDIUM*, BOOL) try {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;  // the picture comes from the camera only
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::EnumFormatEtc(DWORD dwDirection,
                                           IEnumFORMATETC** ppenumFormatEtc) try {
  RETURN_IF_WRONG_THREAD();
  if (ppenumFormatEtc == nullptr) return E_POINTER;
  *ppenumFormatEtc = nullptr;
  // Formats are listed for reading only, in keeping with SetData, which accepts none. The caller's
  // pointer is already null at this point.
  if (dwDirection != DATADIR_GET) return E_NOTIMPL;
  *ppenumFormatEtc = FormatEnumerator::Create({kStillFormat});
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD* pdwConnection) try {
  RETURN_IF_WRONG_THREAD();
  // Zero is no valid connection, so a caller that ignores the error holds no cookie that looks
  // usable. The pointer may be null.
  if (pdwConnection != nullptr) *pdwConnection = 0;
  return OLE_E_ADVISENOTSUPPORTED;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::DUnadvise(DWORD) try {
  RETURN_IF_WRONG_THREAD();
  return OLE_E_ADVISENOTSUPPORTED;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::EnumDAdvise(IEnumSTATDATA** ppenumAdvise) try {
  RETURN_IF_WRONG_THREAD();
  if (ppenumAdvise != nullptr) *ppenumAdvise = nullptr;
  return OLE_E_ADVISENOTSUPPORTED;
}
KESTROVA_CATCH_RETURN_HRESULT()

}  // namespace kestrova
