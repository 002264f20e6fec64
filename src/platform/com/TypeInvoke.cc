// Calling an interface method described only at run time.
//
// On the two ABIs this platform builds for (x86-64 System V and AArch64
// AAPCS64), integer-class arguments (integers, pointers, BSTRs, interface
// pointers, VARIANT_BOOL) and floating-point arguments travel in two separate
// register files, each filled in argument order, independently of how the
// two kinds interleave in the declaration. So one function-pointer type with
// `this`, five 64-bit integers and eight doubles reaches every method whose
// arguments fit those registers: the callee reads its own integer arguments
// from the first integer registers and its floating ones from the first
// vector registers, and ignores the rest. Nothing travels on the stack.
//
// The limits that follow from it, each answered with E_NOTIMPL:
//   - at most 5 integer-class arguments after `this` (the retval pointer
//     counts as one) and at most 8 floating-point arguments;
//   - no VARIANT passed by value (24 bytes: on the stack on x86-64, by a
//     hidden copy on AArch64); a VARIANT* is fine;
//   - the method returns HRESULT (or nothing).
// Narrow integers are passed sign- or zero-extended to 64 bits as their type
// is signed or not, which is what clang and gcc callees may assume; a float
// is passed in the low 32 bits of its vector register, where the callee
// reads it.

#include <bit>
#include <cstring>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/TypeLibrary.h"
#include "platform/com/UniqueBstr.h"

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "TypeInvoke.cc knows the argument registers of x86-64 and AArch64 only"
#endif

namespace kp {
namespace {

constexpr size_t kIntegerRegisters = 5;
constexpr size_t kFloatRegisters = 8;

using SlotFunction = HRESULT (*)(void* self, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                 uint64_t a5, double d0, double d1, double d2, double d3,
                                 double d4, double d5, double d6, double d7);

struct Registers {
  uint64_t integers[kIntegerRegisters] = {};
  double floats[kFloatRegisters] = {};
  size_t integerCount = 0;
  size_t floatCount = 0;
};

bool IsFloatClass(VARTYPE vt) { return vt == VT_R4 || vt == VT_R8 || vt == VT_DATE; }

// The slot is called through a pointer of another type than the method's
// own: that is the technique, so clang's function-type check is off here.
#if defined(__clang__)
#define KP_NO_FUNCTION_TYPE_CHECK __attribute__((no_sanitize("function")))
#else
#define KP_NO_FUNCTION_TYPE_CHECK
#endif

KP_NO_FUNCTION_TYPE_CHECK HRESULT CallSlot(void* instance, size_t slot,
                                                          const Registers& r) {
  void** vtable = *static_cast<void***>(instance);
  const auto function = reinterpret_cast<SlotFunction>(vtable[slot]);
  return function(instance, r.integers[0], r.integers[1], r.integers[2], r.integers[3],
                  r.integers[4], r.floats[0], r.floats[1], r.floats[2], r.floats[3], r.floats[4],
                  r.floats[5], r.floats[6], r.floats[7]);
}

// The register value of a converted (by-value) argument of type vt.
uint64_t IntegerBits(const VARIANT& v, VARTYPE vt) {
  if (vt & (VT_ARRAY | VT_BYREF)) return reinterpret_cast<uintptr_t>(v.byref);
  switch (vt) {
    case VT_I1:
      return static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(v.cVal)));
    case VT_I2:
      return static_cast<uint64_t>(static_cast<int64_t>(v.iVal));
    case VT_BOOL:
      return static_cast<uint64_t>(static_cast<int64_t>(v.boolVal));
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      return static_cast<uint64_t>(static_cast<int64_t>(v.lVal));
    case VT_UI1:
      return v.bVal;
    case VT_UI2:
      return v.uiVal;
    case VT_UI4:
    case VT_UINT:
      return v.ulVal;
    case VT_BSTR:
      return reinterpret_cast<uintptr_t>(v.bstrVal);
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return reinterpret_cast<uintptr_t>(v.punkVal);
    default:  // VT_I8, VT_UI8, VT_CY
      return v.ullVal;
  }
}

double FloatBits(const VARIANT& v, VARTYPE vt) {
  if (vt != VT_R4) return v.dblVal;
  // The float's bits in the low half of the register, the rest zero.
  uint64_t bits = 0;
  std::memcpy(&bits, &v.fltVal, sizeof(float));
  return std::bit_cast<double>(bits);
}

bool IsMissingMarker(const VARIANT& v) { return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND; }

