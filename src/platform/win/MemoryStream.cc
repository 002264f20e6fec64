/*
 * Keeps a growable run of bytes in memory and offers it as a COM IStream. The bytes and their
 * mutex sit in a Store that clones share, while each stream has a position of its own, guarded by
 * that same mutex. A write or resize through one stream therefore shows in its clones, but a seek
 * does not. The stream methods report a full store or a failed allocation as a status code, and
 * SHCreateMemStream, the C entry point, answers null instead.
 */
#include "platform/win/MemoryStream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kp::win {

IStream* MemoryStream::Create(std::span<const uint8_t> initial) {
  auto store = std::make_shared<Store>();
  {
    MutexLock lock(store->mutex);
    store->bytes.assign(initial.begin(), initial.end());
  }
  return new MemoryStream(std::move(store), 0);
}

MemoryStream::MemoryStream(std::shared_ptr<Store> store, uint64_t position)
    : store_(std::move(store)), position_(position) {}

std::span<const InterfaceEntry> MemoryStream::InterfaceTable() {
  static constexpr InterfaceEntry table[] = {
      InterfaceEntryFor<MemoryStream, IStream>(IID_IStream),
      InterfaceEntryFor<MemoryStream, ISequentialStream, IStream>(IID_ISequentialStream),
  };
  return table;
}

// The caller holds the store's mutex. The position may lie past the end, so it is compared before
// the subtraction, which would otherwise wrap. With 10 bytes stored and the position at 8, a
// request for 5 copies 2 and stops at 10; from position 12 it copies none and stays at 12.
ULONG MemoryStream::ReadLocked(void* pv, uint64_t cb) {
  const uint64_t size = store_->bytes.size();
  const uint64_t available = position_ < size ? size - position_ : 0;
  const auto count = static_cast<size_t>(std::min(cb, available));
  if (count > 0) std::memcpy(pv, store_->bytes.data() + position_, count);
  position_ += count;
  return static_cast<ULONG>(count);
}

HRESULT MemoryStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (pcbRead != nullptr) *pcbRead = 0;
  // Moving no bytes needs no buffer.
  if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
  MutexLock lock(store_->mutex);
  const ULONG read = ReadLocked(pv, cb);
  if (pcbRead != nullptr) *pcbRead = read;
  // A short read, even one of no bytes at the end, is S_FALSE and not an error; asking for zero
  // bytes gives S_OK.
  return read < cb ? S_FALSE : S_OK;
}

HRESULT MemoryStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (pcbWritten != nullptr) *pcbWritten = 0;
  if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
  // Writing nothing grows nothing, wherever the position is.
  if (cb == 0) return S_OK;
  MutexLock lock(store_->mutex);
  // Seek keeps the position within what a signed 64-bit number holds, and
  // cb < 2^32, so the sum cannot wrap.
  const uint64_t end = position_ + cb;
  if (end > kMaxBytes) return STG_E_MEDIUMFULL;
  std::vector<uint8_t>& bytes = store_->bytes;
  // Growing also fills any gap that a seek past the end left. With 10 bytes stored and the
  // position at 15, writing 4 resizes to 19, and bytes 10 to 14 become zero. If the resize fails,
  // bytes and position stay as they were.
  if (end > bytes.size()) {
    try {
      bytes.resize(static_cast<size_t>(end));
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
  }
  std::memcpy(bytes.data() + position_, pv, cb);
  position_ = end;
  if (pcbWritten != nullptr) *pcbWritten = cb;
  return S_OK;
}

HRESULT MemoryStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                           ULARGE_INTEGER* plibNewPosition) {
  MutexLock lock(store_->mutex);
  int64_t base = 0;
  switch (dwOrigin) {
    case STREAM_SEEK_SET: break;
    case STREAM_SEEK_CUR: base = static_cast<int64_t>(position_); break;
    case STREAM_SEEK_END: base = static_cast<int64_t>(store_->bytes.size()); break;
    default: return STG_E_INVALIDFUNCTION;
  }
  int64_t target = 0;
  // The target is checked before the position is touched, so a refused seek moves nothing. A
  // target past the end is accepted: reads there give nothing, and a write fills the gap. With 10
  // bytes stored, a move of -4 from the end lands on 6.
  if (__builtin_add_overflow(base, dlibMove.QuadPart, &target) || target < 0) {
    return STG_E_INVALIDFUNCTION;
  }
  position_ = static_cast<uint64_t>(target);
  if (plibNewPosition != nullptr) plibNewPosition->QuadPart = position_;
  return S_OK;
}

