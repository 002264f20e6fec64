"""Reading an object's type information (IDispatch::GetTypeInfo, then the
ITypeInfo it answers) through the platform's own vtables, for the names,
parameters and help strings that dir() and help() show. The layouts are the
platform's (src/platform/com/TypeInfo.h, which checks the same sizes).

Nothing here is required for calling an object: an object without type
information, or whose type information cannot be read, is driven by name as
before, only without the listing and the help."""

import ctypes
import keyword
from dataclasses import dataclass, field

from . import _native

VT_EMPTY, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR = 0, 2, 3, 4, 5, 6, 7, 8
VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN = 9, 10, 11, 12, 13
VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT = 16, 17, 18, 19, 20, 21, 22, 23
VT_VOID, VT_HRESULT, VT_PTR, VT_SAFEARRAY, VT_USERDEFINED = 24, 25, 26, 27, 29
VT_ARRAY, VT_BYREF = 0x2000, 0x4000

INVOKE_FUNC, INVOKE_PROPERTYGET, INVOKE_PROPERTYPUT, INVOKE_PROPERTYPUTREF = 1, 2, 4, 8
PARAMFLAG_FRETVAL = 0x08
FUNCFLAG_FRESTRICTED = 0x0001
FUNCFLAG_FHIDDEN = 0x0040
MEMBERID_NIL = -1


class _TYPEDESC(ctypes.Structure):
    _fields_ = [("pointer", ctypes.c_void_p), ("vt", ctypes.c_uint16)]


class _ELEMDESC(ctypes.Structure):
    # The union after the type is either IDLDESC or PARAMDESC; both are a
    # pointer-sized word and then the 16-bit flags read here.
    _fields_ = [("tdesc", _TYPEDESC), ("reserved", ctypes.c_void_p), ("flags", ctypes.c_uint16)]


class _FUNCDESC(ctypes.Structure):
    _fields_ = [
        ("memid", ctypes.c_int32),
        ("lprgscode", ctypes.c_void_p),
        ("lprgelemdescParam", ctypes.POINTER(_ELEMDESC)),
        ("funckind", ctypes.c_int32),
        ("invkind", ctypes.c_int32),
        ("callconv", ctypes.c_int32),
        ("cParams", ctypes.c_int16),
        ("cParamsOpt", ctypes.c_int16),
        ("oVft", ctypes.c_int16),
        ("cScodes", ctypes.c_int16),
        ("elemdescFunc", _ELEMDESC),
        ("wFuncFlags", ctypes.c_uint16),
    ]


class _TYPEATTR(ctypes.Structure):
    _fields_ = [
        ("guid", ctypes.c_uint8 * 16),
        ("lcid", ctypes.c_uint32),
        ("dwReserved", ctypes.c_uint32),
        ("memidConstructor", ctypes.c_int32),
        ("memidDestructor", ctypes.c_int32),
        ("lpstrSchema", ctypes.c_void_p),
        ("cbSizeInstance", ctypes.c_uint32),
        ("typekind", ctypes.c_int32),
        ("cFuncs", ctypes.c_uint16),
        ("cVars", ctypes.c_uint16),
        ("cImplTypes", ctypes.c_uint16),
        ("cbSizeVft", ctypes.c_uint16),
        ("cbAlignment", ctypes.c_uint16),
        ("wTypeFlags", ctypes.c_uint16),
        ("wMajorVerNum", ctypes.c_uint16),
        ("wMinorVerNum", ctypes.c_uint16),
        ("tdescAlias", _TYPEDESC),
        ("idldescType", _TYPEDESC),
    ]


assert ctypes.sizeof(_TYPEDESC) == 16 and ctypes.sizeof(_ELEMDESC) == 32
assert _FUNCDESC.oVft.offset == 40 and ctypes.sizeof(_FUNCDESC) == 88
assert _TYPEATTR.typekind.offset == 44 and _TYPEATTR.cFuncs.offset == 48 and ctypes.sizeof(_TYPEATTR) == 96

# Vtable slots (IUnknown's three come first).
_RELEASE = 2
_DISPATCH_GET_TYPE_INFO_COUNT = 3
_DISPATCH_GET_TYPE_INFO = 4
_TI_GET_TYPE_ATTR = 3
_TI_GET_FUNC_DESC = 5
_TI_GET_NAMES = 7
_TI_GET_DOCUMENTATION = 12
_TI_RELEASE_TYPE_ATTR = 19
_TI_RELEASE_FUNC_DESC = 20

