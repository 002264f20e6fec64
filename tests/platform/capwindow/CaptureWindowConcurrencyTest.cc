// The capture window under ThreadSanitizer: captures started and stopped
// while frames and sound flow fast, callbacks removed and set again during a
// stream, captures that end on their own and are started again at once,
// readers of the user data and of the driver list on other threads, and a
// window whose thread answers the messages another thread sends.
#include <atomic>
#include <thread>

#include "CaptureTestSupport.h"

namespace capwindow_test {
namespace {

using namespace std::chrono_literals;

// Counts calls, and calls that came after their callback's removal had
// returned: there must be none of those.
struct Counts {
  // The fields are atomic because the capture thread counts in them while the test's thread reads
  // them and sets the flags.
  std::atomic<int> frames{0};
  std::atomic<int> sounds{0};
  std::atomic<int> ends{0};
  std::atomic<int> errors{0};
  std::atomic<int> late{0};
  // Set after a removal has returned and cleared before the callback is set again, so a call that
  // sees it true came too late.
  std::atomic<bool> videoRemoved{false};
  std::atomic<bool> errorRemoved{false};
  std::atomic<bool> stopped{true};  // between a STOP's return and the next start
};

// Uses the user data without a null check, which holds because Register stores it before it sets a
// callback.
LRESULT CountFrame(HWND hwnd, VIDEOHDR* header) {
  auto* counts = reinterpret_cast<Counts*>(KpCaptureUserData(hwnd));
  if (counts->videoRemoved || counts->stopped) ++counts->late;
  // Touch the whole buffer, as the frame pump does.
  uint32_t sum = 0;
  // One read in every 64 bytes: a 160 x 120 frame of 57600 bytes takes 900 reads.
  for (DWORD i = 0; i < header->dwBufferLength; i += 64) sum += header->lpData[i];
  // The write lets ThreadSanitizer report a buffer that another thread touches during the
  // callback.
  header->lpData[0] = static_cast<BYTE>(sum);
  ++counts->frames;
  return 0;
}

// The tests do not remove this callback during a capture, so a stopped capture is the one case in
// which a call is late.
LRESULT CountSound(HWND hwnd, WAVEHDR*) {
  auto* counts = reinterpret_cast<Counts*>(KpCaptureUserData(hwnd));
  if (counts->stopped) ++counts->late;
  ++counts->sounds;
  return 0;
}

// The end has to arrive before STOP returns, since stopped is set right after that. Other status
// ids can be late but are not counted as ends.
LRESULT CountEnd(HWND hwnd, int id, const char*) {
  auto* counts = reinterpret_cast<Counts*>(KpCaptureUserData(hwnd));
  if (counts->stopped) ++counts->late;
  if (id == kCaptureStatusEnd) ++counts->ends;
  return 0;
}

LRESULT CountError(HWND hwnd, int id, const char*) {
  auto* counts = reinterpret_cast<Counts*>(KpCaptureUserData(hwnd));
  if (counts->errorRemoved || counts->stopped) ++counts->late;
  if (id == kCaptureErrorDeviceLost) ++counts->errors;
  return 0;
}

// The user data goes first, as the callbacks dereference it. The error callback is left out; the
// test that needs it sets it itself.
void Register(HWND window, Counts& counts) {
  SendMessage(window, WM_CAP_SET_USER_DATA, 0, reinterpret_cast<LPARAM>(&counts));
  SendMessage(window, WM_CAP_SET_CALLBACK_VIDEOSTREAM, 0, reinterpret_cast<LPARAM>(&CountFrame));
  SendMessage(window, WM_CAP_SET_CALLBACK_WAVESTREAM, 0, reinterpret_cast<LPARAM>(&CountSound));
  SendMessage(window, WM_CAP_SET_CALLBACK_STATUSA, 0, reinterpret_cast<LPARAM>(&CountEnd));
}

std::shared_ptr<kp::FakeCaptureDriver> FastFake() {
  auto fake = std::make_shared<kp::FakeCaptureDriver>("Fast", "1");
  // With a buffer of 1764 of the 176400 bytes a second, about twenty frames pass for each sound
  // buffer.
  fake->SetFramePeriod(500);             // 2000 frames a second
  fake->SetSound({2, 44100, 16, 1764});  // 10 ms buffers
  return fake;
}

TEST(CaptureWindowConcurrency, StartStopAndCallbackChangesWhileFramesFlow) {
  auto fake = FastFake();
  // Not changed after this, so the reader thread can copy it again and again without a lock.
  const std::vector<std::shared_ptr<kp::CaptureDriver>> drivers{fake};
  kp::InstallCaptureDrivers(drivers);
  HWND window = capCreateCaptureWindowA("Capture", 0, 0, 0, 800, 600, nullptr, 0);
  ASSERT_NE(window, nullptr);
  Counts counts;
  Register(window, counts);
  ScratchFolder folder;

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      EXPECT_EQ(KpCaptureUserData(window), reinterpret_cast<LONG_PTR>(&counts));
      fake->FramesDelivered();
      fake->Streaming();
      // The list may be replaced from any thread; the window holds its own.
      kp::InstallCaptureDrivers(drivers);
      std::this_thread::sleep_for(100us);
    }
  });
  // The reader is joined however the test leaves.
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    // A failed ASSERT returns from the test, and destroying a std::thread that is still joinable
    // ends the program. This object is declared after the thread and so is destroyed before it;
    // after the normal join below, joinable() is false.
    ~Join() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } join{done, reader};

  constexpr int kCycles = 20;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(SendMessage(window, WM_CAP_DRIVER_CONNECT, 0, 0));
    // Even cycles use 176 x 144 (76032 bytes) and odd ones 160 x 120 (57600 bytes), so the frame
    // size changes at each new start.
    BITMAPINFOHEADER header = FormatHeader(cycle % 2 ? 160 : 176, cycle % 2 ? 120 : 144);
    ASSERT_TRUE(SendMessage(window, WM_CAP_SET_VIDEOFORMAT, 40, reinterpret_cast<LPARAM>(&header)));
    const uint64_t before = fake->FramesDelivered();
    // Cleared before the start, because a frame can arrive before the message has returned and
    // would be counted as late.
    counts.stopped = false;
    // Cycles 4, 9, 14 and 19 write a file; the others stream without one.
    if (cycle % 5 == 4) {
      const std::string path = folder.File("c" + std::to_string(cycle) + ".avi");
      ASSERT_TRUE(SendMessage(window, WM_CAP_FILE_SET_CAPTURE_FILEA, 0,
                              reinterpret_cast<LPARAM>(path.c_str())));
      ASSERT_TRUE(SendMessage(window, WM_CAP_SEQUENCE, 0, 0));
    } else {
      ASSERT_TRUE(SendMessage(window, WM_CAP_SEQUENCE_NOFILE, 0, 0));
    }
    ASSERT_TRUE(fake->WaitForFramesDelivered(before + 3));
    // Away and back in the middle of the stream.
    SendMessage(window, WM_CAP_SET_CALLBACK_VIDEOSTREAM, 0, 0);
    // Set only after the removal has returned: a call that ran during the removal is allowed.
    counts.videoRemoved = true;
    std::this_thread::sleep_for(1ms);
    // Cleared before the callback is set again, or the first frame after that could count as late.
    counts.videoRemoved = false;
    SendMessage(window, WM_CAP_SET_CALLBACK_VIDEOSTREAM, 0, reinterpret_cast<LPARAM>(&CountFrame));
    ASSERT_TRUE(fake->WaitForFramesDelivered(fake->FramesDelivered() + 3));
    ASSERT_TRUE(SendMessage(window, WM_CAP_STOP, 0, 0));
    counts.stopped = true;
    // Cycles 2, 5, 8 and so on disconnect; after the others, the next connect meets a driver that
    // is still connected.
    if (cycle % 3 == 2) SendMessage(window, WM_CAP_DRIVER_DISCONNECT, 0, 0);
  }
  std::this_thread::sleep_for(5ms);
  // The reader ends before the window it queries is destroyed, and before the reset, which it
  // would undo by installing the list again.
  done = true;
  reader.join();
  DestroyWindow(window);
  kp::ResetCaptureDrivers();

  EXPECT_EQ(counts.ends, kCycles);
  EXPECT_EQ(counts.late, 0);
  // Each cycle waits for three deliveries before the removal and three after the return, about 120
  // in all, so a bound of 60 leaves room for frames that found no callback.
  EXPECT_GT(counts.frames, kCycles * 3);
  EXPECT_FALSE(fake->Streaming());
}

