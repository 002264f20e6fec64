#include "Registration.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Host.h"
#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Registry.h"
#include "platform/com/TypeInfo.h"
#include "platform/com/TypeLibrary.h"

namespace kestrova::host {
namespace {

const char* KindName(TYPEKIND kind) {
  switch (kind) {
    case TKIND_DISPATCH: return "dispinterface";
    case TKIND_COCLASS: return "coclass";
    case TKIND_INTERFACE: return "interface";
    default: return "type";
  }
}

const char* InvokeName(INVOKEKIND kind) {
  switch (kind) {
    case INVOKE_PROPERTYGET: return "propget";
    case INVOKE_PROPERTYPUT: return "propput";
    case INVOKE_PROPERTYPUTREF: return "propputref";
    default: return "method";
  }
}

std::string TypeName(VARTYPE vt) {
  std::string name;
  const VARTYPE base = vt & static_cast<VARTYPE>(~(VT_BYREF | VT_ARRAY));
  switch (base) {
    case VT_I4: name = "long"; break;
    case VT_UI4: name = "OLE_COLOR"; break;
    case VT_R8: name = "double"; break;
    case VT_BOOL: name = "VARIANT_BOOL"; break;
    case VT_BSTR: name = "BSTR"; break;
    case VT_UI1: name = "unsigned char"; break;
    case VT_DISPATCH: name = "IPictureDisp*"; break;
    case VT_VARIANT: name = "VARIANT"; break;
    default: name = "vt" + std::to_string(base);
  }
  if ((vt & VT_ARRAY) != 0) name = "SAFEARRAY(" + name + ")";
  if ((vt & VT_BYREF) != 0) name += "*";
  return name;
}

// A parameter's type as its description says: pointers and arrays of the
// automation types.
std::string DescribedType(const TYPEDESC& type) {
  if (type.vt == VT_PTR && type.lptdesc != nullptr) return DescribedType(*type.lptdesc) + "*";
  if (type.vt == VT_SAFEARRAY && type.lptdesc != nullptr)
    return "SAFEARRAY(" + DescribedType(*type.lptdesc) + ")";
  return TypeName(type.vt);
}

// The direction a parameter's flags give it, as IDL writes it; nothing for
// a parameter that carries no direction flag.
std::string Direction(USHORT flags) {
  const bool in = (flags & PARAMFLAG_FIN) != 0;
  const bool out = (flags & PARAMFLAG_FOUT) != 0;
  if ((flags & PARAMFLAG_FRETVAL) != 0) return in ? "[in, out, retval] " : "[out, retval] ";
  if (in && out) return "[in, out] ";
  if (out) return "[out] ";
  if (in) return "[in] ";
  return "";
}

// How many of a function's parameters are keys of the member, named alike
// by every function of its DISPID: all but a put's value and a get's
// returned value.
SHORT KeyCount(const FUNCDESC& function) {
  SHORT keys = function.cParams;
  if (keys == 0) return 0;
  const USHORT last = function.lprgelemdescParam[keys - 1].paramdesc.wParamFlags;
  const bool value = function.invkind == INVOKE_PROPERTYPUT ||
                     function.invkind == INVOKE_PROPERTYPUTREF || (last & PARAMFLAG_FRETVAL) != 0;
  return value ? keys - 1 : keys;
}

// How many of function `index`'s parameters ITypeInfo::GetNames names as
// its own. GetNames answers a DISPID with the names of the type's first
// function of that DISPID (a property's get, before its put), so they are
// this function's own only when it is that first one; for a later one,
// only the keys both share are named alike, and a put's value goes
// unnamed, as a put's right-hand side does.
SHORT NamedParams(ITypeInfo* info, UINT index, const FUNCDESC& function) {
  for (UINT earlier = 0; earlier < index; ++earlier) {
    FUNCDESC* first = nullptr;
    if (FAILED(info->GetFuncDesc(earlier, &first))) continue;
    const bool same = first->memid == function.memid;
    const SHORT keys = std::min(KeyCount(*first), KeyCount(function));
    info->ReleaseFuncDesc(first);
    if (same) return keys;
  }
  return function.cParams;
}

// One function of an interface in IDL's words: its DISPID and kind, its
// name, each parameter with its direction, type and name (the first
// `named` of them), and its help string.
std::string FunctionLine(ITypeInfo* info, const FUNCDESC& function, SHORT named) {
  constexpr UINT kMostNames = 32;
  BSTR names[kMostNames] = {};
  UINT got = 0;
  info->GetNames(function.memid, names, kMostNames, &got);
  std::vector<std::string> texts;
  for (UINT k = 0; k < got; ++k) texts.push_back(Text(names[k]));  // frees each
  BSTR help = nullptr;
  info->GetDocumentation(function.memid, nullptr, &help, nullptr, nullptr);
  std::string line = "  [id(" + std::to_string(function.memid) + "), " +
                     InvokeName(function.invkind) + "] " +
                     (texts.empty() ? std::string("?") : texts[0]) + "(";
  for (SHORT p = 0; p < function.cParams; ++p) {
    const ELEMDESC& param = function.lprgelemdescParam[p];
    if (p > 0) line += ", ";
    line += Direction(param.paramdesc.wParamFlags) + DescribedType(param.tdesc);
    const size_t name = static_cast<size_t>(p) + 1;
    if (p < named && name < texts.size()) line += " " + texts[name];
  }
  return line + ") \"" + Text(help) + "\"";
}

// Whether the registry file holds none of what registering the control
// writes: its class, its ProgIDs, its type library. A file that cannot be
// read as a registry answers false, so that the unregistration meets it
// and says so.
bool NothingRegistered() {
  const std::u16string keys[] = {
      u"CLSID\\" + kp::Utf8ToUtf16(kp::FormatGuid(CLSID_VideoCapture)),
      u"Kestrova.VideoCapture",
      u"Kestrova.VideoCapture.1",
      u"TypeLib\\" + kp::Utf8ToUtf16(kp::FormatGuid(LIBID_KestrovaLib)),
  };
  for (const std::u16string& key : keys) {
    HKEY opened = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &opened);
    if (status == ERROR_SUCCESS) RegCloseKey(opened);
    if (status != ERROR_FILE_NOT_FOUND) return false;
  }
  return true;
}

// The module the registry names for the control's class now (its
// InprocServer32 path), or empty when there is none.
std::string RegisteredModule() {
  const std::u16string key =
      u"CLSID\\" + kp::Utf8ToUtf16(kp::FormatGuid(CLSID_VideoCapture)) + u"\\InprocServer32";
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
    return {};
  DWORD type = 0;
  DWORD bytes = 0;
  std::u16string value;
  if (RegQueryValueExW(opened, nullptr, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      type == REG_SZ && bytes >= sizeof(char16_t)) {
    value.resize(bytes / sizeof(char16_t));
    if (RegQueryValueExW(opened, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                         &bytes) != ERROR_SUCCESS)
      value.clear();
    while (!value.empty() && value.back() == u'\0') value.pop_back();
  }
  RegCloseKey(opened);
  return kp::Utf16ToUtf8(value);
}

}  // namespace

int Register(const std::string& module, bool unregister) {
  const std::string path = std::filesystem::absolute(module).lexically_normal().string();
  // Unregistering twice is told apart from unregistering, as rm tells a
  // file that is not there: the second time fails and says why.
  if (unregister && NothingRegistered()) {
    std::fprintf(stderr, "kestrova: nothing was registered in %s\n", KpRegistryPath().c_str());
    return 1;
  }
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "kestrova: %s cannot be loaded: %s\n", path.c_str(), dlerror());
    return 1;
  }
  // A registration of another module is replaced; when that module is gone
  // (moved, or its package removed) the line says so, since every host
  // created the control from there until now and failed.
  const std::string before = unregister ? std::string() : RegisteredModule();
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  using Entry = HRESULT (*)();
  auto* call = reinterpret_cast<Entry>(dlsym(library, entry));
  if (call == nullptr) {
    std::fprintf(stderr, "kestrova: %s has no %s\n", path.c_str(), entry);
    dlclose(library);
    return 1;
  }
  const HRESULT hr = call();
  dlclose(library);
  const std::string registry = KpRegistryPath();
  if (FAILED(hr)) {
    // When the registry's file was the reason, the registry says which file,
    // where in it and what is wrong.
    if (const std::string why = KpLastRegistryError(); !why.empty()) {
      std::fprintf(stderr, "kestrova: %s of %s failed: %s\n", entry, path.c_str(), why.c_str());
      return 1;
    }
    std::fprintf(stderr, "kestrova: %s of %s failed with 0x%08X (registry %s)\n", entry,
                 path.c_str(), static_cast<unsigned>(hr), registry.c_str());
    return 1;
  }
  std::printf("%s %s in %s\n", unregister ? "unregistered" : "registered", path.c_str(),
              registry.c_str());
  const std::string now = unregister ? std::string() : RegisteredModule();
  if (!before.empty() && before != now) {
    std::error_code error;
    const bool missing = !std::filesystem::exists(before, error);
    std::printf("replaced the registration of %s%s\n", before.c_str(),
                missing ? ", which no longer exists" : "");
  }
  return 0;
}

