"""The host's side of IDispatch, against an object whose answers the test
chooses: an IDispatch written here with ctypes. It shows what the control
never does: exceptions through EXCEPINFO (its code, its description, a
deferred fill-in, a bare wCode), a refused argument named by rgvarg index,
an object without type information, and the argument order of DISPPARAMS."""

import ctypes

import pytest

import kestrova
from kestrova._native import VARIANT

HRESULT = ctypes.c_int32
DISP_E_EXCEPTION = 0x80020009 - (1 << 32)
DISP_E_TYPEMISMATCH = 0x80020005 - (1 << 32)
DISP_E_UNKNOWNNAME = 0x80020006 - (1 << 32)
E_NOINTERFACE = 0x80004002 - (1 << 32)
APP_ERROR = 0x80041234


class EXCEPINFO(ctypes.Structure):
    _fields_ = [
        ("wCode", ctypes.c_uint16),
        ("wReserved", ctypes.c_uint16),
        ("bstrSource", ctypes.c_void_p),
        ("bstrDescription", ctypes.c_void_p),
        ("bstrHelpFile", ctypes.c_void_p),
        ("dwHelpContext", ctypes.c_uint32),
        ("pvReserved", ctypes.c_void_p),
        ("pfnDeferredFillIn", ctypes.c_void_p),
        ("scode", ctypes.c_int32),
    ]


class DISPPARAMS(ctypes.Structure):
    _fields_ = [
        ("rgvarg", ctypes.POINTER(VARIANT)),
        ("rgdispidNamedArgs", ctypes.POINTER(ctypes.c_int32)),
        ("cArgs", ctypes.c_uint32),
        ("cNamedArgs", ctypes.c_uint32),
    ]


assert ctypes.sizeof(EXCEPINFO) == 64 and ctypes.sizeof(DISPPARAMS) == 24


def _checks_dynamic_types(path):
    """True for a library built with UBSan's vptr check, which reads C++ type
    information before every virtual call: an object made with ctypes has
    none, so the check would stop the process at the first call."""
    try:
        with open(path, "rb") as library:
            return b"__ubsan_handle_dynamic_type_cache_miss" in library.read()
    except OSError:
        return False


pytestmark = pytest.mark.skipif(
    _checks_dynamic_types(kestrova.library_path),
    reason="the platform library checks dynamic C++ types (UBSan vptr); this object has none",
)

_lib = kestrova._lib
_lib.SysAllocString.restype = ctypes.c_void_p
_lib.SysAllocString.argtypes = [ctypes.c_char_p]


def bstr(text):
    return _lib.SysAllocString((text + "\0").encode("utf-16-le"))


def olestr(address):
    chars = []
    pointer = ctypes.cast(address, ctypes.POINTER(ctypes.c_uint16))
    while pointer[len(chars)] != 0:
        chars.append(pointer[len(chars)])
    return bytes(b for c in chars for b in c.to_bytes(2, "little")).decode("utf-16-le")


QI = ctypes.CFUNCTYPE(HRESULT, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p))
REF = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p)
COUNT = ctypes.CFUNCTYPE(HRESULT, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32))
INFO = ctypes.CFUNCTYPE(HRESULT, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(ctypes.c_void_p))
NAMES = ctypes.CFUNCTYPE(
    HRESULT, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_uint32, ctypes.c_uint32,
    ctypes.POINTER(ctypes.c_int32),
)
INVOKE = ctypes.CFUNCTYPE(
    HRESULT, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint16,
    ctypes.POINTER(DISPPARAMS), ctypes.POINTER(VARIANT), ctypes.POINTER(EXCEPINFO), ctypes.POINTER(ctypes.c_uint32),
)
FILL_IN = ctypes.CFUNCTYPE(HRESULT, ctypes.POINTER(EXCEPINFO))

IUNKNOWN = bytes.fromhex("00000000" "0000" "0000") + bytes([0xC0, 0, 0, 0, 0, 0, 0, 0x46])
IDISPATCH = (0x00020400).to_bytes(4, "little") + bytes(4) + bytes([0xC0, 0, 0, 0, 0, 0, 0, 0x46])


class Vtable(ctypes.Structure):
    _fields_ = [
        ("QueryInterface", QI), ("AddRef", REF), ("Release", REF), ("GetTypeInfoCount", COUNT),
        ("GetTypeInfo", INFO), ("GetIDsOfNames", NAMES), ("Invoke", INVOKE),
    ]


class Instance(ctypes.Structure):
    _fields_ = [("vtable", ctypes.POINTER(Vtable))]


