// The media runtime: a profile manager that turns a profile's XML text into a
// profile, and a writer whose inputs follow the profile set on it.
//
// What holds today:
//   - WMCreateProfileManager, WMCreateWriter make the objects.
//   - IWMProfileManager::LoadProfileByData reads one `profile` element (the
//     catalogue's shape, WMSysPr9.prx beside the platform library): its
//     `name` attribute and its `streamconfig` elements, each with an
//     `inputname`, a `codec` (wmav2 for sound; wmv2 or wmv1 for video), a
//     `bitrate` and one child: <sound channels="" samplespersecond=""/> or
//     <video width="" height="" frameduration=""/> (frame duration in
//     100-nanosecond units). Text it cannot read answers E_INVALIDARG.
//   - IWMWriter::SetProfile gives the writer one input per distinct input
//     name, in the order the stream configurations name them. Each input's
//     media type starts as its default format: 16-bit PCM with the
//     profile's channels and rate for sound, bottom-up RGB24 of the
//     profile's size and frame duration for video.
//   - SetInputProps takes exactly those two kinds of media type, the sound
//     one on a sound input and the video one on a video input.
//   - Writing: SetOutputFilename names the file, BeginWriting opens it with
//     the profile's encoders (wmv2 or wmv1, wmav2) in the `asf` format,
//     AllocateSample hands out buffers from a pool, WriteSample queues a
//     timed sample (100-ns units) for the writer's encoder thread without
//     waiting for it, and EndWriting completes and closes the file. The
//     states, and what each call answers in each, are in MediaWriter.h.
//   - Broadcasting: WMCreateWriterNetworkSink makes a network sink (it
//     answers IWMClientConnections too); IWMWriterAdvanced, which the
//     writer answers, attaches it while the writer is configured. While a
//     sink is attached the writer's packets also go to it as a live ASF
//     stream, and BeginWriting needs no file name (with one, the file and
//     the sink both get the stream). Open listens on a port (0 picks a free
//     one) of every interface, or of the one IPv4 address
//     KpNetworkSinkSetListenAddress names; HTTP clients get the plain ASF
//     stream, MMS-over-HTTP clients the framed one, each from the latest
//     key frame on; at most SetMaximumClients of them stream at once, the
//     next one answered 503; browsers get a page at / and the live
//     picture as Motion JPEG at /live.mjpg. NetworkSink.h says the rest.
//
// Answers: E_POINTER for a null out pointer; E_UNEXPECTED for an input call
// before a profile was set, or a call the writer's state does not take; E_INVALIDARG for an input
// number beyond the inputs, a refused media type or unreadable profile text;
// E_NOT_SUFFICIENT_BUFFER when a caller's buffer is too small (the needed
// size is still written back). No C++ exception leaves a call.
//
// Threads: every object is used on one thread at a time (the control's),
// except that a writer's AllocateSample and WriteSample may come from
// another thread (the capture thread) and sample buffers may be released
// on any.
#pragma once

#include "platform/capwindow/CapWindow.h"
#include "platform/com/Interfaces.h"
#include "platform/win/Win.h"

using WCHAR = OLECHAR;
using QWORD = uint64_t;
using REFERENCE_TIME = LONGLONG;

inline constexpr HRESULT E_NOT_SUFFICIENT_BUFFER = MakeHResult(0x8007007Au);

// Major types, subtypes and format types. The media-type identifiers follow
// the four-character-code pattern: the code in Data1, then the fixed tail.
inline constexpr GUID WMMEDIATYPE_Video = {
    0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID WMMEDIATYPE_Audio = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID WMMEDIASUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID WMMEDIASUBTYPE_RGB24 = {
    0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID WMFORMAT_VideoInfo = {
    0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID WMFORMAT_WaveFormatEx = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// A media type: pbFormat points at cbFormat bytes of a format block of
// the kind formattype names. When a media type is read into a caller's
// buffer, the format block follows the structure inside that buffer.
struct WM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;
};
static_assert(sizeof(WM_MEDIA_TYPE) == 88);

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;  // 100-nanosecond units
  BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88);
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40);

struct INSSBuffer : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetLength(DWORD* pdwLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetLength(DWORD dwLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pdwLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** ppdwBuffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppdwBuffer, DWORD* pdwLength) = 0;
};

// Names use the length-then-buffer protocol: with a null buffer the call
// writes the length in wide characters, terminator included; with a buffer
// of at least that many characters it writes the text.
struct IWMProfile : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetName(WCHAR* pwszName, DWORD* pcchName) = 0;
};

