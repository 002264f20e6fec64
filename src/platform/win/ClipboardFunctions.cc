// The clipboard: every call goes to the process's one Clipboard.
#include "platform/win/Clipboard.h"

using kp::win::Clipboard;

namespace {

BOOL AsBool(bool value) { return value ? TRUE : FALSE; }

}  // namespace

extern "C" {

BOOL OpenClipboard(HWND hWndNewOwner) { return AsBool(Clipboard::Instance().Open(hWndNewOwner)); }

// Fails unless the calling thread has the clipboard open; changes made while it was open are
// published here.
BOOL CloseClipboard() { return AsBool(Clipboard::Instance().Close()); }

BOOL EmptyClipboard() { return AsBool(Clipboard::Instance().Empty()); }

// Returns null until an EmptyClipboard, after an open that named a live window, has set an owner.
HGLOBAL SetClipboardData(UINT uFormat, HGLOBAL hMem) {
  return Clipboard::Instance().SetData(uFormat, hMem);
}

HGLOBAL GetClipboardData(UINT uFormat) { return Clipboard::Instance().GetData(uFormat); }

BOOL IsClipboardFormatAvailable(UINT format) {
  return AsBool(Clipboard::Instance().IsFormatAvailable(format));
}

HWND GetClipboardOwner() { return Clipboard::Instance().Owner(); }

int CountClipboardFormats() { return Clipboard::Instance().CountFormats(); }

// Passing each result back in walks the formats: with 1 and 8 held, 0 gives 1, 1 gives 8 and 8
// gives 0.
UINT EnumClipboardFormats(UINT format) { return Clipboard::Instance().EnumFormats(format); }

}  // extern "C"
