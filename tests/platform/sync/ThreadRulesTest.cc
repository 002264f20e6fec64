// The debug builds' thread rules: ranked locks are taken in increasing
// order, whatever order they are released in, and a thread checker names
// one owning thread.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync/Mutex.h"
#include "platform/sync/ThreadChecker.h"
#include "platform/win/Win.h"

namespace kp {
namespace {

constexpr LockLevel kOuter{10, "outer"};
constexpr LockLevel kMiddle{15, "middle"};
constexpr LockLevel kInner{20, "inner"};

// The order is checked only where assertions are compiled in.
#ifdef NDEBUG
#define SKIP_WITHOUT_LOCK_ORDER_CHECK() GTEST_SKIP() << "the lock-order check is compiled out"
#else
#define SKIP_WITHOUT_LOCK_ORDER_CHECK() (void)0
#endif

// Takes and releases out of the order of scopes, which the analysis cannot
// follow and which is what these tests are about.
void Take(Mutex& m) NO_THREAD_SAFETY_ANALYSIS { m.Lock(); }
void Give(Mutex& m) NO_THREAD_SAFETY_ANALYSIS { m.Unlock(); }

TEST(LockOrder, RankedLocksNestInIncreasingOrderAndAgainAfterRelease) {
  Mutex outer(kOuter);
  Mutex inner(kInner);
  Mutex unranked{LockLevel{}};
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
  EXPECT_EQ(lock_order::HeldCount(), 0);
}

TEST(LockOrderDeathTest, TakingALowerOrTheSameLevelInsideAHigherOneAborts) {
  SKIP_WITHOUT_LOCK_ORDER_CHECK();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Mutex outer(kOuter);
        Mutex inner(kInner);
        MutexLock b(inner);
        MutexLock a(outer);
      },
      "taking the outer lock \\(level 10\\) while holding the inner lock \\(level 20\\).*"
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

// A lock released out of order leaves the thread's list, and the locks
// still held are what the next take is checked against: B is still held,
// so C, below it, is refused although A, the innermost before, has gone.
TEST(LockOrderDeathTest, ATakeAfterAnOutOfOrderReleaseIsCheckedAgainstEveryLockStillHeld) {
  SKIP_WITHOUT_LOCK_ORDER_CHECK();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Mutex a(kOuter);
        Mutex b(kInner);
        Mutex c(kMiddle);
        Take(a);
        Take(b);
        Give(a);
        Take(c);
      },
      "taking the middle lock \\(level 15\\) while holding the inner lock \\(level 20\\)");
}

TEST(LockOrder, LocksReleasedInAnyOrderLeaveNothingBehind) {
  SKIP_WITHOUT_LOCK_ORDER_CHECK();
  std::array<Mutex, 4> locks{Mutex(LockLevel{10}), Mutex(LockLevel{20}), Mutex(LockLevel{30}),
                             Mutex(LockLevel{40})};
  std::array<int, 4> order{};
  std::iota(order.begin(), order.end(), 0);
  int orders = 0;
  do {
    SCOPED_TRACE(::testing::Message()
                 << "released in the order " << order[0] << order[1] << order[2] << order[3]);
    for (Mutex& m : locks) Take(m);
    EXPECT_EQ(lock_order::HeldCount(), 4);
    for (int i = 0; i < 4; ++i) {
      Give(locks[order[i]]);
      EXPECT_EQ(lock_order::HeldCount(), 3 - i);
    }
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 24);
  // Nothing stale is left to refuse the lowest lock.
  MutexLock lowest(locks[0]);
  EXPECT_EQ(lock_order::HeldCount(), 1);
}

