#include "platform/gfx/Startup.h"

namespace kp::gfx {

Startup& Startup::Instance() {
  // Never destroyed, like the object table whose use it gates.
  static auto* startup = new Startup;
  return *startup;
}

uintptr_t Startup::Begin() {
  MutexLock lock(mutex_);
  const uintptr_t token = nextToken_;
  tokens_.insert(token);
  ++nextToken_;
  return token;
}

void Startup::End(uintptr_t token) {
  MutexLock lock(mutex_);
  tokens_.erase(token);
}

bool Startup::Started() {
  MutexLock lock(mutex_);
  return !tokens_.empty();
}

}  // namespace kp::gfx
