// The calling thread's queue: posting, retrieving with filters, quitting,
// sending and dispatching. Cross-thread behaviour is in WinConcurrencyTest.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/Clock.h"
#include "platform/win/Win.h"

namespace {

// Exercises the message queue of the thread that runs the test. QueueTestProc records each call in
// this list, then lets the hook answer or falls back to the default procedure, so a test can tell
// a message that was retrieved from one that reached a window. The fixture makes two windows,
// empties the list once they exist, and drains the queue afterwards. Since nothing posts from
// another thread, a test must queue something before it calls GetMessage or WaitMessage, or it
// would block.
std::vector<MSG> received;  // what the window procedure was called with
// Set by a test to answer messages itself. A value is the procedure's result; nullopt passes the
// message on to DefWindowProc.
std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> hook;

LRESULT QueueTestProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Recorded before the hook runs, so answered messages count too. A window procedure is not given
  // the time or the point, hence the zeros.
  received.push_back(MSG{hwnd, message, wParam, lParam, 0, {0, 0}});
  if (hook) {
    if (auto answer = hook(hwnd, message, wParam, lParam)) return *answer;
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

class MessageQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASS wc{};
    wc.lpfnWndProc = &QueueTestProc;
    wc.lpszClassName = "MessageQueueTest";
    ASSERT_NE(RegisterClass(&wc), 0);
    one = Make();
    two = Make();
    // Creating a window already calls its procedure, so the list is emptied after both exist.
    received.clear();
  }
  void TearDown() override {
    // Must come first: destroying windows calls the procedure, and a hook may hold references to
    // locals of a test body that has ended.
    hook = nullptr;
    // Some tests have destroyed a window already; the result is ignored for that reason.
    for (HWND h : windows_) DestroyWindow(h);
    MSG msg;
    // The bound keeps a message that peeking does not remove, as WM_PAINT, from looping for ever.
    for (int i = 0; i < 1000 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    }
    EXPECT_TRUE(UnregisterClass("MessageQueueTest", nullptr));
    received.clear();
  }
  // Every window made here is remembered, so TearDown can destroy it and the class can then be
  // unregistered.
  HWND Make() {
    HWND h =
        CreateWindowEx(0, "MessageQueueTest", "", 0, 0, 0, 10, 10, nullptr, 0, nullptr, nullptr);
    windows_.push_back(h);
    return h;
  }
  // Every message retrieved, in order, until the queue is empty.
  static std::vector<MSG> Drain(HWND filter = nullptr, UINT min = 0, UINT max = 0) {
    // The cap of 100 ends the loop even when a pending WM_PAINT keeps coming back.
    std::vector<MSG> out;
    MSG msg;
    while (out.size() < 100 && PeekMessage(&msg, filter, min, max, PM_REMOVE)) out.push_back(msg);
    return out;
  }
  static std::vector<UINT> Ids(const std::vector<MSG>& msgs) {
    std::vector<UINT> out;
    for (const MSG& m : msgs) out.push_back(m.message);
    return out;
  }

  HWND one{}, two{};
  std::vector<HWND> windows_;
};

TEST_F(MessageQueueTest, PostedMessagesComeBackInOrderWithTheirFields) {
  // Messages carry the time at which they were posted: 5000 for the first, 5000 + 3 for the
  // second, although both are retrieved later.
  kp::FakeClock clock(5000);
  ASSERT_TRUE(PostMessage(one, WM_USER + 1, 11, 12));
  clock.Advance(3);
  ASSERT_TRUE(PostMessage(two, WM_USER + 2, 21, 22));
  ASSERT_TRUE(PostMessage(nullptr, WM_USER + 3, 31, 32));
  ASSERT_TRUE(PostMessage(one, WM_USER + 4, 41, 42));
  const auto msgs = Drain();
  ASSERT_EQ(msgs.size(), 4u);
  const HWND hwnds[] = {one, two, nullptr, one};
  // The fields follow from the index: for i = 2 the message is WM_USER + 3 with wParam 31 and
  // lParam 32.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(msgs[i].hwnd, hwnds[i]);
    EXPECT_EQ(msgs[i].message, WM_USER + 1 + i);
    EXPECT_EQ(msgs[i].wParam, 11 + 10 * i);
    EXPECT_EQ(msgs[i].lParam, static_cast<LPARAM>(12 + 10 * i));
  }
  EXPECT_EQ(msgs[0].time, 5000u);
  EXPECT_EQ(msgs[1].time, 5003u);
  EXPECT_TRUE(received.empty());  // retrieving is not dispatching
}

