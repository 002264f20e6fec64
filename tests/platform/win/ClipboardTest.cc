// Global memory and the in-process clipboard: blocks and their locks, the
// defined answers to bad handles and sizes, the clipboard's open session and
// its owner, its exclusivity across threads, and who owns a block when.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClipboardDib.h"
#include "platform/win/Win.h"

namespace {

// ---------------------------------------------------------------------------
// Global memory.

struct AllocCase {
  // Becomes the last part of the test's name through the generator at the suite's end, so each
  // must be unique and hold only letters, digits or underscores.
  const char* name;
  UINT flags;
  // Kept at 64 bits so that a case can ask for far more than could be allocated; it is cast to
  // SIZE_T only at the call.
  uint64_t bytes;
  // When false, GlobalAlloc must answer null and the test stops there, so lockable is not looked
  // at.
  bool made;
  bool lockable;  // GlobalLock answers memory
};

class GlobalAllocTest : public ::testing::TestWithParam<AllocCase> {};

// Follows one block from allocation to release. A case that is made but not lockable is the
// zero-size one: its handle is real and has to be freed, yet it has no memory to lock.
TEST_P(GlobalAllocTest, AnswersABlockOfTheSizeZeroedOrNothing) {
  const AllocCase& c = GetParam();
  HGLOBAL block = GlobalAlloc(c.flags, static_cast<SIZE_T>(c.bytes));
  if (!c.made) {
    EXPECT_EQ(block, nullptr);
    return;
  }
  ASSERT_NE(block, nullptr);
  // The size is the one asked for, not rounded up to an allocator's step: 17 bytes answer 17.
  EXPECT_EQ(GlobalSize(block), c.bytes);
  auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
  if (c.lockable) {
    ASSERT_NE(bytes, nullptr);
    // Zeroed whether asked or not, and writable to its last byte.
    for (uint64_t i = 0; i < c.bytes; ++i) ASSERT_EQ(bytes[i], 0) << i;
    // The index cannot wrap below zero, because the lockable cases all ask for at least 1 byte.
    bytes[c.bytes - 1] = 0x5A;
    // FALSE here means that the last lock has gone, not that the call failed: the count went from
    // 1 to 0.
    EXPECT_FALSE(GlobalUnlock(block));
  } else {
    EXPECT_EQ(bytes, nullptr);
    EXPECT_FALSE(GlobalUnlock(block)) << "a block of no bytes counts no lock";
  }
  EXPECT_EQ(GlobalFree(block), nullptr);
}

// The cap is 1 << 30 bytes, 1073741824, so the case just over it asks for 1073741825. UINT64_MAX
// stands at the far end, where adding anything to the size would wrap it to a small number.
INSTANTIATE_TEST_SUITE_P(
    Sizes, GlobalAllocTest,
    ::testing::Values(AllocCase{"Moveable", GMEM_MOVEABLE, 4096, true, true},
                      AllocCase{"Fixed", GMEM_FIXED, 4096, true, true},
                      AllocCase{"Ghnd", GHND, 1, true, true},
                      AllocCase{"UnknownFlagBitsIgnored", GMEM_MOVEABLE | 0x2000, 17, true, true},
                      AllocCase{"ZeroMoveable", GMEM_MOVEABLE, 0, true, false},
                      AllocCase{"ZeroFixed", GMEM_FIXED, 0, true, false},
                      AllocCase{"JustOverTheCap", GMEM_MOVEABLE, (uint64_t{1} << 30) + 1, false,
                                false},
                      AllocCase{"Absurd", GMEM_FIXED, UINT64_MAX, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GlobalMemoryTest, AFixedBlocksHandleIsItsMemory) {
  HGLOBAL block = GlobalAlloc(GMEM_FIXED, 16);
  ASSERT_NE(block, nullptr);
  // The handle is written through without a lock, which works for a fixed block only. The 6 bytes
  // are the five letters and the terminator that EXPECT_STREQ needs.
  std::memcpy(reinterpret_cast<void*>(block), "fixed", 6);
  EXPECT_EQ(GlobalLock(block), reinterpret_cast<void*>(block));
  EXPECT_STREQ(static_cast<const char*>(GlobalLock(block)), "fixed");
  EXPECT_EQ(GlobalFree(block), nullptr);
}

// The lock count goes 1, 2 with the two locks, then 1 (TRUE, still locked) and 0 (FALSE). One more
// unlock at 0 also answers FALSE and must not take the count below zero, or the lock that follows
// would be miscounted.
TEST(GlobalMemoryTest, LocksAreCountedAndFreeingIgnoresThem) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 8);
  ASSERT_NE(block, nullptr);
  void* first = GlobalLock(block);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GlobalLock(block), first) << "a movable block's bytes never move";
  EXPECT_TRUE(GlobalUnlock(block)) << "still locked once";
  EXPECT_FALSE(GlobalUnlock(block)) << "now unlocked";
  EXPECT_FALSE(GlobalUnlock(block)) << "not locked at all";
  ASSERT_NE(GlobalLock(block), nullptr);
  EXPECT_EQ(GlobalFree(block), nullptr) << "a locked block is freed all the same";
  // A freed handle has size 0. The clipboard tests below use the same answer to show that a block
  // was freed.
  EXPECT_EQ(GlobalSize(block), 0u);
}

