// The registrar: runs a component's registry script (".rgs") against the
// registry, to register the component or to remove what registering wrote.
// Callable from any thread; the registry orders concurrent changes.
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove '%CLSID%' = s 'A Class'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Apartment'
//               }
//           }
//       }
//   }
//
// A script is one or more roots (HKCR or HKEY_CLASSES_ROOT; any other root
// is refused), each with a braced body of keys. A key is a quoted or bare
// name, optionally prefixed by ForceRemove, NoRemove or Delete, optionally
// followed by a default value "= s 'text'", "= d number" or "= b 'hex'", and
// optionally by a braced body of subkeys and "val Name = type value" entries.
// A number is decimal or 0x-hex, quoted or bare, and fits 32 bits. Inside
// quotes, '' is one quote. %NAME% (case-insensitive name) is replaced by the
// caller's value, inside quotes and bare words alike, and the value is taken
// literally; %% is one percent sign. A bare word may be a braced GUID
// ({3F1D2C4B-...}): a brace directly followed by a name character starts a
// word, which then ends after its closing brace. A key name is 1 to 255
// characters with no backslash; a 'val' name is not empty; a bare "val"
// always starts a named value.
//
// Registering creates or opens each key and sets its values; a ForceRemove key
// is first deleted whole, so registering twice leaves one set of keys; a
// Delete key is deleted and nothing under it is written. Unregistering keeps
// a NoRemove key (its script values are deleted, its children are processed)
// and deletes every other key whole; a missing key is no failure.
//
// The whole script is read before anything is written: a syntax error, an
// unknown replacement or an unknown root answers DISP_E_EXCEPTION, as the
// original registrar does, and leaves the registry untouched. The script is
// then run as one registry transaction (joining the caller's, when it has
// one open): a registry failure answers HRESULT_FROM_WIN32 of its code,
// stops there and leaves the registry as it was.
#pragma once

#include <span>
#include <string_view>

#include "platform/com/Types.h"

struct RegistrarReplacement {
  std::u16string_view name;  // without the percent signs
  std::u16string_view value;
};

[[nodiscard]] KP_API HRESULT
KpRegistrarRegister(std::u16string_view script, std::span<const RegistrarReplacement> replacements);
[[nodiscard]] KP_API HRESULT KpRegistrarUnregister(
    std::u16string_view script, std::span<const RegistrarReplacement> replacements);
