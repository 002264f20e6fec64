// The capture path allocates nothing per frame. This binary counts every
// allocation made through operator new while a flag is set.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/FramePump.h"

// ThreadSanitizer brings its own operator new; this binary is not part of the
// ThreadSanitizer run.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTROVA_NO_NEW_REPLACEMENT 1
#endif
#endif
#ifndef KESTROVA_NO_NEW_REPLACEMENT

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kestrova {
namespace {

class NoEvents : public FrameEvents {
 public:
  void PostEventCount(int32_t) override {}
};

TEST(FramePumpAllocation, PumpingFramesAllocatesNothing) {
  NoEvents events;
  FramePump pump(events);
  ASSERT_TRUE(pump.AllocateFrameBuffers(800, 600));
  std::vector<uint8_t> frame(static_cast<size_t>(FrameLength(800, 600)), 7);
  std::vector<uint8_t> wrong(frame.size() - 1, 7);

  // One frame first, so that what the platform sets up once on first use
  // (the clock) is not counted as a frame's.
  pump.OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));

  allocations.store(0);
  counting.store(true);
  for (int i = 0; i < 50; ++i) {
    pump.OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
    pump.OnVideoFrame(wrong.data(), static_cast<uint32_t>(wrong.size()));
    pump.MeasureMotion(40);
  }
  counting.store(false);
  EXPECT_EQ(allocations.load(), 0);
  EXPECT_EQ(pump.RateFrameCount(), 51u);
}

}  // namespace
}  // namespace kestrova

#endif  // KESTROVA_NO_NEW_REPLACEMENT
