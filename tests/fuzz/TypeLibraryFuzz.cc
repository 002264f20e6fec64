// A type library's binary form, fuzzed: every input is a blob as a module's
// TYPELIB resource or a library file would hold it. A blob that parses must
// serialize back to the same bytes and make a library that a host can walk
// with every call of ITypeLib, ITypeInfo and ITypeComp, each answering what
// the parsed description says: attributes, function descriptions down to
// each parameter's TYPEDESC chain, names and the member ids they bind to,
// implemented types and the types they reference, the containing library,
// lookups by GUID and by name, and Invoke's refusals that come before any
// call. One that does not parse must leave the description it was given
// untouched. Written to a file, the blob must get the same answer from
// LoadTypeLib. Anything else aborts.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/TypeInfo.h"
#include "platform/com/TypeLibrary.h"

namespace {

using kp::FunctionDescription;
using kp::TypeDescription;
using kp::TypeLibDescription;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Names are told apart without regard to ASCII case, as hosts written in
// case-insensitive languages expect.
bool SameName(std::u16string_view a, std::u16string_view b) {
  auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

const FunctionDescription* FirstNamed(const TypeDescription& type, std::u16string_view name) {
  for (const FunctionDescription& f : type.functions)
    if (SameName(f.name, name)) return &f;
  return nullptr;
}

const FunctionDescription* FirstWithMemid(const TypeDescription& type, MEMBERID memid) {
  for (const FunctionDescription& f : type.functions)
    if (f.memid == memid) return &f;
  return nullptr;
}

// A buffer holding name and its NUL, for the calls that take an LPOLESTR.
std::u16string Terminated(std::u16string_view name) { return std::u16string(name) + u'\0'; }

// The TYPEDESC chain of a parameter spells its VARTYPE: VT_PTR for
// VT_BYREF, VT_SAFEARRAY for VT_ARRAY, then the scalar.
VARTYPE Spelled(const TYPEDESC& desc) {
  const TYPEDESC* t = &desc;
  VARTYPE flags = 0;
  for (int depth = 0; t->vt == VT_PTR || t->vt == VT_SAFEARRAY; ++depth) {
    Check(depth < 2 && t->lptdesc != nullptr);
    flags |= t->vt == VT_PTR ? VT_BYREF : VT_ARRAY;
    t = t->lptdesc;
  }
  return flags | t->vt;
}

void WalkFunction(ITypeInfo* info, const TypeDescription& type, const FunctionDescription& f,
                  UINT index) {
  FUNCDESC* desc = nullptr;
  Check(info->GetFuncDesc(index, &desc) == S_OK && desc != nullptr);
  Check(desc->memid == f.memid && desc->invkind == f.invkind && desc->funckind == f.funckind &&
        desc->oVft == f.vtableOffset && desc->wFuncFlags == f.funcFlags &&
        desc->elemdescFunc.tdesc.vt == f.returnType &&
        static_cast<size_t>(desc->cParams) == f.params.size());
  for (size_t p = 0; p < f.params.size(); ++p) {
    Check(Spelled(desc->lprgelemdescParam[p].tdesc) == f.params[p].vt);
    Check(desc->lprgelemdescParam[p].paramdesc.wParamFlags == f.params[p].flags);
  }
  info->ReleaseFuncDesc(desc);

  // Names answer for the first function of the member id, room for one more
  // name than there is left unused.
  const FunctionDescription& byMemid = *FirstWithMemid(type, f.memid);
  std::vector<BSTR> names(byMemid.params.size() + 2, nullptr);
  UINT got = 0;
  Check(info->GetNames(f.memid, names.data(), static_cast<UINT>(names.size()), &got) == S_OK);
  Check(got == byMemid.params.size() + 1 && names.back() == nullptr);
  Check(kp::BstrView(names[0]) == byMemid.name);
  for (BSTR name : names) SysFreeString(name);
  BSTR name = nullptr;
  BSTR help = nullptr;
  Check(info->GetDocumentation(f.memid, &name, &help, nullptr, nullptr) == S_OK);
  Check(kp::BstrView(name) == byMemid.name && kp::BstrView(help) == byMemid.helpString);
  SysFreeString(name);
  SysFreeString(help);
  BSTR mops = nullptr;
  Check(info->GetMops(f.memid, &mops) == S_OK && mops == nullptr);

  // A function's name binds to the first function so named, its parameters'
  // names to their positions in it.
  const FunctionDescription& byName = *FirstNamed(type, f.name);
  std::vector<std::u16string> text{Terminated(f.name)};
  for (const kp::ParameterDescription& p : f.params) text.push_back(Terminated(p.name));
  std::vector<LPOLESTR> request;
  for (std::u16string& t : text) request.push_back(t.data());
  std::vector<MEMBERID> ids(request.size(), 0);
  const HRESULT idsResult =
      info->GetIDsOfNames(request.data(), static_cast<UINT>(request.size()), ids.data());
  Check(ids[0] == byName.memid);
  bool allFound = true;
  for (size_t i = 1; i < ids.size(); ++i) {
    MEMBERID expected = DISPID_UNKNOWN;
    const std::u16string_view param = f.params[i - 1].name;
    for (const FunctionDescription& g : type.functions) {
      if (g.memid != byName.memid || param.empty()) continue;
      for (size_t k = 0; k < g.params.size() && expected == DISPID_UNKNOWN; ++k)
        if (SameName(g.params[k].name, param)) expected = static_cast<MEMBERID>(k);
      if (expected != DISPID_UNKNOWN) break;
    }
    Check(ids[i] == expected);
    allFound &= expected != DISPID_UNKNOWN;
  }
  Check(idsResult == (allFound ? S_OK : DISP_E_UNKNOWNNAME));

  kp::ComPtr<ITypeComp> comp;
  Check(info->GetTypeComp(comp.GetAddressOf()) == S_OK);
  for (const WORD flags : {WORD{0}, static_cast<WORD>(f.invkind)}) {
    kp::ComPtr<ITypeInfo> bound;
    DESCKIND kind = DESCKIND_MAX;
    BINDPTR bind{};
    Check(comp->Bind(text[0].data(), 0, flags, bound.GetAddressOf(), &kind, &bind) == S_OK);
    Check(kind == DESCKIND_FUNCDESC && bound.Get() == info && bind.lpfuncdesc != nullptr);
    const FunctionDescription* expected = nullptr;
    for (const FunctionDescription& g : type.functions) {
      if (SameName(g.name, f.name) && (flags == 0 || (g.invkind & flags) != 0)) {
        expected = &g;
        break;
      }
    }
    Check(bind.lpfuncdesc->memid == expected->memid &&
          bind.lpfuncdesc->invkind == expected->invkind &&
          bind.lpfuncdesc->oVft == expected->vtableOffset);
    bound->ReleaseFuncDesc(bind.lpfuncdesc);
  }
}

// A member id no function of the type has.
MEMBERID AbsentMemid(const TypeDescription& type) {
  for (MEMBERID candidate = 0x7FFFFFFF;; --candidate)
    if (FirstWithMemid(type, candidate) == nullptr) return candidate;
}

// Invoke's answers that come before anything is called: no instance, no
// such member, no invoke kind the member has. The instance is never reached.
void CheckInvokeRefusals(ITypeInfo* info, const TypeDescription& type) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  Check(info->Invoke(nullptr, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr) ==
            E_INVALIDARG &&
        result.vt == VT_EMPTY);
  if (type.kind == TKIND_COCLASS) return;
  int untouchable = 0;
  Check(info->Invoke(&untouchable, AbsentMemid(type), DISPATCH_METHOD, &none, &result, nullptr,
                     nullptr) == DISP_E_MEMBERNOTFOUND);
  if (type.kind == TKIND_INTERFACE && !type.functions.empty())
    Check(info->Invoke(&untouchable, type.functions[0].memid, 0, &none, &result, nullptr,
                       nullptr) == DISP_E_MEMBERNOTFOUND);
}

void CheckReference(ITypeInfo* info, ITypeLib* library, const TypeLibDescription& lib,
                    HREFTYPE reference) {
  kp::ComPtr<ITypeInfo> referenced;
  Check(info->GetRefTypeInfo(reference, referenced.GetAddressOf()) == S_OK);
  TYPEATTR* attributes = nullptr;
  Check(referenced->GetTypeAttr(&attributes) == S_OK);
  if (reference < lib.types.size()) {
    Check(attributes->guid == lib.types[reference].guid);
    kp::ComPtr<ITypeLib> container;
    UINT index = 0;
    Check(referenced->GetContainingTypeLib(container.GetAddressOf(), &index) == S_OK);
    Check(container.Get() == library && index == reference);
  } else {
    Check(attributes->guid == (reference == kp::kHrefIUnknown ? IID_IUnknown : IID_IDispatch));
  }
  referenced->ReleaseTypeAttr(attributes);
}

void WalkType(ITypeLib* library, const TypeLibDescription& lib, UINT t) {
  const TypeDescription& type = lib.types[t];
  kp::ComPtr<ITypeInfo> info;
  Check(library->GetTypeInfo(t, info.GetAddressOf()) == S_OK);
  TYPEKIND kind = TKIND_MAX;
  Check(library->GetTypeInfoType(t, &kind) == S_OK && kind == type.kind);

  TYPEATTR* attributes = nullptr;
  Check(info->GetTypeAttr(&attributes) == S_OK);
  Check(attributes->guid == type.guid && attributes->typekind == type.kind &&
        attributes->cFuncs == type.functions.size() &&
        attributes->cImplTypes == type.implemented.size() &&
        attributes->wTypeFlags == type.typeFlags && attributes->wMajorVerNum == lib.major &&
        attributes->cVars == 0);
  if (type.kind == TKIND_INTERFACE)
    for (const FunctionDescription& f : type.functions)
      Check(attributes->cbSizeVft >=
            std::min(0xFFFF, f.vtableOffset + static_cast<int>(sizeof(void*))));
  info->ReleaseTypeAttr(attributes);

  for (UINT f = 0; f < type.functions.size(); ++f)
    WalkFunction(info.Get(), type, type.functions[f], f);
  FUNCDESC* beyond = nullptr;
  Check(info->GetFuncDesc(static_cast<UINT>(type.functions.size()), &beyond) ==
            TYPE_E_ELEMENTNOTFOUND &&
        beyond == nullptr);
  VARDESC* variable = nullptr;
  Check(FAILED(info->GetVarDesc(0, &variable)) && variable == nullptr);

  for (UINT i = 0; i < type.implemented.size(); ++i) {
    HREFTYPE reference = 0;
    INT flags = -1;
    Check(info->GetRefTypeOfImplType(i, &reference) == S_OK &&
          reference == type.implemented[i].type);
    Check(info->GetImplTypeFlags(i, &flags) == S_OK && flags == type.implemented[i].flags);
    CheckReference(info.Get(), library, lib, reference);
  }
  HREFTYPE self = 0;
  const HRESULT vtableSide = info->GetRefTypeOfImplType(static_cast<UINT>(-1), &self);
  if (type.kind == TKIND_INTERFACE && (type.typeFlags & TYPEFLAG_FDUAL))
    Check(vtableSide == S_OK && self == t);
  else
    Check(vtableSide == TYPE_E_ELEMENTNOTFOUND);

  kp::ComPtr<ITypeLib> container;
  UINT index = 0;
  Check(info->GetContainingTypeLib(container.GetAddressOf(), &index) == S_OK);
  Check(container.Get() == library && index == t);
  BSTR name = nullptr;
  Check(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr) == S_OK);
  Check(kp::BstrView(name) == type.name);
  SysFreeString(name);
  CheckInvokeRefusals(info.Get(), type);