_c_void_p = ctypes.c_void_p
_p_void = ctypes.POINTER(ctypes.c_void_p)
_p_uint32 = ctypes.POINTER(ctypes.c_uint32)
_PROTOTYPES = {
    _RELEASE: ctypes.CFUNCTYPE(ctypes.c_uint32, _c_void_p),
    "dispatch_count": ctypes.CFUNCTYPE(ctypes.c_int32, _c_void_p, _p_uint32),
    "dispatch_info": ctypes.CFUNCTYPE(ctypes.c_int32, _c_void_p, ctypes.c_uint32, ctypes.c_uint32, _p_void),
    "type_attr": ctypes.CFUNCTYPE(ctypes.c_int32, _c_void_p, ctypes.POINTER(ctypes.POINTER(_TYPEATTR))),
    "func_desc": ctypes.CFUNCTYPE(
        ctypes.c_int32, _c_void_p, ctypes.c_uint32, ctypes.POINTER(ctypes.POINTER(_FUNCDESC))
    ),
    "names": ctypes.CFUNCTYPE(ctypes.c_int32, _c_void_p, ctypes.c_int32, _p_void, ctypes.c_uint32, _p_uint32),
    "documentation": ctypes.CFUNCTYPE(
        ctypes.c_int32, _c_void_p, ctypes.c_int32, _p_void, _p_void, _p_uint32, _p_void
    ),
    "release_type_attr": ctypes.CFUNCTYPE(None, _c_void_p, ctypes.POINTER(_TYPEATTR)),
    "release_func_desc": ctypes.CFUNCTYPE(None, _c_void_p, ctypes.POINTER(_FUNCDESC)),
}


def _slot(interface, index, prototype):
    vtable = ctypes.cast(interface, ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p))).contents
    return _PROTOTYPES[prototype](vtable[index])


# The Python type a value of a variant type comes back as (or goes in as).
_PYTHON_TYPES = {
    VT_BOOL: "bool",
    VT_R4: "float",
    VT_R8: "float",
    VT_DATE: "float",
    VT_CY: "float",
    VT_BSTR: "str",
    VT_DISPATCH: "Object",
    VT_UNKNOWN: "Object",
    VT_VARIANT: "Any",
    VT_VOID: "None",
    VT_HRESULT: "None",
    VT_EMPTY: "None",
}
for _vt in (VT_I1, VT_I2, VT_I4, VT_I8, VT_UI1, VT_UI2, VT_UI4, VT_UI8, VT_INT, VT_UINT, VT_ERROR):
    _PYTHON_TYPES[_vt] = "int"


def _python_type(desc):
    """The Python type's name for a TYPEDESC (pointers are followed: an out
    parameter is what it points at)."""
    vt, pointer = desc.vt, desc.pointer
    for _ in range(8):
        if vt == VT_PTR and pointer:
            inner = _TYPEDESC.from_address(pointer)
            vt, pointer = inner.vt, inner.pointer
            continue
        break
    vt &= ~VT_BYREF
    if vt in (VT_ARRAY | VT_UI1,):
        return "bytes"
    if vt == VT_SAFEARRAY and pointer and _TYPEDESC.from_address(pointer).vt == VT_UI1:
        return "bytes"
    if vt & VT_ARRAY or vt == VT_SAFEARRAY:
        return "Any"
    return _PYTHON_TYPES.get(vt, "Any")


@dataclass
class Member:
    """One member as the type information tells it: its DISPID, its kinds
    (INVOKE_* bits), its help string, its parameters' names and types (the
    inputs: a retval is the result), and the result's type."""

    name: str
    dispid: int
    kinds: int = 0
    help: str = ""
    params: list = field(default_factory=list)  # [(name, python type)]
    result: str = "None"
    value: str = "Any"  # a property's type


@dataclass
class Interface:
    name: str
    help: str
    guid: bytes
    members: list


def _take_bstr(lib, pointer):
    """The text of a BSTR the caller received, which is freed."""
    if not pointer:
        return ""
    try:
        length = lib.SysStringLen(pointer)
        return ctypes.string_at(pointer, length * 2).decode("utf-16-le", "replace")
    finally:
        lib.SysFreeString(pointer)


def _documentation(lib, info, memid):
    name, doc = ctypes.c_void_p(), ctypes.c_void_p()
    hresult = _slot(info, _TI_GET_DOCUMENTATION, "documentation")(
        info, memid, ctypes.byref(name), ctypes.byref(doc), None, None
    )
    texts = _take_bstr(lib, name.value), _take_bstr(lib, doc.value)
    return texts if hresult >= 0 else ("", "")


def _names(lib, info, memid, count):
    names = (ctypes.c_void_p * count)()
    got = ctypes.c_uint32(0)
    hresult = _slot(info, _TI_GET_NAMES, "names")(info, memid, names, count, ctypes.byref(got))
    taken = [_take_bstr(lib, names[i]) for i in range(min(got.value, count))]
    return taken if hresult >= 0 else []


