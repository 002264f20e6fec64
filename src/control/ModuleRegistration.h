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
// failure. All three are one registry transaction: the file is written once,
// at the end, another process's registration lands wholly before or after,
// and a failure leaves the registry as it was (the registry's reason for a
// failure that came from its file is in KpLastRegistryError).
HRESULT RegisterModule(bool register_);

}  // namespace kestrova
