"""Scripting the Kestrova control from Python, late-bound, as a scripting
language's host does it.

    import kestrova
    cam = kestrova.create("Kestrova.VideoCapture")   # ProgID or "{CLSID}"
    cam.Brightness = 40                              # property put by name
    print(cam.Brightness, cam.CaptureDriverName)     # property get
    cam.on("OnMotionDetected", lambda motion: print("motion", motion))
    ok = cam.StartPreview()                          # method call, retval returned
    kestrova.pump(5)                                 # the message loop for 5 s
    cam.close()                                      # or: with kestrova.create(...) as cam:

Every name is looked up through the object's IDispatch and type
information; nothing about the control is built into this package.

Values. Python bool, int, float, str, bytes, None and wrapped objects go in;
VARIANT_BOOL comes back as bool, the integer types as int, double as float,
BSTR as str, a SAFEARRAY of bytes as bytes, IDispatch as a wrapped Object.
An OLE_COLOR is an int (0x00BBGGRR).

Threads. The thread that first creates an object (or calls pump) is the host
thread: objects belong to it, their events arrive on it, and only its
pump() runs them. A call from another thread is refused by the control, as
a ComError with RPC_E_WRONG_THREAD.

Events. on(name, handler) connects a Python callable to an event of the
object's default source interface; its arguments are converted as results
are. Events are delivered while the host thread runs the message loop:
inside pump(), or inside a call on the control that fires one at once. A
handler that raises does not stop the loop: its exception is kept and raised
by the next pump() call (at the end of the slice of at most 0.1 s in which it
was kept), so a script sees it; an exception in a handler fired inside
another call waits for the next pump() as well.

Errors. A failing HRESULT becomes ComError (with .hresult as an unsigned
32-bit number, .description, .argument for the refused argument's index
when the control names one). An unknown member is a MemberError, which is
also an AttributeError; a type mismatch a TypeMismatchError, also a
TypeError.

Members. An object with type information (the control has it) is an
instance of a class made from it: dir(cam) lists its members, and each
one's docstring is its help string from the type library with its
parameters' names and types (help(cam.SaveCurFrame), or
help(type(cam).Brightness) for a property). Methods also take their
arguments by those names. kestrova.StillType names SaveCurFrame's formats.

Helpers. MotionEdges turns OnMotionDetected's report at every check into
the start and the end of a motion; install_devices(spec) puts simulated
capture devices in place of the machine's (the kestrova tool's
--fake-devices text).

Logging. The platform writes its log lines (why a call was refused, above
all) to standard error. kestrova.log_to_python() hands them to Python's
logging instead: the logger "kestrova", at the matching level; it is not
done by default, so that a script without a logging setup still sees them
as before. The lines may come from the control's own threads; see _log.

Libraries. The platform library (libkestrova-platform.so) is looked for in
this order, and an ImportError names every place tried and why each failed:
  - $KESTROVA_LIBRARY_DIR, the folder that holds it (the only place tried
    when set), or $KESTROVA_PLATFORM_LIBRARY, the file itself;
  - the build tree's build/default/lib, when the package is imported from
    the source folder (python/ of the repository);
  - the prefix the package is installed under: <prefix>/lib (and its
    multiarch and lib64 neighbours) for a package in
    <prefix>/lib/python3/dist-packages or <prefix>/lib/python3.X/site-packages;
  - the system loader (ctypes.util.find_library, then the bare name).
In a folder the library is libkestrova-platform.so, else its versioned name
(libkestrova-platform.so.0), all that a runtime install has.
The control's module for register() and unregister() is the path given,
else $KESTROVA_MODULE, else libKestrova.so beside the platform library,
else the build tree's.
"""

from __future__ import annotations

import ctypes
import inspect
import math
import numbers
import os
import threading
import time
from typing import Any, Callable, Mapping, Optional, Union

from . import _log, _native, _typeinfo
from ._helpers import MotionEdges, StillType
from ._log import log_to_python, logging_to_python
from ._version import __version__

__all__ = [
    "__version__",
    "ComError",
    "MemberError",
    "TypeMismatchError",
    "Object",
    "create",
    "pump",
    "quit",
    "register",
    "unregister",
    "set_registry",
    "library_path",
    "module_path",
    "install_devices",
    "log_to_python",
    "logging_to_python",
    "MotionEdges",
    "StillType",
]

# The helpers are documented as this package's own.
StillType.__module__ = MotionEdges.__module__ = __name__

_lib, library_path = _native.load_library()
_native.bind(_lib)
_log.bind(_lib)

