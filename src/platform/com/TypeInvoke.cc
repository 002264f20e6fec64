// Calling an interface method described only at run time.
//
// The call is built from the function's description with libffi: one
// ffi_type for `this`, one for each parameter as its VARTYPE is passed in C,
// one for the retval pointer, and HRESULT (or nothing) returned. ffi_call then
// places every argument where the platform's calling convention puts an
// argument of that type, in registers or on the stack, so the slot is called
// as the compiler would call it from C++ with the method's own signature:
// any number of arguments in any mix of integers, floating-point values,
// pointers and VARIANTs by value.
//
// What stays refused, each with E_NOTIMPL before the member runs: a method
// that returns something other than HRESULT or nothing (there is nowhere to
// put both its value and a retval), and a retval that points to void.

#include <ffi.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/TypeLibrary.h"
#include "platform/com/UniqueBstr.h"

namespace kp {
namespace {

// A VARIANT passed by value is a plain C structure of 24 bytes: four 16-bit
// fields, then a union of 16 bytes aligned as a pointer (its widest member is
// the record pair). Described to libffi as those fields, it travels as the
// compiler passes the structure: in memory on x86-64, as a pointer to a
// caller's copy on AArch64. The description is laid out once, on first use
// (a function-local static, so threads share it safely), and checked against
// the structure itself; afterwards libffi only reads it.
class VariantFfiType {
 public:
  VariantFfiType() {
    for (size_t i = 0; i < 4; ++i) elements_[i] = &ffi_type_uint16;
    elements_[4] = &ffi_type_uint64;
    elements_[5] = &ffi_type_uint64;
    elements_[6] = nullptr;
    type_.size = 0;
    type_.alignment = 0;
    type_.type = FFI_TYPE_STRUCT;
    type_.elements = elements_;
    size_t offsets[6] = {};
    usable_ = ffi_get_struct_offsets(FFI_DEFAULT_ABI, &type_, offsets) == FFI_OK &&
              type_.size == sizeof(VARIANT) && type_.alignment == alignof(VARIANT) &&
              offsets[0] == offsetof(VARIANT, vt) && offsets[4] == offsetof(VARIANT, llVal) &&
              offsets[5] == offsetof(VARIANT, brecVal.pRecInfo);
  }
  VariantFfiType(const VariantFfiType&) = delete;
  VariantFfiType& operator=(const VariantFfiType&) = delete;

  // Null if libffi laid the structure out otherwise than the compiler did,
  // which would make every such call wrong: it is refused instead.
  ffi_type* Get() { return usable_ ? &type_ : nullptr; }

 private:
  ffi_type type_{};
  ffi_type* elements_[7] = {};
  bool usable_ = false;
};

ffi_type* VariantType() {
  static VariantFfiType type;
  return type.Get();
}

// How an argument of type vt is passed in C. Every type a description may
// hold has one (ValidateTypeLib refuses the others); null only for a VARIANT
// libffi cannot lay out.
ffi_type* ArgumentType(VARTYPE vt) {
  if (vt & (VT_ARRAY | VT_BYREF)) return &ffi_type_pointer;
  switch (vt) {
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2:
    case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4:
    case VT_INT:
    case VT_ERROR: return &ffi_type_sint32;
    case VT_UI4:
    case VT_UINT: return &ffi_type_uint32;
    case VT_I8:
    case VT_CY:  // a currency is a structure of one 64-bit integer
      return &ffi_type_sint64;
    case VT_R4: return &ffi_type_float;
    case VT_R8:
    case VT_DATE: return &ffi_type_double;
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN: return &ffi_type_pointer;
    case VT_VARIANT: return VariantType();
    default:  // VT_UI8; a description not checked may hold anything
      return &ffi_type_uint64;
  }
}

bool IsMissingMarker(const VARIANT& v) {
  return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND;
}

const FunctionDescription* FindFunction(const TypeDescription& type, MEMBERID memid, WORD wFlags,
                                        bool& memberSeen) {
  memberSeen = false;
  for (const FunctionDescription& f : type.functions) {
    if (f.memid != memid) continue;
    memberSeen = true;
    bool matches = false;
    switch (f.invkind) {
      case INVOKE_FUNC: matches = (wFlags & DISPATCH_METHOD) != 0; break;
      case INVOKE_PROPERTYGET: matches = (wFlags & DISPATCH_PROPERTYGET) != 0; break;
      case INVOKE_PROPERTYPUT: matches = (wFlags & DISPATCH_PROPERTYPUT) != 0; break;
      case INVOKE_PROPERTYPUTREF: matches = (wFlags & DISPATCH_PROPERTYPUTREF) != 0; break;
    }
    // A put and a get share a member id; a put request never falls back on
    // the get.
    if (matches && (wFlags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) &&
        f.invkind != INVOKE_PROPERTYPUT && f.invkind != INVOKE_PROPERTYPUTREF)
      matches = false;
    if (matches) return &f;
  }
  return nullptr;
}

void SetArgError(UINT* puArgErr, UINT index) {
  if (puArgErr != nullptr) *puArgErr = index;
}

// The arguments as the callee receives them. A value converted here is owned
// and cleared at the end; a pointer or a VARIANT passed on from the caller is
// borrowed, as a C++ caller's by-value VARIANT is a bitwise copy the callee
// does not free.
class Arguments {
 public:
  explicit Arguments(size_t count) : values_(count), owned_(count, false) {
    for (VARIANT& v : values_) std::memset(&v, 0, sizeof(v));
  }
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;
  ~Arguments() {
    for (size_t i = 0; i < values_.size(); ++i)
      if (owned_[i]) VariantClear(&values_[i]);
  }

