// The table of global memory blocks behind GlobalAlloc and its relatives.
// Every handle a caller passes in is looked up here, so a stale or made-up
// handle is refused instead of followed. A block that the clipboard has
// adopted belongs to the clipboard: its caller may still lock and read it,
// but only the clipboard frees it. Any thread; one mutex guards the table,
// and it is never held while anything outside the table runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/sync/Mutex.h"
#include "platform/win/Win.h"

namespace kp::win {

class GlobalMemory {
 public:
  // The most one block may hold, as for the bitmaps of the drawing library:
  // a request above it is a size read from somewhere broken, not a picture.
  static constexpr uint64_t kMaxBlockBytes = uint64_t{1} << 30;

  static GlobalMemory& Instance();

  // Null for a size above kMaxBlockBytes or when memory runs out. The bytes
  // are always zeroed. A fixed block's handle is its memory address, as its
  // callers expect; a movable block's handle is a value that never names
  // another block.
  HGLOBAL Alloc(UINT flags, uint64_t bytes) EXCLUDES(mutex_);
  // The block's bytes, with its lock count raised; null for a handle that
  // is no block and for a block of no bytes (which has nothing to point at,
  // so no lock is counted either).
  void* Lock(HGLOBAL block) EXCLUDES(mutex_);
  // True while the block stays locked after this call; false once its count
  // is back to zero, for a block that was not locked, and for a bad handle.
  bool Unlock(HGLOBAL block) EXCLUDES(mutex_);
  // The block's size in bytes; nothing for a handle that is no block.
  std::optional<size_t> Size(HGLOBAL block) EXCLUDES(mutex_);
  // Frees a block whether or not it is locked. False for a handle that is no
  // block and for a block the clipboard has adopted.
  bool Free(HGLOBAL block) EXCLUDES(mutex_);

  // The clipboard's side. Adopt marks a block as the clipboard's (false for
  // a handle that is no block, or one adopted already); FreeAdopted frees an
  // adopted block; CopyAdopted copies its bytes out, so that another thread
  // can read them while the block's owner goes on with it.
  bool Adopt(HGLOBAL block) EXCLUDES(mutex_);
  void FreeAdopted(HGLOBAL block) EXCLUDES(mutex_);
  std::optional<std::vector<uint8_t>> CopyAdopted(HGLOBAL block) EXCLUDES(mutex_);

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    uint32_t locks = 0;
    bool adopted = false;
  };

  Mutex mutex_{kGlobalMemoryLockLevel};
  std::unordered_map<HGLOBAL, Block> blocks_ GUARDED_BY(mutex_);
};

}  // namespace kp::win
