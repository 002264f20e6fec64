// A replaced operator new for the binaries that watch allocations: it counts
// every allocation of each thread, counts those of all threads while a flag
// is set, and can make the n-th allocation of a thread fail. The platform
// library's and the control's own new and delete resolve to it.
//
// Include it in exactly one source file of a binary: it defines the global
// operators. ThreadSanitizer brings its own operator new, so under it the
// header defines nothing and KESTROVA_NO_NEW_REPLACEMENT is set; such
// binaries are not part of the ThreadSanitizer run.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTROVA_NO_NEW_REPLACEMENT 1
#endif
#endif

namespace kestrova::test {

// Allocations made by this thread.
inline thread_local long threadAllocations = 0;
// Allocations made by any thread while countingAllocations is set.
inline std::atomic<bool> countingAllocations{false};
inline std::atomic<long> countedAllocations{0};
// Allocations of this thread still to succeed before one fails; -1 for
// none. One allocation fails, then memory is there again, as after a
// passing shortage; allocationFailed records that it happened.
inline thread_local long allocationsBeforeFailure = -1;
inline thread_local bool allocationFailed = false;

// True when this allocation may go ahead; counts it.
inline bool AllocationProceeds() {
  ++threadAllocations;
  if (countingAllocations.load(std::memory_order_relaxed)) countedAllocations.fetch_add(1);
  if (allocationsBeforeFailure < 0) return true;
  if (allocationsBeforeFailure-- > 0) return true;
  allocationFailed = true;
  return false;
}

}  // namespace kestrova::test

#ifndef KESTROVA_NO_NEW_REPLACEMENT

void* operator new(std::size_t size) {
  if (!kestrova::test::AllocationProceeds()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (!kestrova::test::AllocationProceeds()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// What a nothrow new whose constructor threw gives the memory back with.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif  // KESTROVA_NO_NEW_REPLACEMENT
