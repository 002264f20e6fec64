// The scripting host's C interface: what a script engine (Python through
// ctypes, for one) needs to create a component by its ProgID, place it in a
// window, call it late-bound by member name, hear its events and run the
// thread's message loop. Only plain C types cross it: UTF-8 strings, int32_t
// HRESULTs, opaque handles, and VARIANTs built and read through the helpers
// below, so a caller never needs to know the BSTR or SAFEARRAY layouts.
//
// Threads. The thread that calls KpScriptInitialize is the host thread; it
// creates the windows and objects and runs the loop (KpScriptPump), and every
// event callback runs on it, inside KpScriptPump or inside a call that
// dispatches messages. Calls on an object from another thread are passed to
// the object, which answers as it does for any caller on a wrong thread
// (RPC_E_WRONG_THREAD for the control); creating, siting, connecting and
// releasing answer RPC_E_WRONG_THREAD themselves there.
//
// Errors. Every function answers an HRESULT (or a value documented beside
// it) and catches every C++ exception. After a failure,
// KpScriptErrorDescription holds a UTF-8 sentence about it (for a failed
// KpScriptInvoke, the object's own description, empty when it gave none)
// and KpScriptErrorArgument the index, in
// call order, of the argument that was refused (-1: none); both belong to the
// calling thread and stay until its next call into this interface.
#pragma once

#include <cstdint>

#include "platform/com/Types.h"

// No X display could be opened for the X11 presenter.
inline constexpr HRESULT KP_SCRIPT_E_NODISPLAY = MakeHResult(0x8004D001u);
// An X window id that is no window of the display (ERROR_INVALID_WINDOW_HANDLE).
inline constexpr HRESULT KP_SCRIPT_E_NOXWINDOW = MakeHResult(0x80070578u);

// Presenters for KpScriptInitialize.
inline constexpr int32_t KP_SCRIPT_PRESENTER_HEADLESS = 0;
inline constexpr int32_t KP_SCRIPT_PRESENTER_X11 = 1;

// Member kinds answered by KpScriptGetMember (a bit for each kind found).
inline constexpr int32_t KP_SCRIPT_MEMBER_METHOD = 1;       // INVOKE_FUNC
inline constexpr int32_t KP_SCRIPT_MEMBER_PROPERTYGET = 2;  // INVOKE_PROPERTYGET
inline constexpr int32_t KP_SCRIPT_MEMBER_PROPERTYPUT = 4;  // INVOKE_PROPERTYPUT

struct KpScriptObject;

