// Where the registry lives: one file per user, $KESTROVA_REGISTRY when set,
// else $XDG_DATA_HOME/kestrova/registry, else
// $HOME/.local/share/kestrova/registry. A host that keeps a registry of its
// own (a test in a temporary folder, a packaged application) names it here
// before it registers or creates anything.
#pragma once

#include <string>

#include "Types.h"

// The registry file for this process from now on; null restores the default
// (the environment is read again at the next call). Handles stay open and
// refer to the same paths in the new file.
KP_API void KpSetRegistryPath(const char* path);
// The registry file this process uses now (empty when there is no usable
// path: no HOME and no KESTROVA_REGISTRY).
KP_API std::string KpRegistryPath();

extern "C" {
// Why this thread's last registry call failed, when the file was the
// reason; empty when it succeeded or failed for another reason (a missing
// key, a bad argument). Valid until this thread's next registry call.
KP_API const char* KpLastRegistryError();
}