// Every call answers its failure for a handle that is no block, whatever
// kind of wrong it is.
TEST(GlobalMemoryTest, RefusesEveryHandleThatIsNoBlock) {
  // This handle is freed before the other two blocks are made, and the freed case relies on
  // neither of them being given the same value.
  HGLOBAL freed = GlobalAlloc(GMEM_MOVEABLE, 8);
  ASSERT_EQ(GlobalFree(freed), nullptr);
  HGLOBAL fixed = GlobalAlloc(GMEM_FIXED, 64);
  ASSERT_NE(fixed, nullptr);
  HGLOBAL live = GlobalAlloc(GMEM_MOVEABLE, 8);
  ASSERT_NE(live, nullptr);
  const struct {
    const char* what;
    HGLOBAL handle;
  } cases[] = {
      {"null", nullptr},
      {"freed", freed},
      {"made up", reinterpret_cast<HGLOBAL>(uintptr_t{0x12340})},
      {"inside a fixed block", reinterpret_cast<HGLOBAL>(reinterpret_cast<uint8_t*>(fixed) + 8)},
      {"next to a live block", reinterpret_cast<HGLOBAL>(reinterpret_cast<uintptr_t>(live) + 1)},
  };
  // All four calls are made on each handle. GlobalFree reports failure by giving the handle back
  // and success by null, so for the null handle the two answers look the same.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GlobalLock(c.handle), nullptr);
    EXPECT_FALSE(GlobalUnlock(c.handle));
    EXPECT_EQ(GlobalSize(c.handle), 0u);
    EXPECT_EQ(GlobalFree(c.handle), c.handle);
  }
  // The live blocks were not touched by any of it.
  EXPECT_EQ(GlobalSize(fixed), 64u);
  // The movable block is the neighbour of the handle one higher, so its unchanged size shows that
  // a near miss was not rounded down to it.
  EXPECT_EQ(GlobalSize(live), 8u);
  EXPECT_EQ(GlobalFree(fixed), nullptr);
  EXPECT_EQ(GlobalFree(live), nullptr);
}

// ---------------------------------------------------------------------------
// The clipboard.

LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, message, wParam, lParam);
}

// Each test starts from an empty, closed clipboard and a window of its own.
class ClipboardTest : public ::testing::Test {
 protected:
  // The class is registered anew for each test because TearDown unregisters it. A failed ASSERT
  // here keeps the test's body from running, so the bodies may rely on owner_ being a window.
  void SetUp() override {
    WNDCLASS wc{};
    wc.lpfnWndProc = &PlainProc;
    wc.lpszClassName = "ClipboardTest";
    RegisterClass(&wc);
    owner_ =
        CreateWindowEx(0, "ClipboardTest", "owner", 0, 0, 0, 10, 10, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(owner_, nullptr);
    // Opening with owner_ before emptying also makes owner_ the clipboard's owner, so a test
    // begins with an owner but no content.
    ASSERT_TRUE(OpenClipboard(owner_));
    ASSERT_TRUE(EmptyClipboard());
    ASSERT_TRUE(CloseClipboard());
  }
  void TearDown() override {
    // A failed test may leave it open.
    CloseClipboard();
    // Emptying under a null opener frees what the test left and leaves no owner behind for the
    // next test.
    if (OpenClipboard(nullptr)) {
      EmptyClipboard();
      CloseClipboard();
    }
    // One test destroys the owner itself, hence the check. The window goes before its class, since
    // a class cannot be unregistered while a window of it exists.
    if (IsWindow(owner_)) DestroyWindow(owner_);
    UnregisterClass("ClipboardTest", nullptr);
  }

  // The terminator is copied too, so "one" makes a block of 4 bytes. The block comes back unlocked
  // and belongs to the caller until SetClipboardData accepts it.
  static HGLOBAL Text(const char* text) {
    const std::vector<uint8_t> bytes(text, text + std::strlen(text) + 1);
    return kp::test::BlockOf(bytes);
  }
  // Takes off the last byte as the terminator, so it suits blocks made by Text, which hold at
  // least that one byte. A null or freed handle gives a marker string, so a comparison fails
  // readably instead of reading through null.
  static std::string Read(HGLOBAL block) {
    const void* p = GlobalLock(block);
    if (p == nullptr) return "<no block>";
    std::string out(static_cast<const char*>(p), GlobalSize(block) - 1);
    GlobalUnlock(block);
    return out;
  }

  HWND owner_ = nullptr;
};

TEST_F(ClipboardTest, CopyThenPasteGivesTheSameBlockOwnedByTheClipboard) {
  const auto upright = kp::test::PatternBgr(320, 240, 1);
  // A row of 320 pixels is 960 bytes, already a multiple of 4, so the block is 40 header bytes,
  // 230400 of pixels and 4 unused ones: 230444 in all.
  const auto dib = kp::test::DibBytes(upright, 320, 240);
  // As Copy does it: the block stays locked while it is filled.
  ASSERT_TRUE(OpenClipboard(owner_));
  // Emptying does more than clear: it makes owner_ the owner, without which SetClipboardData would
  // refuse the block.
  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, dib.size());
  ASSERT_NE(block, nullptr);
  std::memcpy(GlobalLock(block), dib.data(), dib.size());
  EXPECT_EQ(SetClipboardData(CF_DIB, block), block) << "a locked block is taken as it is";
  // The block is the clipboard's by now, but the lock taken for filling is still this code's to
  // release.
  GlobalUnlock(block);
  ASSERT_TRUE(CloseClipboard());

  EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
  EXPECT_EQ(CountClipboardFormats(), 1);
  EXPECT_EQ(GetClipboardOwner(), owner_);
  // The refused free must leave the block whole, because the paste below reads the same handle.
  EXPECT_EQ(GlobalFree(block), block) << "the caller no longer frees it";

  ASSERT_TRUE(OpenClipboard(nullptr));
  HGLOBAL pasted = GetClipboardData(CF_DIB);
  EXPECT_EQ(pasted, block);
  ASSERT_EQ(GlobalSize(pasted), dib.size());
  const void* bytes = GlobalLock(pasted);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::memcmp(bytes, dib.data(), dib.size()), 0);
  GlobalUnlock(pasted);
  // Asking for a format that was not set gives null; the picture is not converted or offered in
  // its place.
  EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
  EXPECT_EQ(GetClipboardOwner(), owner_) << "opening to read does not take ownership";
  EXPECT_TRUE(CloseClipboard());
}

TEST_F(ClipboardTest, EmptyingFreesTheBlocksAndMakesTheOpenerTheOwner) {
  HGLOBAL text = Text("one");
  // From here the block is the clipboard's. The test keeps the handle only to ask later whether
  // the block still exists.
  ASSERT_TRUE(kp::test::PlaceOnClipboard(owner_, text, CF_TEXT));
  HWND other =
      CreateWindowEx(0, "ClipboardTest", "other", 0, 0, 0, 10, 10, nullptr, 0, nullptr, nullptr);
  ASSERT_TRUE(OpenClipboard(other));
  // Opening alone changes no owner; the change comes with EmptyClipboard, which also frees the old
  // owner's block.
  EXPECT_EQ(GetClipboardOwner(), owner_);
  ASSERT_TRUE(EmptyClipboard());
  EXPECT_EQ(GetClipboardOwner(), other);
  EXPECT_EQ(GlobalSize(text), 0u) << "the block was freed";
  EXPECT_EQ(GlobalLock(text), nullptr);
  EXPECT_EQ(CountClipboardFormats(), 0);
  ASSERT_TRUE(CloseClipboard());
  DestroyWindow(other);
}