TEST(CaptureWindowConcurrency, CapturesThatEndOnTheirOwnAreStartedAgainWhileCallbacksChange) {
  auto fake = FastFake();
  kp::InstallCaptureDrivers({fake});
  HWND window = capCreateCaptureWindowA("Capture", 0, 0, 0, 800, 600, nullptr, 0);
  ASSERT_NE(window, nullptr);
  Counts counts;
  Register(window, counts);
  SendMessage(window, WM_CAP_SET_CALLBACK_ERRORA, 0, reinterpret_cast<LPARAM>(&CountError));
  ScratchFolder folder;
  BITMAPINFOHEADER header = FormatHeader(160, 120);
  ASSERT_TRUE(SendMessage(window, WM_CAP_DRIVER_CONNECT, 0, 0));
  ASSERT_TRUE(SendMessage(window, WM_CAP_SET_VIDEOFORMAT, 40, reinterpret_cast<LPARAM>(&header)));

  constexpr int kCycles = 20;
  int errorsExpected = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    const uint64_t before = fake->FramesDelivered();
    // Matters on the first pass: no STOP is sent inside the loop, so the flag stays false until
    // the last capture has been joined.
    counts.stopped = false;
    if (cycle % 4 == 3) {
      const std::string path = folder.File("c" + std::to_string(cycle) + ".avi");
      ASSERT_TRUE(SendMessage(window, WM_CAP_FILE_SET_CAPTURE_FILEA, 0,
                              reinterpret_cast<LPARAM>(path.c_str())));
      // No STOP came after the last capture's end: the start joins it.
      ASSERT_TRUE(SendMessage(window, WM_CAP_SEQUENCE, 0, 0));
    } else {
      ASSERT_TRUE(SendMessage(window, WM_CAP_SEQUENCE_NOFILE, 0, 0));
    }
    ASSERT_TRUE(fake->WaitForFramesDelivered(before + 3));
    // Every other loss goes unheard: the error callback is away meanwhile.
    const bool heard = cycle % 2 == 0;
    if (!heard) {
      SendMessage(window, WM_CAP_SET_CALLBACK_ERRORA, 0, 0);
      // Follows the removal for the same reason as videoRemoved: an error call still running while
      // the removal waits is not late.
      counts.errorRemoved = true;
    }
    // Cycles 0, 3, 6 and so on lose the device, which then has to come back and be connected
    // again. The others fail just the stream, and the next start uses the same connection.
    if (cycle % 3 == 0) {
      fake->LoseDevice();
    } else {
      fake->FailStream();
    }
    // Even cycles are heard, which makes 10 of the 20.
    errorsExpected += heard ? 1 : 0;
    // CountEnd signals nobody, so the count is polled; the deadline turns a missing end into a
    // failed ASSERT instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (counts.ends < cycle + 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    ASSERT_EQ(counts.ends, cycle + 1);
    if (!heard) {
      // The end has been counted by now. An error reported after it could reach the callback set
      // here and push errors above errorsExpected.
      counts.errorRemoved = false;
      SendMessage(window, WM_CAP_SET_CALLBACK_ERRORA, 0, reinterpret_cast<LPARAM>(&CountError));
    }
    if (fake->Lost()) {
      fake->ComeBack();
      ASSERT_TRUE(SendMessage(window, WM_CAP_DRIVER_CONNECT, 0, 0));
      ASSERT_TRUE(
          SendMessage(window, WM_CAP_SET_VIDEOFORMAT, 40, reinterpret_cast<LPARAM>(&header)));
    }
  }
  EXPECT_TRUE(SendMessage(window, WM_CAP_STOP, 0, 0));  // joins the last one
  counts.stopped = true;
  DestroyWindow(window);
  kp::ResetCaptureDrivers();
  EXPECT_EQ(counts.ends, kCycles);
  EXPECT_EQ(counts.errors, errorsExpected);
  EXPECT_EQ(counts.late, 0);
  EXPECT_FALSE(fake->Streaming());
}

