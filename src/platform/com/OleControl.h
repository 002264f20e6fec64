// The interfaces through which a container sites a control in one of its
// windows: the object and its client site, in-place activation, the window
// behind it, and drawing the object into a container's device context.
// Structs of pure virtual methods in their documented slot order, as in
// Interfaces.h. Types only passed through (monikers, data objects, verb and
// advise enumerators, palettes, target devices, frames) are opaque here.
#pragma once

#include "platform/com/Interfaces.h"
#include "platform/win/Win.h"

// Describes both sides of the conversation between an embedded control and its container. The
// container gives the object a client site, then asks it through DoVerb to show or activate
// itself. The object queries that site for its in-place side, asks permission, reports each stage
// of activation and obtains the parent window and rectangles. From then on the container moves the
// object with SetObjectRects, while a view that has no window of its own can be painted through
// Draw. Deactivation and closing undo these steps, and the site is released at the end.
struct IMoniker;
struct IDataObject;
struct IEnumOLEVERB;
struct IAdviseSink;
struct IEnumSTATDATA;
struct IOleContainer;
struct IOleInPlaceFrame;
struct IOleInPlaceUIWindow;
struct LOGPALETTE;
struct DVTARGETDEVICE;
struct OLEINPLACEFRAMEINFO;

using SIZEL = SIZE;
using RECTL = RECT;

// Verbs and aspects the control understands.
inline constexpr LONG OLEIVERB_PRIMARY = 0;
// Negative verbs are predefined for all objects, while zero and above belong to the object itself,
// with 0 as its default action.
inline constexpr LONG OLEIVERB_SHOW = -1;
inline constexpr LONG OLEIVERB_INPLACEACTIVATE = -5;
// UI activation goes further than in-place activation: the object also takes the focus and may
// show its own menus and tools, where -5 merely brings up its window.
inline constexpr LONG OLEIVERB_UIACTIVATE = -4;
inline constexpr DWORD DVASPECT_CONTENT = 1;
// Because this value is 0, a Close call passing plain zero asks for changed data to be saved.
inline constexpr DWORD OLECLOSE_SAVEIFDIRTY = 0;
inline constexpr DWORD OLECLOSE_NOSAVE = 1;
// The cast turns a value with the top bit set into a negative HRESULT, which is what FAILED tests.
inline constexpr HRESULT OLE_E_NOCONNECTION = static_cast<HRESULT>(0x80040004);
inline constexpr HRESULT OLE_E_NOTRUNNING = static_cast<HRESULT>(0x80040005);
inline constexpr HRESULT OLEOBJ_E_NOVERBS = static_cast<HRESULT>(0x80040180);
// The top bit is clear here, so this is a success code: SUCCEEDED accepts it, and a caller that
// must know the verb was not recognised has to compare for it.
inline constexpr HRESULT OLEOBJ_S_INVALIDVERB = static_cast<HRESULT>(0x00040181);
inline constexpr HRESULT DV_E_DVASPECT = static_cast<HRESULT>(0x8004006B);

// Shared base of the in-place object and the in-place site. Its two methods take slots 3 and 4, so
// the methods of both derived interfaces start at slot 5.
struct IOleWindow : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetWindow(HWND* phwnd) = 0;
  virtual HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL fEnterMode) = 0;
};

struct IOleInPlaceObject : IOleWindow {
  virtual HRESULT STDMETHODCALLTYPE InPlaceDeactivate() = 0;
  virtual HRESULT STDMETHODCALLTYPE UIDeactivate() = 0;
  // The first rectangle gives the full position and the second the part that may show, both in the
  // parent window's client coordinates. With a position from 0 to 200 across and a clip from 0 to
  // 150, the control keeps its width of 200 but shows 150.
  virtual HRESULT STDMETHODCALLTYPE SetObjectRects(const RECT* lprcPosRect,
                                                   const RECT* lprcClipRect) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReactivateAndUndo() = 0;
};

struct IOleClientSite : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SaveObject() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker,
                                               IMoniker** ppmk) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** ppContainer) = 0;
  virtual HRESULT STDMETHODCALLTYPE ShowObject() = 0;
  virtual HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL fShow) = 0;
  virtual HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() = 0;
};

struct IOleInPlaceSite : IOleWindow {
  // A refusal is S_FALSE, which SUCCEEDED also accepts, so the caller must compare with S_OK
  // before it goes on to OnInPlaceActivate and OnUIActivate.
  virtual HRESULT STDMETHODCALLTYPE CanInPlaceActivate() = 0;
  virtual HRESULT STDMETHODCALLTYPE OnInPlaceActivate() = 0;
  virtual HRESULT STDMETHODCALLTYPE OnUIActivate() = 0;
  // Both interface pointers come back as references the caller releases. ppDoc yields null when
  // the document window is the frame window itself.
  virtual HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** ppFrame,
                                                     IOleInPlaceUIWindow** ppDoc,
                                                     RECT* lprcPosRect, RECT* lprcClipRect,
                                                     OLEINPLACEFRAMEINFO* lpFrameInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE Scroll(SIZE scrollExtant) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL fUndoable) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() = 0;
  virtual HRESULT STDMETHODCALLTYPE DiscardUndoState() = 0;
  virtual HRESULT STDMETHODCALLTYPE DeactivateAndUndo() = 0;
  // The object asks for a new position here and the site answers by calling SetObjectRects,
  // possibly before this call returns, so the object must be ready for that re-entry.
  virtual HRESULT STDMETHODCALLTYPE OnPosRectChange(const RECT* lprcPosRect) = 0;
};

