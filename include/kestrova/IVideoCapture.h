// The control's automation interface and its event interface.
//
// IVideoCapture is a dual interface: its slots follow the seven of IDispatch
// in the order below, which never changes, and every member can also be
// called late-bound through IDispatch by name or DISPID. Every member answers
// S_OK; outcomes show only in the out values. A call from a thread other than
// the one that created the control answers RPC_E_WRONG_THREAD, and a null out
// pointer answers E_POINTER.
//
// _IVideoCaptureEvents is a dispinterface: a sink implements IDispatch and
// answers QueryInterface for DIID__IVideoCaptureEvents; the control calls its
// Invoke with the event's DISPID (see VideoCaptureEventId).
#pragma once

#include "Interfaces.h"
#include "Types.h"

// {02A67144-F2B2-4923-A931-EA1BA52A6738}: the VideoCapture class.
inline constexpr GUID CLSID_VideoCapture = {
    0x02A67144, 0xF2B2, 0x4923, {0xA9, 0x31, 0xEA, 0x1B, 0xA5, 0x2A, 0x67, 0x38}};
// {4A401DE2-7878-4E66-96BC-D9429A5EDFBE}: the KestrovaLib type library.
inline constexpr GUID LIBID_KestrovaLib = {
    0x4A401DE2, 0x7878, 0x4E66, {0x96, 0xBC, 0xD9, 0x42, 0x9A, 0x5E, 0xDF, 0xBE}};
// {F3FC30F7-E2E9-4519-8FEC-789DD131FC0A}: the IVideoCapture interface.
inline constexpr GUID IID_IVideoCapture = {
    0xF3FC30F7, 0xE2E9, 0x4519, {0x8F, 0xEC, 0x78, 0x9D, 0xD1, 0x31, 0xFC, 0x0A}};
// {1E19C694-5735-4595-AC8F-F65646806037}: the _IVideoCaptureEvents dispinterface.
inline constexpr GUID DIID__IVideoCaptureEvents = {
    0x1E19C694, 0x5735, 0x4595, {0xAC, 0x8F, 0xF6, 0x56, 0x46, 0x80, 0x60, 0x37}};
// {AA300540-6E5B-41E4-9321-A6C84D13494B}: the module's AppID.
inline constexpr GUID APPID_Kestrova = {
    0xAA300540, 0x6E5B, 0x41E4, {0x93, 0x21, 0xA6, 0xC8, 0x4D, 0x13, 0x49, 0x4B}};