  // The library finds the type by its GUID (the first type with it) and by
  // its name.
  kp::ComPtr<ITypeInfo> byGuid;
  Check(library->GetTypeInfoOfGuid(type.guid, byGuid.GetAddressOf()) == S_OK);
  TYPEATTR* found = nullptr;
  Check(byGuid->GetTypeAttr(&found) == S_OK && found->guid == type.guid);
  byGuid->ReleaseTypeAttr(found);
  std::u16string buffer = Terminated(type.name);
  BOOL isName = FALSE;
  Check(library->IsName(buffer.data(), 0, &isName) == S_OK && isName == TRUE);
  Check(SameName(std::u16string_view(buffer.data(), type.name.size()), type.name));
  ITypeInfo* infos[4] = {};
  MEMBERID memids[4] = {};
  USHORT count = 4;
  buffer = Terminated(type.name);
  Check(library->FindName(buffer.data(), 0, infos, memids, &count) == S_OK);
  Check(count >= 1 && count <= 4);
  for (USHORT i = 0; i < count; ++i) infos[i]->Release();
  kp::ComPtr<ITypeComp> comp;
  Check(library->GetTypeComp(comp.GetAddressOf()) == S_OK);
  kp::ComPtr<ITypeInfo> byName;
  kp::ComPtr<ITypeComp> nested;
  Check(comp->BindType(buffer.data(), 0, byName.GetAddressOf(), nested.GetAddressOf()) == S_OK);
  Check(byName.Get() != nullptr && nested.Get() == nullptr);
}

