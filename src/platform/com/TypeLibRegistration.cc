/*
 * Turns a type library object into a set of keys to write, and a LIBID, version and locale back
 * into a path to load from. KeysOf collects attributes, help string and interfaces into a
 * TypeLibKeys, which RegisterTypeLib completes with the paths before writing. UnRegisterTypeLib
 * starts from the registered path, reloads the library for its interface list, then overrides the
 * identity with the caller's before removing. The exported functions turn a C++ exception into an
 * HRESULT at their edge.
 */
#include "platform/com/TypeLibRegistration.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/Activation.h"
#include "platform/com/Automation.h"
#include "platform/com/CaughtException.h"
#include "platform/com/ComPtr.h"
#include "platform/com/TypeLibrary.h"

namespace {

HRESULT KeysOf(ITypeLib* library, TypeLibKeys& keys) {
  TLIBATTR* attributes = nullptr;
  if (const HRESULT hr = library->GetLibAttr(&attributes); FAILED(hr)) return hr;
  keys.libid = attributes->guid;
  keys.major = attributes->wMajorVerNum;
  keys.minor = attributes->wMinorVerNum;
  keys.lcid = attributes->lcid;
  keys.flags = attributes->wLibFlags;
  library->ReleaseTLibAttr(attributes);
  BSTR help = nullptr;
  // The help string is optional: a failure here is passed over, while a failure to list the
  // interfaces below ends the call.
  if (SUCCEEDED(library->GetDocumentation(-1, nullptr, &help, nullptr, nullptr)) &&
      help != nullptr) {
    keys.helpString = std::u16string(kp::BstrView(help));
  }
  SysFreeString(help);
  std::vector<std::pair<IID, std::u16string>> interfaces;
  if (const HRESULT hr = kp::KpTypeLibInterfaces(library, interfaces); FAILED(hr)) return hr;
  for (auto& [iid, name] : interfaces) keys.interfaces.push_back({iid, std::move(name)});
  return S_OK;
}

}  // namespace

extern "C" KP_API HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath,
                                          LPCOLESTR szHelpDir) try {
  if (ptlib == nullptr || szFullPath == nullptr) return E_INVALIDARG;
  const std::u16string path(szFullPath);
  if (path.empty() || path.front() != u'/') return E_INVALIDARG;
  TypeLibKeys keys;
  if (const HRESULT hr = KeysOf(ptlib, keys); FAILED(hr)) return hr;
  keys.path = path;
  // For "/opt/kp/a.tlb" the last slash is at 7, giving "/opt/kp". For "/a.tlb" it is at 0, which
  // max raises to 1 so that the folder is "/" and not an empty string.
  keys.helpDir = szHelpDir != nullptr ? std::u16string(szHelpDir)
                                      : path.substr(0, std::max<size_t>(path.rfind(u'/'), 1));
  return KpWriteTypeLibKeys(keys);
} catch (...) {
  return kp::HResultFromCaughtException();
}

extern "C" KP_API HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor,
                                            LCID lcid, SYSKIND) try {
  std::u16string path;
  if (!KpRegisteredTypeLibPath(libID, wVerMajor, wVerMinor, lcid, path))
    return TYPE_E_REGISTRYACCESS;
  TypeLibKeys keys;
  kp::ComPtr<ITypeLib> library;
  if (SUCCEEDED(LoadTypeLib(path.c_str(), library.GetAddressOf())) && library) {
    if (const HRESULT hr = KeysOf(library.Get(), keys); FAILED(hr)) return hr;
  }
  // The registered version, whatever the file at the path says now.
  keys.libid = libID;
  keys.major = wVerMajor;
  keys.minor = wVerMinor;
  keys.lcid = lcid;
  keys.path = path;
  return KpRemoveTypeLibKeys(keys);
} catch (...) {
  return kp::HResultFromCaughtException();
}

extern "C" KP_API HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                                         ITypeLib** pptlib) try {
  if (pptlib == nullptr) return E_POINTER;
  *pptlib = nullptr;
  std::u16string path;
  if (!KpRegisteredTypeLibPath(rguid, wVerMajor, wVerMinor, lcid, path))
    return TYPE_E_LIBNOTREGISTERED;
  return LoadTypeLib(path.c_str(), pptlib);
} catch (...) {
  return kp::HResultFromCaughtException();
}
