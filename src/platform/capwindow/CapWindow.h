// The capture window: a child window that stands between the control and a
// capture driver. The control creates it with capCreateCaptureWindowA and
// talks to it only through messages (WM_CAP_*), each answered by the window's
// procedure on the thread that created it. The installed drivers are listed
// by index with capGetDriverDescriptionA.
//
// A message to a capture window that has been destroyed is not delivered and
// counts as refused (SendMessage answers 0).
//
// Messages (wParam, lParam -> answer; FALSE/0 means refused):
// - DRIVER_CONNECT (index, 0): connects the driver at the index, first
//   stopping a capture and letting a connected driver go. DRIVER_DISCONNECT
//   (0, 0): stops a capture and lets the driver go; TRUE when one was
//   connected.
// - GET_VIDEOFORMAT (size, BITMAPINFOHEADER block or 0): with no block, the
//   byte size of the format block (40); with a block, copies at most `size`
//   bytes of it and answers the bytes copied. 0 while no driver is connected.
// - SET_VIDEOFORMAT (size, block): a block of at least 40 bytes holding an
//   uncompressed (biCompression 0) 24-bit, one-plane header with a positive
//   width and height and biSizeImage 0 or stride x height. TRUE when the
//   driver delivers exactly that size; a size the driver does not offer is
//   refused, never exchanged for another. Refused while a capture runs or no
//   driver is connected; a refusal leaves the format as it was.
// - SET_SCROLL (0, POINT*): where the picture's origin lies in the window.
// - DLG_VIDEOSOURCE (0, 0): the driver's video-source dialog, modal;
//   answers when it closes (FALSE when the driver has none).
// - GET_SEQUENCE_SETUP / SET_SEQUENCE_SETUP (sizeof(CAPTUREPARMS), record):
//   reads or replaces the sequence parameters; a wrong size is refused, and
//   SET is refused while a capture runs or for a frame period of 0. The
//   window reports the driver's frame period, fYield FALSE, fCaptureAudio
//   TRUE when the driver has sound, a percent-drop limit of 10 and no time
//   limit until told otherwise.
// - SET_CALLBACK_VIDEOSTREAM / _STATUSA / _WAVESTREAM / _ERRORA (0, callback
//   or 0): registers or removes a callback. When the message returns, a
//   removed callback is never called again.
// - SET_USER_DATA (0, value) / GET_USER_DATA: a value of the caller's, also
//   handed to every frame in VIDEOHDR::dwUser and readable from the capture
//   thread with KpCaptureUserData.
// - SEQUENCE_NOFILE (0, 0): starts streaming without a file. FILE_SET_CAPTURE_FILEA
//   (0, UTF-8 path) names the AVI file; SEQUENCE (0, 0) starts the capture
//   into it. The file is written under a new temporary name beside the
//   target (created exclusively) and renamed over the target once the
//   driver's stream has started, so a start that is refused for any reason
//   (no room for the file, the device refuses to start) leaves an existing
//   file of that name as it was and no temporary file behind. A symbolic
//   link at the name stays a link, and the file it leads to is replaced; a
//   device (such as /dev/null) is written in place; a folder refuses the
//   capture. Both need a connected
//   driver and a format, and are refused while a capture runs; a capture that
//   ended on its own does not count as running.
// - STOP (0, 0): ends the capture and joins the capture thread. Before the
//   thread ends, it hands on what the driver had already captured (so no
//   sound buffer captured before the stop is lost), the driver's stream
//   stops, an AVI file is completed and closed, and then the status callback
//   gets kCaptureStatusEnd (301) on the capture thread. When STOP answers,
//   no callback of that capture is running or will run. STOP answers TRUE
//   when there was a capture thread to join, also one whose capture had
//   ended on its own; it then only joins, and reports nothing again.
// - GET_AUDIOFORMAT (size, WAVEFORMATEX or 0): with no buffer, the size of the
//   record (18), or 0 when the driver has no sound; with a buffer, copies at
//   most `size` bytes and answers the bytes copied.
//
// Capture thread. Streaming runs on a thread of the window's own, named
// "kp-capture". For each frame it calls the video callback with a VIDEOHDR
// whose lpData is the window's frame buffer and dwBufferLength the length the
// driver delivered (normally stride x height of the format set: 24-bit BGR,
// rows bottom-up); the callback may change the bytes in place, and an AVI
// capture writes the frame after the callback returns. Sound buffers go to
// the wave callback as a WAVEHDR (and, in an AVI capture with fCaptureAudio,
// into the file). Destroying the window stops a capture as STOP does.
//
// A capture that ends on its own. When the AVI file cannot take a frame or a
// sound buffer (a full disk, the file-size limit, an I/O error) or the
// driver reports that its device is lost, the capture thread, in this order:
// stops the driver's stream; completes and closes the file (the frames and
// sound written so far, with the index, so that the file stays readable;
// room for the index is set aside as the file grows); calls the error
// callback with kCaptureErrorWriteFailed or kCaptureErrorDeviceLost and a
// short text; calls the status callback with kCaptureStatusEnd (301), once,
// as after a STOP; and ends. From the error callback on, the capture counts
// as ended: SET_VIDEOFORMAT, SET_SEQUENCE_SETUP, SEQUENCE and
// SEQUENCE_NOFILE are taken again without a STOP (a start first joins the
// old thread), and after a lost device DRIVER_CONNECT succeeds again once
// the device is back. A capture that reaches its time limit ends the same
// way without an error. An AVI file that cannot be completed after a STOP
// is reported with kCaptureErrorWriteFailed before the 301 too. A driver
// that does not report the end of its captures (a test's fake) gets no 301,
// but its errors are reported.
#pragma once