TEST_F(ClipboardTest, SettingAFormatAgainFreesTheEarlierBlockOnly) {
  ASSERT_TRUE(OpenClipboard(owner_));
  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL first = Text("first");
  HGLOBAL second = Text("second");
  HGLOBAL other = Text("other");
  ASSERT_EQ(SetClipboardData(CF_TEXT, first), first);
  ASSERT_EQ(SetClipboardData(CF_UNICODETEXT, other), other);
  // Were this handled as an ordinary replacement, the earlier block would be freed and the
  // clipboard would be left with a dead handle, since earlier and new are the same one.
  EXPECT_EQ(SetClipboardData(CF_TEXT, first), first) << "the same block again changes nothing";
  EXPECT_EQ(Read(first), "first");
  ASSERT_EQ(SetClipboardData(CF_TEXT, second), second);
  EXPECT_EQ(GlobalSize(first), 0u) << "the replaced block was freed";
  EXPECT_EQ(GetClipboardData(CF_TEXT), second);
  EXPECT_EQ(Read(GetClipboardData(CF_UNICODETEXT)), "other");
  // The formats in the order they were first set.
  EXPECT_EQ(EnumClipboardFormats(0), CF_TEXT);
  // Enumeration starts from 0, is continued by passing the last answer, and ends with 0. A format
  // that is not on the clipboard, such as CF_DIB here, has no successor and gives 0 as well.
  EXPECT_EQ(EnumClipboardFormats(CF_TEXT), CF_UNICODETEXT);
  EXPECT_EQ(EnumClipboardFormats(CF_UNICODETEXT), 0u);
  EXPECT_EQ(EnumClipboardFormats(CF_DIB), 0u);
  EXPECT_EQ(CountClipboardFormats(), 2);
  ASSERT_TRUE(CloseClipboard());
  EXPECT_EQ(EnumClipboardFormats(0), 0u) << "enumerating needs the clipboard open";
}

// A block the clipboard refuses stays the caller's: it can still be used
// and freed, and the clipboard's content is as it was.
TEST_F(ClipboardTest, ARefusedBlockStaysTheCallers) {
  HGLOBAL held = Text("held");
  ASSERT_TRUE(kp::test::PlaceOnClipboard(owner_, held, CF_TEXT));
  HGLOBAL freed = GlobalAlloc(GMEM_MOVEABLE, 4);
  GlobalFree(freed);
  // The table names the kind of block instead of holding a handle, because each kMine row needs a
  // fresh block, made in the loop and freed at the end of the same round.
  enum class Offered { kMine, kHeld, kFreed, kMadeUp, kNull };
  const struct {
    const char* what;
    bool open;  // the clipboard is open by this thread during the call
    UINT format;
    Offered offered;
  } cases[] = {
      {"not open", false, CF_DIB, Offered::kMine},
      {"format 0", true, 0, Offered::kMine},
      {"held under another format", true, CF_DIB, Offered::kHeld},
      {"freed block", true, CF_DIB, Offered::kFreed},
      {"made-up block", true, CF_DIB, Offered::kMadeUp},
      {"null data", true, CF_DIB, Offered::kNull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HGLOBAL block = nullptr;
    switch (c.offered) {
      case Offered::kMine: block = Text("mine"); break;
      // The clipboard already owns this block as text. Accepting it again would put one block
      // under two formats, and emptying frees the block of each format.
      case Offered::kHeld: block = held; break;
      case Offered::kFreed: block = freed; break;
      case Offered::kMadeUp: block = reinterpret_cast<HGLOBAL>(uintptr_t{0x12340}); break;
      case Offered::kNull: break;
    }
    if (c.open) ASSERT_TRUE(OpenClipboard(owner_));
    // Null is the refusal; acceptance would give the handle back, as the other tests expect.
    EXPECT_EQ(SetClipboardData(c.format, block), nullptr);
    if (c.open) ASSERT_TRUE(CloseClipboard());
    // Only these rows leave something to free. The held block stays with the clipboard, and the
    // remaining kinds have no live block behind them.
    if (c.offered == Offered::kMine) {
      EXPECT_EQ(Read(block), "mine");
      EXPECT_EQ(GlobalFree(block), nullptr) << "still the caller's to free";
    }
    // Checked after each row, so a refusal that altered the content is reported under the row that
    // caused it: the held text is still the one format.
    EXPECT_EQ(CountClipboardFormats(), 1);
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIB));
  }
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_EQ(Read(GetClipboardData(CF_TEXT)), "held");
  CloseClipboard();
}

// Emptied by no window, the clipboard has no owner, and content without
// one is refused.
TEST_F(ClipboardTest, ContentNeedsAnOwner) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  // SetUp left owner_ as the owner; emptying with a null opener takes that away, while the
  // clipboard stays open for the call below.
  ASSERT_TRUE(EmptyClipboard());
  EXPECT_EQ(GetClipboardOwner(), nullptr);
  HGLOBAL block = Text("nobody's");
  EXPECT_EQ(SetClipboardData(CF_TEXT, block), nullptr);
  ASSERT_TRUE(CloseClipboard());
  EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST_F(ClipboardTest, CallsThatNeedItOpenFailWhenItIsNot) {
  // PlaceOnClipboard closes the clipboard before it returns, so the calls below all meet a closed
  // clipboard with content and an owner.
  ASSERT_TRUE(kp::test::PlaceOnClipboard(owner_, Text("kept"), CF_TEXT));
  EXPECT_FALSE(CloseClipboard());
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
  EXPECT_EQ(EnumClipboardFormats(0), 0u);
  // Nothing of it changed the content.
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
  EXPECT_EQ(GetClipboardOwner(), owner_);
}

