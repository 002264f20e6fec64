/*
 * Filters log lines by a process-wide level and passes each accepted one to the host's callback,
 * or to standard error while none is set. Both the exported entry points and the platform's own
 * formatted one check the level first, then meet in Tell. The level is an atomic of its own; the
 * callback and its context share a mutex.
 */
#include "platform/log/Log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sync/Mutex.h"

namespace {

int LevelFromEnvironment() {
  const char* text = std::getenv("KESTROVA_LOG");
  if (text == nullptr) return KP_LOG_WARNING;
  struct Name {
    const char* name;
    int level;
  };
  static constexpr Name kNames[] = {{"off", KP_LOG_OFF},
                                    {"error", KP_LOG_ERROR},
                                    {"warning", KP_LOG_WARNING},
                                    {"info", KP_LOG_INFO},
                                    {"debug", KP_LOG_DEBUG}};
  // Case is ignored, so "DEBUG" matches "debug"; an unknown word gets the same level as an unset
  // variable.
  for (const Name& n : kNames)
    if (strcasecmp(text, n.name) == 0) return n.level;
  return KP_LOG_WARNING;
}

std::atomic<int>& Level() {
  // The environment is read once, at first use; later changes to the variable have no effect,
  // while KpSetLogLevel still does.
  static std::atomic<int> level{LevelFromEnvironment()};
  return level;
}

struct Route {
  kp::Mutex mutex{kp::kLogLockLevel};
  KpLogCallback callback GUARDED_BY(mutex) = nullptr;
  void* context GUARDED_BY(mutex) = nullptr;
};

Route& TheRoute() {
  static Route route;
  return route;
}

const char* LevelName(int level) {
  switch (level) {
    case KP_LOG_ERROR: return "error";
    case KP_LOG_WARNING: return "warning";
    case KP_LOG_INFO: return "info";
    default: return "debug";
  }
}

void Tell(int level, const char* text) {
  KpLogCallback callback = nullptr;
  void* context = nullptr;
  {
    Route& route = TheRoute();
    // Callback and context are copied as a pair, and the lock is released before the call, so a
    // callback may itself log or replace the route. A replaced context must outlive calls already
    // under way.
    kp::MutexLock lock(route.mutex);
    callback = route.callback;
    context = route.context;
  }
  if (callback != nullptr) {
    callback(context, level, text);
    return;
  }
  KpLogToStandardError(level, text);
}

}  // namespace

extern "C" KP_API void KpSetLogCallback(KpLogCallback callback, void* context) {
  Route& route = TheRoute();
  kp::MutexLock lock(route.mutex);
  route.callback = callback;
  route.context = context;
}

extern "C" KP_API void KpSetLogLevel(int level) {
  if (level < KP_LOG_OFF) level = KP_LOG_OFF;
  if (level > KP_LOG_DEBUG) level = KP_LOG_DEBUG;
  Level().store(level, std::memory_order_relaxed);
}

extern "C" KP_API void KpLogToStandardError(int level, const char* text) {
  if (text == nullptr) return;
  // One write, so that lines of two threads do not interleave.
  std::fprintf(stderr, "kestrova: %s: %s\n", LevelName(level), text);
}

extern "C" KP_API int KpGetLogLevel() { return Level().load(std::memory_order_relaxed); }

extern "C" KP_API void KpLogText(int level, const char* text) {
  if (text == nullptr || !kp::LogWanted(level)) return;
  Tell(level, text);
}

namespace kp {

bool LogWanted(int level) {
  // A line at KP_LOG_OFF itself is refused whatever the setting.
  return level > KP_LOG_OFF && level <= Level().load(std::memory_order_relaxed);
}

void Log(int level, const char* format, ...) {
  if (format == nullptr || !LogWanted(level)) return;
  char text[2048];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // Negative means formatting failed. A cut line returns its full length: 3000 characters give
  // 3000, with the first 2047 and a terminator in the buffer.
  if (length < 0) return;
  Tell(level, text);
}

}  // namespace kp
