/*
 * Keeps the live objects in one map under one mutex, keyed by their own addresses, and numbers
 * each as it enters.
 */
#include "platform/gfx/ObjectTable.h"

namespace kp::gfx {

ObjectTable& ObjectTable::Instance() {
  // Never destroyed: a caller may still dispose of objects while the process
  // exits, after static destructors have run.
  static auto* table = new ObjectTable;
  return *table;
}

Object* ObjectTable::Add(std::unique_ptr<Object> object) {
  Object* handle = object.get();
  MutexLock lock(mutex_);
  // Numbers start at 1, which leaves 0 free to mean any serial in FindKind.
  object->serial_ = nextSerial_;
  objects_.emplace(handle, std::move(object));
  ++nextSerial_;
  return handle;
}

Object* ObjectTable::FindKind(const void* handle, Kind kind, uint64_t serial) {
  if (handle == nullptr) return nullptr;
  MutexLock lock(mutex_);
  auto it = objects_.find(handle);
  if (it == objects_.end()) return nullptr;
  Object* object = it->second.get();
  if (object->GetKind() != kind) return nullptr;
  if (serial != 0 && object->serial_ != serial) return nullptr;
  // The lock ends here; the pointer holds only until a Remove's result is destroyed.
  return object;
}

std::unique_ptr<Object> ObjectTable::Remove(const void* handle, Kind kind) {
  if (handle == nullptr) return nullptr;
  MutexLock lock(mutex_);
  auto it = objects_.find(handle);
  if (it == objects_.end() || it->second->GetKind() != kind) return nullptr;
  // Moved out first, since erasing a full entry would run the object's destructor under the lock.
  std::unique_ptr<Object> object = std::move(it->second);
  objects_.erase(it);
  return object;
}

}  // namespace kp::gfx
