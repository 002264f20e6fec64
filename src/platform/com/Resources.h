// Module resources. A module (a shared library or an executable) carries
// each resource as an ELF section named kp_res.<TYPE>.<ID> whose bytes are
// the resource; cmake/Resources.cmake attaches them at build time. The reader
// works from the module's file, not from its loaded image, so it can read any
// module, loaded or not, and it checks every offset and size in the file
// before it uses one. Any thread. It lies with the component services,
// since a module is what they load: LoadTypeLib reads a module's type
// library from it, and a module's registration its scripts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Types.h"

namespace kp {

inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// The HRESULT that carries a system error code (facility 7).
constexpr HRESULT HResultFromWin32(DWORD error) {
  return error == 0 ? S_OK : MakeHResult((error & 0xFFFFu) | 0x80070000u);
}

}  // namespace kp

// Reads resource <type>.<id> of the module file at modulePath into bytes.
// Answers S_OK; E_INVALIDARG for a null path or a type that is not a
// non-empty run of letters, digits and '_'; HRESULT_FROM_WIN32 of
// ERROR_FILE_NOT_FOUND when the file cannot be opened, ERROR_BAD_EXE_FORMAT
// when it is not a well-formed little-endian ELF64 file (every table and the
// section itself inside the file), ERROR_RESOURCE_TYPE_NOT_FOUND when the
// module has no resource of that type, ERROR_RESOURCE_NAME_NOT_FOUND when it
// has that type but not that id. bytes is replaced only on success.
[[nodiscard]] KP_API HRESULT KpReadModuleResource(const char* modulePath, std::string_view type,
                                                  uint32_t id, std::vector<uint8_t>& bytes);

// The absolute path of the module file that contains addressInModule (a
// function or a variable of that module), so a module finds its own
// resources; empty when the address lies in no module.
KP_API std::string KpModulePathOf(const void* addressInModule);

// The name by which a registry should record the module file at `path`
// (absolute, with its links resolved): for NAME.so.MAJOR.MINOR.PATCH, the
// NAME.so.MAJOR beside it when that names the same file, as a package's
// link by the library's SONAME does, so that a registration outlives an
// upgrade within the major version; otherwise `path` itself.
KP_API std::string KpStableModulePath(const std::string& path);
