// Type libraries: a plain description of a library's types, a compact binary
// form of it that a module carries as its TYPELIB resource, and the ITypeLib
// and ITypeInfo objects that answer hosts from a description.
//
// The description is data: a module builds it (or reads it back from its
// resource) and hands it to CreateTypeLibFromDescription, which checks it and
// keeps its own copy. The objects are immutable after creation, so any
// thread may call them. ITypeInfo::Invoke calls an object's vtable through
// the description; see TypeInvoke.cc for the calls it can make.
//
// Type references (HREFTYPE) are the index of a type in its own library; the
// two interfaces every library builds on come from the built-in standard
// library and have the fixed references kHrefIUnknown and kHrefIDispatch.
// GetRefTypeInfo answers their ITypeInfo, which belongs to that built-in
// library ("stdole", StdOleTypeLibDescription), as if imported.
//
// A dual interface is described once, as TKIND_INTERFACE with TYPEFLAG_FDUAL
// and its vtable functions; GetRefTypeOfImplType(-1) on it answers its own
// reference, so hosts that ask for "the interface side" of a dual interface
// get the same type. Dispinterfaces (TKIND_DISPATCH, FUNC_DISPATCH members)
// are invoked through the instance's own IDispatch::Invoke.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/TypeInfo.h"
#include "platform/com/Types.h"