void WalkLibrary(ITypeLib* library, const TypeLibDescription& lib) {
  TLIBATTR* attributes = nullptr;
  Check(library->GetLibAttr(&attributes) == S_OK);
  Check(attributes->guid == lib.libid && attributes->lcid == lib.lcid &&
        attributes->syskind == lib.syskind && attributes->wMajorVerNum == lib.major &&
        attributes->wMinorVerNum == lib.minor && attributes->wLibFlags == lib.libFlags);
  library->ReleaseTLibAttr(attributes);
  BSTR name = nullptr;
  BSTR help = nullptr;
  Check(library->GetDocumentation(-1, &name, &help, nullptr, nullptr) == S_OK);
  Check(kp::BstrView(name) == lib.name && kp::BstrView(help) == lib.helpString);
  SysFreeString(name);
  SysFreeString(help);

  const UINT count = library->GetTypeInfoCount();
  Check(count == lib.types.size());
  for (UINT t = 0; t < count; ++t) WalkType(library, lib, t);
  kp::ComPtr<ITypeInfo> beyond;
  Check(library->GetTypeInfo(count, beyond.GetAddressOf()) == TYPE_E_ELEMENTNOTFOUND);

  std::vector<std::pair<IID, std::u16string>> interfaces;
  Check(kp::KpTypeLibInterfaces(library, interfaces) == S_OK);
  size_t next = 0;
  for (const TypeDescription& type : lib.types) {
    if (type.kind == TKIND_COCLASS) continue;
    Check(next < interfaces.size() && interfaces[next].first == type.guid &&
          interfaces[next].second == type.name);
    ++next;
  }
  Check(next == interfaces.size());
}

