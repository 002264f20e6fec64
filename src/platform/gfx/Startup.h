// The library's startups: each GdiplusStartup hands out a token of its own,
// and the library is started while any token is live. Objects are created
// only while it is started; objects made earlier stay usable after the last
// shutdown, since nothing they rely on is torn down.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "platform/sync/Mutex.h"

namespace kp::gfx {

class Startup {
 public:
  static Startup& Instance();

  // Throws std::bad_alloc.
  uintptr_t Begin() EXCLUDES(mutex_);
  // A token that is not live (never handed out, or ended already) is
  // ignored, so that a stray second shutdown cannot end someone else's
  // startup.
  void End(uintptr_t token) EXCLUDES(mutex_);
  bool Started() EXCLUDES(mutex_);

 private:
  Mutex mutex_{kGdiplusStartupLockLevel};
  uintptr_t nextToken_ GUARDED_BY(mutex_) = 1;
  std::unordered_set<uintptr_t> tokens_ GUARDED_BY(mutex_);
};

}  // namespace kp::gfx