# HRESULTs, as unsigned numbers.
S_OK = 0
S_FALSE = 1
E_NOTIMPL = 0x80004001
E_POINTER = 0x80004003
E_FAIL = 0x80004005
E_UNEXPECTED = 0x8000FFFF
E_OUTOFMEMORY = 0x8007000E
E_INVALIDARG = 0x80070057
DISP_E_MEMBERNOTFOUND = 0x80020003
DISP_E_PARAMNOTFOUND = 0x80020004
DISP_E_TYPEMISMATCH = 0x80020005
DISP_E_UNKNOWNNAME = 0x80020006
DISP_E_BADVARTYPE = 0x80020008
DISP_E_EXCEPTION = 0x80020009
DISP_E_OVERFLOW = 0x8002000A
DISP_E_BADPARAMCOUNT = 0x8002000E
RPC_E_WRONG_THREAD = 0x8001010E
CO_E_CLASSSTRING = 0x800401F3
CO_E_DLLNOTFOUND = 0x800401F8
REGDB_E_CLASSNOTREG = 0x80040154
KP_SCRIPT_E_NODISPLAY = 0x8004D001
KP_SCRIPT_E_NOXWINDOW = 0x80070578

_NAMES = {
    E_NOTIMPL: "E_NOTIMPL",
    E_POINTER: "E_POINTER",
    E_FAIL: "E_FAIL",
    E_UNEXPECTED: "E_UNEXPECTED",
    E_OUTOFMEMORY: "E_OUTOFMEMORY",
    E_INVALIDARG: "E_INVALIDARG",
    DISP_E_MEMBERNOTFOUND: "DISP_E_MEMBERNOTFOUND",
    DISP_E_PARAMNOTFOUND: "DISP_E_PARAMNOTFOUND",
    DISP_E_TYPEMISMATCH: "DISP_E_TYPEMISMATCH",
    DISP_E_UNKNOWNNAME: "DISP_E_UNKNOWNNAME",
    DISP_E_BADVARTYPE: "DISP_E_BADVARTYPE",
    DISP_E_EXCEPTION: "DISP_E_EXCEPTION",
    DISP_E_OVERFLOW: "DISP_E_OVERFLOW",
    DISP_E_BADPARAMCOUNT: "DISP_E_BADPARAMCOUNT",
    RPC_E_WRONG_THREAD: "RPC_E_WRONG_THREAD",
    CO_E_CLASSSTRING: "CO_E_CLASSSTRING",
    CO_E_DLLNOTFOUND: "CO_E_DLLNOTFOUND",
    REGDB_E_CLASSNOTREG: "REGDB_E_CLASSNOTREG",
    KP_SCRIPT_E_NODISPLAY: "KP_SCRIPT_E_NODISPLAY",
    KP_SCRIPT_E_NOXWINDOW: "KP_SCRIPT_E_NOXWINDOW",
}

# What a failure means when the object gave no description of its own.
_DESCRIPTIONS = {
    E_NOTIMPL: "Not implemented.",
    E_POINTER: "Invalid pointer.",
    E_UNEXPECTED: "Unexpected failure.",
    E_OUTOFMEMORY: "Out of memory.",
    E_INVALIDARG: "Invalid argument.",
    DISP_E_MEMBERNOTFOUND: "Member not found.",
    DISP_E_PARAMNOTFOUND: "Parameter not found.",
    DISP_E_TYPEMISMATCH: "Type mismatch.",
    DISP_E_UNKNOWNNAME: "Unknown name.",
    DISP_E_BADVARTYPE: "Bad variable type.",
    DISP_E_OVERFLOW: "Out of present range.",
    DISP_E_BADPARAMCOUNT: "Invalid number of parameters.",
    RPC_E_WRONG_THREAD: "The object was called from a thread other than its own.",
    CO_E_CLASSSTRING: "Invalid class string.",
    REGDB_E_CLASSNOTREG: "Class not registered.",
}

# Variant types.
VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE = 0, 1, 2, 3, 4, 5, 6, 7
VT_BSTR, VT_DISPATCH, VT_ERROR, VT_BOOL, VT_UNKNOWN = 8, 9, 10, 11, 13
VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT = 16, 17, 18, 19, 20, 21, 22, 23
VT_ARRAY = 0x2000

DISPATCH_METHOD = 0x1
DISPATCH_PROPERTYGET = 0x2
DISPATCH_PROPERTYPUT = 0x4

_MEMBER_METHOD = 1
_MEMBER_GET = 2
_MEMBER_PUT = 4