// Counting from 0, IDispatch ends at slot 6, so StartPreview is slot 7 and StopPreview slot 8. A
// compiled caller uses these numbers, and an inserted or moved member would make it call the wrong
// function. There is no virtual destructor, because it would take up slots too; objects are let go
// through Release.
struct IVideoCapture : IDispatch {
  // As the call answers S_OK either way, pVal is the only sign of success. VARIANT_TRUE is -1, so
  // compare with the named constants and not with 1.
  virtual HRESULT STDMETHODCALLTYPE StartPreview(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE StopPreview() = 0;
  // The caller keeps ownership of FileName, as COM requires for an in parameter.
  // CaptureClient::StartRecording refuses a name with a NUL inside, since cutting it there would
  // name another file.
  virtual HRESULT STDMETHODCALLTYPE StartCapture(BSTR FileName, VARIANT_BOOL* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE StopCapture() = 0;
  virtual HRESULT STDMETHODCALLTYPE Copy() = 0;
  // The caller receives the array and must release it with SafeArrayDestroy. It takes four bytes a
  // pixel, so an 800 x 600 picture is 1,920,000 bytes.
  virtual HRESULT STDMETHODCALLTYPE GetCurFrame(SAFEARRAY** pArray) = 0;
  // The still benchmarks use Type 0 for BMP, 1 for JPEG, 2 for GIF, 3 for TIFF and 4 for PNG.
  virtual HRESULT STDMETHODCALLTYPE SaveCurFrame(BSTR FileName, LONG Type, VARIANT_BOOL* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE ResetVideoSettings() = 0;
  // By COM's rules a BSTR handed out belongs to the caller, who frees it with SysFreeString.
  virtual HRESULT STDMETHODCALLTYPE GetCaptureDriverNameByIndex(LONG Index, BSTR* Name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCaptureDriverVersionByIndex(LONG Index, BSTR* Version) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVideoWidth(LONG Index, LONG* Width) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVideoHeight(LONG Index, LONG* Height) = 0;
  virtual HRESULT STDMETHODCALLTYPE StartBroadcast(LONG Port, VARIANT_BOOL* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE StopBroadcast() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProfileName(LONG Index, BSTR* ProfileName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetClientIPasString(LONG Index, BSTR* str) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetClientIPasLong(LONG Index, LONG* ip) = 0;
  // From here on most members are property accessors. A get_ and put_ pair forms one property for
  // late-bound callers, and a get_ without a put_ is read-only. CaptureClient stops counting
  // drivers at the first index without a description.
  virtual HRESULT STDMETHODCALLTYPE get_CaptureDriverCount(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CaptureDriverIndex(LONG* pVal) = 0;
  // CaptureClient::ConnectDriver stores a new index only after the driver has connected, so a
  // refused one leaves the old index in place.
  virtual HRESULT STDMETHODCALLTYPE put_CaptureDriverIndex(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_VideoSizeIndex(LONG* pVal) = 0;
  // CaptureClient::SelectVideoSize stores the index unchecked. One out of range yields no chosen
  // size, and StartStreaming then returns false. A successful probe sets the index to 0, the
  // smallest accepted size.
  virtual HRESULT STDMETHODCALLTYPE put_VideoSizeIndex(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_VideoSizeCount(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_VideoWidth(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_VideoHeight(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CaptureDriverName(BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CaptureDriverVersion(BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsCapturingNow(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MotionDetectionEnable(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MotionDetectionEnable(VARIANT_BOOL newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Desaturate(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Desaturate(VARIANT_BOOL newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Brightness(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Brightness(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Contrast(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Contrast(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MotionDetectionLevel(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MotionDetectionLevel(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MotionDetectionInterval(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MotionDetectionInterval(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_JpegQuality(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_JpegQuality(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ShowDateTime(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ShowDateTime(VARIANT_BOOL newVal) = 0;
  // An OLE_COLOR holds red in its lowest byte, so 0x000000FF is red and 0x00FF0000 is blue. With
  // 0x80 in the top byte it names a system colour instead.
  virtual HRESULT STDMETHODCALLTYPE get_CapWindowBackColor(OLE_COLOR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_CapWindowBackColor(OLE_COLOR newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProfileIndex(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ProfileIndex(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProfileName(BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProfileCount(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AverageFrameRate(DOUBLE* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProfileVideoWidth(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProfileVideoHeight(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProfileVideoFrameRate(DOUBLE* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProfileAudioChannels(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProfileAudioSamplePerSec(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BroadcastIsRun(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_HostAddress(BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ComputerName(BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_VideoFormat(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_VideoFormat(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ClientCount(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EventDetectionEnable(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_EventDetectionEnable(VARIANT_BOOL newVal) = 0;
  // These two methods stand among the properties and must stay here: moving them up to the other
  // methods would shift the slots in between.
  virtual HRESULT STDMETHODCALLTYPE StartBackgroundDetect() = 0;
  virtual HRESULT STDMETHODCALLTYPE StopBackgroundDetect() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EventDetectionLevel(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_EventDetectionLevel(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EventDetectionMinSquare(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_EventDetectionMinSquare(LONG newVal) = 0;
  // The picture comes with a reference that the caller must give back through Release.
  virtual HRESULT STDMETHODCALLTYPE CaptureToVBPicture(IPictureDisp** pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EventColor(OLE_COLOR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_EventColor(OLE_COLOR newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Gamma(DOUBLE* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Gamma(DOUBLE newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomToFit(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomToFit(VARIANT_BOOL newVal) = 0;
  // CaptureClient::ShowVideoSourceDialog stops a running preview, opens the dialog and then starts
  // the preview again.
  virtual HRESULT STDMETHODCALLTYPE ShowVideoSourceDlg() = 0;
};

// A sink implements IDispatch and receives the events through Invoke.
struct _IVideoCaptureEvents : IDispatch {};

// DISPIDs of the events of _IVideoCaptureEvents.
enum VideoCaptureEventId : DISPID {
  // Sinks compare against these numbers, so a published value must keep its meaning. As no event
  // has more than one argument, a sink finds it in rgvarg[0].
  DISPID_OnMotionDetected = 1,           // (VARIANT_BOOL Motion)
  // CaptureClient::PollDeviceDetection connects to the device to prove that it is there and then
  // disconnects it, so detection does not leave it connected.
  DISPID_OnCaptureDeviceIsDetected = 2,  // ()
  // CaptureClient::WaitForCaptureEnd reports false before it waits and true afterwards. Messages
  // are still dispatched in between, so the host can call in during a stop.
  DISPID_OnEnableControls = 3,           // (VARIANT_BOOL Enable)
  // CaptureClient::ProbeVideoSizes sends 0, 20, 40, 60, 80 and 100, each before it tries a size.
  // The 100 therefore arrives before the smallest size has been tried.
  DISPID_OnStartUp = 4,                  // (long Percent)
  // Carries no number, so a sink that needs one reads ClientCount.
  DISPID_OnChangeClientCount = 5,        // ()
  DISPID_OnChangeEventCount = 6,         // (long Count)
};