int PrintTypeLib(const std::string& module) {
  const std::u16string path =
      kp::Utf8ToUtf16(std::filesystem::absolute(module).lexically_normal().string());
  kp::ComPtr<ITypeLib> library;
  const HRESULT loaded = LoadTypeLib(path.c_str(), library.GetAddressOf());
  if (FAILED(loaded)) {
    std::fprintf(stderr, "kestrova: no type library in %s (0x%08X)\n", module.c_str(),
                 static_cast<unsigned>(loaded));
    return 1;
  }
  BSTR name = nullptr;
  BSTR help = nullptr;
  library->GetDocumentation(-1, &name, &help, nullptr, nullptr);
  TLIBATTR* attributes = nullptr;
  library->GetLibAttr(&attributes);
  std::printf("library %s %s version %u.%u lcid 0x%X \"%s\"\n", Text(name).c_str(),
              kp::FormatGuid(attributes->guid).c_str(), attributes->wMajorVerNum,
              attributes->wMinorVerNum, attributes->lcid, Text(help).c_str());
  library->ReleaseTLibAttr(attributes);
  const UINT count = library->GetTypeInfoCount();
  for (UINT t = 0; t < count; ++t) {
    kp::ComPtr<ITypeInfo> info;
    if (FAILED(library->GetTypeInfo(t, info.GetAddressOf()))) continue;
    TYPEATTR* type = nullptr;
    if (FAILED(info->GetTypeAttr(&type))) continue;
    info->GetDocumentation(MEMBERID_NIL, &name, &help, nullptr, nullptr);
    std::printf("\n%s %s %s flags 0x%X \"%s\"\n", KindName(type->typekind), Text(name).c_str(),
                kp::FormatGuid(type->guid).c_str(), type->wTypeFlags, Text(help).c_str());
    for (UINT i = 0; i < type->cImplTypes; ++i) {
      HREFTYPE reference = 0;
      INT flags = 0;
      kp::ComPtr<ITypeInfo> implemented;
      if (FAILED(info->GetRefTypeOfImplType(i, &reference)) ||
          FAILED(info->GetRefTypeInfo(reference, implemented.GetAddressOf())))
        continue;
      info->GetImplTypeFlags(i, &flags);
      implemented->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
      std::printf("  %s %s%s\n", type->typekind == TKIND_COCLASS ? "implements" : "base",
                  Text(name).c_str(),
                  (flags & IMPLTYPEFLAG_FSOURCE) != 0    ? " [default, source]"
                  : (flags & IMPLTYPEFLAG_FDEFAULT) != 0 ? " [default]"
                                                         : "");
    }
    for (UINT f = 0; f < type->cFuncs; ++f) {
      FUNCDESC* function = nullptr;
      if (FAILED(info->GetFuncDesc(f, &function))) continue;
      const SHORT named = NamedParams(info.Get(), f, *function);
      std::printf("%s\n", FunctionLine(info.Get(), *function, named).c_str());
      info->ReleaseFuncDesc(function);
    }
    info->ReleaseTypeAttr(type);
  }
  return 0;
}

}  // namespace kestrova::host
