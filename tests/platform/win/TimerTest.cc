// Timers, driven by the FakeClock: when WM_TIMER becomes pending, how many,
// where it stands among other messages, and how timers are replaced, killed
// and dispatched.
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/Clock.h"
#include "platform/win/Win.h"

namespace {

// Counts the WM_TIMER messages that reach a window procedure, as opposed to the timer procedure's
// calls in procCalls. Both are globals because the callbacks are plain functions, so SetUp has to
// reset them.
int windowTimerMessages = 0;

LRESULT TimerTestProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER) ++windowTimerMessages;
  return DefWindowProc(hwnd, message, wParam, lParam);
}

struct ProcCall {
  HWND hwnd;
  UINT message;
  UINT_PTR id;
  DWORD time;
};
std::vector<ProcCall> procCalls;

void RecordingTimerProc(HWND hwnd, UINT message, UINT_PTR id, DWORD time) {
  procCalls.push_back({hwnd, message, id, time});
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASS wc{};
    wc.lpfnWndProc = &TimerTestProc;
    wc.lpszClassName = "TimerTest";
    ASSERT_NE(RegisterClass(&wc), 0);
    hwnd = Make();
    other = Make();
    windowTimerMessages = 0;
    procCalls.clear();
  }
  // Window timers go with their windows, but thread timers have no window and must be killed by
  // id, or they would fire in the next test. Some tests have already killed a timer or destroyed a
  // window, so those results are ignored.
  void TearDown() override {
    DestroyWindow(hwnd);
    DestroyWindow(other);
    for (UINT_PTR id : threadTimers_) KillTimer(nullptr, id);
    MSG msg;
    // The limit keeps a message that PeekMessage returns again and again from hanging the run.
    for (int i = 0; i < 1000 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    }
    EXPECT_TRUE(UnregisterClass("TimerTest", nullptr));
  }
  static HWND Make() {
    return CreateWindowEx(0, "TimerTest", "", 0, 0, 0, 10, 10, nullptr, 0, nullptr, nullptr);
  }
  UINT_PTR ThreadTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr) {
    // The id returned is the one to remember, since a timer without a window may get a different
    // id from the one asked for. Zero means that no timer was set.
    const UINT_PTR got = SetTimer(nullptr, id, elapse, proc);
    if (got != 0) threadTimers_.push_back(got);
    return got;
  }
  // The next message, removed; nullopt when there is none.
  static std::optional<MSG> Next(HWND filter = nullptr, UINT min = 0, UINT max = 0) {
    MSG msg;
    // With min and max both 0, PeekMessage does not filter by message.
    if (!PeekMessage(&msg, filter, min, max, PM_REMOVE)) return std::nullopt;
    return msg;
  }
  static std::optional<MSG> Look() {
    MSG msg;
    if (!PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE)) return std::nullopt;
    return msg;
  }

  // Expected times in the tests count from this starting tick, so a 100 ms timer set at once is
  // due at 1100.
  kp::FakeClock clock{1000};
  HWND hwnd{}, other{};
  std::vector<UINT_PTR> threadTimers_;
};

TEST_F(TimerTest, TimerIsPendingFromItsDueTimeOnAndCarriesItsFields) {
  ASSERT_EQ(SetTimer(hwnd, 7, 100, nullptr), 7u);
  clock.Advance(99);
  EXPECT_FALSE(Next());
  clock.Advance(1);
  auto msg = Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->hwnd, hwnd);
  EXPECT_EQ(msg->message, WM_TIMER);
  EXPECT_EQ(msg->wParam, 7u);
  EXPECT_EQ(msg->lParam, 0);
  EXPECT_EQ(msg->time, 1100u);
  EXPECT_FALSE(Next());
}