#include "platform/win/Win.h"

inline constexpr UINT WM_CAP_START = WM_USER;
inline constexpr UINT WM_CAP_SET_CALLBACK_ERRORA = WM_CAP_START + 2;
inline constexpr UINT WM_CAP_SET_CALLBACK_STATUSA = WM_CAP_START + 3;
inline constexpr UINT WM_CAP_SET_CALLBACK_VIDEOSTREAM = WM_CAP_START + 6;
inline constexpr UINT WM_CAP_SET_CALLBACK_WAVESTREAM = WM_CAP_START + 7;
inline constexpr UINT WM_CAP_GET_USER_DATA = WM_CAP_START + 8;
inline constexpr UINT WM_CAP_SET_USER_DATA = WM_CAP_START + 9;
inline constexpr UINT WM_CAP_DRIVER_CONNECT = WM_CAP_START + 10;
inline constexpr UINT WM_CAP_DRIVER_DISCONNECT = WM_CAP_START + 11;
inline constexpr UINT WM_CAP_FILE_SET_CAPTURE_FILEA = WM_CAP_START + 20;
inline constexpr UINT WM_CAP_GET_AUDIOFORMAT = WM_CAP_START + 36;
inline constexpr UINT WM_CAP_DLG_VIDEOSOURCE = WM_CAP_START + 42;
inline constexpr UINT WM_CAP_GET_VIDEOFORMAT = WM_CAP_START + 44;
inline constexpr UINT WM_CAP_SET_VIDEOFORMAT = WM_CAP_START + 45;
inline constexpr UINT WM_CAP_SET_SCROLL = WM_CAP_START + 55;
inline constexpr UINT WM_CAP_SEQUENCE = WM_CAP_START + 62;
inline constexpr UINT WM_CAP_SEQUENCE_NOFILE = WM_CAP_START + 63;
inline constexpr UINT WM_CAP_SET_SEQUENCE_SETUP = WM_CAP_START + 64;
inline constexpr UINT WM_CAP_GET_SEQUENCE_SETUP = WM_CAP_START + 65;
inline constexpr UINT WM_CAP_STOP = WM_CAP_START + 68;

// The capture window's class name.
inline constexpr const char* kCaptureWindowClass = "KestrovaCaptureWindow";

// Driver descriptions are at most this many bytes with their terminating NUL.
inline constexpr int kCaptureDriverTextSize = 80;
// Driver indices run from 0 to kMaxCaptureDrivers - 1.
inline constexpr int kMaxCaptureDrivers = 10;