TEST_F(MessageQueueTest, FiltersSkipMessagesWithoutDroppingThem) {
  PostMessage(one, WM_USER + 1, 0, 0);
  PostMessage(two, WM_USER + 2, 0, 0);
  PostMessage(nullptr, WM_USER + 3, 0, 0);
  PostMessage(one, WM_APP, 0, 0);
  PostMessage(two, WM_USER + 4, 0, 0);

  // A null window accepts any message, and a range of 0 to 0 means no range.
  struct Case {
    HWND hwnd;
    UINT min, max;
    UINT first;  // 0: nothing passes
  };
  // Each case looks without removing, so all of them see the full queue.
  const Case cases[] = {
      {nullptr, 0, 0, WM_USER + 1},       {one, 0, 0, WM_USER + 1},
      {two, 0, 0, WM_USER + 2},           {nullptr, WM_USER + 3, WM_APP, WM_USER + 3},
      {one, WM_USER + 2, WM_APP, WM_APP}, {two, WM_APP, 0xFFFF, 0},
  };
  for (const Case& c : cases) {
    MSG msg{};
    // For window one and WM_USER + 2 to WM_APP, the scan passes over WM_USER + 1 (out of range)
    // and the other window's messages, and finds WM_APP.
    const BOOL found = PeekMessage(&msg, c.hwnd, c.min, c.max, PM_NOREMOVE);
    EXPECT_EQ(found != FALSE, c.first != 0) << c.min << ".." << c.max;
    if (found) EXPECT_EQ(msg.message, c.first);
  }
  // Removing through one filter leaves the others' messages where they were.
  EXPECT_EQ(Ids(Drain(two)), (std::vector<UINT>{WM_USER + 2, WM_USER + 4}));
  // With the second window's two messages gone, WM_USER + 1, WM_USER + 3 and WM_APP are left;
  // taking WM_APP from the end leaves the other two in order.
  EXPECT_EQ(Ids(Drain(nullptr, WM_APP, WM_APP)), (std::vector<UINT>{WM_APP}));
  EXPECT_EQ(Ids(Drain()), (std::vector<UINT>{WM_USER + 1, WM_USER + 3}));
}

TEST_F(MessageQueueTest, NoRemoveLeavesTheMessageAtTheFront) {
  PostMessage(one, WM_USER, 1, 0);
  PostMessage(one, WM_USER, 2, 0);
  MSG msg;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.wParam, 1u);
  }
  ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.wParam, 1u);
  ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.wParam, 2u);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(MessageQueueTest, QuitComesAfterEveryPostedMessageAndBeforePaint) {
  // Invalidated before anything is posted, yet retrieved last: a paint message is produced only
  // when nothing else is waiting.
  InvalidateRect(one, nullptr, FALSE);
  PostMessage(one, WM_USER + 1, 0, 0);
  PostQuitMessage(7);
  PostMessage(two, WM_USER + 2, 0, 0);  // posted after the quit, still ahead of it
  MSG msg;
  ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_USER + 1);
  ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_USER + 2);
  // Looking at the quit without removing it must not use it up; the GetMessage after it still
  // returns 0.
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(msg.hwnd, nullptr);
  // The quit is retrieved once; the paint was waiting behind it.
  ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_PAINT);
  EXPECT_EQ(msg.hwnd, one);
  // Retrieving WM_PAINT does not clear the update region, so without this the next peek would find
  // another paint.
  ValidateRect(one, nullptr);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(MessageQueueTest, QuitPassesAWindowFilterButNotARangeThatExcludesIt) {
  PostQuitMessage(3);
  MSG msg;
  // WM_QUIT lies below WM_USER, so this range leaves it out and the request stays pending for the
  // next peek.
  EXPECT_FALSE(PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_REMOVE));
  ASSERT_TRUE(PeekMessage(&msg, one, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(static_cast<int>(msg.wParam), 3);
}

TEST_F(MessageQueueTest, PostedQuitMessageEndsGetMessageInItsTurn) {
  // Posted as an ordinary message, WM_QUIT keeps its place in the queue instead of waiting behind
  // the others. GetMessage returns 0 because of the message's number.
  PostMessage(nullptr, WM_QUIT, 9, 0);
  PostMessage(one, WM_USER, 0, 0);
  MSG msg;
  EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.wParam, 9u);
  EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER);
}

TEST_F(MessageQueueTest, SendMessageToOwnWindowIsADirectCall) {
  hook = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
    if (m == WM_USER) return static_cast<LRESULT>(w * 100 + l);
    return std::nullopt;
  };
  // 4 * 100 + 2 = 402 comes straight back from the hook, with nothing passing through the queue.
  EXPECT_EQ(SendMessage(one, WM_USER, 4, 2), 402);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].hwnd, one);
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(MessageQueueTest, DestroyedWindowGetsNothingMoreAndLosesWhatWasPosted) {
  PostMessage(one, WM_USER + 1, 0, 0);
  PostMessage(two, WM_USER + 2, 0, 0);
  PostMessage(one, WM_USER + 3, 0, 0);
  DestroyWindow(one);
  // Destroying the window called its procedure; clearing now makes any later entry a message that
  // reached a dead window.
  received.clear();
  EXPECT_FALSE(PostMessage(one, WM_USER, 0, 0));
  EXPECT_EQ(SendMessage(one, WM_USER, 0, 0), 0);
  EXPECT_TRUE(received.empty());
  const auto msgs = Drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].hwnd, two);
}

