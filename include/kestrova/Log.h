// The platform's log: one line for each thing worth telling a host, above
// all why something was refused. A line goes to standard error as
// "kestrova: LEVEL: TEXT", unless a host installs a callback, which then
// gets every line instead (its level and its text, without the prefix).
//
// Which lines are told: those at or above the level in force. It is read
// once from the environment variable KESTROVA_LOG ("error", "warning",
// "info", "debug" or "off"; "warning" when unset or not one of these) and a
// host may set it at any time with KpSetLogLevel.
//
// Threads: any. The callback is called on the thread that logs, with no
// lock of the platform's held, so it may log or call the platform again; it
// must not throw.
#pragma once

#include "Types.h"

extern "C" {

enum KpLogLevel : int {
  KP_LOG_OFF = 0,
  KP_LOG_ERROR = 1,
  KP_LOG_WARNING = 2,
  KP_LOG_INFO = 3,
  KP_LOG_DEBUG = 4,
};

typedef void (*KpLogCallback)(void* context, int level, const char* text);

// Routes the log to `callback` (null: back to standard error).
KP_API void KpSetLogCallback(KpLogCallback callback, void* context);
// Tells the lines at `level` and above (KP_LOG_OFF: none).
KP_API void KpSetLogLevel(int level);
KP_API int KpGetLogLevel();
// One line of text (UTF-8) at `level`.
KP_API void KpLogText(int level, const char* text);
// Writes one line to standard error as the log does without a callback
// ("kestrova: LEVEL: TEXT"), whatever the level in force: for a callback
// that passes some lines on as they would have been printed.
KP_API void KpLogToStandardError(int level, const char* text);

}  // extern "C"
