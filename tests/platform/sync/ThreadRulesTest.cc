// The debug builds' thread rules: ranked locks are taken in increasing
// order, and a thread checker names one owning thread.
#include <thread>

#include <gtest/gtest.h>

#include "platform/sync/Mutex.h"
#include "platform/sync/ThreadChecker.h"

namespace kp {
namespace {

constexpr LockLevel kOuter{10};
constexpr LockLevel kInner{20};

TEST(LockOrder, RankedLocksNestInIncreasingOrderAndAgainAfterRelease) {
  Mutex outer(kOuter);
  Mutex inner(kInner);
  Mutex unranked;
  {
    MutexLock a(outer);
    MutexLock b(inner);
    MutexLock c(unranked);  // a lock without a level is not checked
  }
  // Released in turn, the inner one may be taken alone and then the outer
  // one after it has gone again.
  { MutexLock b(inner); }
  {
    MutexLock a(outer);
    inner.Lock();
    inner.Unlock();
  }
  SUCCEED();
}

#ifndef NDEBUG
TEST(LockOrderDeathTest, TakingALowerLevelInsideAHigherOneAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Mutex outer(kOuter);
        Mutex inner(kInner);
        MutexLock b(inner);
        MutexLock a(outer);
      },
      "increasing level order");
  EXPECT_DEATH(
      {
        Mutex first(kOuter);
        Mutex second(kOuter);
        MutexLock a(first);
        MutexLock b(second);  // the same level twice
      },
      "increasing level order");
}
#endif

TEST(ThreadCheckerTest, TheCreatorOwnsItUntilItIsDetached) {
  ThreadChecker checker;
  EXPECT_TRUE(checker.CalledOnValidThread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = checker.CalledOnValidThread(); }).join();
  EXPECT_FALSE(elsewhere);

  // Detached, the next thread that asks becomes the owner, and the creator
  // no longer is.
  checker.Detach();
  bool adopted = false;
  std::thread([&] { adopted = checker.CalledOnValidThread(); }).join();
  EXPECT_TRUE(adopted);
  EXPECT_FALSE(checker.CalledOnValidThread());
}

}  // namespace
}  // namespace kp