_PRESENTER_HEADLESS = 0
_PRESENTER_X11 = 1
_MAX_SIDE = 16384
_PUMP_SLICE = 0.1  # seconds; between slices Python sees signals and handler errors


class ComError(Exception):
    """A failing HRESULT: .hresult (unsigned 32-bit), .description, .argument
    (the index of the refused argument, or None) and .member (the name
    called, when there was one)."""

    def __init__(self, hresult, description="", argument=None, member=None):
        self.hresult = hresult & 0xFFFFFFFF
        self.description = description or _DESCRIPTIONS.get(self.hresult, "The call failed.")
        self.argument = argument
        self.member = member
        super().__init__(self.hresult, self.description)

    @property
    def symbol(self):
        """The HRESULT's symbolic name when it is a known one (None otherwise)."""
        return _NAMES.get(self.hresult)

    def __str__(self):
        text = f"0x{self.hresult:08X}"
        if self.hresult in _NAMES:
            text += f" {_NAMES[self.hresult]}"
        text += f": {self.description}"
        if self.member:
            text = f"{self.member}: {text}"
        if self.argument is not None:
            text += f" (argument {self.argument})"
        return text


class MemberError(ComError, AttributeError):
    """No such member (DISP_E_UNKNOWNNAME), or not one of this kind
    (DISP_E_MEMBERNOTFOUND)."""


class TypeMismatchError(ComError, TypeError):
    """An argument of a type the member cannot take (DISP_E_TYPEMISMATCH)."""


def _error_class(hresult):
    if hresult in (DISP_E_UNKNOWNNAME, DISP_E_MEMBERNOTFOUND):
        return MemberError
    if hresult == DISP_E_TYPEMISMATCH:
        return TypeMismatchError
    return ComError


def _last_error(hresult, member=None):
    """The exception for a failure the platform just answered on this thread."""
    hresult &= 0xFFFFFFFF
    raw = _lib.KpScriptErrorDescription()
    description = raw.decode("utf-8", "replace") if raw else ""
    argument = _lib.KpScriptErrorArgument()
    return _error_class(hresult)(hresult, description, argument if argument >= 0 else None, member)


def _check(hresult, member=None):
    if hresult < 0:
        raise _last_error(hresult, member)
    return hresult


# --- The host thread -------------------------------------------------------

_host_thread = None
_presenters = set()
_pending = []  # exceptions raised by event handlers, for the next pump()


def _initialize(presenter):
    global _host_thread
    me = threading.get_ident()
    if _host_thread is not None and _host_thread != me:
        raise ComError(RPC_E_WRONG_THREAD, "kestrova objects are made on the thread that made the first one")
    if presenter in _presenters:
        return
    _check(_lib.KpScriptInitialize(presenter, None))
    _host_thread = me
    _presenters.add(presenter)


def set_registry(path: Union[str, os.PathLike, None]) -> None:
    """Uses the registry file at path from now on (None: the default again:
    $KESTROVA_REGISTRY, else the user's)."""
    if path is not None:
        path = os.fspath(path)
        if not isinstance(path, str) or not path or "\0" in path:
            raise ValueError("a registry path is a non-empty file name")
        path = os.path.abspath(path).encode()
    _check(_lib.KpScriptSetRegistryPath(path))


def pump(seconds: float = 0) -> bool:
    """Runs this thread's message loop for `seconds` of real time (timers fire,
    events are delivered); pump(0) handles what waits and returns at once.
    Answers False when a quit was posted (quit()), which ends it early, else
    True. Raises the first exception an event handler raised since the last
    pump() (the later ones are dropped, counted in a note on it), so that a
    handler failing on every frame does not bury the script in errors."""
    if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
        raise TypeError("pump() takes a number of seconds")
    seconds = float(seconds)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError("pump() takes a number of seconds of 0 or more")
    if _host_thread is not None and _host_thread != threading.get_ident():
        raise ComError(RPC_E_WRONG_THREAD, "pump() runs the host thread's loop; call it on that thread")
    _initialize(_PRESENTER_HEADLESS)
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        step = 0 if left <= 0 else min(left, _PUMP_SLICE)
        hresult = _check(_lib.KpScriptPump(int(round(step * 1000))))
        _raise_pending()
        if hresult == S_FALSE:
            return False
        if end - time.monotonic() <= 0.0005:
            return True


def quit() -> None:
    """Posts a quit to this thread's loop: the running or next pump() returns False."""
    _lib.KpScriptPostQuit()


def _raise_pending():
    if _pending:
        first, dropped = _pending[0], len(_pending) - 1
        _pending.clear()
        if dropped and hasattr(first, "add_note"):
            first.add_note(f"{dropped} later exception(s) from event handlers were dropped")
        raise first