TEST(CaptureWindowConcurrency, AWindowOnItsOwnThreadAnswersAnotherThreadsMessages) {
  auto fake = FastFake();
  kp::InstallCaptureDrivers({fake});
  std::atomic<HWND> window{nullptr};
  std::atomic<DWORD> windowThread{0};
  std::thread owner([&] {
    HWND hwnd = capCreateCaptureWindowA("Capture", 0, 0, 0, 800, 600, nullptr, 0);
    // Stored before window, so whoever sees the handle also finds a valid thread id for the
    // WM_QUIT below.
    windowThread = GetCurrentThreadId();
    window = hwnd;
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
    // A window must be destroyed by the thread that created it, so the owner does it once WM_QUIT
    // has ended its loop.
    DestroyWindow(hwnd);
  });
  while (window.load() == nullptr) std::this_thread::yield();
  MSG probe;
  PeekMessage(&probe, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue, to send from

  Counts counts;
  Register(window, counts);
  // From here on SendMessage blocks this thread while the owner handles the message inside
  // GetMessage, so starts and stops run on the window's thread.
  ASSERT_TRUE(SendMessage(window, WM_CAP_DRIVER_CONNECT, 0, 0));
  BITMAPINFOHEADER header = FormatHeader(160, 120);
  ASSERT_TRUE(SendMessage(window, WM_CAP_SET_VIDEOFORMAT, 40, reinterpret_cast<LPARAM>(&header)));
  for (int cycle = 0; cycle < 10; ++cycle) {
    const uint64_t before = fake->FramesDelivered();
    counts.stopped = false;
    ASSERT_TRUE(SendMessage(window, WM_CAP_SEQUENCE_NOFILE, 0, 0));
    ASSERT_TRUE(fake->WaitForFramesDelivered(before + 2));
    ASSERT_TRUE(SendMessage(window, WM_CAP_STOP, 0, 0));
    counts.stopped = true;
  }
  // Posted to the owner's queue by thread id; PostQuitMessage would end the loop of the calling
  // thread instead.
  PostThreadMessage(windowThread, WM_QUIT, 0, 0);
  owner.join();
  kp::ResetCaptureDrivers();
  EXPECT_EQ(counts.ends, 10);
  EXPECT_EQ(counts.late, 0);
  // No disconnect was sent. The owner's DestroyWindow, finished before the join returned, has to
  // release the driver.
  EXPECT_FALSE(fake->Connected());
}

}  // namespace
}  // namespace capwindow_test