// The blob as a file, in memory: LoadTypeLib opens it by its /proc path.
const std::u16string& BlobPath(std::span<const uint8_t> bytes) {
  static const int fd = memfd_create("kestrova-typelib-fuzz", MFD_CLOEXEC);
  static const std::u16string path = [] {
    Check(fd >= 0);
    const std::string text = "/proc/self/fd/" + std::to_string(fd);
    return std::u16string(text.begin(), text.end());
  }();
  Check(ftruncate(fd, 0) == 0);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote =
        pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    Check(wrote > 0);
    done += static_cast<size_t>(wrote);
  }
  return path;
}

void CheckLoadedFromFile(std::span<const uint8_t> bytes, HRESULT parsed) {
  // A module is the resource fuzzer's to read.
  if (bytes.size() >= 4 && std::memcmp(bytes.data(),
                                       "\x7F"
                                       "ELF",
                                       4) == 0)
    return;
  const bool isLibrary = bytes.size() >= 4 && std::memcmp(bytes.data(), "KPTL", 4) == 0;
  kp::ComPtr<ITypeLib> loaded;
  const HRESULT hr = LoadTypeLib(BlobPath(bytes).c_str(), loaded.GetAddressOf());
  Check(hr == (isLibrary ? parsed : TYPE_E_CANTLOADLIBRARY));
  Check(SUCCEEDED(hr) == (loaded.Get() != nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  TypeLibDescription description;
  description.name = u"untouched";
  const HRESULT parsed = kp::ParseTypeLib(bytes, description);
  CheckLoadedFromFile(bytes, parsed);
  if (FAILED(parsed)) {
    Check(parsed == TYPE_E_UNSUPFORMAT || parsed == TYPE_E_INVDATAREAD);
    Check(description.name == u"untouched");
    return 0;
  }
  Check(parsed == S_OK);
  Check(kp::SerializeTypeLib(description) == std::vector<uint8_t>(bytes.begin(), bytes.end()));
  kp::ComPtr<ITypeLib> library;
  Check(SUCCEEDED(kp::CreateTypeLibFromDescription(description, library.GetAddressOf())));
  WalkLibrary(library.Get(), description);
  return 0;
}
