// Every live object of the library, by handle. The table owns the objects:
// deleting one takes it out first, so a second delete of the same handle is
// refused instead of freeing twice. Looking a handle up allocates nothing,
// which keeps the drawing calls free of allocation.
#pragma once

#include <memory>
#include <unordered_map>

#include "platform/gfx/Object.h"
#include "platform/sync/Mutex.h"

namespace kp::gfx {

class ObjectTable {
 public:
  static ObjectTable& Instance();

  // Takes the object and answers its handle. Throws std::bad_alloc.
  Object* Add(std::unique_ptr<Object> object) EXCLUDES(mutex_);

  // The live object of T's kind behind a handle, or null. With a serial
  // other than 0 the object must also be that very object, not a later one
  // at the same address.
  template <class T>
  T* Find(const void* handle, uint64_t serial = 0) EXCLUDES(mutex_) {
    return static_cast<T*>(FindKind(handle, T::kKind, serial));
  }

  // Takes the object out; null when the handle is no live object of that
  // kind. The caller destroys it, outside the table's lock.
  std::unique_ptr<Object> Remove(const void* handle, Kind kind) EXCLUDES(mutex_);

 private:
  Object* FindKind(const void* handle, Kind kind, uint64_t serial) EXCLUDES(mutex_);

  Mutex mutex_{kGdiplusObjectLockLevel};
  uint64_t nextSerial_ GUARDED_BY(mutex_) = 1;
  std::unordered_map<const void*, std::unique_ptr<Object>> objects_ GUARDED_BY(mutex_);
};

}  // namespace kp::gfx