TEST_F(MessageQueueTest, DispatchCallsTheProcedureOfALiveWindowOnly) {
  hook = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_USER) return 55;
    return std::nullopt;
  };
  MSG msg{one, WM_USER, 1, 2, 0, {0, 0}};
  EXPECT_EQ(DispatchMessage(&msg), 55);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].wParam, 1u);
  EXPECT_EQ(received[0].lParam, 2);

  received.clear();
  MSG threadMessage{nullptr, WM_USER, 0, 0, 0, {0, 0}};
  // A message without a window has no procedure to call, so the answer is 0 even though the hook
  // would say 55.
  EXPECT_EQ(DispatchMessage(&threadMessage), 0);
  DestroyWindow(two);
  received.clear();
  MSG stale{two, WM_USER, 0, 0, 0, {0, 0}};
  EXPECT_EQ(DispatchMessage(&stale), 0);
  EXPECT_EQ(DispatchMessage(nullptr), 0);
  EXPECT_TRUE(received.empty());
  // WM_USER is no key message, so there is nothing to translate.
  EXPECT_FALSE(TranslateMessage(&msg));
}

TEST_F(MessageQueueTest, FilterOnAWindowThatIsNotOneOfTheThreadsIsRefused) {
  HWND stale = Make();
  DestroyWindow(stale);
  PostMessage(one, WM_USER, 0, 0);
  MSG msg;
  // GetMessage reports the bad filter with -1, which is neither the 0 of a quit nor a wait that
  // would not end; PeekMessage can only say FALSE.
  EXPECT_EQ(GetMessage(&msg, stale, 0, 0), -1);
  EXPECT_EQ(GetMessage(&msg, reinterpret_cast<HWND>(0x77), 0, 0), -1);
  EXPECT_EQ(GetMessage(nullptr, nullptr, 0, 0), -1);
  EXPECT_FALSE(PeekMessage(&msg, stale, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PeekMessage(nullptr, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(Drain().size(), 1u);  // nothing was consumed on the way
}

TEST_F(MessageQueueTest, WaitMessageReturnsWhenSomethingIsWaiting) {
  PostMessage(two, WM_USER, 0, 0);
  EXPECT_TRUE(WaitMessage());
  // Each source is used up before the next is set up, so the three waits are ended by a posted
  // message, a quit and a paint in turn.
  Drain();
  PostQuitMessage(0);
  EXPECT_TRUE(WaitMessage());
  Drain();
  InvalidateRect(one, nullptr, FALSE);
  EXPECT_TRUE(WaitMessage());
  ValidateRect(one, nullptr);
}

TEST_F(MessageQueueTest, PostThreadMessageReachesTheThreadAsAThreadMessage) {
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_APP + 1, 5, 6));
  // No thread has the id 0, so the post fails.
  EXPECT_FALSE(PostThreadMessage(0, WM_APP, 0, 0));
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, one, 0, 0, PM_REMOVE));  // not a message of the window
  ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.message, WM_APP + 1);
  EXPECT_EQ(msg.wParam, 5u);
  EXPECT_EQ(DispatchMessage(&msg), 0);
  EXPECT_TRUE(received.empty());
}

TEST_F(MessageQueueTest, MessageLoopRunsUntilQuit) {
  // The usual loop: a window posts to itself until it decides to quit.
  int rounds = 0;
  hook = [&](HWND h, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
    if (m != WM_USER) return std::nullopt;
    // The hook sees wParam 0, 1, 2, 3, 4 and 5: six rounds, the last of which quits with 5 instead
    // of posting again.
    ++rounds;
    if (w < 5) {
      PostMessage(h, WM_USER, w + 1, 0);
    } else {
      PostQuitMessage(static_cast<int>(w));
    }
    return 0;
  };
  PostMessage(one, WM_USER, 0, 0);
  MSG msg;
  BOOL result;
  // The test is > 0 and not just non-zero, because GetMessage's -1 on an error would otherwise
  // keep the loop running. The check after the loop tells the two endings apart.
  while ((result = GetMessage(&msg, nullptr, 0, 0)) > 0) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(msg.wParam, 5u);
  EXPECT_EQ(rounds, 6);
}

}  // namespace