struct IWMProfileManager : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE LoadProfileByData(const WCHAR* pwszProfile,
                                                      IWMProfile** ppProfile) = 0;
};

// Media types use a size-then-buffer protocol: with a null buffer GetMediaType
// writes the size in bytes the media type and its format block need.
struct IWMMediaProps : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetType(GUID* pguidType) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMediaType(WM_MEDIA_TYPE* pType, DWORD* pcbType) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMediaType(WM_MEDIA_TYPE* pType) = 0;
};

// An input's properties: a copy of the input's media type, changed by
// SetMediaType and handed back to the writer by IWMWriter::SetInputProps.
struct IWMInputMediaProps : IWMMediaProps {
  // The input's name (the stream configurations' inputname).
  virtual HRESULT STDMETHODCALLTYPE GetConnectionName(WCHAR* pwszName, WORD* pcchName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGroupName(WCHAR* pwszName, WORD* pcchName) = 0;
};

// The writer's states: configured (a profile set, inputs chosen, a file
// named or a sink attached) → writing (BeginWriting, samples) → configured
// (EndWriting).
struct IWMWriter : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetProfile(IWMProfile* pProfile) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetOutputFilename(const WCHAR* pwszFilename) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInputCount(DWORD* pcInputs) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInputProps(DWORD dwInputNum,
                                                  IWMInputMediaProps** ppInput) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetInputProps(DWORD dwInputNum, IWMInputMediaProps* pInput) = 0;
  virtual HRESULT STDMETHODCALLTYPE BeginWriting() = 0;
  virtual HRESULT STDMETHODCALLTYPE EndWriting() = 0;
  virtual HRESULT STDMETHODCALLTYPE AllocateSample(DWORD dwSampleSize, INSSBuffer** ppSample) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteSample(DWORD dwInputNum, QWORD cnsSampleTime,
                                                DWORD dwFlags, INSSBuffer* pSample) = 0;
};

// A streaming client: its IPv4 address as a number whose high byte is the
// first octet (192.168.1.5 is 0xC0A80105) and its port, in host order.
struct WM_CLIENT_PROPERTIES {
  DWORD dwIPAddress;
  DWORD dwPort;
};

// What a writer's output can be attached to.
struct IWMWriterSink : IUnknown {};

// A sink that serves the writer's stream over HTTP.
struct IWMWriterNetworkSink : IWMWriterSink {
  virtual HRESULT STDMETHODCALLTYPE SetMaximumClients(DWORD dwMaxClients) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMaximumClients(DWORD* pdwMaxClients) = 0;
  // Listens; port 0 picks a free one and writes it back.
  virtual HRESULT STDMETHODCALLTYPE Open(DWORD* pdwPortNum) = 0;
  // Length-then-buffer (terminator counted): "http://<computer name>:<port>";
  // E_NOT_SUFFICIENT_BUFFER when short, E_UNEXPECTED when not open.
  virtual HRESULT STDMETHODCALLTYPE GetHostURL(WCHAR* pwszURL, DWORD* pcchURL) = 0;
  // Releases the port at once (it can be opened again right away) and
  // drops every client.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// The streaming clients of a network sink.
struct IWMClientConnections : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetClientCount(DWORD* pcClients) = 0;
  // E_INVALIDARG beyond the count.
  virtual HRESULT STDMETHODCALLTYPE
  GetClientProperties(DWORD dwClientNum, WM_CLIENT_PROPERTIES* pClientProperties) = 0;
};

// Answered by QueryInterface on the writer of WMCreateWriter.
struct IWMWriterAdvanced : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE AddSink(IWMWriterSink* pSink) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveSink(IWMWriterSink* pSink) = 0;
  // Any value is kept; the writer does not otherwise use it.
  virtual HRESULT STDMETHODCALLTYPE SetSyncTolerance(DWORD msWindow) = 0;
};

inline constexpr IID IID_INSSBuffer = {
    0xE1CD3524, 0x03D7, 0x11D2, {0x9E, 0xED, 0x00, 0x60, 0x97, 0xD2, 0xD7, 0xCF}};
