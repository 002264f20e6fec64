// What DllRegisterServer and DllUnregisterServer do: run the registry
// scripts and register the type library this module carries as resources
// (TYPELIB 1, STRING 100, REGISTRY 101, BITMAP 102, REGISTRY 103; see
// src/CMakeLists.txt).
#pragma once

#include "platform/com/Types.h"

namespace kestrova {

// The registry scripts among the module's resources.
inline constexpr uint32_t kAppIdScript = 101;
inline constexpr uint32_t kClassScript = 103;

// Registers (or, with register false, unregisters) this module, found by
// its own file:
// (1) the AppID script with %APPID%; (2) the class script with %MODULE%,
// %APPID% and %OLEMISC%; (3) the type library, loaded from the module's
// TYPELIB resource and registered with the module's path. The first failure
// ends it. Unregistering a type library that is not registered is no
// failure.
HRESULT RegisterModule(bool register_);

}  // namespace kestrova
