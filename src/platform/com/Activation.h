// The registry side of registering a type library (KpWriteTypeLibKeys),
// written beside the other class keys; activation itself, the way a host
// makes an object of a registered class, is in kestrova/Activation.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../../../include/kestrova/Activation.h"
#include "../../../include/kestrova/Types.h"

// The registry keys of a registered type library:
//   HKCR\TypeLib\{LIBID}\<major>.<minor>          = helpString   (hex numbers)
//                 ...\<lcid in hex>\win32          = path
//                 ...\FLAGS                        = flags in hex
//                 ...\HELPDIR                      = helpDir
//   HKCR\Interface\{IID}                           = name
//                 ...\ProxyStubClsid32, ProxyStubClsid = the automation marshaler
//                 ...\TypeLib = {LIBID}, value Version = "<major>.<minor>"
// GUIDs are written upper-case in braces. Removing deletes the version key,
// the {LIBID} key once nothing is left under it, and each interface key that
// still names this library. Both answer HRESULT_FROM_WIN32 of a registry
// failure; removing keys that are not there succeeds.
struct TypeLibInterfaceKey {
  IID iid;
  std::u16string name;
};

struct TypeLibKeys {
  GUID libid;
  uint16_t major = 1;
  uint16_t minor = 0;
  uint32_t lcid = 0;
  std::u16string helpString;
  std::u16string path;
  std::u16string helpDir;
  uint16_t flags = 0;
  std::vector<TypeLibInterfaceKey> interfaces;
};

[[nodiscard]] KP_API HRESULT KpWriteTypeLibKeys(const TypeLibKeys& keys);
[[nodiscard]] KP_API HRESULT KpRemoveTypeLibKeys(const TypeLibKeys& keys);
// The path registered for a library's version and locale (the neutral
// locale 0 standing in for any other); false when there is none.
KP_API bool KpRegisteredTypeLibPath(const GUID& libid, uint16_t major, uint16_t minor,
                                    uint32_t lcid, std::u16string& path);