inline constexpr IID IID_IWMProfile = {
    0x96406BDB, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr IID IID_IWMProfileManager = {
    0xD16679F2, 0x6CA0, 0x472D, {0x8D, 0x31, 0x2F, 0x5D, 0x55, 0xAE, 0xE1, 0x55}};
inline constexpr IID IID_IWMMediaProps = {
    0x96406BCE, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr IID IID_IWMInputMediaProps = {
    0x96406BD5, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr IID IID_IWMWriter = {
    0x96406BD4, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr IID IID_IWMWriterSink = {
    0x5B6C4F1E, 0x3A2D, 0x4C8B, {0x9E, 0x11, 0x6D, 0x2A, 0x47, 0xB0, 0x83, 0x51}};
inline constexpr IID IID_IWMWriterNetworkSink = {
    0x5B6C4F1F, 0x3A2D, 0x4C8B, {0x9E, 0x11, 0x6D, 0x2A, 0x47, 0xB0, 0x83, 0x51}};
inline constexpr IID IID_IWMClientConnections = {
    0x5B6C4F20, 0x3A2D, 0x4C8B, {0x9E, 0x11, 0x6D, 0x2A, 0x47, 0xB0, 0x83, 0x51}};
inline constexpr IID IID_IWMWriterAdvanced = {
    0x5B6C4F21, 0x3A2D, 0x4C8B, {0x9E, 0x11, 0x6D, 0x2A, 0x47, 0xB0, 0x83, 0x51}};

extern "C" {

// A new profile manager, one reference for the caller.
KP_API HRESULT WMCreateProfileManager(IWMProfileManager** ppProfileManager);
// A new writer without a profile; pUnkCert is not looked at.
KP_API HRESULT WMCreateWriter(IUnknown* pUnkCert, IWMWriter** ppWriter);
// The state of a writer's queue between WriteSample and its encoder thread:
// samples dropped since the last BeginWriting (video frames dropped for
// newer ones while the encoder lagged; sound buffers refused because the
// encoder had stalled) and samples waiting now.
struct KpWriterQueueState {
  QWORD droppedVideo;
  QWORD droppedSound;
  DWORD queuedVideo;
  DWORD queuedSound;
};
// Reads the queue state of a writer made by WMCreateWriter; E_INVALIDARG for
// another writer.
KP_API HRESULT KpGetWriterQueueState(IWMWriter* pWriter, KpWriterQueueState* pState);
// The first failure of a writer's output since its last BeginWriting (its
// file could not be written: 0x80070070 for a full disk); S_OK while none.
// E_INVALIDARG for a writer not made by WMCreateWriter.
KP_API HRESULT KpGetWriterFailure(IWMWriter* pWriter, HRESULT* phrFailure);
// A new network sink, closed, for at most 5 clients; it also answers
// IWMClientConnections.
KP_API HRESULT WMCreateWriterNetworkSink(IWMWriterNetworkSink** ppSink);
// Before Open: listen on one IPv4 address (the WM_CLIENT_PROPERTIES number
// form) in place of every interface (INADDR_ANY, the default).
KP_API HRESULT KpNetworkSinkSetListenAddress(IWMWriterNetworkSink* pSink, DWORD dwIPv4);
// The address every sink opened from now on listens on (0: every
// interface) unless it was given one of its own, for a host that broadcasts
// on one interface only.
KP_API void KpSetNetworkListenAddress(DWORD dwIPv4);
// The quality (0 to 100, libjpeg's scale; 75 unless set) of the sink's
// Motion JPEG pictures for browsers; E_INVALIDARG beyond 100.
KP_API HRESULT KpNetworkSinkSetJpegQuality(IWMWriterNetworkSink* pSink, DWORD dwQuality);
// The camera's name (UTF-8) that the sink's page for browsers shows and its
// status resource tells; ill-formed text is cleaned, not refused.
KP_API HRESULT KpNetworkSinkSetSourceName(IWMWriterNetworkSink* pSink, const char* utf8);
// The live view for the sink's Motion JPEG clients: the capture's frames,
// offered beside the stream at the view's own rate, not the writer's. The
// size (bottom-up 24-bit rows padded to 4 bytes) is given before the frames
// come, on the control's thread, which makes the view's two frame buffers:
// E_INVALIDARG for a size that is not a picture's, E_OUTOFMEMORY when they
// cannot be made. A frame is `cbFrame` bytes of that size (another length
// is dropped), offered on any thread while a stream is live; it is copied
// only while a picture client watches and encoded later on the view's own
// thread, so the call never waits for an encoding.
KP_API HRESULT KpNetworkSinkSetFrameSize(IWMWriterNetworkSink* pSink, LONG lWidth, LONG lHeight);
KP_API HRESULT KpNetworkSinkOfferFrame(IWMWriterNetworkSink* pSink, const BYTE* pbFrame,
                                       DWORD cbFrame);
// How many pictures the sink has encoded for its Motion JPEG clients: one
// per frame while any watch, however many.
KP_API HRESULT KpNetworkSinkGetPicturesEncoded(IWMWriterNetworkSink* pSink, QWORD* pqwCount);

}  // extern "C"