  VARIANT& operator[](size_t i) { return values_[i]; }
  void Own(size_t i) { owned_[i] = true; }

 private:
  std::vector<VARIANT> values_;
  std::vector<bool> owned_;
};

HRESULT InvokeVtable(const FunctionDescription& f, void* instance, DISPPARAMS& dp,
                     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  if (f.returnType != VT_HRESULT && f.returnType != VT_VOID) return E_NOTIMPL;
  const bool hasRetval = !f.params.empty() && (f.params.back().flags & PARAMFLAG_FRETVAL);
  const size_t inputs = f.params.size() - (hasRetval ? 1 : 0);

  // The shape of the call first: what cannot be described to libffi is
  // refused before any argument is looked at.
  std::vector<ffi_type*> types;
  types.reserve(1 + f.params.size());
  types.push_back(&ffi_type_pointer);  // this
  for (size_t i = 0; i < inputs; ++i) {
    ffi_type* type = ArgumentType(f.params[i].vt);
    if (type == nullptr) return E_NOTIMPL;
    types.push_back(type);
  }
  if (hasRetval) types.push_back(&ffi_type_pointer);
  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(types.size()),
                   f.returnType == VT_HRESULT ? &ffi_type_sint32 : &ffi_type_void,
                   types.data()) != FFI_OK)
    return E_NOTIMPL;

  // Which argument of rgvarg feeds each parameter: the positional ones come
  // last in rgvarg, first parameter last; named ones say their position.
  const UINT named = dp.cNamedArgs;
  const UINT positional = dp.cArgs - named;
  if (dp.cArgs > inputs) return DISP_E_BADPARAMCOUNT;
  std::vector<int64_t> source(inputs, -1);
  for (UINT k = 0; k < positional; ++k) source[k] = static_cast<int64_t>(dp.cArgs - 1 - k);
  const bool isPut = f.invkind == INVOKE_PROPERTYPUT || f.invkind == INVOKE_PROPERTYPUTREF;
  for (UINT n = 0; n < named; ++n) {
    const DISPID id = dp.rgdispidNamedArgs[n];
    int64_t param = -1;
    if (id == DISPID_PROPERTYPUT && isPut && inputs > 0)
      param = static_cast<int64_t>(inputs - 1);
    else if (id >= 0 && static_cast<size_t>(id) < inputs)
      param = id;
    if (param < 0 || source[static_cast<size_t>(param)] != -1) {
      SetArgError(puArgErr, n);
      return DISP_E_PARAMNOTFOUND;
    }
    source[static_cast<size_t>(param)] = n;
  }