TEST_F(ClipboardTest, OpeningWithAHandleThatIsNoWindowFails) {
  HWND gone =
      CreateWindowEx(0, "ClipboardTest", "gone", 0, 0, 0, 10, 10, nullptr, 0, nullptr, nullptr);
  // The handle was a window's until now, so this covers a stale handle; the made-up value below
  // covers one that was not given out here.
  DestroyWindow(gone);
  EXPECT_FALSE(OpenClipboard(gone));
  EXPECT_FALSE(OpenClipboard(reinterpret_cast<HWND>(uintptr_t{0x12340})));
  EXPECT_FALSE(CloseClipboard()) << "neither opened it";
  EXPECT_TRUE(OpenClipboard(owner_));
  // Opens are not counted: the second succeeds, yet the first close ends the session and the next
  // close finds nothing open.
  EXPECT_TRUE(OpenClipboard(owner_)) << "opening again on the same thread";
  EXPECT_TRUE(CloseClipboard());
  EXPECT_FALSE(CloseClipboard()) << "one close ends it";
}

TEST_F(ClipboardTest, TheOwnersDestructionEndsOwnershipNotTheData) {
  ASSERT_TRUE(kp::test::PlaceOnClipboard(owner_, Text("survives"), CF_TEXT));
  ASSERT_EQ(GetClipboardOwner(), owner_);
  // The window goes while the clipboard is closed. Only the owner is cleared; the text block
  // belongs to the clipboard and not to the window, so it stays readable.
  DestroyWindow(owner_);
  EXPECT_EQ(GetClipboardOwner(), nullptr);
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_EQ(Read(GetClipboardData(CF_TEXT)), "survives");
  // Adding to a content that nobody owns is refused, as after an empty by
  // no window.
  HGLOBAL more = Text("more");
  EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, more), nullptr);
  CloseClipboard();
  GlobalFree(more);
}

// Another thread that holds the clipboard open is "another program holding
// it": this thread can neither open nor change it, and the content survives.
TEST_F(ClipboardTest, AnotherThreadHoldingItOpenShutsThisOneOut) {
  ASSERT_TRUE(kp::test::PlaceOnClipboard(owner_, Text("original"), CF_TEXT));
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
  bool release = false;
  bool openedThere = false;
  std::thread holder([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // The result is written under the mutex before opened is set, so once the main thread has seen
    // opened it may read openedThere.
    openedThere = OpenClipboard(nullptr) != FALSE;
    opened = true;
    changed.notify_all();
    // Waiting gives up the mutex but not the clipboard, which stays open on this thread while the
    // main thread makes its attempts.
    changed.wait(lock, [&] { return release; });
    CloseClipboard();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before sleeping, so it does not matter if the holder notified before
    // this thread began to wait.
    changed.wait(lock, [&] { return opened; });
  }
  ASSERT_TRUE(openedThere);
  EXPECT_FALSE(OpenClipboard(owner_));
  EXPECT_FALSE(EmptyClipboard());
  HGLOBAL mine = Text("mine");
  // The refused block remains this thread's and is freed at the end of the test.
  EXPECT_EQ(SetClipboardData(CF_TEXT, mine), nullptr);
  EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
  EXPECT_FALSE(CloseClipboard()) << "only the thread that opened it closes it";
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT)) << "looking needs no open clipboard";
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so that the change cannot fall between the holder's test of release and
    // its going to sleep, which would lose the wake-up.
    release = true;
  }
  changed.notify_all();
  // The join comes before the next open because the holder closes the clipboard only after it
  // wakes; opening earlier could still be refused.
  holder.join();
  ASSERT_TRUE(OpenClipboard(owner_));
  EXPECT_EQ(Read(GetClipboardData(CF_TEXT)), "original");
  CloseClipboard();
  EXPECT_EQ(GlobalFree(mine), nullptr);
}

TEST_F(ClipboardTest, AThreadThatEndsWithItOpenClosesIt) {
  // The thread returns without closing. Joining it first means that its end, and with it the
  // release of the clipboard, is over before this thread tries to open.
  std::thread([] { ASSERT_TRUE(OpenClipboard(nullptr)); }).join();
  EXPECT_TRUE(OpenClipboard(owner_));
  EXPECT_TRUE(CloseClipboard());
}

}  // namespace