TEST_F(TimerTest, ManyElapsedPeriodsStillGiveOneMessage) {
  SetTimer(hwnd, 1, 10, nullptr);
  // Fifty periods pass without a retrieval, yet they leave a single pending message rather than a
  // backlog.
  clock.Advance(10 * 50);
  EXPECT_TRUE(Next());
  EXPECT_FALSE(Next());
}

TEST_F(TimerTest, NextPeriodCountsFromWhenTheMessageWasRetrieved) {
  SetTimer(hwnd, 1, 100, nullptr);
  clock.Advance(250);  // due at 1100, retrieved at 1250
  ASSERT_TRUE(Next());
  clock.Advance(99);
  EXPECT_FALSE(Next());
  // The tick is now 1250 + 100 = 1350. Counting from the due time 1100 instead would have made the
  // timer due again during the previous step.
  clock.Advance(1);
  auto msg = Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->time, 1350u);
}

TEST_F(TimerTest, LookingWithoutRemovingKeepsThePendingMessage) {
  SetTimer(hwnd, 1, 100, nullptr);
  clock.Advance(100);
  ASSERT_TRUE(Look());
  clock.Advance(500);
  ASSERT_TRUE(Look());
  ASSERT_TRUE(Next());
  EXPECT_FALSE(Look());
  clock.Advance(99);
  EXPECT_FALSE(Look());  // the period restarted at the removal, not at the looks
}

TEST_F(TimerTest, PostedMessagesAndPaintGoBeforeTimers) {
  SetTimer(hwnd, 1, 10, nullptr);
  clock.Advance(10);
  // Posted after the timer came due, yet expected first: the kind of message decides, not its age.
  PostMessage(other, WM_USER, 0, 0);
  InvalidateRect(other, nullptr, FALSE);
  auto first = Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, WM_USER);
  auto second = Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, WM_PAINT);
  // Retrieving WM_PAINT does not clear the update region. Without this call the next message would
  // be WM_PAINT again and the timer would never get its turn.
  ValidateRect(other, nullptr);
  auto third = Next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->message, WM_TIMER);
}

TEST_F(TimerTest, KillTimerTakesThePendingMessageWithIt) {
  SetTimer(hwnd, 1, 10, nullptr);
  SetTimer(hwnd, 2, 10, nullptr);
  // Both timers are pending now, so killing the first must withdraw its message and leave the
  // second one's alone.
  clock.Advance(20);
  EXPECT_TRUE(KillTimer(hwnd, 1));
  EXPECT_FALSE(KillTimer(hwnd, 1));
  EXPECT_FALSE(KillTimer(other, 2));  // ids belong to their window
  EXPECT_FALSE(KillTimer(nullptr, 2));
  auto msg = Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->wParam, 2u);
  EXPECT_FALSE(Next());
}

TEST_F(TimerTest, SettingARunningTimerAgainReplacesIt) {
  SetTimer(hwnd, 1, 100, nullptr);
  // Due at 1100 and pending at 1150. Setting it again with 300 moves the due time to 1450.
  clock.Advance(150);
  ASSERT_TRUE(Look());
  EXPECT_EQ(SetTimer(hwnd, 1, 300, nullptr), 1u);  // pending message cleared
  EXPECT_FALSE(Look());
  clock.Advance(299);
  EXPECT_FALSE(Look());
  clock.Advance(1);
  EXPECT_TRUE(Next());
  // The same id on another window is another timer.
  SetTimer(other, 1, 10, nullptr);
  // Timer 1 of hwnd was retrieved at 1450 and is due again at 1750, exactly now. The loop ends
  // because each retrieval restarts a period while the clock stands still.
  clock.Advance(300);
  std::set<HWND> owners;
  while (auto m = Next()) owners.insert(m->hwnd);
  EXPECT_EQ(owners, (std::set<HWND>{hwnd, other}));
}

