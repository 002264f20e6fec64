#include "control/AutomationDispatcher.h"

#include <cstring>

#include "control/VideoCaptureMembers.h"
#include "platform/com/Automation.h"

namespace kestrova {
namespace {

bool NameEquals(std::u16string_view name, const char* ascii) {
  const size_t length = std::strlen(ascii);
  if (name.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char16_t a = name[i];
    // The cast through unsigned char keeps a byte above 127 from being sign-extended where char is
    // signed.
    char16_t b = static_cast<unsigned char>(ascii[i]);
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

// Null becomes an empty view, so a null name simply fails to match any non-empty one.
std::u16string_view View(LPOLESTR text) {
  if (text == nullptr) return {};
  size_t length = 0;
  while (text[length] != 0) ++length;
  return {text, length};
}

const MemberInfo* FindRow(DISPID dispid, MemberKind kind) {
  for (const MemberInfo& row : VideoCaptureMembers()) {
    if (row.dispid == dispid && row.kind == kind) return &row;
  }
  return nullptr;
}

// The row that serves a call with these flags: a put only for a put; a get
// before a method when both flags are given, as clients that cannot tell
// them apart pass both.
const MemberInfo* SelectRow(DISPID dispid, WORD flags) {
  // A put flag decides alone: without a put row the call fails and does not fall back to a get or
  // a method.
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    return FindRow(dispid, MemberKind::PropertyPut);
  }
  if (flags & DISPATCH_PROPERTYGET) {
    if (const MemberInfo* row = FindRow(dispid, MemberKind::PropertyGet)) return row;
  }
  if (flags & DISPATCH_METHOD) {
    if (const MemberInfo* row = FindRow(dispid, MemberKind::Method)) return row;
    if (const MemberInfo* row = FindRow(dispid, MemberKind::PropertyGet)) return row;
  }
  if (flags & DISPATCH_PROPERTYGET) return FindRow(dispid, MemberKind::Method);
  return nullptr;
}

// Converts one argument. An OLE colour also comes as a signed long from
// clients whose integers are signed; its bits are taken as they are.
HRESULT ConvertArgument(VARIANT* converted, const VARIANT* source, VARTYPE type) {
  HRESULT hr = VariantChangeType(converted, source, 0, type);
  if (FAILED(hr) && type == VT_UI4) {
    VARIANT asLong;
    VariantInit(&asLong);
    if (SUCCEEDED(VariantChangeType(&asLong, source, 0, VT_I4))) {
      // For example, the signed long -2147483643 fails as VT_UI4 but passes as VT_I4, and its bits
      // give the colour 0x80000005.
      VariantClear(converted);
      converted->vt = VT_UI4;
      converted->ulVal = static_cast<ULONG>(asLong.lVal);
      hr = S_OK;
    }
  }
  return hr;
}

const char16_t* DescribeFailure(HRESULT hr) {
  switch (hr) {
    case E_NOTIMPL: return u"Not implemented.";
    case E_POINTER: return u"Invalid pointer.";
    case E_OUTOFMEMORY: return u"Out of memory.";
    case E_INVALIDARG: return u"Invalid argument.";
    case RPC_E_WRONG_THREAD: return u"The control was called from a thread other than its own.";
    default: return u"The call failed.";
  }
}

}  // namespace

HRESULT DispatchGetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (count == 0) return S_OK;
  if (names == nullptr || ids == nullptr) return E_POINTER;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;

  const std::u16string_view memberName = View(names[0]);
  const MemberInfo* member = nullptr;
  for (const MemberInfo& row : VideoCaptureMembers()) {
    if (NameEquals(memberName, row.name)) {
      member = &row;
      break;
    }
  }
  if (member == nullptr) return DISP_E_UNKNOWNNAME;
  ids[0] = member->dispid;

