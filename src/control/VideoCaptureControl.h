// VideoCaptureControl: the implementation object of the VideoCapture class.
// It keeps the control's identity, its automation members and their
// settings, the events, the control's window with its two timers (timer 1
// measures motion, timer 2 polls for a device whose connection was refused),
// and the order in which it calls its rooms:
//   - CaptureClient (capture/): the capture window, drivers, formats,
//     streaming, the stops and their wait, the capture callbacks;
//   - FramePump (pipeline/): every frame's stages, handing the finished
//     frame to its sinks;
//   - PreviewDisplay (display/): the pump's first sink;
//   - StillImages (stills/): the still-image members' work;
//   - WriterController (wmv/): the two Windows Media writers with their
//     profile lists (the profile members read the broadcaster's) and the
//     one that writes.
// Each room owns its state; the control holds none of it.
//
// Threads. The control belongs to the thread that created it (the host's
// apartment thread): every automation call, every window message and both
// timers run there, and a call from any other thread answers
// RPC_E_WRONG_THREAD. The capture thread enters the rooms only through the
// capture window's callbacks and reports back by posting to the control's
// window, so OnChangeEventCount fires on the control's thread, in frame
// order, and a writer whose output failed is ended there too.
//
// No C++ exception leaves an entry point (control/EntryGuard.h).
//
// Each instance owns all of its state; only the motion threshold
// (MotionDetectionLevel) is one value for the whole module.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/CaptureClient.h"
#include "control/EventConnectionPoint.h"
#include "display/PreviewDisplay.h"
#include "kestrova/IVideoCapture.h"
#include "pipeline/FramePump.h"
#include "platform/com/ComObject.h"
#include "platform/com/OleControl.h"
#include "platform/com/Persist.h"
#include "platform/com/TypeInfo.h"
#include "platform/win/Win.h"
#include "stills/StillImages.h"
#include "wmv/WriterController.h"

