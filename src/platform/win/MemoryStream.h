// The in-memory stream behind SHCreateMemStream (contract in
// platform/com/Picture.h). The bytes live in a store that clones share; each
// stream has a seek position of its own. One lock in the store orders every
// member of every stream on it, so any thread may call any member.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/com/Picture.h"
#include "platform/sync/Mutex.h"

namespace kp::win {

class MemoryStream final : public ComObject<MemoryStream, IStream> {
 public:
  // A stream holds at most this many bytes.
  static constexpr uint64_t kMaxBytes = uint64_t{1} << 30;

  // A new stream holding a copy of the bytes, with one reference for the
  // caller. Throws std::bad_alloc.
  static IStream* Create(std::span<const uint8_t> initial);

  static std::span<const InterfaceEntry> InterfaceTable();

  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                                 ULARGE_INTEGER* plibNewPosition) override;
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) override;
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                   ULARGE_INTEGER* pcbWritten) override;
  HRESULT STDMETHODCALLTYPE Commit(DWORD grfCommitFlags) override;
  HRESULT STDMETHODCALLTYPE Revert() override;
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb,
                                       DWORD dwLockType) override;
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb,
                                         DWORD dwLockType) override;
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
  HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) override;

 private:
  struct Store {
    Mutex mutex{kMemoryStreamLockLevel};
    std::vector<uint8_t> bytes GUARDED_BY(mutex);
  };

  MemoryStream(std::shared_ptr<Store> store, uint64_t position);

  // Reads up to cb bytes at the position into pv and moves past them.
  ULONG ReadLocked(void* pv, uint64_t cb) REQUIRES(store_->mutex);

  const std::shared_ptr<Store> store_;
  // May lie past the end of the bytes.
  uint64_t position_ GUARDED_BY(store_->mutex);
};

}  // namespace kp::win