class ScriptedDispatch:
    """An IDispatch with the members Fail, Deferred, Code, Picky and Echo."""

    MEMBERS = {"fail": 1, "deferred": 2, "code": 3, "picky": 4, "echo": 5}

    def __init__(self):
        self.refs = 1
        self.calls = []
        self.vtable = Vtable(
            QI(self._query), REF(self._add_ref), REF(self._release), COUNT(self._count),
            INFO(self._info), NAMES(self._names), INVOKE(self._invoke),
        )
        self.instance = Instance(ctypes.pointer(self.vtable))
        self.fill_in = FILL_IN(self._fill_in)

    @property
    def address(self):
        return ctypes.addressof(self.instance)

    def _query(self, this, iid, out):
        if ctypes.string_at(iid, 16) in (IUNKNOWN, IDISPATCH):
            self.refs += 1
            out[0] = this
            return 0
        out[0] = None
        return E_NOINTERFACE

    def _add_ref(self, this):
        self.refs += 1
        return self.refs

    def _release(self, this):
        self.refs -= 1
        return self.refs

    def _count(self, this, count):
        count[0] = 0
        return 0

    def _info(self, this, index, lcid, out):
        out[0] = None
        return 0x80004001 - (1 << 32)

    def _names(self, this, riid, names, count, lcid, ids):
        dispid = self.MEMBERS.get(olestr(names[0]).lower())
        if dispid is None:
            ids[0] = -1
            return DISP_E_UNKNOWNNAME
        ids[0] = dispid
        return 0

    def _fill_in(self, info):
        info.contents.scode = APP_ERROR
        info.contents.bstrDescription = bstr("filled in later")
        return 0

    def _invoke(self, this, dispid, riid, lcid, flags, params, result, info, arg_error):
        p = params.contents
        args = [kestrova._from_variant(p.rgvarg[i]) for i in range(p.cArgs)]
        self.calls.append((dispid, flags, args))
        if dispid == 1:
            info.contents.scode = APP_ERROR
            info.contents.bstrSource = bstr("Scripted")
            info.contents.bstrDescription = bstr("Kaputt – überall")
            return DISP_E_EXCEPTION
        if dispid == 2:
            info.contents.pfnDeferredFillIn = ctypes.cast(self.fill_in, ctypes.c_void_p)
            return DISP_E_EXCEPTION
        if dispid == 3:
            info.contents.wCode = 7
            return DISP_E_EXCEPTION
        if dispid == 4:
            arg_error[0] = 0  # rgvarg[0]: the last argument
            return DISP_E_TYPEMISMATCH
        if result:
            result.contents.vt = 3
            result.contents.value.lVal = p.cArgs
        return 0


@pytest.fixture
def scripted():
    fake = ScriptedDispatch()
    value = VARIANT()
    value.vt = 9  # VT_DISPATCH
    value.value.pointer = fake.address
    handle = ctypes.c_void_p()
    assert _lib.KpVariantGetObject(ctypes.byref(value), ctypes.byref(handle)) == 0
    wrapped = kestrova.Object(handle.value, name="scripted")
    yield fake, wrapped
    wrapped.close()
    assert fake.refs == 1  # every reference the host took is given back


@pytest.mark.parametrize(
    "member,hresult,description",
    [
        ("Fail", APP_ERROR, "Kaputt – überall"),
        ("Deferred", APP_ERROR, "filled in later"),
        ("Code", 0x80040007, "The call failed."),
    ],
)
def test_an_exception_through_excepinfo_is_its_own_code(scripted, member, hresult, description):
    fake, wrapped = scripted
    with pytest.raises(kestrova.ComError) as caught:
        wrapped.call(member)
    assert caught.value.hresult == hresult
    assert caught.value.description == description
    assert caught.value.member == member


def test_arguments_reach_the_object_last_first_and_come_back_in_call_order(scripted):
    fake, wrapped = scripted
    assert wrapped.call("Echo", 1, "two", 3.5, True, None, b"\x01\x02", 1 << 33) == 7
    dispid, flags, args = fake.calls[-1]
    assert dispid == 5
    assert args == [1 << 33, b"\x01\x02", None, True, 3.5, "two", 1]


def test_the_refused_argument_is_named_in_call_order(scripted):
    fake, wrapped = scripted
    with pytest.raises(TypeError) as caught:
        wrapped.call("Picky", 10, 20, 30)
    assert caught.value.hresult == kestrova.DISP_E_TYPEMISMATCH
    assert caught.value.argument == 2


def test_without_type_information_a_read_is_a_get_or_a_call(scripted):
    fake, wrapped = scripted
    assert wrapped.Echo == 0
    assert fake.calls[-1][1] == kestrova.DISPATCH_PROPERTYGET | kestrova.DISPATCH_METHOD
    wrapped.Echo = "value"
    assert fake.calls[-1][1:] == (kestrova.DISPATCH_PROPERTYPUT, ["value"])
    with pytest.raises(AttributeError):
        wrapped.Missing


def test_an_object_argument_is_passed_as_dispatch_and_released(scripted):
    fake, wrapped = scripted
    before = fake.refs
    assert wrapped.call("Echo", wrapped) == 1
    passed = fake.calls[-1][2][0]
    assert isinstance(passed, kestrova.Object)
    passed.close()
    assert fake.refs == before
