#include "platform/win/GlobalMemory.h"

#include <cstring>
#include <limits>
#include <new>

#include "platform/win/Handles.h"

namespace kp::win {

GlobalMemory& GlobalMemory::Instance() {
  // Never destroyed: a block may still be freed while the process exits.
  static auto* memory = new GlobalMemory;
  return *memory;
}

HGLOBAL GlobalMemory::Alloc(UINT flags, uint64_t bytes) {
  if (bytes > kMaxBlockBytes || bytes > std::numeric_limits<size_t>::max()) return nullptr;
  const auto size = static_cast<size_t>(bytes);
  Block block;
  block.size = size;
  if (size > 0) {
    block.bytes.reset(new (std::nothrow) uint8_t[size]);
    if (block.bytes == nullptr) return nullptr;
    std::memset(block.bytes.get(), 0, size);
  }
  HGLOBAL handle = nullptr;
  if ((flags & GMEM_MOVEABLE) != 0 || size == 0) {
    handle = NewHandle<HGLOBAL>();
  } else {
    handle = reinterpret_cast<HGLOBAL>(block.bytes.get());
  }
  try {
    MutexLock lock(mutex_);
    // A movable handle counts up from far below any heap address, and a
    // fixed one is memory no other live block has; a clash would mean a
    // broken heap, and refusing is the only safe answer.
    if (!blocks_.emplace(handle, std::move(block)).second) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return handle;
}

void* GlobalMemory::Lock(HGLOBAL block) {
  MutexLock lock(mutex_);
  auto it = blocks_.find(block);
  if (it == blocks_.end() || it->second.size == 0) return nullptr;
  if (it->second.locks < std::numeric_limits<uint32_t>::max()) ++it->second.locks;
  return it->second.bytes.get();
}

bool GlobalMemory::Unlock(HGLOBAL block) {
  MutexLock lock(mutex_);
  auto it = blocks_.find(block);
  if (it == blocks_.end() || it->second.locks == 0) return false;
  return --it->second.locks > 0;
}

std::optional<size_t> GlobalMemory::Size(HGLOBAL block) {
  MutexLock lock(mutex_);
  auto it = blocks_.find(block);
  if (it == blocks_.end()) return std::nullopt;
  return it->second.size;
}

bool GlobalMemory::Free(HGLOBAL block) {
  Block freed;
  {
    MutexLock lock(mutex_);
    auto it = blocks_.find(block);
    if (it == blocks_.end() || it->second.adopted) return false;
    freed = std::move(it->second);
    blocks_.erase(it);
  }
  // The bytes go outside the lock: a large block's release need not hold up
  // other threads' lookups.
  return true;
}

bool GlobalMemory::Adopt(HGLOBAL block) {
  MutexLock lock(mutex_);
  auto it = blocks_.find(block);
  if (it == blocks_.end() || it->second.adopted) return false;
  it->second.adopted = true;
  return true;
}

void GlobalMemory::FreeAdopted(HGLOBAL block) {
  Block freed;
  MutexLock lock(mutex_);
  auto it = blocks_.find(block);
  if (it == blocks_.end() || !it->second.adopted) return;
  freed = std::move(it->second);
  blocks_.erase(it);
}

std::optional<std::vector<uint8_t>> GlobalMemory::CopyAdopted(HGLOBAL block) {
  MutexLock lock(mutex_);
  auto it = blocks_.find(block);
  if (it == blocks_.end() || !it->second.adopted) return std::nullopt;
  try {
    const uint8_t* bytes = it->second.bytes.get();
    return std::vector<uint8_t>(bytes, bytes + it->second.size);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace kp::win