# --- Values ----------------------------------------------------------------

def _to_variant(value, target, member, index):
    """Fills target (an empty VARIANT) from a Python value."""
    pointer = ctypes.byref(target)
    if value is None:
        return
    if isinstance(value, bool):
        hresult = _lib.KpVariantFromBool(pointer, 1 if value else 0)
    elif isinstance(value, numbers.Integral):
        value = int(value)
        if not -(1 << 63) <= value < (1 << 63):
            raise ComError(DISP_E_OVERFLOW, f"{value} does not fit in 64 bits", index, member)
        hresult = _lib.KpVariantFromInt64(pointer, value)
    elif isinstance(value, numbers.Real):
        hresult = _lib.KpVariantFromDouble(pointer, float(value))
    elif isinstance(value, str):
        data = value.encode("utf-8", "surrogatepass")
        if len(data) >= 1 << 31:
            raise ComError(E_OUTOFMEMORY, "a string is shorter than 2 GB", index, member)
        hresult = _lib.KpVariantFromUtf8(pointer, data, len(data))
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        if len(data) >= 1 << 31:
            raise ComError(E_OUTOFMEMORY, "a byte array is shorter than 2 GB", index, member)
        hresult = _lib.KpVariantFromBytes(pointer, data, len(data))
    elif isinstance(value, Object):
        hresult = _lib.KpVariantFromObject(pointer, value._live_handle())
    else:
        raise TypeMismatchError(
            DISP_E_TYPEMISMATCH, f"a {type(value).__name__} cannot be passed to the control", index, member
        )
    if hresult < 0:
        raise ComError(hresult, "the value could not be converted", index, member)


def _read_sized(getter, variant):
    needed = ctypes.c_uint32(0)
    _check(getter(ctypes.byref(variant), None, 0, ctypes.byref(needed)))
    if needed.value == 0:
        return b""
    buffer = ctypes.create_string_buffer(needed.value)
    _check(getter(ctypes.byref(variant), buffer, needed.value, ctypes.byref(needed)))
    return buffer.raw[: needed.value]


def _from_variant(variant):
    """The Python value of a VARIANT (which stays the caller's to clear)."""
    vt = variant.vt
    value = variant.value
    if vt in (VT_EMPTY, VT_NULL):
        return None
    if vt == VT_BOOL:
        return value.boolVal != 0
    if vt in (VT_I4, VT_INT):
        return value.lVal
    if vt in (VT_UI4, VT_UINT):
        return value.ulVal
    if vt == VT_I2:
        return value.iVal
    if vt == VT_UI2:
        return value.uiVal
    if vt == VT_I1:
        return value.cVal
    if vt == VT_UI1:
        return value.bVal
    if vt == VT_I8:
        return value.llVal
    if vt == VT_UI8:
        return value.ullVal
    if vt in (VT_R8, VT_DATE):
        return value.dblVal
    if vt == VT_R4:
        return value.fltVal
    if vt == VT_CY:
        return value.llVal / 10000.0
    if vt == VT_ERROR:
        return value.lVal & 0xFFFFFFFF
    if vt == VT_BSTR:
        return _read_sized(_lib.KpVariantGetUtf8, variant).decode("utf-8", "replace")
    if vt == VT_ARRAY | VT_UI1:
        return _read_sized(_lib.KpVariantGetBytes, variant)
    if vt in (VT_DISPATCH, VT_UNKNOWN):
        handle = ctypes.c_void_p()
        _check(_lib.KpVariantGetObject(ctypes.byref(variant), ctypes.byref(handle)))
        return _typed_class(handle.value)(handle.value) if handle.value else None
    raise ComError(DISP_E_BADVARTYPE, f"a value of variant type 0x{vt:04X} has no Python form")


# --- Events ----------------------------------------------------------------

_live = {}  # key -> Object with event handlers, for the one C callback
_next_key = [0]


@_native.EVENT_CALLBACK
def _on_event(context, dispid, args, count):
    # Nothing may leave here into C: every exception is kept for pump().
    try:
        target = _live.get(context)
        if target is None:
            return
        handler = target._handlers.get(dispid)
        if handler is None:
            return
        values = [_from_variant(args[i]) for i in reversed(range(count))]
        handler(*values)
    except BaseException as error:  # noqa: B036 - re-raised by pump()
        _pending.append(error)


# --- Objects ---------------------------------------------------------------