TEST_F(TimerTest, DueTimesWrapWithTheTickCounter) {
  // 0xFFFFFFF0 + 100 wraps to 0x54. A plain "now >= due" would call the timer due at once, so the
  // comparison has to work on the wrapped difference.
  clock.SetTick(0xFFFFFFF0u);
  SetTimer(hwnd, 1, 100, nullptr);  // due at 0x54, past the wrap
  clock.Advance(0x10);
  EXPECT_FALSE(Next());
  clock.Advance(0x53);
  EXPECT_FALSE(Next());
  clock.Advance(1);
  auto msg = Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->time, 0x54u);
}

TEST_F(TimerTest, ElapseIsKeptBetweenTheMinimumAndTheMaximum) {
  struct Case {
    UINT elapse;
    DWORD notYet;  // still not due this long after setting
  };
  // Each timer must fire one millisecond after notYet: 0 and 1 are raised to 10, 11 stays as it
  // is, and 0xFFFFFFFF is lowered to 0x7FFFFFFF.
  const Case cases[] = {{0, 9}, {1, 9}, {10, 9}, {11, 10}, {0xFFFFFFFFu, 0x7FFFFFFEu}};
  for (const Case& c : cases) {
    SetTimer(hwnd, 5, c.elapse, nullptr);
    clock.Advance(c.notYet);
    EXPECT_FALSE(Next()) << c.elapse;
    clock.Advance(1);
    EXPECT_TRUE(Next()) << c.elapse;
    KillTimer(hwnd, 5);
  }
}

TEST_F(TimerTest, TheLongestWaitingTimerGoesFirst) {
  SetTimer(hwnd, 1, 50, nullptr);
  SetTimer(hwnd, 2, 20, nullptr);
  SetTimer(other, 3, 30, nullptr);
  // Due at 1050, 1020 and 1030. At 1060 they have waited 10, 40 and 30 ms, which gives the order
  // 2, 3, 1, neither the order of creation nor that of the ids.
  clock.Advance(60);
  std::vector<UINT_PTR> order;
  while (auto m = Next()) order.push_back(m->wParam);
  EXPECT_EQ(order, (std::vector<UINT_PTR>{2, 3, 1}));
}

TEST_F(TimerTest, FiltersApplyToTimers) {
  SetTimer(hwnd, 1, 10, nullptr);
  clock.Advance(10);
  // A filtered look that finds nothing must leave the timer pending, or the last call here would
  // come back empty.
  EXPECT_FALSE(Next(other));
  EXPECT_FALSE(Next(nullptr, WM_USER, WM_USER));
  EXPECT_TRUE(Next(hwnd, WM_TIMER, WM_TIMER));
}

TEST_F(TimerTest, TimerProcedureIsCalledInsteadOfTheWindow) {
  SetTimer(hwnd, 4, 10, &RecordingTimerProc);
  clock.Advance(25);
  auto msg = Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->lParam, reinterpret_cast<LPARAM>(&RecordingTimerProc));
  // Separates the moment of retrieval, 1025, from that of dispatch, 1030, so that the time passed
  // to the procedure shows which one is used.
  clock.Advance(5);
  DispatchMessage(&*msg);
  ASSERT_EQ(procCalls.size(), 1u);
  EXPECT_EQ(procCalls[0].hwnd, hwnd);
  EXPECT_EQ(procCalls[0].message, WM_TIMER);
  EXPECT_EQ(procCalls[0].id, 4u);
  EXPECT_EQ(procCalls[0].time, 1030u);  // the time of the call, not of the message
  EXPECT_EQ(windowTimerMessages, 0);

  // Without a procedure the window gets the message.
  SetTimer(other, 1, 10, nullptr);
  clock.Advance(10);
  // The filter is needed: timer 4 of hwnd restarted at 1025 and is pending again at 1040, ahead of
  // this one.
  auto plain = Next(other);
  ASSERT_TRUE(plain);
  DispatchMessage(&*plain);
  EXPECT_EQ(windowTimerMessages, 1);
}

