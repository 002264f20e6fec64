// kestrova register and kestrova typelib: the module's registration in the
// registry file, and its type library printed.
#pragma once

#include <string>

namespace kestrova::host {

// Runs the module's DllRegisterServer (or DllUnregisterServer) and says
// what it did in one line; 0 on success.
int Register(const std::string& module, bool unregister);

// Prints the module's type library: the library, then each type with its
// members, their DISPIDs, kinds, parameters and help strings; 0 on success.
int PrintTypeLib(const std::string& module);

}  // namespace kestrova::host