def _parameter_name(text, index, used):
    """A parameter name Python accepts in a signature."""
    name = text if text.isidentifier() and not keyword.iskeyword(text) and text != "self" else f"arg{index}"
    while name in used:
        name += "_"
    used.add(name)
    return name


def _function(lib, info, index, members):
    pointer = ctypes.POINTER(_FUNCDESC)()
    if _slot(info, _TI_GET_FUNC_DESC, "func_desc")(info, index, ctypes.byref(pointer)) < 0 or not pointer:
        return
    try:
        desc = pointer.contents
        if desc.wFuncFlags & (FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN):
            return
        count = max(0, desc.cParams)
        params = [desc.lprgelemdescParam[i] for i in range(count)] if count and desc.lprgelemdescParam else []
        names = _names(lib, info, desc.memid, count + 1)
        if not names:
            return
        name = names[0]
        member = members.get(desc.memid)
        if member is None:
            member = members[desc.memid] = Member(name=name, dispid=desc.memid)
        invkind = desc.invkind
        member.kinds |= INVOKE_PROPERTYPUT if invkind == INVOKE_PROPERTYPUTREF else invkind
        result = _python_type(desc.elemdescFunc.tdesc)
        inputs, used = [], set()
        for i, param in enumerate(params):
            if param.flags & PARAMFLAG_FRETVAL:
                result = _python_type(param.tdesc)
                continue
            label = names[i + 1] if i + 1 < len(names) else ""
            inputs.append((_parameter_name(label, i, used), _python_type(param.tdesc)))
        if invkind == INVOKE_FUNC:
            member.params, member.result = inputs, result
        elif invkind == INVOKE_PROPERTYGET:
            member.value = result
            if inputs:  # an indexed property: called like a method
                member.params, member.result = inputs, result
        elif inputs:
            member.value = inputs[-1][1] if member.value == "Any" else member.value
        if not member.help:
            member.help = _documentation(lib, info, desc.memid)[1]
    finally:
        _slot(info, _TI_RELEASE_FUNC_DESC, "release_func_desc")(info, pointer)


def _read(lib, info):
    attr = ctypes.POINTER(_TYPEATTR)()
    if _slot(info, _TI_GET_TYPE_ATTR, "type_attr")(info, ctypes.byref(attr)) < 0 or not attr:
        return None
    try:
        guid, functions = bytes(attr.contents.guid), attr.contents.cFuncs
    finally:
        _slot(info, _TI_RELEASE_TYPE_ATTR, "release_type_attr")(info, attr)
    name, help_text = _documentation(lib, info, MEMBERID_NIL)
    members = {}
    for index in range(functions):
        _function(lib, info, index, members)
    return Interface(name=name or "Object", help=help_text, guid=guid, members=list(members.values()))


def describe(lib, handle):
    """The Interface of the object behind a scripting-host handle, or None
    when it has no type information (or it cannot be read)."""
    variant = _native.VARIANT()
    try:
        if lib.KpVariantFromObject(ctypes.byref(variant), handle) < 0 or variant.vt != VT_DISPATCH:
            return None
        dispatch = variant.value.pointer
        if not dispatch:
            return None
        count = ctypes.c_uint32(0)
        if _slot(dispatch, _DISPATCH_GET_TYPE_INFO_COUNT, "dispatch_count")(dispatch, ctypes.byref(count)) < 0:
            return None
        if count.value == 0:
            return None
        info = ctypes.c_void_p()
        if _slot(dispatch, _DISPATCH_GET_TYPE_INFO, "dispatch_info")(dispatch, 0, 0, ctypes.byref(info)) < 0:
            return None
        if not info.value:
            return None
        try:
            return _read(lib, info.value)
        finally:
            _slot(info.value, _RELEASE, _RELEASE)(info.value)
    finally:
        lib.VariantClear(ctypes.byref(variant))


def signature_text(member):
    arguments = ", ".join(f"{name}: {kind}" for name, kind in member.params)
    return f"{member.name}({arguments}) -> {member.result}"


def docstring(member):
    """The help shown for a member: how it is called (or its value's type and
    whether it can be read and set), then its help string."""
    if member.kinds & INVOKE_FUNC or member.params:
        head = signature_text(member)
    else:
        access = {
            INVOKE_PROPERTYGET: "read-only",
            INVOKE_PROPERTYPUT: "write-only",
        }.get(member.kinds & (INVOKE_PROPERTYGET | INVOKE_PROPERTYPUT), "read and write")
        head = f"{member.name}: {member.value} ({access} property)"
    return f"{head}\n\n{member.help}" if member.help else head