extern "C" {

// An event of a connected object: its DISPID and its arguments in DISPPARAMS
// order (last argument first), by value (references resolved). The
// arguments belong to the caller and live for the call only.
using KpScriptEventCallback = void (*)(void* context, int32_t dispid, const VARIANT* args,
                                       uint32_t count);

// sizeof(VARIANT), so a caller can check its own layout.
KP_API uint32_t KpScriptVariantSize();

// The text and argument index of this thread's last failure.
KP_API const char* KpScriptErrorDescription();
KP_API int32_t KpScriptErrorArgument();

// The registry file from now on (null: the default again; see Registry.h).
KP_API int32_t KpScriptSetRegistryPath(const char* path);

// Installs simulated capture devices in place of the machine's, in the
// grammar of platform/capwindow/SimulatedDevices.h (null: the machine's
// again). E_INVALIDARG for a spec that breaks it, with the reason and its
// place in KpScriptErrorDescription; the list is left as it was.
KP_API int32_t KpScriptInstallSimulatedDevices(const char* spec);

// Makes the calling thread the host thread (its message queue exists
// afterwards) and, for KP_SCRIPT_PRESENTER_X11, starts the X11 presenter on
// `display` (null: $DISPLAY) unless it runs already. Calling it again from
// the host thread is fine, and asking for the headless presenter once the
// X11 presenter runs leaves it running; from another thread it answers
// RPC_E_WRONG_THREAD.
// KP_SCRIPT_E_NODISPLAY when the display cannot be opened.
KP_API int32_t KpScriptInitialize(int32_t presenter, const char* display);

// A window to site an object in, of width x height (each 1 to 16384). With
// parentXWindow 0, a top-level window: shown on the display when the X11
// presenter runs and `visible` is nonzero, else kept in memory. With an X
// window id, a window inside that X window (the X11 presenter must run),
// filling and following it when width or height is 0; it waits up to three
// seconds for the display to report the parent's size.
// KP_SCRIPT_E_NOXWINDOW for an id that is no X window of the display.
KP_API int32_t KpScriptCreateWindow(uint64_t parentXWindow, int32_t width, int32_t height,
                                    int32_t visible, void** window);
KP_API int32_t KpScriptDestroyWindow(void* window);

// Creates the class named by a ProgID or a braced "{CLSID}" (UTF-8) as an
// in-process server and answers its IDispatch, wrapped. CO_E_CLASSSTRING for
// a name that is neither a registered ProgID nor a braced GUID.
KP_API int32_t KpScriptCreateObject(const char* progIdOrClsid, KpScriptObject** object);

// Activates the object in place in the window (IOleObject::DoVerb with the
// window's client rectangle); a window made by KpScriptCreateWindow keeps the
// object as large as itself from then on.
KP_API int32_t KpScriptSiteObject(KpScriptObject* object, void* window);

// Disconnects every event connection, deactivates a sited object and drops
// the reference. The handle is gone afterwards, whatever the answer (except
// RPC_E_WRONG_THREAD, when nothing happened). Called from an event callback
// (or anywhere inside a call into an object), the object's callbacks end at
// once and the rest waits until the outermost such call returns, so that an
// object is never freed while its own code runs; KpScriptDestroyWindow
// waits in the same way.
KP_API int32_t KpScriptReleaseObject(KpScriptObject* object);

// The DISPID of a member by name (case-insensitive, as the object's
// GetIDsOfNames decides) and the kinds of member its type information lists
// for it (KP_SCRIPT_MEMBER_* bits; 0 when the object has no type information).
// DISP_E_UNKNOWNNAME for a name the object does not know.
KP_API int32_t KpScriptGetMember(KpScriptObject* object, const char* name, int32_t* dispid,
                                 int32_t* kinds);

// IDispatch::Invoke with `count` arguments in call order (first argument
// first; they are only read). `flags` is DISPATCH_METHOD,
// DISPATCH_PROPERTYGET (either or both) or DISPATCH_PROPERTYPUT (one
// argument: the value). `result` (may be null) receives the result, which
// the caller clears with VariantClear. A DISP_E_EXCEPTION is answered as the
// exception's own code, its description kept for KpScriptErrorDescription.
KP_API int32_t KpScriptInvoke(KpScriptObject* object, int32_t dispid, uint16_t flags,
                              const VARIANT* args, uint32_t count, VARIANT* result);

// Connects the callback to the object's default source interface
// (IProvideClassInfo2) and answers the connection's cookie; several
// connections may exist at a time. KpScriptDisconnectEvents ends one; no
// callback of it arrives afterwards.
KP_API int32_t KpScriptConnectEvents(KpScriptObject* object, KpScriptEventCallback callback,
                                     void* context, uint32_t* cookie);
KP_API int32_t KpScriptDisconnectEvents(KpScriptObject* object, uint32_t cookie);

// The DISPID of an event of the object's default source interface, by name,
// from its class's type information. DISP_E_UNKNOWNNAME for no such event.
KP_API int32_t KpScriptGetEventId(KpScriptObject* object, const char* name, int32_t* dispid);

// Runs the calling thread's message loop for `milliseconds` of real time
// (timers fire, posted messages and events are handled); 0 handles what
// waits and returns. S_FALSE, at once, when a WM_QUIT was retrieved; S_OK
// otherwise.
KP_API int32_t KpScriptPump(uint32_t milliseconds);
// Posts WM_QUIT to the calling thread, so that KpScriptPump returns early.
KP_API void KpScriptPostQuit();

// Variants for arguments. Each first clears nothing: `out` is overwritten
// (pass an empty or fresh VARIANT) and is later cleared with VariantClear.
// An integer is VT_I4 when it fits, else VT_UI4 when it fits, else VT_I8.
KP_API int32_t KpVariantFromInt64(VARIANT* out, int64_t value);
KP_API int32_t KpVariantFromDouble(VARIANT* out, double value);
KP_API int32_t KpVariantFromBool(VARIANT* out, int32_t value);
KP_API int32_t KpVariantFromUtf8(VARIANT* out, const char* text, uint32_t bytes);
KP_API int32_t KpVariantFromBytes(VARIANT* out, const void* data, uint32_t bytes);
KP_API int32_t KpVariantFromObject(VARIANT* out, KpScriptObject* object);

// Reading variants. The scalar types are read from the VARIANT directly.
// Text of a VT_BSTR as UTF-8, and the bytes of a one-dimensional
// VT_ARRAY | VT_UI1: *needed receives the size; the data is copied when it
// fits in `size` bytes (the text without a terminating NUL).
// DISP_E_TYPEMISMATCH for another type.
KP_API int32_t KpVariantGetUtf8(const VARIANT* value, char* buffer, uint32_t size,
                                uint32_t* needed);
KP_API int32_t KpVariantGetBytes(const VARIANT* value, void* buffer, uint32_t size,
                                 uint32_t* needed);
// A new object handle for a VT_DISPATCH or VT_UNKNOWN value (queried for
// IDispatch); *object is null for a null pointer.
KP_API int32_t KpVariantGetObject(const VARIANT* value, KpScriptObject** object);

}  // extern "C"