TEST(LockOrder, AfterAnOutOfOrderReleaseOnlyLevelsAboveEveryHeldLockMayBeTaken) {
  SKIP_WITHOUT_LOCK_ORDER_CHECK();
  // Held 10 and 30 after 20 went: 40 may be taken; 25 may not (30 is held)
  // and is shown to abort by the death test above.
  Mutex a(LockLevel{10});
  Mutex b(LockLevel{20});
  Mutex c(LockLevel{30});
  Mutex d(LockLevel{40});
  Take(a);
  Take(b);
  Take(c);
  Give(b);
  Take(d);
  EXPECT_EQ(lock_order::HeldCount(), 3);
  Give(d);
  Give(c);
  // With 30 gone too, 20 may come back above 10.
  Take(b);
  Give(b);
  Give(a);
  EXPECT_EQ(lock_order::HeldCount(), 0);
}

TEST(LockOrder, EachThreadHasItsOwnList) {
  SKIP_WITHOUT_LOCK_ORDER_CHECK();
  Mutex outer(kOuter);
  Mutex inner(kInner);
  MutexLock held(inner);
  // Another thread holds nothing of this one's, so it takes the lower lock.
  int elsewhere = -1;
  std::thread([&] {
    MutexLock a(outer);
    elsewhere = lock_order::HeldCount();
  }).join();
  EXPECT_EQ(elsewhere, 1);
  EXPECT_EQ(lock_order::HeldCount(), 1);
}

// A wait gives the mutex back and takes it again; the thread's list keeps
// it throughout, as the thread runs nothing else meanwhile.
TEST(LockOrder, AConditionWaitKeepsTheLockCounted) {
  SKIP_WITHOUT_LOCK_ORDER_CHECK();
  Mutex outer(kOuter);
  Mutex inner(kInner);
  std::condition_variable changed;
  bool ready = false;
  MutexLock a(outer);
  {
    MutexLock b(inner);
    std::thread other([&] {
      MutexLock lock(inner);
      ready = true;
      changed.notify_all();
    });
    changed.wait(b.Native(), [&] { return ready; });
    other.join();
    EXPECT_EQ(lock_order::HeldCount(), 2);
    (void)changed.wait_for(b.Native(), std::chrono::milliseconds(1));
    EXPECT_EQ(lock_order::HeldCount(), 2);
  }
  EXPECT_EQ(lock_order::HeldCount(), 1);
}

// Code that lets its mutex go for a while, so that what it calls may take
// the mutex itself, and then takes it back, as a driver's script does.
TEST(LockOrder, ALockLetGoAndTakenBackThroughItsNativeLockIsTrackedBothWays) {
  SKIP_WITHOUT_LOCK_ORDER_CHECK();
  Mutex outer(kOuter);
  Mutex inner(kInner);
  MutexLock a(outer);
  {
    MutexLock b(inner);
    b.Native().unlock();
    EXPECT_EQ(lock_order::HeldCount(), 1);
    Take(inner);  // the same mutex taken by the code it calls
    Give(inner);
    b.Native().lock();
    EXPECT_EQ(lock_order::HeldCount(), 2);
  }
  EXPECT_EQ(lock_order::HeldCount(), 1);
}

TEST(LockOrderDeathTest, WaitingOnALockWhileHoldingAHigherOneAborts) {
  SKIP_WITHOUT_LOCK_ORDER_CHECK();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The wait would take the outer lock back while the inner one is held.
  EXPECT_DEATH(
      {
        Mutex outer(kOuter);
        Mutex inner(kInner);
        std::condition_variable changed;
        MutexLock a(outer);
        Take(inner);
        (void)changed.wait_for(a.Native(), std::chrono::milliseconds(1));
      },
      "waiting on the outer lock \\(level 10\\) while holding the inner lock \\(level 20\\)");
}

// The list is the platform library's, so a lock the platform takes is
// checked against what its caller holds in another module: the clock's
// lock (below the host name's) is refused under a lock of the host name's
// level.
TEST(LockOrderDeathTest, APlatformLockIsCheckedAgainstTheCallersLocks) {
  SKIP_WITHOUT_LOCK_ORDER_CHECK();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static_assert(kClockLockLevel.value < kHostNameLockLevel.value);
  EXPECT_DEATH(
      {
        Mutex held(kHostNameLockLevel);
        MutexLock lock(held);
        (void)GetTickCount();
      },
      "taking the clock lock \\(level [0-9]+\\) while holding the host name lock");
}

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