class _Method:
    """A method of an object, bound to it: calling it invokes the member."""

    __slots__ = ("_object", "_dispid", "_name")

    def __init__(self, owner, dispid, name):
        self._object = owner
        self._dispid = dispid
        self._name = name

    def __call__(self, *args):
        return self._object._invoke(self._dispid, DISPATCH_METHOD, args, self._name)

    def __repr__(self):
        return f"<method {self._name} of {self._object!r}>"


class Object:
    """An automation object driven by member name. Attribute reads are
    property gets (or bound methods for methods), attribute writes property
    puts; on()/off() attach event handlers; close() (or the end of a
    with-block) releases the object and the window made for it."""

    def __init__(self, handle, window=None, owns_window=False, name="object"):
        state = self.__dict__
        state["_handle"] = handle
        state["_window"] = window
        state["_owns_window"] = owns_window
        state["_name"] = name
        state["_thread"] = threading.get_ident()
        state["_members"] = {}
        state["_event_ids"] = {}
        state["_handlers"] = {}
        state["_cookie"] = None
        state["_key"] = None

    def __repr__(self):
        state = "closed" if self._handle is None else "open"
        return f"<kestrova.Object {self._name} ({state})>"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _live_handle(self):
        if self._handle is None:
            raise ComError(E_POINTER, f"{self._name} is closed")
        return self._handle

    def _member(self, name):
        found = self._members.get(name)
        if found is not None:
            return found
        if not isinstance(name, str) or not name or "\0" in name:
            raise MemberError(DISP_E_UNKNOWNNAME, f"{name!r} is no member name", member=str(name))
        dispid = ctypes.c_int32()
        kinds = ctypes.c_int32()
        _check(
            _lib.KpScriptGetMember(self._live_handle(), name.encode(), ctypes.byref(dispid), ctypes.byref(kinds)),
            name,
        )
        found = (dispid.value, kinds.value)
        self._members[name] = found
        return found

    def _invoke(self, dispid, flags, args, name):
        handle = self._live_handle()
        count = len(args)
        array = (_native.VARIANT * count)() if count else None
        result = _native.VARIANT()
        try:
            for index, value in enumerate(args):
                _to_variant(value, array[index], name, index)
            hresult = _lib.KpScriptInvoke(
                handle, dispid, flags, array, count, None if flags == DISPATCH_PROPERTYPUT else ctypes.byref(result)
            )
            _check(hresult, name)
            return _from_variant(result)
        finally:
            _lib.VariantClear(ctypes.byref(result))
            for index in range(count):
                _lib.VariantClear(ctypes.byref(array[index]))

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        dispid, kinds = self._member(name)
        if kinds & _MEMBER_METHOD:
            return _Method(self, dispid, name)
        if kinds & _MEMBER_GET:
            return self._invoke(dispid, DISPATCH_PROPERTYGET, (), name)
        if kinds & _MEMBER_PUT:
            raise MemberError(DISP_E_MEMBERNOTFOUND, f"{name} can only be set", member=name)
        # Without type information: a property or a method without
        # arguments, as the object decides.
        return self._invoke(dispid, DISPATCH_PROPERTYGET | DISPATCH_METHOD, (), name)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            raise AttributeError(f"{name} cannot be set on a kestrova object")
        dispid, kinds = self._member(name)
        if kinds and not kinds & _MEMBER_PUT:
            what = "a method" if kinds & _MEMBER_METHOD else "read-only"
            raise MemberError(DISP_E_MEMBERNOTFOUND, f"{name} is {what}", member=name)
        self._invoke(dispid, DISPATCH_PROPERTYPUT, (value,), name)

    def __delattr__(self, name):
        raise AttributeError(f"{name} cannot be deleted")

    def call(self, name: str, *args: Any) -> Any:
        """Calls the member `name` as a method, whatever its type information
        says (for objects without any)."""
        dispid, _ = self._member(name)
        return self._invoke(dispid, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, name)

    def _event_id(self, name):
        if not isinstance(name, str) or not name or "\0" in name:
            raise MemberError(DISP_E_UNKNOWNNAME, f"{name!r} is no event name", member=str(name))
        key = name.lower()
        if key not in self._event_ids:
            dispid = ctypes.c_int32()
            _check(_lib.KpScriptGetEventId(self._live_handle(), name.encode(), ctypes.byref(dispid)), name)
            self._event_ids[key] = dispid.value
        return self._event_ids[key]

    def on(self, name: str, handler: Optional[Callable[..., object]] = None) -> Any:
        """Calls handler(*args) for each event `name` (replacing an earlier
        handler of it). Without a handler, answers a decorator. Once an
        event is connected the object stays alive until close(), since the
        control holds the connection."""
        if handler is None:
            return lambda function: self.on(name, function)
        if not callable(handler):
            raise TypeError("an event handler is a callable")
        dispid = self._event_id(name)
        if self._cookie is None:
            self._connect()
        self._handlers[dispid] = handler
        return handler

    def off(self, name: str) -> None:
        """Removes the handler of the event `name`, if there is one."""
        self._handlers.pop(self._event_id(name), None)

    def _connect(self):
        if threading.get_ident() != self._thread:
            raise ComError(RPC_E_WRONG_THREAD, "events are connected on the object's own thread")
        _next_key[0] += 1
        key = _next_key[0]
        cookie = ctypes.c_uint32()
        _check(_lib.KpScriptConnectEvents(self._live_handle(), _on_event, key, ctypes.byref(cookie)), "events")
        state = self.__dict__
        state["_cookie"] = cookie.value
        state["_key"] = key
        _live[key] = self

    def close(self) -> None:
        """Disconnects the events, deactivates and releases the object and
        destroys the window made for it. Closing twice is nothing. Closing
        from inside one of the object's own event handlers is allowed: no
        handler runs afterwards, and the object goes when the call that
        fired the event has returned."""
        if self._handle is None:
            return
        if threading.get_ident() != self._thread:
            raise ComError(RPC_E_WRONG_THREAD, f"{self._name} is closed on the thread that made it")
        state = self.__dict__
        handle, window = self._handle, self._window
        state["_handle"] = None
        state["_window"] = None
        if self._key is not None:
            _live.pop(self._key, None)
        state["_handlers"] = {}
        hresult = _lib.KpScriptReleaseObject(handle)
        error = _last_error(hresult) if hresult < 0 else None
        if window is not None and self._owns_window:
            _lib.KpScriptDestroyWindow(window)
        if error is not None:
            raise error

    def __del__(self):
        # Only the owning thread may release; elsewhere the object is left.
        try:
            if self.__dict__.get("_handle") is not None and threading.get_ident() == self._thread:
                self.close()
        except Exception:
            pass


