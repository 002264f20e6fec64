// The clipboard across threads: the control thread keeps replacing and
// emptying the clipboard while the presenter's thread serves other
// programs' pastes of it (some of them large enough to go by INCR), and a
// third thread holds the clipboard open now and then. Run under
// ThreadSanitizer: no race, and every paste is one of the pictures that
// were copied, whole, never a mixture or a freed block.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClipboardDib.h"
#include "XvfbServer.h"
#include "platform/win/Presenter.h"
#include "platform/win/Win.h"
#include "support/Processes.h"

namespace {

using kestrova::test::DecodeFrameBgr;
using kestrova::test::RunCommand;
using kestrova::test::ScratchFolder;
using kestrova::test::ShellQuote;

LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, message, wParam, lParam);
}

// 640 x 480 is a BMP of 900 KiB: several INCR chunks.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

TEST(X11ClipboardConcurrency, PastesWhileTheControlReplacesTheContent) {
  kp::test::XvfbServer server;
  if (server.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  if (RunCommand("command -v xclip").empty()) GTEST_SKIP() << "xclip is not installed";
  ASSERT_TRUE(KpUseX11Presenter(server.display().c_str()));
  WNDCLASS wc{};
  wc.lpfnWndProc = &PlainProc;
  wc.lpszClassName = "X11ClipboardConcurrency";
  RegisterClass(&wc);
  HWND owner = CreateWindowEx(0, "X11ClipboardConcurrency", "", 0, 0, 0, 10, 10, nullptr, 0,
                              nullptr, nullptr);
  ASSERT_NE(owner, nullptr);

  const std::vector<uint8_t> pictures[] = {kp::test::PatternBgr(kWidth, kHeight, 1),
                                           kp::test::PatternBgr(kWidth, kHeight, 2)};
  std::vector<uint8_t> dibs[2];
  for (int i = 0; i < 2; ++i) dibs[i] = kp::test::DibBytes(pictures[i], kWidth, kHeight);
  ASSERT_TRUE(kp::test::PlaceOnClipboard(owner, kp::test::BlockOf(dibs[0])));
  ASSERT_TRUE(KpX11PresenterSync());

  std::atomic<bool> done{false};
  std::atomic<int> pasted{0};
  std::atomic<int> mixed{0};
  std::thread paster([&] {
    ScratchFolder scratch;
    for (int n = 0; n < 12; ++n) {
      const std::string file = scratch.File("paste" + std::to_string(n));
      const char* target = n % 2 == 0 ? "image/bmp" : "image/png";
      int status = -1;
      RunCommand("DISPLAY=" + ShellQuote(server.display()) +
                     " timeout 20 xclip -selection clipboard -t " + target + " -o > " +
                     ShellQuote(file) + " 2>/dev/null",
                 &status);
      // Between an empty and the next copy there is nothing to paste.
      if (status != 0) continue;
      const std::vector<uint8_t> decoded = DecodeFrameBgr(file);
      if (decoded == pictures[0] || decoded == pictures[1]) {
        ++pasted;
      } else {
        ++mixed;
      }
    }
    done = true;
  });
  // Holds the clipboard open now and then, as another program would, and
  // reads what it holds while the control tries to change it.
  std::thread reader([&] {
    while (!done.load()) {
      if (OpenClipboard(nullptr)) {
        HGLOBAL held = GetClipboardData(CF_DIB);
        if (held != nullptr && GlobalLock(held) != nullptr) GlobalUnlock(held);
        CloseClipboard();
      }
      std::this_thread::yield();
    }
  });

  // The control thread: copy, copy the other, now and then empty.
  for (int round = 0; !done.load(); ++round) {
    if (round % 5 == 4) {
      if (OpenClipboard(owner)) {
        EmptyClipboard();
        CloseClipboard();
      }
    } else {
      HGLOBAL block = kp::test::BlockOf(dibs[round % 2]);
      if (block == nullptr) {
        // The threads are joined below whatever happens here.
        ADD_FAILURE() << "no block";
        break;
      }
      if (!kp::test::PlaceOnClipboard(owner, block)) {
        // The reader held it open; the block was freed, try the next round.
        std::this_thread::yield();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  paster.join();
  reader.join();

  EXPECT_EQ(mixed.load(), 0) << "a paste was no picture that was copied";
  EXPECT_GT(pasted.load(), 0);
  KpStopX11Presenter();
  if (OpenClipboard(nullptr)) {
    EmptyClipboard();
    CloseClipboard();
  }
  DestroyWindow(owner);
  UnregisterClass("X11ClipboardConcurrency", nullptr);
}

}  // namespace