  // Further names are parameter names of the member, whose DISPIDs are their
  // positions, the out value's after the inputs'. They are looked for in
  // every row of the member's DISPID in table order (a property's get, then
  // its put), as the type library's own GetIDsOfNames looks through its
  // functions, so a host gets the same answer from either.
  HRESULT hr = S_OK;
  for (UINT i = 1; i < count; ++i) {
    const std::u16string_view paramName = View(names[i]);
    for (const MemberInfo& row : VideoCaptureMembers()) {
      if (row.dispid != member->dispid || ids[i] != DISPID_UNKNOWN) continue;
      for (size_t p = 0; p < row.paramCount && ids[i] == DISPID_UNKNOWN; ++p)
        if (NameEquals(paramName, row.params[p].name)) ids[i] = static_cast<DISPID>(p);
      if (ids[i] == DISPID_UNKNOWN && row.retval.type != VT_EMPTY &&
          NameEquals(paramName, row.retval.name))
        ids[i] = static_cast<DISPID>(row.paramCount);
    }
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT DispatchInvoke(IVideoCapture* target, DISPID member, REFIID riid, WORD flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* argError) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (params == nullptr) params = &none;
  if (params->cArgs > 0 && params->rgvarg == nullptr) return E_INVALIDARG;
  if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;
  if (params->cNamedArgs > 0 && params->rgdispidNamedArgs == nullptr) return E_INVALIDARG;

  bool known = false;
  for (const MemberInfo& row : VideoCaptureMembers()) known = known || row.dispid == member;
  if (!known) return DISP_E_MEMBERNOTFOUND;
  const MemberInfo* row = SelectRow(member, flags);
  if (row == nullptr) return DISP_E_MEMBERNOTFOUND;

  const UINT argCount = params->cArgs;
  const UINT namedCount = params->cNamedArgs;
  if (argCount != row->paramCount) return DISP_E_BADPARAMCOUNT;

  // Where each parameter's value sits in rgvarg (which holds the arguments
  // last first).
  UINT position[kMaxMemberParams] = {};
  bool assigned[kMaxMemberParams] = {};
  if (row->kind == MemberKind::PropertyPut) {
    if (namedCount != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
      return DISP_E_PARAMNOTFOUND;
    }
    position[0] = 0;
    assigned[0] = true;
  } else {
    const UINT positional = argCount - namedCount;
    for (UINT i = 0; i < positional; ++i) {
      position[i] = argCount - 1 - i;
      assigned[i] = true;
    }
    for (UINT j = 0; j < namedCount; ++j) {
      const DISPID id = params->rgdispidNamedArgs[j];
      if (id < 0 || static_cast<size_t>(id) >= row->paramCount || assigned[id]) {
        if (argError != nullptr) *argError = j;
        return DISP_E_PARAMNOTFOUND;
      }
      position[id] = j;
      assigned[id] = true;
    }
  }

  VARIANT converted[kMaxMemberParams];
  VARIANT* args[kMaxMemberParams] = {};
  for (size_t i = 0; i < kMaxMemberParams; ++i) VariantInit(&converted[i]);
  auto clear = [&converted] {
    for (VARIANT& v : converted) VariantClear(&v);
  };
  for (size_t i = 0; i < row->paramCount; ++i) {
    const HRESULT hr =
        ConvertArgument(&converted[i], &params->rgvarg[position[i]], row->params[i].type);
    if (FAILED(hr)) {
      clear();
      if (argError != nullptr) *argError = position[i];
      return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
    }
    args[i] = &converted[i];
  }

  if (result != nullptr) VariantInit(result);
  const HRESULT hr = row->invoke(target, args, result);
  clear();
  if (SUCCEEDED(hr)) return hr;
  if (exception == nullptr) return hr;
  std::memset(exception, 0, sizeof *exception);
  exception->scode = hr;
  exception->bstrSource = SysAllocString(u"Kestrova.VideoCapture");
  exception->bstrDescription = SysAllocString(DescribeFailure(hr));
  return DISP_E_EXCEPTION;
}

}  // namespace kestrova