namespace kestrova {

class VideoCaptureControl final
    : public kp::ComObject<VideoCaptureControl, IVideoCapture, IViewObjectEx,
                           IOleInPlaceObjectWindowless, IOleInPlaceActiveObject, IOleControl,
                           IOleObject, IPersistStreamInit, ISupportErrorInfo,
                           IConnectionPointContainer, ISpecifyPropertyPages, IQuickActivate,
                           IPersistStorage, IDataObject, IProvideClassInfo2>,
      public FrameEvents,
      public CaptureEvents {
 public:
  // The timers of the control's window.
  static constexpr UINT_PTR kMotionTimer = 1;
  // Timer 1's period while a broadcast runs: the client poll.
  static constexpr UINT kBroadcastPeriod = 1000;
  static constexpr UINT_PTR kDeviceDetectionTimer = CaptureClient::kDeviceDetectionTimer;
  // Posted by the capture thread with a region count in wParam.
  static constexpr UINT kEventCountMessage = WM_APP + 0x101;
  // Posted by the capture thread when the end of a capture was reported, so
  // that a waiting stop wakes.
  static constexpr UINT kCaptureEndMessage = WM_APP + 0x102;
  // Posted by a final Release on another thread: destroy the control here.
  static constexpr UINT kFinalReleaseMessage = WM_APP + 0x103;
  // Posted by the capture thread when the active writer's output failed.
  static constexpr UINT kWriterFailureMessage = WM_APP + 0x104;
  // The base of the control window class's name (see CreateControlWindow).
  static constexpr const char* kWindowClass = "KestrovaVideoCapture";

  // Creates a control for the calling thread (FinalConstruct has run),
  // holding one reference for the caller.
  static VideoCaptureControl* Create();

  static std::span<const kp::InterfaceEntry> InterfaceTable();

  // Called by the final Release. On the control's thread the control goes
  // at once; on another thread its destruction is handed to its own thread
  // through its window, so that it is never freed while the window can
  // still deliver a message to it.
  void DestroyOnFinalRelease();

  // Creates the control's window as a child of `parent` at `rect` (in the
  // parent's client coordinates), as in-place activation does. Its first
  // WM_SIZE creates the capture window and lists the drivers. Answers the
  // window, or null when there already is one or creation failed.
  HWND CreateControlWindow(HWND parent, const RECT& rect);
  HWND ControlWindow() const { return controlWindow_; }
  HWND CaptureWindow() const { return capture_.CaptureWindow(); }

  // The rooms, for the control's own tests and benchmarks.
  FramePump& Pump() { return pump_; }
  CaptureClient& Capture() { return capture_; }
  PreviewDisplay& Display() { return display_; }
  WriterController& Writers() { return writers_; }
  // The Windows Media writers (null only when memory ran out at
  // construction).
  const WmvBroadcaster* Broadcaster() const { return writers_.Broadcaster(); }
  WmvBroadcaster* Broadcaster() { return writers_.Broadcaster(); }
  const WmvFileRecorder* Recorder() const { return writers_.Recorder(); }

  // FrameEvents, on the capture thread.
  void PostEventCount(int32_t count) override;
  void PostWriterFailure() override;
  // CaptureEvents.
  void OnStartUp(int32_t percent) override;
  void OnEnableControls(bool enable) override;
  void OnCaptureEnd() override;
  void OnCaptureWindows(HWND owner, HWND captureWindow, POINT captureOrigin) override;
  void OnStreamState(bool running, int32_t width, int32_t height) override;
  void OnFormatApplied() override;
  void OnClearPicture() override;
  bool OnWriterRecordingStart(std::u16string_view fileName) override;
  void OnWriterRecordingStop() override;
  void OnStreamLost() override;

  // IDispatch.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                          DISPID* rgDispId) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                   DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                   EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  // IConnectionPointContainer.
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // IVideoCapture, in slot order.
  HRESULT STDMETHODCALLTYPE StartPreview(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE StopPreview() override;
  HRESULT STDMETHODCALLTYPE StartCapture(BSTR FileName, VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE StopCapture() override;
  HRESULT STDMETHODCALLTYPE Copy() override;
  HRESULT STDMETHODCALLTYPE GetCurFrame(SAFEARRAY** pArray) override;
  HRESULT STDMETHODCALLTYPE SaveCurFrame(BSTR FileName, LONG Type, VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE ResetVideoSettings() override;
  HRESULT STDMETHODCALLTYPE GetCaptureDriverNameByIndex(LONG Index, BSTR* Name) override;
  HRESULT STDMETHODCALLTYPE GetCaptureDriverVersionByIndex(LONG Index, BSTR* Version) override;
  HRESULT STDMETHODCALLTYPE GetVideoWidth(LONG Index, LONG* Width) override;
  HRESULT STDMETHODCALLTYPE GetVideoHeight(LONG Index, LONG* Height) override;
  HRESULT STDMETHODCALLTYPE StartBroadcast(LONG Port, VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE StopBroadcast() override;
  HRESULT STDMETHODCALLTYPE GetProfileName(LONG Index, BSTR* ProfileName) override;
  HRESULT STDMETHODCALLTYPE GetClientIPasString(LONG Index, BSTR* str) override;
  HRESULT STDMETHODCALLTYPE GetClientIPasLong(LONG Index, LONG* ip) override;
  HRESULT STDMETHODCALLTYPE get_CaptureDriverCount(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_CaptureDriverIndex(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_CaptureDriverIndex(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_VideoSizeIndex(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_VideoSizeIndex(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_VideoSizeCount(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_VideoWidth(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_VideoHeight(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_CaptureDriverName(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_CaptureDriverVersion(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_IsCapturingNow(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE get_MotionDetectionEnable(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE put_MotionDetectionEnable(VARIANT_BOOL newVal) override;
  HRESULT STDMETHODCALLTYPE get_Desaturate(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Desaturate(VARIANT_BOOL newVal) override;
  HRESULT STDMETHODCALLTYPE get_Brightness(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Brightness(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_Contrast(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Contrast(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_MotionDetectionLevel(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_MotionDetectionLevel(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_MotionDetectionInterval(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_MotionDetectionInterval(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_JpegQuality(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_JpegQuality(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_ShowDateTime(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE put_ShowDateTime(VARIANT_BOOL newVal) override;
  HRESULT STDMETHODCALLTYPE get_CapWindowBackColor(OLE_COLOR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_CapWindowBackColor(OLE_COLOR newVal) override;
  HRESULT STDMETHODCALLTYPE get_ProfileIndex(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_ProfileIndex(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_ProfileName(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_ProfileCount(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_AverageFrameRate(DOUBLE* pVal) override;
  HRESULT STDMETHODCALLTYPE get_ProfileVideoWidth(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_ProfileVideoHeight(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_ProfileVideoFrameRate(DOUBLE* pVal) override;
  HRESULT STDMETHODCALLTYPE get_ProfileAudioChannels(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_ProfileAudioSamplePerSec(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_BroadcastIsRun(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE get_HostAddress(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_ComputerName(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_VideoFormat(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_VideoFormat(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_ClientCount(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_EventDetectionEnable(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE put_EventDetectionEnable(VARIANT_BOOL newVal) override;
  HRESULT STDMETHODCALLTYPE StartBackgroundDetect() override;
  HRESULT STDMETHODCALLTYPE StopBackgroundDetect() override;
  HRESULT STDMETHODCALLTYPE get_EventDetectionLevel(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_EventDetectionLevel(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_EventDetectionMinSquare(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_EventDetectionMinSquare(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE CaptureToVBPicture(IPictureDisp** pVal) override;
  HRESULT STDMETHODCALLTYPE get_EventColor(OLE_COLOR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_EventColor(OLE_COLOR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Gamma(DOUBLE* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Gamma(DOUBLE newVal) override;
  HRESULT STDMETHODCALLTYPE get_ZoomToFit(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE put_ZoomToFit(VARIANT_BOOL newVal) override;
  HRESULT STDMETHODCALLTYPE ShowVideoSourceDlg() override;

  // IOleObject: what a container needs to site the control in one of its
  // windows. The user type and the verbs are the registry's (OLE_S_USEREG);
  // the members that mean nothing without compound documents answer
  // E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* pClientSite) override;
  HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** ppClientSite) override;
  HRESULT STDMETHODCALLTYPE SetHostNames(const OLECHAR* szContainerApp,
                                         const OLECHAR* szContainerObj) override;
  HRESULT STDMETHODCALLTYPE Close(DWORD dwSaveOption) override;
  HRESULT STDMETHODCALLTYPE SetMoniker(DWORD dwWhichMoniker, IMoniker* pmk) override;
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker,
                                       IMoniker** ppmk) override;
  HRESULT STDMETHODCALLTYPE InitFromData(IDataObject* pDataObject, BOOL fCreation,
                                         DWORD dwReserved) override;
  HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD dwReserved, IDataObject** ppDataObject) override;
  HRESULT STDMETHODCALLTYPE DoVerb(LONG iVerb, MSG* lpmsg, IOleClientSite* pActiveSite, LONG lindex,
                                   HWND hwndParent, const RECT* lprcPosRect) override;
  HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB** ppEnumOleVerb) override;
  HRESULT STDMETHODCALLTYPE Update() override;
  HRESULT STDMETHODCALLTYPE IsUpToDate() override;
  HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* pClsid) override;
  HRESULT STDMETHODCALLTYPE GetUserType(DWORD dwFormOfType, OLECHAR** pszUserType) override;
  HRESULT STDMETHODCALLTYPE SetExtent(DWORD dwDrawAspect, SIZEL* psizel) override;
  HRESULT STDMETHODCALLTYPE GetExtent(DWORD dwDrawAspect, SIZEL* psizel) override;
  HRESULT STDMETHODCALLTYPE Advise(IAdviseSink* pAdvSink, DWORD* pdwConnection) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwConnection) override;
  HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA** ppenumAdvise) override;
  HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD dwAspect, DWORD* pdwStatus) override;
  HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE* pLogpal) override;

  // IOleWindow and IOleInPlaceObject.
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* phwnd) override;
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL fEnterMode) override;
  HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override;
  HRESULT STDMETHODCALLTYPE UIDeactivate() override;
  HRESULT STDMETHODCALLTYPE SetObjectRects(const RECT* lprcPosRect,
                                           const RECT* lprcClipRect) override;
  HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override;

  // IViewObject: Draw reaches OnDraw.
  HRESULT STDMETHODCALLTYPE Draw(DWORD dwDrawAspect, LONG lindex, void* pvAspect,
                                 DVTARGETDEVICE* ptd, HDC hdcTargetDev, HDC hdcDraw,
                                 const RECTL* lprcBounds, const RECTL* lprcWBounds,
                                 ContinueCallback pfnContinue, uintptr_t dwContinue) override;
  HRESULT STDMETHODCALLTYPE GetColorSet(DWORD dwDrawAspect, LONG lindex, void* pvAspect,
                                        DVTARGETDEVICE* ptd, HDC hicTargetDev,
                                        LOGPALETTE** ppColorSet) override;
  HRESULT STDMETHODCALLTYPE Freeze(DWORD dwDrawAspect, LONG lindex, void* pvAspect,
                                   DWORD* pdwFreeze) override;
  HRESULT STDMETHODCALLTYPE Unfreeze(DWORD dwFreeze) override;
  HRESULT STDMETHODCALLTYPE SetAdvise(DWORD aspects, DWORD advf, IAdviseSink* pAdvSink) override;
  HRESULT STDMETHODCALLTYPE GetAdvise(DWORD* pAspects, DWORD* pAdvf,
                                      IAdviseSink** ppAdvSink) override;

  // IViewObject2 and IViewObjectEx: the extent, and a view that is opaque
  // and solid, hit where it lies.
  HRESULT STDMETHODCALLTYPE GetExtent(DWORD dwDrawAspect, LONG lindex, DVTARGETDEVICE* ptd,
                                      SIZEL* lpsizel) override;
  HRESULT STDMETHODCALLTYPE GetRect(DWORD dwAspect, RECTL* pRect) override;
  HRESULT STDMETHODCALLTYPE GetViewStatus(DWORD* pdwStatus) override;
  HRESULT STDMETHODCALLTYPE QueryHitPoint(DWORD dwAspect, const RECT* pRectBounds, POINT ptlLoc,
                                          LONG lCloseHint, DWORD* pHitResult) override;
  HRESULT STDMETHODCALLTYPE QueryHitRect(DWORD dwAspect, const RECT* pRectBounds,
                                         const RECT* pRectLoc, LONG lCloseHint,
                                         DWORD* pHitResult) override;
  HRESULT STDMETHODCALLTYPE GetNaturalExtent(DWORD dwAspect, LONG lindex, DVTARGETDEVICE* ptd,
                                             HDC hicTargetDev, DVEXTENTINFO* pExtentInfo,
                                             SIZEL* pSizel) override;

  // IOleInPlaceObjectWindowless: the control always has a window of its
  // own, so a message handed to it is not processed here.
  HRESULT STDMETHODCALLTYPE OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam,
                                            LRESULT* plResult) override;
  HRESULT STDMETHODCALLTYPE GetDropTarget(IDropTarget** ppDropTarget) override;

  // IOleInPlaceActiveObject: no accelerators, no borders, no modal state.
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG* lpmsg) override;
  HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL fActivate) override;
  HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL fActivate) override;
  HRESULT STDMETHODCALLTYPE ResizeBorder(const RECT* prcBorder, IOleInPlaceUIWindow* pUIWindow,
                                         BOOL fFrameWindow) override;
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL fEnable) override;

  // IOleControl: no mnemonics, no ambient properties read; events go on
  // while the container freezes them.
  HRESULT STDMETHODCALLTYPE GetControlInfo(CONTROLINFO* pCI) override;
  HRESULT STDMETHODCALLTYPE OnMnemonic(MSG* pMsg) override;
  HRESULT STDMETHODCALLTYPE OnAmbientPropertyChange(DISPID dispID) override;
  HRESULT STDMETHODCALLTYPE FreezeEvents(BOOL bFreeze) override;

  // IPersist, IPersistStreamInit and IPersistStorage: the saved state is
  // the extent alone (see VideoCaptureOle.cc for its layout).
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override;
  HRESULT STDMETHODCALLTYPE IsDirty() override;
  HRESULT STDMETHODCALLTYPE Load(IStream* pStm) override;
  HRESULT STDMETHODCALLTYPE Save(IStream* pStm, BOOL fClearDirty) override;
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* pCbSize) override;
  HRESULT STDMETHODCALLTYPE InitNew() override;
  HRESULT STDMETHODCALLTYPE InitNew(IStorage* pStg) override;
  HRESULT STDMETHODCALLTYPE Load(IStorage* pStg) override;
  HRESULT STDMETHODCALLTYPE Save(IStorage* pStgSave, BOOL fSameAsLoad) override;
  HRESULT STDMETHODCALLTYPE SaveCompleted(IStorage* pStgNew) override;
  HRESULT STDMETHODCALLTYPE HandsOffStorage() override;

  // ISupportErrorInfo: S_OK for IVideoCapture only.
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

  // ISpecifyPropertyPages: the control has none.
  HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pPages) override;

  // IQuickActivate: the site, both connections and the extent in one call.
  HRESULT STDMETHODCALLTYPE QuickActivate(QACONTAINER* pQaContainer,
                                          QACONTROL* pQaControl) override;
  HRESULT STDMETHODCALLTYPE SetContentExtent(SIZEL* pSizel) override;
  HRESULT STDMETHODCALLTYPE GetContentExtent(SIZEL* pSizel) override;

  // IDataObject: the current still as a CF_DIB in global memory.
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override;
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override;
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* pformatetc) override;
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* pformatectIn,
                                                  FORMATETC* pformatetcOut) override;
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium,
                                    BOOL fRelease) override;
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD dwDirection,
                                          IEnumFORMATETC** ppenumFormatEtc) override;
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                                    DWORD* pdwConnection) override;
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD dwConnection) override;
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** ppenumAdvise) override;

  // IProvideClassInfo and IProvideClassInfo2: the class's type information
  // from the module's type library, and the events' DIID.
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** ppTI) override;
  HRESULT STDMETHODCALLTYPE GetGUID(DWORD dwGuidKind, GUID* pGUID) override;

  // What GetMiscStatus reports.
  static constexpr DWORD kMiscStatus = OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE |
                                       OLEMISC_INSIDEOUT | OLEMISC_ACTIVATEWHENVISIBLE |
                                       OLEMISC_SETCLIENTSITEFIRST;
  static_assert(kMiscStatus == 0x00020191);
  // The version word that begins a saved state.
  static constexpr DWORD kPersistVersion = 0x0100;

  // The drawing hook of the container's paint path.
  HRESULT OnDraw(HDC hdc);

  // State, for the control's own tests.
  bool FirstSizePending() const { return firstSizePending_; }

  // A stop that hears no end of capture gives up after this long.
  static constexpr DWORD kCaptureEndTimeout = CaptureClient::kCaptureEndTimeout;

 private:
  VideoCaptureControl();
  ~VideoCaptureControl() override;

  void FinalConstruct();
  void FinalRelease();

  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnSize();
  LRESULT OnTimer();
  LRESULT OnDestroy();

  bool OnControlThread() const;
  // A reference held for one call into the control (RETURN_IF_WRONG_THREAD);
  // none once the control is being destroyed, when calls still come from
  // its own teardown.
  class CallHold {
   public:
    explicit CallHold(VideoCaptureControl* control) : control_(control) {
      if (control_ != nullptr) control_->AddRef();
    }
    ~CallHold() {
      if (control_ != nullptr) control_->Release();
    }
    CallHold(const CallHold&) = delete;
    CallHold& operator=(const CallHold&) = delete;

   private:
    VideoCaptureControl* control_;
  };
  CallHold HoldDuringCall() { return CallHold(destroying_ ? nullptr : this); }
  // The size a still is taken at: the chosen size while a preview runs.
  std::optional<FrameSize> StillStream() const;
  bool BroadcastRuns() const;
  bool WriterWriting() const;
  void StartMotionTimer();
  // What a writer is fed: frames of `size` and the sound format last read.
  WriterInputs InputsFor(FrameSize size) const;
  // On the control thread: the active writer's output failed.
  void OnWriterFailure();
  // After the broadcast's writer ended: the frame rate is measured afresh
  // and motion detection goes on at its own period.
  void FollowBroadcastEnd();

  // Event firing, on the control's thread.
  void FireOnMotionDetected(VARIANT_BOOL motion);
  void FireOnCaptureDeviceIsDetected();
  void FireOnEnableControls(VARIANT_BOOL enable);
  void FireOnStartUp(int32_t percent);
  void FireOnChangeClientCount();
  void FireOnChangeEventCount(int32_t count);

  // Keeps the drawing library started for the control's life. Declared
  // before the pump, so it ends after every drawing object of the stages.
  class GdiplusSession {
   public:
    GdiplusSession() {
      GdiplusStartupInput input;
      if (GdiplusStartup(&token_, &input, nullptr) != Ok) token_ = 0;
    }
    ~GdiplusSession() {
      if (token_ != 0) GdiplusShutdown(token_);
    }
    GdiplusSession(const GdiplusSession&) = delete;
    GdiplusSession& operator=(const GdiplusSession&) = delete;

   private:
    uintptr_t token_ = 0;
  };

  const DWORD controlThread_;
  EventConnectionPoint events_;
  // Property changes, for containers that watch them: the control's
  // properties are not bindable, so nothing is sent through it.
  EventConnectionPoint propertyNotify_;
  GdiplusSession gdiplus_;
  // Declared before the pump, whose sink it is, so that it outlives it.
  PreviewDisplay display_;
  FramePump pump_;
  CaptureClient capture_;
  StillImages stills_;
  // Its writers are made by FinalConstruct (the broadcaster first); the
  // writers go before the pump that feeds them.
  WriterController writers_;

  // The control's window; the capture window is its child.
  HWND controlWindow_ = nullptr;
  // The window the capture thread posts to; cleared when the window goes.
  std::atomic<HWND> eventWindow_{nullptr};
  bool releasing_ = false;
  bool destroying_ = false;  // the destructor has begun

  // Settings and flags, with their construction defaults.
  bool firstSizePending_ = true;
  bool motionDetectionEnable_ = false;
  int32_t motionDetectionInterval_ = 250;
  int32_t jpegQuality_ = 90;
  // The container's site, held from SetClientSite until it is replaced.
  IOleClientSite* clientSite_ = nullptr;
  // The extent the container gave, in HIMETRIC; 640 x 480 pixels at 96 dpi.
  SIZEL extent_{16933, 12700};
  // The extent changed since it was last saved.
  bool dirty_ = false;
  // The view's advise sink (IAdviseSink), held from SetAdvise.
  IUnknown* viewAdvise_ = nullptr;
  DWORD viewAdviseAspects_ = 0;
  DWORD viewAdviseFlags_ = 0;
  // The object's advise sinks (IAdviseSink), cookie = position + 1.
  std::vector<IUnknown*> objectAdvises_;
};

}  // namespace kestrova