HRESULT MemoryStream::SetSize(ULARGE_INTEGER libNewSize) {
  if (libNewSize.QuadPart > kMaxBytes) return STG_E_MEDIUMFULL;
  MutexLock lock(store_->mutex);
  try {
    // Added bytes are zero. No position is moved, neither this stream's nor a clone's, so after
    // shrinking one may lie past the end.
    store_->bytes.resize(static_cast<size_t>(libNewSize.QuadPart));
  } catch (const std::bad_alloc&) {
    return STG_E_MEDIUMFULL;
  }
  return S_OK;
}

HRESULT MemoryStream::CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                             ULARGE_INTEGER* pcbWritten) {
  if (pcbRead != nullptr) pcbRead->QuadPart = 0;
  if (pcbWritten != nullptr) pcbWritten->QuadPart = 0;
  if (pstm == nullptr) return STG_E_INVALIDPOINTER;
  // The bytes are taken out first and written with the lock let go: the
  // target may be this stream or a clone of it, and it calls back into the
  // same lock. A copy onto the same bytes thus copies them as they were
  // when the call began.
  std::vector<uint8_t> chunk;
  {
    MutexLock lock(store_->mutex);
    const uint64_t size = store_->bytes.size();
    const uint64_t available = position_ < size ? size - position_ : 0;
    try {
      chunk.resize(static_cast<size_t>(std::min(cb.QuadPart, available)));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    // This moves the position by all the bytes taken, and it is not moved back if the target then
    // fails or accepts fewer; pcbRead and pcbWritten may thus differ.
    ReadLocked(chunk.data(), chunk.size());
  }
  if (pcbRead != nullptr) pcbRead->QuadPart = chunk.size();
  // Below kMaxBytes, so one Write takes all of it.
  ULONG written = 0;
  const HRESULT hr =
      chunk.empty() ? S_OK : pstm->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &written);
  if (pcbWritten != nullptr) pcbWritten->QuadPart = written;
  return hr;
}

// Writes go straight into the shared bytes, so there is nothing held back to commit, and Revert
// undoes nothing.
HRESULT MemoryStream::Commit(DWORD) { return S_OK; }

HRESULT MemoryStream::Revert() { return S_OK; }

HRESULT MemoryStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
  return STG_E_INVALIDFUNCTION;
}

HRESULT MemoryStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
  return STG_E_INVALIDFUNCTION;
}

HRESULT MemoryStream::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
  if (grfStatFlag != STATFLAG_DEFAULT && grfStatFlag != STATFLAG_NONAME) return STG_E_INVALIDFLAG;
  // The stream has no name, so the name pointer stays null and both accepted flags give the same
  // answer.
  STATSTG stat{};
  stat.type = STGTY_STREAM;
  stat.grfMode = STGM_READWRITE;
  {
    MutexLock lock(store_->mutex);
    stat.cbSize.QuadPart = store_->bytes.size();
  }
  *pstatstg = stat;
  return S_OK;
}

HRESULT MemoryStream::Clone(IStream** ppstm) {
  if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
  *ppstm = nullptr;
  uint64_t position = 0;
  {
    MutexLock lock(store_->mutex);
    // Read under the lock because another thread may be moving this stream. The clone starts here
    // and then moves on its own.
    position = position_;
  }
  try {
    *ppstm = new MemoryStream(store_, position);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace kp::win

extern "C" {

IStream* SHCreateMemStream(const BYTE* pInit, UINT cbInit) {
  // Done before the limit check, so a null pointer gives an empty stream whatever count came with
  // it.
  if (pInit == nullptr) cbInit = 0;
  if (cbInit > kp::win::MemoryStream::kMaxBytes) return nullptr;
  try {
    return kp::win::MemoryStream::Create(std::span<const uint8_t>(pInit, cbInit));
  } catch (...) {
    // No exception may cross the C interface, so running out of memory becomes null.
    return nullptr;
  }
}

}  // extern "C"