namespace kp {

inline constexpr HREFTYPE kHrefIUnknown = 0x80000000u;
inline constexpr HREFTYPE kHrefIDispatch = 0x80000001u;

struct ParameterDescription {
  std::u16string name;
  // A VT_ value. VT_ARRAY | X is a SAFEARRAY of X; VT_BYREF | X is a pointer
  // to X (an out parameter, or a [out, retval] one with PARAMFLAG_FRETVAL).
  // OLE_COLOR is VT_UI4; an interface pointer such as IPictureDisp* is
  // VT_DISPATCH.
  VARTYPE vt = VT_EMPTY;
  uint16_t flags = PARAMFLAG_FIN;  // PARAMFLAG_*
  bool operator==(const ParameterDescription&) const = default;
};

struct FunctionDescription {
  MEMBERID memid = 0;
  std::u16string name;
  std::u16string helpString;
  INVOKEKIND invkind = INVOKE_FUNC;
  FUNCKIND funckind = FUNC_PUREVIRTUAL;
  // Byte offset of the slot in the vtable: slot x sizeof(void*). Zero for
  // dispinterface members, which have no slot.
  int16_t vtableOffset = 0;
  uint16_t funcFlags = 0;  // FUNCFLAG_*
  // VT_HRESULT for interface methods, VT_VOID for dispinterface events.
  VARTYPE returnType = VT_HRESULT;
  std::vector<ParameterDescription> params;
  bool operator==(const FunctionDescription&) const = default;
};

struct ImplementedType {
  // The index of a type in the same library, or kHrefIUnknown/kHrefIDispatch.
  HREFTYPE type = 0;
  int32_t flags = 0;  // IMPLTYPEFLAG_* (coclasses)
  bool operator==(const ImplementedType&) const = default;
};

struct TypeDescription {
  TYPEKIND kind = TKIND_INTERFACE;
  GUID guid = GUID_NULL;
  std::u16string name;
  std::u16string helpString;
  uint16_t typeFlags = 0;  // TYPEFLAG_*
  std::vector<FunctionDescription> functions;
  // A coclass: its interfaces with their IMPLTYPEFLAGs. An interface or a
  // dispinterface: its one base (kHrefIDispatch for dual interfaces and
  // dispinterfaces), or nothing.
  std::vector<ImplementedType> implemented;
  bool operator==(const TypeDescription&) const = default;
};

struct TypeLibDescription {
  GUID libid = GUID_NULL;
  std::u16string name;
  std::u16string helpString;
  uint16_t major = 0;
  uint16_t minor = 0;
  LCID lcid = 0;
  SYSKIND syskind = SYS_WIN32;
  uint16_t libFlags = 0;  // LIBFLAG_*
  std::vector<TypeDescription> types;
  bool operator==(const TypeLibDescription&) const = default;
};

// S_OK when the description is one the objects can serve: known kinds and
// flags, names without NULs, member ids other than MEMBERID_NIL, counts
// that fit the TYPEATTR and FUNCDESC fields, type references that resolve
// (a coclass names interfaces, an interface at most one base that is an
// interface), vtable offsets that are whole, non-negative slots, parameter
// types this platform describes.
// E_INVALIDARG otherwise.
[[nodiscard]] KP_API HRESULT ValidateTypeLib(const TypeLibDescription& description);

// The binary form, little-endian throughout:
//
//   header   "KPTL" magic, u16 format version (1), u16 0, u32 payload size
//            (the bytes that follow, exactly)
//   library  GUID, string name, string help, u16 major, u16 minor, u32 lcid,
//            u32 syskind, u16 libFlags, u32 type count, types
//   type     u32 kind, GUID, string name, string help, u16 typeFlags,
//            u32 implemented count, (u32 type, i32 flags)...,
//            u32 function count, functions
//   function i32 memid, string name, string help, u32 invkind, u32 funckind,
//            i16 vtableOffset, u16 funcFlags, u16 returnType,
//            u32 parameter count, (string name, u16 vt, u16 flags)...
//   GUID     u32, u16, u16, 8 bytes;  string: u32 length in UTF-16 units, units
//
// Every field is stored as it is, so a blob that parses serializes back to
// the same bytes.
KP_API std::vector<uint8_t> SerializeTypeLib(const TypeLibDescription& description);
// TYPE_E_UNSUPFORMAT for another magic or version; TYPE_E_INVDATAREAD for a
// blob that is truncated, has bytes left over, counts or lengths beyond its
// end, or describes a library ValidateTypeLib refuses. description is
// replaced only on success.
[[nodiscard]] KP_API HRESULT ParseTypeLib(std::span<const uint8_t> bytes,
                                          TypeLibDescription& description);

// A new library object with one reference, or E_INVALIDARG for a
// description ValidateTypeLib refuses (E_POINTER for a null out pointer).
[[nodiscard]] KP_API HRESULT CreateTypeLibFromDescription(const TypeLibDescription& description,
                                                          ITypeLib** library);

// ITypeInfo::Invoke over one type of a description (TypeInvoke.cc).
// instance is a pointer to the interface the type describes. For an
// interface, the member is found by memid and by wFlags (a property get may
// come as DISPATCH_METHOD | DISPATCH_PROPERTYGET), each argument is converted
// to its parameter's type and the vtable slot is called; a failing HRESULT
// from the slot answers DISP_E_EXCEPTION with pExcepInfo->scode set to it.
// A put's value may come named DISPID_PROPERTYPUT or as the last positional
// argument. For a dispinterface the call goes to the instance's
// IDispatch::Invoke.
[[nodiscard]] KP_API HRESULT InvokeWithDescription(const TypeDescription& type, void* instance,
                                                   MEMBERID memid, WORD wFlags,
                                                   DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                                   EXCEPINFO* pExcepInfo, UINT* puArgErr);

// The built-in standard library: IUnknown (index 0) and IDispatch (index 1).
KP_API const TypeLibDescription& StdOleTypeLibDescription();

// The interfaces and dispinterfaces of a library, as (IID, name), in library
// order: what registration writes under the Interface key.
[[nodiscard]] KP_API HRESULT
KpTypeLibInterfaces(ITypeLib* library, std::vector<std::pair<IID, std::u16string>>& interfaces);

}  // namespace kp

extern "C" {

// Loads a type library from a file: a module (a shared library or an
// executable carrying kp_res.TYPELIB.1, see platform/com/Resources.h), or a
// file holding the binary form itself. "path\N" names resource N of the
// module at path. A missing or unreadable file, a module without the
// resource and a file of any other kind answer TYPE_E_CANTLOADLIBRARY; a
// damaged library answers ParseTypeLib's result. The path is UTF-16 and is
// converted to UTF-8 to open the file.
KP_API HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);

}  // extern "C"
