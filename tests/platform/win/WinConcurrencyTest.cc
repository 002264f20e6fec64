// The message queue across threads: posts from any thread, a send to a
// window of another thread, a waiting GetMessage woken by a post, and a
// window destroyed while other threads still post to it.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/Win.h"

namespace {

constexpr UINT kPosted = WM_APP + 1;
constexpr UINT kAsked = WM_APP + 2;

std::atomic<DWORD> procThread{0};

LRESULT CrossThreadProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kAsked) {
    procThread = GetCurrentThreadId();
    return static_cast<LRESULT>(wParam * 2 + lParam);
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

class WinConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASS wc{};
    wc.lpfnWndProc = &CrossThreadProc;
    wc.lpszClassName = "WinConcurrency";
    ASSERT_NE(RegisterClass(&wc), 0);
    window_ =
        CreateWindowEx(0, "WinConcurrency", "", 0, 0, 0, 10, 10, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    if (IsWindow(window_)) DestroyWindow(window_);
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    UnregisterClass("WinConcurrency", nullptr);
  }
  HWND window_{};
};

TEST_F(WinConcurrency, PostsFromManyThreadsAllArriveInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(PostMessage(window_, kPosted, static_cast<WPARAM>(t), i));
      }
    });
  }
  std::vector<LPARAM> next(kThreads, 0);
  int got = 0;
  MSG msg;
  while (got < kThreads * kEach && GetMessage(&msg, window_, kPosted, kPosted) > 0) {
    ASSERT_LT(msg.wParam, static_cast<WPARAM>(kThreads));
    EXPECT_EQ(msg.lParam, next[msg.wParam]) << "thread " << msg.wParam;
    next[msg.wParam] = msg.lParam + 1;
    ++got;
  }
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(got, kThreads * kEach);
  EXPECT_FALSE(PeekMessage(&msg, window_, kPosted, kPosted, PM_REMOVE));
}

TEST_F(WinConcurrency, SendFromAnotherThreadRunsOnTheOwnersThreadAndAnswers) {
  const DWORD owner = GetCurrentThreadId();
  procThread = 0;
  std::atomic<LRESULT> answer{-1};
  std::thread sender([&] {
    // A thread needs a queue of its own to send; any call creates it.
    MSG probe;
    PeekMessage(&probe, nullptr, 0, 0, PM_NOREMOVE);
    answer = SendMessage(window_, kAsked, 20, 2);
    PostMessage(window_, kPosted, 0, 0);  // tells the owner the send is over
  });
  // The owner's message loop delivers the sent message while it waits.
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == kPosted) break;
    DispatchMessage(&msg);
  }
  sender.join();
  EXPECT_EQ(answer.load(), 42);
  EXPECT_EQ(procThread.load(), owner);
}

TEST_F(WinConcurrency, WaitingGetMessageWakesForAPostFromAnotherThread) {
  std::thread poster([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PostMessage(window_, kPosted, 7, 0);
  });
  MSG msg;
  ASSERT_GT(GetMessage(&msg, window_, 0, 0), 0);
  EXPECT_EQ(msg.message, kPosted);
  EXPECT_EQ(msg.wParam, 7u);
  poster.join();
}

TEST_F(WinConcurrency, PostsRacingTheWindowsDestructionAreRefusedOrDropped) {
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread poster([&] {
    while (!stop) {
      if (!PostMessage(window_, kPosted, 0, 0)) ++refused;
    }
  });
  MSG msg;
  for (int i = 0; i < 100; ++i) PeekMessage(&msg, window_, 0, 0, PM_REMOVE);
  DestroyWindow(window_);
  // Nothing for the destroyed window is retrieved from now on.
  for (int i = 0; i < 100; ++i) {
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) EXPECT_NE(msg.hwnd, window_);
  }
  while (refused == 0) std::this_thread::yield();
  stop = true;
  poster.join();
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

}  // namespace
