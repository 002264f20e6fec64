// What DllRegisterServer and DllUnregisterServer do, for a module file:
// the registry scripts and the type library it carries as resources.
#pragma once

#include <string>

#include "platform/com/Types.h"

namespace kestrova {

// The module's resources.
inline constexpr uint32_t kProjectNameString = 100;
inline constexpr uint32_t kAppIdScript = 101;
inline constexpr uint32_t kToolboxBitmap = 102;
inline constexpr uint32_t kClassScript = 103;
inline constexpr uint32_t kTypeLibResource = 1;

// The absolute path of the module holding `address`.
std::string ModuleFile(const void* address);

// Registers (or, with register false, unregisters) the module at `path`:
// (1) the AppID script with %APPID%; (2) the class script with %MODULE%,
// %APPID% and %OLEMISC%; (3) the type library, loaded from the module's
// TYPELIB resource and registered with the module's path. The first failure
// ends it. Unregistering a type library that is not registered is no
// failure.
HRESULT RegisterModule(const std::string& path, bool register_);

}  // namespace kestrova
