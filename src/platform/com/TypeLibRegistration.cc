#include "platform/com/TypeLibRegistration.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/Activation.h"
#include "platform/com/Automation.h"
#include "platform/com/CaughtException.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Registry.h"
#include "platform/com/TypeLibrary.h"

namespace {


std::u16string Hex(uint32_t value) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return text;
}

std::u16string GuidText(const GUID& guid) {
  OLECHAR text[40] = {};
  StringFromGUID2(guid, text, 40);
  return text;
}

// The default value of HKCR\<path>, or nothing.
bool ReadDefault(const std::u16string& path, std::u16string& value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD bytes = 0;
  bool read = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
              type == REG_SZ && bytes >= sizeof(char16_t);
  if (read) {
    std::u16string text(bytes / sizeof(char16_t), u'\0');
    read = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                            &bytes) == ERROR_SUCCESS;
    if (read) {
      text.resize(bytes / sizeof(char16_t));
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      value = std::move(text);
    }
  }
  RegCloseKey(key);
  return read;
}

// The path registered for the library's version and locale, falling back to
// the neutral locale as loaders do.
bool RegisteredPath(REFGUID libid, WORD major, WORD minor, LCID lcid, std::u16string& path) {
  const std::u16string version =
      u"TypeLib\\" + GuidText(libid) + u"\\" + Hex(major) + u"." + Hex(minor) + u"\\";
  if (ReadDefault(version + Hex(lcid) + u"\\win32", path)) return true;
  return lcid != 0 && ReadDefault(version + u"0\\win32", path);
}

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
  keys.helpDir = szHelpDir != nullptr ? std::u16string(szHelpDir)
                                      : path.substr(0, std::max<size_t>(path.rfind(u'/'), 1));
  return KpWriteTypeLibKeys(keys);
} catch (...) {
  return kp::HResultFromCaughtException();
}

extern "C" KP_API HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor,
                                            LCID lcid, SYSKIND) try {
  std::u16string path;
  if (!RegisteredPath(libID, wVerMajor, wVerMinor, lcid, path)) return TYPE_E_REGISTRYACCESS;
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

extern "C" KP_API HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor,
                                         LCID lcid, ITypeLib** pptlib) try {
  if (pptlib == nullptr) return E_POINTER;
  *pptlib = nullptr;
  std::u16string path;
  if (!RegisteredPath(rguid, wVerMajor, wVerMinor, lcid, path)) return TYPE_E_LIBNOTREGISTERED;
  return LoadTypeLib(path.c_str(), pptlib);
} catch (...) {
  return kp::HResultFromCaughtException();
}
