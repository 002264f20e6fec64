// Presenters: what puts the windows of the process in front of someone.
//
// The default is headless: windows live in memory only (their surfaces), a
// screenshot of any window can be saved, and nothing else happens. The X11
// presenter shows every top-level window on an X display as an X window of
// the same size, mapped while the window is visible. A host embeds the
// control by giving a top-level window an X parent: KpCreateHostWindow or
// KpSetXParent with the host's X window id (a GtkSocket's id, a Qt widget's
// winId(), any X window), or the other way round by handing the X window of
// KpGetXWindow to the host (QWindow::fromWinId). The X window follows the
// window's size; when the display resizes the X window (a host, a window
// manager) the window is resized on its own thread (WM_SIZE), and when the X
// window is closed (WM_DELETE_WINDOW) or destroyed with its parent, the
// window receives WM_CLOSE, which DefWindowProc answers with DestroyWindow.
//
// Threads. Drawing never waits for the display: a drawing call only writes
// the window's surface and marks the display changed. The X11 presenter has
// a thread of its own, the only one that talks to the X server; it composes
// the changed top-level windows and pushes them at most 60 times a second
// (over MIT-SHM when the server offers it, else with plain image requests),
// so a slow server loses displayed frames, never drawn ones. It posts
// messages to windows and never calls a window procedure. Every function
// here may be called on any thread.
#pragma once

#include "Win.h"

extern "C" {

// Composes the window and writes it as an 8-bit RGB PNG file. False for a
// handle that is no window, a window of no pixels (0 wide or high), or a file
// that cannot be written. Works whichever presenter runs.
KP_API bool KpSaveWindowScreenshot(HWND hwnd, const char* pngPath);

// Starts the X11 presenter on the display named (null: $DISPLAY). True once
// it runs; false when it runs already, the display cannot be opened, or its
// default visual is not 24-bit true colour. Top-level windows that exist
// already get X windows too.
KP_API bool KpUseX11Presenter(const char* display);
KP_API bool KpX11PresenterRunning();
// Stops the X11 presenter: its thread is joined and its X windows are
// destroyed; the windows themselves stay, headless. Nothing when not
// running.
KP_API void KpStopX11Presenter();
// Waits until the presenter has done what was asked of it before the call:
// window changes applied to the X windows, the current pictures pushed and
// processed by the server, the clipboard's content offered to the display,
// and the server's events read (so that a resize or close that the display
// made before the call has been posted to its window). False when the presenter is not running or
// does not answer within 10 seconds.
KP_API bool KpX11PresenterSync();

// A top-level window whose X window is a child of parentXWindow at (x, y),
// of the given size; with a width or height of 0 or less it fills the
// parent and follows the parent's size. Its procedure keeps each child
// window filling its client area, so a control created as its child follows
// the host. The window belongs to the calling thread and is shown. Null
// when the X11 presenter is not running or parentXWindow is no window of
// its display.
KP_API HWND KpCreateHostWindow(unsigned long parentXWindow, int x, int y, int width, int height);
// Makes the X window of a top-level window a child of parentXWindow (0: the
// screen's root again), at the window's position. False for a handle that
// is no top-level window, a parent that is no X window, or no presenter.
KP_API bool KpSetXParent(HWND topLevel, unsigned long parentXWindow);
// The X window that shows a top-level window, or 0.
KP_API unsigned long KpGetXWindow(HWND topLevel);

}  // extern "C"