// The status id that ends every capture.
inline constexpr int kCaptureStatusEnd = 301;

// The error ids of a capture that ends on its own: the AVI file could not be
// written (the part written is completed and readable), or the driver
// reported that its device is lost.
inline constexpr int kCaptureErrorWriteFailed = 401;
inline constexpr int kCaptureErrorDeviceLost = 402;

inline constexpr WORD WAVE_FORMAT_PCM = 1;

// VIDEOHDR::dwFlags and WAVEHDR::dwFlags of a delivered buffer: it is filled,
// and (frames) each one stands alone, as uncompressed frames do.
inline constexpr DWORD VHDR_DONE = 0x00000001;
inline constexpr DWORD VHDR_KEYFRAME = 0x00000008;
inline constexpr DWORD WHDR_DONE = 0x00000001;

#pragma pack(push, 2)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

// The sequence parameters: 24 fields of 32 bits.
struct CAPTUREPARMS {
  DWORD dwRequestMicroSecPerFrame;
  BOOL fMakeUserHitOKToCapture;
  UINT wPercentDropForError;
  BOOL fYield;
  DWORD dwIndexSize;
  UINT wChunkGranularity;
  BOOL fUsingDOSMemory;
  UINT wNumVideoRequested;
  BOOL fCaptureAudio;
  UINT wNumAudioRequested;
  UINT vKeyAbort;
  BOOL fAbortLeftMouse;
  BOOL fAbortRightMouse;
  BOOL fLimitEnabled;
  UINT wTimeLimit;
  BOOL fMCIControl;
  BOOL fStepMCIDevice;
  DWORD dwMCIStartTime;
  DWORD dwMCIStopTime;
  BOOL fStepCaptureAt2x;
  UINT wStepCaptureAverageFrames;
  DWORD dwAudioBufferSize;
  BOOL fDisableWriteCache;
  UINT AVStreamMaster;
};
static_assert(sizeof(CAPTUREPARMS) == 96);

struct VIDEOHDR {
  BYTE* lpData;
  DWORD dwBufferLength;
  DWORD dwBytesUsed;
  DWORD dwTimeCaptured;  // milliseconds since the capture started
  uintptr_t dwUser;      // the window's user data
  DWORD dwFlags;
  uintptr_t dwReserved[4];
};

struct WAVEHDR {
  char* lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  uintptr_t dwUser;  // the window's user data
  DWORD dwFlags;
  DWORD dwLoops;
  WAVEHDR* lpNext;
  uintptr_t reserved;
};

using CAPVIDEOCALLBACK = LRESULT (*)(HWND hwnd, VIDEOHDR* header);
using CAPWAVECALLBACK = LRESULT (*)(HWND hwnd, WAVEHDR* header);
using CAPSTATUSCALLBACKA = LRESULT (*)(HWND hwnd, int id, const char* text);
using CAPERRORCALLBACKA = LRESULT (*)(HWND hwnd, int id, const char* text);

extern "C" {

// The window's user data (SET_USER_DATA), readable from any thread, so that
// a callback on the capture thread finds its owner without a message to the
// window's thread, which may be waiting for the capture to stop. 0 for a
// handle that is not a capture window.
KP_API LONG_PTR KpCaptureUserData(HWND hwnd);

// Creates a capture window (a child of hwndParent when the style has
// WS_CHILD) at the given position and size; answers null on failure. The
// window belongs to the calling thread.
KP_API HWND capCreateCaptureWindowA(const char* lpszWindowName, DWORD dwStyle, int x, int y,
                                    int nWidth, int nHeight, HWND hwndParent, int nID);

// Describes the driver installed at wDriverIndex: the name and the version,
// each a NUL-terminated UTF-8 string cut to fit its buffer. Answers TRUE when
// a driver is installed at that index; otherwise FALSE, and the buffers are
// left as they were.
KP_API BOOL capGetDriverDescriptionA(WORD wDriverIndex, char* lpszName, int cbName, char* lpszVer,
                                     int cbVer);

}  // extern "C"