# --- Classes from type information ------------------------------------------

# The Python types the type information's variant types come back as, for
# the signatures help() shows.
_ANNOTATIONS = {
    "int": int,
    "bool": bool,
    "float": float,
    "str": str,
    "bytes": bytes,
    "None": None,
    "Object": "Object",
    "Any": Any,
}

_typed_classes: dict = {}


def _annotation(name):
    found = _ANNOTATIONS.get(name, Any)
    return Object if found == "Object" else found


def _arrange(name, names, args, kwargs):
    """The positional arguments for a call that names some of them."""
    values = list(args)
    if len(values) > len(names):
        raise TypeError(f"{name}() takes {len(names)} arguments, {len(values)} given")
    for index in range(len(values), len(names)):
        if names[index] in kwargs:
            values.append(kwargs.pop(names[index]))
        elif any(later in kwargs for later in names[index + 1 :]):
            raise TypeError(f"{name}() is missing its argument {names[index]!r}")
        else:
            break
    if kwargs:
        unknown = next(iter(kwargs))
        what = "was given twice" if unknown in names else "is not one of its arguments"
        raise TypeError(f"{name}(): {unknown!r} {what} ({', '.join(names) or 'none'})")
    return tuple(values)


def _method_of(member, owner):
    dispid, name = member.dispid, member.name
    names = [label for label, _ in member.params]
    flags = DISPATCH_METHOD if member.kinds & _MEMBER_METHOD else DISPATCH_METHOD | DISPATCH_PROPERTYGET

    def method(self, *args, **kwargs):
        if kwargs:
            args = _arrange(name, names, args, kwargs)
        return self._invoke(dispid, flags, args, name)

    method.__name__ = name
    method.__qualname__ = f"{owner}.{name}"
    method.__module__ = __name__
    method.__doc__ = _typeinfo.docstring(member)
    parameters = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY)]
    parameters += [
        inspect.Parameter(label, inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=_annotation(kind))
        for label, kind in member.params
    ]
    method.__signature__ = inspect.Signature(parameters, return_annotation=_annotation(member.result))
    return method


def _property_of(member):
    dispid, name, kinds = member.dispid, member.name, member.kinds

    def get(self):
        if not kinds & _MEMBER_GET:
            raise MemberError(DISP_E_MEMBERNOTFOUND, f"{name} can only be set", member=name)
        return self._invoke(dispid, DISPATCH_PROPERTYGET, (), name)

    def put(self, value):
        if not kinds & _MEMBER_PUT:
            raise MemberError(DISP_E_MEMBERNOTFOUND, f"{name} is read-only", member=name)
        self._invoke(dispid, DISPATCH_PROPERTYPUT, (value,), name)

    return property(get, put, doc=_typeinfo.docstring(member))


