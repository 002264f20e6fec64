// The platform's own way into its log (kestrova/Log.h has the host's):
// a line formatted as printf does, and whether it would be told at all.
#pragma once

#include <cstdarg>

#include "../../../include/kestrova/Log.h"
#include "../../../include/kestrova/Types.h"

namespace kp {

// Whether a line at `level` would be told, so that making it can be spared.
KP_API bool LogWanted(int level);
// One line, formatted as printf does; longer than 2 KiB is cut.
KP_API void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kp