  // libffi reads each argument through a pointer to a value of its type.
  // Every member of a VARIANT's union starts at the union's first byte, so
  // the union's address is the address of the value whatever its type.
  Arguments arguments(inputs);
  std::vector<void*> values(types.size());
  values[0] = &instance;
  for (size_t i = 0; i < inputs; ++i) {
    const ParameterDescription& p = f.params[i];
    VARIANT& value = arguments[i];
    values[i + 1] =
        p.vt == VT_VARIANT ? static_cast<void*>(&value) : static_cast<void*>(&value.llVal);
    const int64_t from = source[i];
    const VARIANT* arg = from >= 0 ? &dp.rgvarg[from] : nullptr;
    if (arg == nullptr || IsMissingMarker(*arg)) {
      if (!(p.flags & PARAMFLAG_FOPT))
        return named == 0 && arg == nullptr ? DISP_E_BADPARAMCOUNT : DISP_E_PARAMNOTOPTIONAL;
      // An omitted optional pointer is passed as null, an omitted VARIANT as
      // the missing marker itself. Any other omitted value has nothing to
      // stand for it: this platform records no defaults.
      if (p.vt == VT_VARIANT) {
        value.vt = VT_ERROR;
        value.scode = DISP_E_PARAMNOTFOUND;
        continue;
      }
      if (!(p.vt & VT_BYREF)) {
        if (arg != nullptr) SetArgError(puArgErr, static_cast<UINT>(from));
        return DISP_E_PARAMNOTOPTIONAL;
      }
      value.byref = nullptr;
      continue;
    }
    if (p.vt & VT_BYREF) {
      // An out (or in-out) pointer: the caller's own by-reference variant.
      if (arg->vt != p.vt || arg->byref == nullptr) {
        SetArgError(puArgErr, static_cast<UINT>(from));
        return DISP_E_TYPEMISMATCH;
      }
      value.byref = arg->byref;
    } else if (p.vt == VT_VARIANT) {
      // The caller's variant as it is; a reference to a variant stands for
      // the variant it names.
      const VARIANT* passed = arg;
      if (arg->vt == (VT_BYREF | VT_VARIANT)) passed = arg->pvarVal;
      if (passed == nullptr) {
        SetArgError(puArgErr, static_cast<UINT>(from));
        return DISP_E_TYPEMISMATCH;
      }
      std::memcpy(&value, passed, sizeof(VARIANT));
    } else {
      const HRESULT hr = VariantChangeType(&value, arg, 0, p.vt);
      if (FAILED(hr)) {
        if (hr == E_OUTOFMEMORY) return hr;
        SetArgError(puArgErr, static_cast<UINT>(from));
        return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
      }
      arguments.Own(i);
    }
  }

  // The retval lands in a variant's value field (or is the whole variant
  // for a VARIANT*), so that it moves into *pVarResult as it is.
  VARIANT retval;
  std::memset(&retval, 0, sizeof(retval));
  VARTYPE retvalType = VT_EMPTY;
  void* retvalPointer = nullptr;
  if (hasRetval) {
    retvalType = f.params.back().vt & ~VT_BYREF;
    if (retvalType == VT_VOID) return E_NOTIMPL;
    retvalPointer =
        retvalType == VT_VARIANT ? static_cast<void*>(&retval) : static_cast<void*>(&retval.llVal);
    values.back() = &retvalPointer;
  }

  void** vtable = *static_cast<void***>(instance);
  void* slot = vtable[static_cast<size_t>(f.vtableOffset) / sizeof(void*)];
  // A return value narrower than a register comes back widened to ffi_arg.
  ffi_arg returned = 0;
  ffi_call(&cif, FFI_FN(slot), &returned, values.data());
  const auto hr = static_cast<HRESULT>(returned);
  if (f.returnType == VT_HRESULT && FAILED(hr)) {
    if (pExcepInfo != nullptr) {
      std::memset(pExcepInfo, 0, sizeof(*pExcepInfo));
      pExcepInfo->scode = hr;
    }
    return DISP_E_EXCEPTION;
  }

  if (hasRetval && retvalType != VT_VARIANT) retval.vt = retvalType;
  if (pVarResult != nullptr) {
    *pVarResult = retval;  // ownership of a BSTR, interface or array moves
  } else {
    VariantClear(&retval);
  }
  return S_OK;
}

}  // namespace

HRESULT InvokeWithDescription(const TypeDescription& type, void* instance, MEMBERID memid,
                              WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                              EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  if (pVarResult != nullptr) VariantInit(pVarResult);
  if (instance == nullptr || pDispParams == nullptr) return E_INVALIDARG;
  DISPPARAMS& dp = *pDispParams;
  if ((dp.cArgs > 0 && dp.rgvarg == nullptr) || dp.cNamedArgs > dp.cArgs ||
      (dp.cNamedArgs > 0 && dp.rgdispidNamedArgs == nullptr))
    return E_INVALIDARG;
  if (type.kind == TKIND_DISPATCH) {
    bool memberSeen = false;
    for (const FunctionDescription& f : type.functions) memberSeen |= f.memid == memid;
    if (!memberSeen) return DISP_E_MEMBERNOTFOUND;
    return static_cast<IDispatch*>(instance)->Invoke(memid, IID_NULL, 0, wFlags, pDispParams,
                                                     pVarResult, pExcepInfo, puArgErr);
  }
  if (type.kind != TKIND_INTERFACE) return TYPE_E_WRONGTYPEKIND;
  bool memberSeen = false;
  const FunctionDescription* f = FindFunction(type, memid, wFlags, memberSeen);
  if (f == nullptr) return DISP_E_MEMBERNOTFOUND;
  return InvokeVtable(*f, instance, dp, pVarResult, pExcepInfo, puArgErr);
}

}  // namespace kp