def _make_class(description):
    reserved = set(dir(Object))
    namespace = {
        "__module__": __name__,
        "__doc__": (
            f"{description.name}: {description.help}\n\n" if description.help else f"{description.name}\n\n"
        )
        + "Its members come from the object's type information: dir() lists them, and the help of\n"
        "each shows its parameters and its help string.\n\n" + inspect.cleandoc(Object.__doc__ or ""),
    }
    for member in description.members:
        if not member.name.isidentifier() or member.name in reserved or member.name.startswith("_"):
            continue  # still reachable through call() and getattr()
        if member.kinds & _MEMBER_METHOD or member.params:
            namespace[member.name] = _method_of(member, description.name)
        else:
            namespace[member.name] = _property_of(member)
    return type(description.name, (Object,), namespace)


def _typed_class(handle):
    """The class of an object: a subclass of Object with one attribute for
    each member its type information tells (cached for each interface), or
    Object itself when it tells none."""
    try:
        description = _typeinfo.describe(_lib, handle)
    except Exception:  # unreadable type information: driven by name alone
        description = None
    if description is None or not description.members:
        return Object
    key = (description.guid, description.name, tuple((m.name, m.dispid, m.kinds) for m in description.members))
    made = _typed_classes.get(key)
    if made is None:
        made = _typed_classes[key] = _make_class(description)
    return made


def _window_for(window, size):
    """(parent X window, width, height, visible) for create()'s window argument."""
    if window == "headless":
        return _PRESENTER_HEADLESS, (0, size[0], size[1], 0)
    if window == "x11":
        return _PRESENTER_X11, (0, size[0], size[1], 1)
    if isinstance(window, numbers.Integral) and not isinstance(window, bool):
        xid = int(window)
        if not 0 < xid <= 0xFFFFFFFF:
            raise ValueError(f"an X window id is a positive 32-bit number, not {xid}")
        return _PRESENTER_X11, (xid, size[0], size[1], 1)
    raise ValueError(f"window is 'headless', 'x11', an X window id or None, not {window!r}")


def _check_size(size, embedded):
    if size is None:
        return (0, 0) if embedded else (640, 480)
    try:
        width, height = size
    except (TypeError, ValueError):
        raise ValueError(f"size is (width, height), not {size!r}") from None
    for side in (width, height):
        if isinstance(side, bool) or not isinstance(side, numbers.Integral) or not 1 <= side <= _MAX_SIDE:
            raise ValueError(f"a window side is 1 to {_MAX_SIDE} pixels, not {side!r}")
    return int(width), int(height)


def create(
    name: str,
    window: Union[str, int, None] = "headless",
    size: Optional[tuple] = None,
    handlers: Optional[Mapping[str, Callable[..., object]]] = None,
) -> Object:
    """Creates the class registered as `name` (a ProgID or a braced "{CLSID}")
    and sites it in a window:

      window="headless"  a window kept in memory (the default)
      window="x11"       a top-level window on $DISPLAY (the X11 presenter)
      window=<XID>       a window inside another program's X window
      window=None        not sited: no window at all

    size is (width, height), default (640, 480); in an X window the default
    fills and follows it. handlers maps event names to callables, connected
    before the object is sited so that no early event is missed."""
    if not isinstance(name, str):
        raise TypeError(f"create() takes a ProgID or CLSID string, not {type(name).__name__}")
    if not name or "\0" in name:
        raise ComError(CO_E_CLASSSTRING, f"{name!r} is no ProgID", member=name)
    embedded = isinstance(window, numbers.Integral) and not isinstance(window, bool)
    size = _check_size(size, embedded)
    if window is None:
        presenter, spec = _PRESENTER_HEADLESS, None
    else:
        presenter, spec = _window_for(window, size)
    if handlers is not None and not hasattr(handlers, "items"):
        raise TypeError("handlers maps event names to callables")
    _initialize(presenter)
    handle = ctypes.c_void_p()
    hresult = _lib.KpScriptCreateObject(name.encode("utf-8", "surrogatepass"), ctypes.byref(handle))
    if hresult < 0:
        error = _last_error(hresult, name)
        # When the registry's file was the reason (damaged, unreadable), the
        # registry says which file, which line and what is wrong there.
        registry = _lib.KpLastRegistryError()
        if registry:
            reason = registry.decode("utf-8", "replace")
            error = type(error)(error.hresult, f"{error.description}: {reason}", error.argument, name)
        raise error
    made = _typed_class(handle.value)(handle.value, name=name)
    try:
        for event, handler in (handlers or {}).items():
            made.on(event, handler)
        if spec is not None:
            hwnd = ctypes.c_void_p()
            _check(_lib.KpScriptCreateWindow(*spec, ctypes.byref(hwnd)), name)
            made.__dict__["_window"] = hwnd.value
            made.__dict__["_owns_window"] = True
            _check(_lib.KpScriptSiteObject(handle.value, hwnd.value), name)
    except BaseException:
        made.close()
        raise
    return made