struct IOleObject : IUnknown {
  // A null site detaches the object. Object and site commonly hold references to each other, so
  // this call is what breaks the cycle.
  virtual HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* pClientSite) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** ppClientSite) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHostNames(const OLECHAR* szContainerApp,
                                                 const OLECHAR* szContainerObj) = 0;
  virtual HRESULT STDMETHODCALLTYPE Close(DWORD dwSaveOption) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMoniker(DWORD dwWhichMoniker, IMoniker* pmk) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker,
                                               IMoniker** ppmk) = 0;
  virtual HRESULT STDMETHODCALLTYPE InitFromData(IDataObject* pDataObject, BOOL fCreation,
                                                 DWORD dwReserved) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD dwReserved,
                                                     IDataObject** ppDataObject) = 0;
  // lprcPosRect is in the client coordinates of hwndParent. pActiveSite is the site for this call
  // and need not be the one given to SetClientSite.
  virtual HRESULT STDMETHODCALLTYPE DoVerb(LONG iVerb, MSG* lpmsg, IOleClientSite* pActiveSite,
                                           LONG lindex, HWND hwndParent,
                                           const RECT* lprcPosRect) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB** ppEnumOleVerb) = 0;
  virtual HRESULT STDMETHODCALLTYPE Update() = 0;
  virtual HRESULT STDMETHODCALLTYPE IsUpToDate() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* pClsid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUserType(DWORD dwFormOfType, OLECHAR** pszUserType) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetExtent(DWORD dwDrawAspect, SIZEL* psizel) = 0;
  // Sizes are in HIMETRIC, hundredths of a millimetre, and not pixels: at 96 dpi, 100 pixels are
  // 100 x 2540 / 96, or 2646 after rounding.
  virtual HRESULT STDMETHODCALLTYPE GetExtent(DWORD dwDrawAspect, SIZEL* psizel) = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(IAdviseSink* pAdvSink, DWORD* pdwConnection) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwConnection) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD dwAspect, DWORD* pdwStatus) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE* pLogpal) = 0;
};

using ContinueCallback = BOOL(STDMETHODCALLTYPE*)(uintptr_t dwContinue);

// Derives straight from IUnknown, so a class that also implements IOleObject has several IUnknown
// bases. Its QueryInterface must pick one of them and return that same pointer for IID_IUnknown
// each time, since callers compare it to tell objects apart.
struct IViewObject : IUnknown {
  // pfnContinue may be null. Otherwise a long drawing calls it now and then with dwContinue, and a
  // FALSE answer stops the drawing. dwContinue is pointer-sized, so it can carry a context
  // address.
  virtual HRESULT STDMETHODCALLTYPE Draw(DWORD dwDrawAspect, LONG lindex, void* pvAspect,
                                         DVTARGETDEVICE* ptd, HDC hdcTargetDev, HDC hdcDraw,
                                         const RECTL* lprcBounds, const RECTL* lprcWBounds,
                                         ContinueCallback pfnContinue, uintptr_t dwContinue) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetColorSet(DWORD dwDrawAspect, LONG lindex, void* pvAspect,
                                                DVTARGETDEVICE* ptd, HDC hicTargetDev,
                                                LOGPALETTE** ppColorSet) = 0;
  // The value stored in pdwFreeze is the token Unfreeze takes to lift this particular freeze.
  virtual HRESULT STDMETHODCALLTYPE Freeze(DWORD dwDrawAspect, LONG lindex, void* pvAspect,
                                           DWORD* pdwFreeze) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unfreeze(DWORD dwFreeze) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAdvise(DWORD aspects, DWORD advf, IAdviseSink* pAdvSink) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAdvise(DWORD* pAspects, DWORD* pAdvf,
                                              IAdviseSink** ppAdvSink) = 0;
};

inline constexpr IID IID_IOleObject = {0x00000112, 0x0000, 0x0000,
                                       {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceObject = {0x00000113, 0x0000, 0x0000,
                                              {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// An object that offers IOleInPlaceObject can answer this identifier with the same pointer,
// because the base's slots come first in the derived table.
inline constexpr IID IID_IOleWindow = {0x00000114, 0x0000, 0x0000,
                                       {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleClientSite = {0x00000118, 0x0000, 0x0000,
                                           {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceSite = {0x00000119, 0x0000, 0x0000,
                                            {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IViewObject = {0x0000010D, 0x0000, 0x0000,
                                        {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
