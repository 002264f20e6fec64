// The writer's sample buffers (INSSBuffer). AllocateSample takes one from
// the pool; the final Release, by the caller or by the encoder thread after
// encoding, gives it back, so once the pool holds as many buffers as are in
// flight at once no sample allocates. A buffer given back keeps its memory
// for the next sample it fits best, and serves no sample of less than half
// its size: the pool holds at most as much as was in flight at once. The pool lives while the
// writer or any buffer holds it. AllocateSample and Release may come from
// any thread. Internal to the platform.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "platform/media/WindowsMedia.h"
#include "platform/sync/Mutex.h"

namespace kp::media {

// Answers the PooledSample itself (one reference added): the writer takes
// only its own buffers.
inline constexpr IID IID_KpPooledSample = {
    0x3F5A9C71, 0x0E2B, 0x4D6A, {0x8B, 0x14, 0x6E, 0x90, 0xC2, 0x37, 0xA1, 0x5D}};

class SamplePool;

class PooledSample final : public INSSBuffer {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetLength(DWORD* pdwLength) override;
  HRESULT STDMETHODCALLTYPE SetLength(DWORD dwLength) override;
  HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pdwLength) override;
  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** ppdwBuffer) override;
  HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppdwBuffer, DWORD* pdwLength) override;

  const BYTE* Data() const { return data_.get(); }
  DWORD Length() const { return length_; }

 private:
  friend class SamplePool;
  PooledSample() = default;

  std::atomic<ULONG> refs_{0};
  SamplePool* pool_ = nullptr;
  std::unique_ptr<BYTE[]> data_;
  DWORD storage_ = 0;    // bytes behind data_
  DWORD maxLength_ = 0;  // the capacity asked for
  DWORD length_ = 0;
};

class SamplePool {
 public:
  // A pool with one reference, the creator's.
  static SamplePool* Create();
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

  // A buffer of `size` bytes, its length `size`, one reference for the
  // caller; null when memory runs out.
  PooledSample* Allocate(DWORD size) EXCLUDES(mutex_);

 private:
  friend class PooledSample;
  SamplePool() = default;
  ~SamplePool();
  void Return(PooledSample* sample) EXCLUDES(mutex_);

  std::atomic<int> refs_{1};
  Mutex mutex_{kSamplePoolLockLevel};
  std::vector<PooledSample*> free_ GUARDED_BY(mutex_);
};

}  // namespace kp::media
