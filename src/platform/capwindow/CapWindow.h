// The capture window: a child window that stands between the control and a
// capture driver. The control creates it with capCreateCaptureWindowA and
// talks to it only through messages (WM_CAP_*), each answered by the window's
// procedure on the control's thread. The installed drivers are listed by
// index with capGetDriverDescriptionA.
//
// A message to a capture window that has been destroyed is not delivered and
// counts as refused (SendMessage answers 0).
#pragma once

#include "platform/win/Win.h"

inline constexpr UINT WM_CAP_START = WM_USER;
inline constexpr UINT WM_CAP_SET_CALLBACK_STATUSA = WM_CAP_START + 3;
inline constexpr UINT WM_CAP_SET_CALLBACK_VIDEOSTREAM = WM_CAP_START + 6;
inline constexpr UINT WM_CAP_SET_CALLBACK_WAVESTREAM = WM_CAP_START + 7;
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

extern "C" {

// Creates a capture window (a child of hwndParent when the style has
// WS_CHILD) at the given position and size; answers null on failure. The
// window belongs to the calling thread.
KP_API HWND capCreateCaptureWindowA(const char* lpszWindowName, DWORD dwStyle, int x, int y,
                                    int nWidth, int nHeight, HWND hwndParent, int nID);

// Describes the driver installed at wDriverIndex: the name and the version,
// each a NUL-terminated UTF-8 string cut to fit its buffer. Answers TRUE when
// a driver is installed at that index; otherwise FALSE, and the buffers are
// left as they were.
KP_API BOOL capGetDriverDescriptionA(WORD wDriverIndex, char* lpszName, int cbName,
                                     char* lpszVer, int cbVer);

}  // extern "C"