# --- Registration ----------------------------------------------------------

_modules = {}


def module_path(path: Union[str, os.PathLike, None] = None) -> str:
    """The control module register() would use for `path`."""
    if path is not None:
        return os.path.abspath(os.fspath(path))
    named = os.environ.get("KESTROVA_MODULE")
    if named:
        return os.path.abspath(named)
    beside = _native.in_folder(os.path.dirname(os.path.abspath(library_path)), _native.MODULE_NAME)
    if os.path.isabs(library_path) and os.path.exists(beside):
        return beside
    return str(_native.SOURCE_ROOT / "build" / "default" / "lib" / _native.MODULE_NAME)


def _module(path):
    path = module_path(path)
    if path not in _modules:
        if not os.path.isfile(path):
            raise FileNotFoundError(f"kestrova: no control module at {path}")
        try:
            _modules[path] = ctypes.CDLL(path)
        except OSError as error:
            raise OSError(f"kestrova: cannot load the control module {path}: {error}") from None
    return path, _modules[path]


def _call_entry(path, module, entry):
    try:
        function = getattr(module, entry)
    except AttributeError:
        raise ComError(E_NOTIMPL, f"{path} has no {entry}") from None
    function.restype = ctypes.c_int32
    function.argtypes = []
    hresult = function()
    if hresult < 0:
        raise ComError(hresult, f"{entry} of {path} failed")


def register(
    module_path: Union[str, os.PathLike, None] = None, registry: Union[str, os.PathLike, None] = None
) -> str:
    """Registers the control module (its DllRegisterServer), in the registry
    file `registry` when given (from then on the process's registry).
    Answers the module's path."""
    if registry is not None:
        set_registry(registry)
    path, module = _module(module_path)
    _call_entry(path, module, "DllRegisterServer")
    return path


def unregister(
    module_path: Union[str, os.PathLike, None] = None, registry: Union[str, os.PathLike, None] = None
) -> str:
    """Removes the control module's registration (its DllUnregisterServer)."""
    if registry is not None:
        set_registry(registry)
    path, module = _module(module_path)
    _call_entry(path, module, "DllUnregisterServer")
    return path


# --- Simulated devices -----------------------------------------------------


def install_devices(spec: Optional[str]) -> None:
    """Puts simulated capture devices in place of the machine's, as the
    driver list from now on (for controls made after it, and for a control's
    next look at its devices); None goes back to the machine's.

    spec is the kestrova tool's --fake-devices text: devices separated by
    ';', each 'pattern' (the built-in test pattern) or 'fake' with options
    after ':' separated by ',': name=TEXT, version=TEXT,
    sizes=WxH[/WxH...], refuse=N, fps=N, sound, nosound, noframes, noise,
    scene=moving|still, and motion=PERIOD[/PERIOD...] with each PERIOD
    still:N or move:N in s or ms (the periods repeat; a period lasts its
    length in frames at the device's rate). For example
    'pattern;fake:name=Door,motion=still:2s/move:1s'.

    A spec the grammar refuses raises ValueError with the platform's reason
    (where the fault is) and changes nothing. The environment variable
    KESTROVA_SIMULATED_DEVICES does the same for a process that cannot call
    this, read when the device list is first asked for."""
    if spec is not None:
        if not isinstance(spec, str):
            raise TypeError(f"install_devices() takes a spec string or None, not {type(spec).__name__}")
        if "\0" in spec:
            raise ValueError("a device spec has no NUL character")
    install = getattr(_lib, "KpScriptInstallSimulatedDevices", None)
    if install is None or install.argtypes is None:
        raise ComError(E_NOTIMPL, f"the platform library {library_path} has no simulated devices (rebuild it)")
    hresult = install(None if spec is None else spec.encode("utf-8", "surrogatepass"))
    if hresult < 0:
        error = _last_error(hresult, "install_devices")
        if error.hresult == E_INVALIDARG:
            raise ValueError(f"install_devices({spec!r}): {error.description}")
        raise error