TEST_F(TimerTest, ForgedTimerMessagesCallNoProcedure) {
  // A posted WM_TIMER can carry any value; only a running timer's procedure
  // may be called from it.
  MSG forged{hwnd, WM_TIMER, 4, reinterpret_cast<LPARAM>(&RecordingTimerProc), 0, {0, 0}};
  // No timer 4 is running yet, so the procedure named in lParam is not called and the dispatch
  // returns 0.
  EXPECT_EQ(DispatchMessage(&forged), 0);
  SetTimer(hwnd, 4, 10, &RecordingTimerProc);
  MSG wrongId = forged;
  wrongId.wParam = 5;
  DispatchMessage(&wrongId);
  EXPECT_TRUE(procCalls.empty());
  // The same message now matches a running timer in window, id and procedure, so the call goes
  // through, although the clock has not moved and the timer is not due.
  DispatchMessage(&forged);
  EXPECT_EQ(procCalls.size(), 1u);
  KillTimer(hwnd, 4);
  DispatchMessage(&forged);
  EXPECT_EQ(procCalls.size(), 1u);
  // A WM_TIMER that names a procedure is not handed to the window as a substitute when the
  // procedure is refused.
  EXPECT_EQ(windowTimerMessages, 0);
}

TEST_F(TimerTest, ThreadTimersGetIdsOfTheirOwn) {
  const UINT_PTR a = ThreadTimer(0, 10, &RecordingTimerProc);
  const UINT_PTR b = ThreadTimer(0, 20, &RecordingTimerProc);
  const UINT_PTR c = ThreadTimer(12345, 30, &RecordingTimerProc);  // not running: new id
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(c, 0u);
  EXPECT_EQ(std::set<UINT_PTR>({a, b, c}).size(), 3u);
  // Naming a running thread timer replaces it.
  EXPECT_EQ(SetTimer(nullptr, a, 40, &RecordingTimerProc), a);
  // The replaced timer a is now due at 1040, so at 1030 only b, due at 1020, and c, due at 1030,
  // fire, in that order.
  clock.Advance(30);
  std::vector<UINT_PTR> fired;
  while (auto m = Next()) {
    EXPECT_EQ(m->hwnd, nullptr);
    fired.push_back(m->wParam);
    DispatchMessage(&*m);
  }
  EXPECT_EQ(fired, (std::vector<UINT_PTR>{b, c}));
  ASSERT_EQ(procCalls.size(), 2u);
  EXPECT_EQ(procCalls[0].hwnd, nullptr);
  EXPECT_TRUE(KillTimer(nullptr, a));
  EXPECT_FALSE(KillTimer(nullptr, a));
}

TEST_F(TimerTest, DestroyedWindowsTakeTheirTimersAlong) {
  SetTimer(hwnd, 1, 10, nullptr);
  clock.Advance(10);
  DestroyWindow(hwnd);
  // The timer was already pending when its window was destroyed, so the message has to vanish as
  // well.
  EXPECT_FALSE(Next());
  EXPECT_FALSE(KillTimer(hwnd, 1));
  // Neither a destroyed window's handle nor a made-up one can own a timer; SetTimer reports this
  // with 0.
  EXPECT_EQ(SetTimer(hwnd, 1, 10, nullptr), 0u);
  EXPECT_EQ(SetTimer(reinterpret_cast<HWND>(0x99), 1, 10, nullptr), 0u);
  clock.Advance(100);
  EXPECT_FALSE(Next());
}

TEST_F(TimerTest, GetMessageProducesTheTimerOnceTheClockHasMoved) {
  // Blocking until another thread moves the clock is covered with the
  // cross-thread tests; here the clock has already moved when GetMessage runs.
  SetTimer(hwnd, 1, 100, nullptr);
  // GetMessage waits when nothing is pending, and the timer is not due yet. This message lets the
  // first call return, and the clock must move before the second.
  PostMessage(other, WM_USER, 0, 0);
  MSG msg;
  ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_USER);
  clock.Advance(100);
  ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_TIMER);
}

}  // namespace
