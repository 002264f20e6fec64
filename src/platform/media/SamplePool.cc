#include "platform/media/SamplePool.h"

#include <new>

namespace kp::media {

HRESULT PooledSample::QueryInterface(REFIID iid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (iid == IID_IUnknown || iid == IID_INSSBuffer || iid == IID_KpPooledSample) {
    AddRef();
    *ppv = static_cast<INSSBuffer*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG PooledSample::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG PooledSample::Release() {
  const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Nothing may touch the sample after this call: another thread may already have taken it from
  // the pool, or it may be deleted.
  if (left == 0) pool_->Return(this);
  return left;
}

HRESULT PooledSample::GetLength(DWORD* pdwLength) {
  if (pdwLength == nullptr) return E_POINTER;
  *pdwLength = length_;
  return S_OK;
}

HRESULT PooledSample::SetLength(DWORD dwLength) {
  // The limit is the size asked for, not the storage behind it: a 500-byte buffer reused for a
  // 200-byte sample refuses a length of 300.
  if (dwLength > maxLength_) return E_INVALIDARG;
  length_ = dwLength;
  return S_OK;
}

HRESULT PooledSample::GetMaxLength(DWORD* pdwLength) {
  if (pdwLength == nullptr) return E_POINTER;
  *pdwLength = maxLength_;
  return S_OK;
}

HRESULT PooledSample::GetBuffer(BYTE** ppdwBuffer) {
  if (ppdwBuffer == nullptr) return E_POINTER;
  *ppdwBuffer = data_.get();
  return S_OK;
}

HRESULT PooledSample::GetBufferAndLength(BYTE** ppdwBuffer, DWORD* pdwLength) {
  if (ppdwBuffer == nullptr || pdwLength == nullptr) return E_POINTER;
  *ppdwBuffer = data_.get();
  *pdwLength = length_;
  return S_OK;
}

SamplePool* SamplePool::Create() {
  auto* pool = new (std::nothrow) SamplePool();
  if (pool == nullptr) return nullptr;
  try {
    MutexLock lock(pool->mutex_);
    pool->free_.reserve(64);
  } catch (...) {
    // Unwinding has already released the lock, which matters because the destructor takes the same
    // mutex.
    delete pool;
    return nullptr;
  }
  return pool;
}

SamplePool::~SamplePool() {
  MutexLock lock(mutex_);
  for (PooledSample* sample : free_) delete sample;
}

void SamplePool::Release() {
  // Samples in use each hold a pool reference, so at zero every remaining sample is on the free
  // list and the destructor can delete them all.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

PooledSample* SamplePool::Allocate(DWORD size) {
  PooledSample* sample = nullptr;
  {
    MutexLock lock(mutex_);
    // The smallest buffer that fits and is at most twice the size asked
    // for, so that a sound buffer never takes a frame's (frames dropped
    // while the encoder lags give theirs back at once, and sound would then
    // hold frame-sized buffers by the hundred). Failing that, the largest
    // smaller one, grown; failing that, a new one.
    size_t best = free_.size();
    size_t smaller = free_.size();
    for (size_t i = 0; i < free_.size(); ++i) {
      const DWORD storage = free_[i]->storage_;
      if (storage >= size && storage / 2 <= size) {
        if (best == free_.size() || storage < free_[best]->storage_) best = i;
      } else if (storage < size) {
        if (smaller == free_.size() || storage > free_[smaller]->storage_) smaller = i;
      }
    }
    const size_t chosen = best != free_.size() ? best : smaller;
    if (chosen != free_.size()) {
      sample = free_[chosen];
      free_[chosen] = free_.back();
      free_.pop_back();
    }
  }
  if (sample == nullptr) sample = new (std::nothrow) PooledSample();
  if (sample == nullptr) return nullptr;
  if (sample->storage_ < size || sample->data_ == nullptr) {
    // Only while the pool warms up, or when samples grow.
    // The scaler reads a row in whole vectors, a few bytes past its end: a
    // frame's last row in memory needs room after it, or a buffer that ends
    // on a page's end can fault.
    constexpr size_t kReadSlack = 64;
    std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[size_t{size} + kReadSlack]);
    if (data == nullptr) {
      MutexLock lock(mutex_);
      try {
        free_.push_back(sample);
      } catch (...) {
        delete sample;
      }
      return nullptr;
    }
    sample->data_ = std::move(data);
    sample->storage_ = size;
  }
  AddRef();
  sample->pool_ = this;
  sample->maxLength_ = size;
  sample->length_ = size;
  sample->refs_.store(1, std::memory_order_relaxed);
  return sample;
}

void SamplePool::Return(PooledSample* sample) {
  {
    MutexLock lock(mutex_);
    try {
      free_.push_back(sample);
      sample = nullptr;
    } catch (...) {
    }
  }
  delete sample;  // only when the free list could not take it
  // This comes last and outside the lock, because it may delete the pool together with its mutex.
  Release();
}

}  // namespace kp::media