const FunctionDescription* FindFunction(const TypeDescription& type, MEMBERID memid,
                                        WORD wFlags, bool& memberSeen) {
  memberSeen = false;
  for (const FunctionDescription& f : type.functions) {
    if (f.memid != memid) continue;
    memberSeen = true;
    bool matches = false;
    switch (f.invkind) {
      case INVOKE_FUNC:
        matches = (wFlags & DISPATCH_METHOD) != 0;
        break;
      case INVOKE_PROPERTYGET:
        matches = (wFlags & DISPATCH_PROPERTYGET) != 0;
        break;
      case INVOKE_PROPERTYPUT:
        matches = (wFlags & DISPATCH_PROPERTYPUT) != 0;
        break;
      case INVOKE_PROPERTYPUTREF:
        matches = (wFlags & DISPATCH_PROPERTYPUTREF) != 0;
        break;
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

HRESULT InvokeVtable(const FunctionDescription& f, void* instance, DISPPARAMS& dp,
                     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  if (f.returnType != VT_HRESULT && f.returnType != VT_VOID) return E_NOTIMPL;
  const bool hasRetval = !f.params.empty() && (f.params.back().flags & PARAMFLAG_FRETVAL);
  const size_t inputs = f.params.size() - (hasRetval ? 1 : 0);

  // The shape of the call first: what this technique cannot reach is
  // refused before any argument is looked at.
  size_t integers = hasRetval ? 1 : 0;
  size_t floats = 0;
  for (size_t i = 0; i < inputs; ++i) {
    const VARTYPE vt = f.params[i].vt;
    if (vt == VT_VARIANT) return E_NOTIMPL;
    if (IsFloatClass(vt)) ++floats;
    else ++integers;
  }
  if (integers > kIntegerRegisters || floats > kFloatRegisters) return E_NOTIMPL;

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
    if (id == DISPID_PROPERTYPUT && isPut && inputs > 0) param = static_cast<int64_t>(inputs - 1);
    else if (id >= 0 && static_cast<size_t>(id) < inputs) param = id;
    if (param < 0 || source[static_cast<size_t>(param)] != -1) {
      SetArgError(puArgErr, n);
      return DISP_E_PARAMNOTFOUND;
    }
    source[static_cast<size_t>(param)] = n;
  }

  Registers regs;
  std::vector<VARIANT> converted(inputs);
  struct Clear {
    std::vector<VARIANT>& values;
    ~Clear() {
      for (VARIANT& v : values) VariantClear(&v);
    }
  } clear{converted};
  for (VARIANT& v : converted) VariantInit(&v);

  for (size_t i = 0; i < inputs; ++i) {
    const ParameterDescription& p = f.params[i];
    const int64_t from = source[i];
    const VARIANT* arg = from >= 0 ? &dp.rgvarg[from] : nullptr;
    if (arg == nullptr || IsMissingMarker(*arg)) {
      if (!(p.flags & PARAMFLAG_FOPT))
        return named == 0 && arg == nullptr ? DISP_E_BADPARAMCOUNT : DISP_E_PARAMNOTOPTIONAL;
      // An omitted optional pointer is passed as null. An omitted value has
      // nothing to stand for it: this platform records no defaults.
      if (!(p.vt & VT_BYREF)) {
        if (arg != nullptr) SetArgError(puArgErr, static_cast<UINT>(from));
        return DISP_E_PARAMNOTOPTIONAL;
      }
      regs.integers[regs.integerCount++] = 0;
      continue;
    }
    if (p.vt & VT_BYREF) {
      // An out (or in-out) pointer: the caller's own by-reference variant.
      if (arg->vt != p.vt || arg->byref == nullptr) {
        SetArgError(puArgErr, static_cast<UINT>(from));
        return DISP_E_TYPEMISMATCH;
      }
      converted[i].byref = arg->byref;  // borrowed: vt stays VT_EMPTY
    } else {
      const HRESULT hr = VariantChangeType(&converted[i], arg, 0, p.vt);
      if (FAILED(hr)) {
        if (hr == E_OUTOFMEMORY) return hr;
        SetArgError(puArgErr, static_cast<UINT>(from));
        return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
      }
    }
    if (IsFloatClass(p.vt)) regs.floats[regs.floatCount++] = FloatBits(converted[i], p.vt);
    else regs.integers[regs.integerCount++] = IntegerBits(converted[i], p.vt);
  }

  // The retval lands in a variant's value field (or is the whole variant
  // for a VARIANT*), so that it moves into *pVarResult as it is.
  VARIANT retval;
  std::memset(&retval, 0, sizeof(retval));
  VARTYPE retvalType = VT_EMPTY;
  if (hasRetval) {
    retvalType = f.params.back().vt & ~VT_BYREF;
    if (retvalType == VT_VOID) return E_NOTIMPL;
    void* slot = retvalType == VT_VARIANT ? static_cast<void*>(&retval)
                                          : static_cast<void*>(&retval.llVal);
    regs.integers[regs.integerCount++] = reinterpret_cast<uintptr_t>(slot);
  }

  const HRESULT hr = CallSlot(instance, static_cast<size_t>(f.vtableOffset) / sizeof(void*), regs);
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
