// Windows: creation and destruction with their messages, the tree, the
// geometry, the attributes, and the defined answers to bad handles.
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/Win.h"

namespace {

struct Call {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// Every window of the fixture's class records what it receives; a test can
// answer a message itself through the hook.
std::vector<Call> calls;
// An answer from the hook becomes the procedure's result; nullopt passes the message on to
// DefWindowProc. Hooks often capture a test's locals by reference, so one may not outlive the test
// body.
std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> hook;

LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Recording comes before the hook, so messages a handler causes by its own calls land after the
  // one that caused them.
  calls.push_back({hwnd, message, wParam, lParam});
  if (hook) {
    if (auto answer = hook(hwnd, message, wParam, lParam)) return *answer;
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter gives each test run in this process its own class name, WindowTest1, WindowTest2
    // and so on, so a class one test failed to unregister can't make the next registration fail.
    static int serial = 0;
    className_ = "WindowTest" + std::to_string(++serial);
    WNDCLASS wc{};
    wc.lpfnWndProc = &RecordingProc;
    wc.lpszClassName = className_.c_str();
    ASSERT_NE(RegisterClass(&wc), 0);
  }

  void TearDown() override {
    // The hook goes first: destroying windows sends messages, and a hook left in place would touch
    // locals of a test body that has already returned.
    hook = nullptr;
    for (HWND h : created_) DestroyWindow(h);
    MSG msg;
    // Messages still queued must not reach the next test; the limit of 1000 ends the loop even if
    // they keep coming.
    for (int i = 0; i < 1000 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    }
    // Unregistering fails while a window of the class exists, so this also catches a window the
    // test left behind. The calls are cleared after it because destruction adds to them.
    EXPECT_TRUE(UnregisterClass(className_.c_str(), nullptr));
    calls.clear();
  }

  // Only a non-null handle is kept for TearDown; a window a test creates with CreateWindowEx
  // directly has to be destroyed by the test or along with its parent.
  HWND Make(DWORD style = 0, HWND parent = nullptr, int x = 0, int y = 0, int w = 100, int h = 100,
            void* param = nullptr) {
    HWND hwnd = CreateWindowEx(0, className_.c_str(), "title", style, x, y, w, h, parent, 0,
                               nullptr, param);
    if (hwnd != nullptr) created_.push_back(hwnd);
    return hwnd;
  }
  HWND Child(HWND parent, int x = 0, int y = 0, int w = 10, int h = 10) {
    return Make(WS_CHILD | WS_VISIBLE, parent, x, y, w, h);
  }

  static std::vector<HWND> Receivers(UINT message) {
    std::vector<HWND> out;
    for (const Call& c : calls) {
      if (c.message == message) out.push_back(c.hwnd);
    }
    return out;
  }
  static std::vector<UINT> MessagesTo(HWND hwnd) {
    std::vector<UINT> out;
    for (const Call& c : calls) {
      if (c.hwnd == hwnd) out.push_back(c.message);
    }
    return out;
  }

  std::string className_;
  std::vector<HWND> created_;
};

// --- Creation --------------------------------------------------------------

TEST_F(WindowTest, CreationSendsCreateWithTheParamThenSizeWithTheClientSize) {
  struct Case {
    int width, height;
    WORD sentWidth, sentHeight;
  };
  // Negative sizes count as zero in both WM_SIZE and the client rectangle: {-5, 20} is sent as 0
  // by 20, while {30, -1} becomes 30 by 0.
  const Case cases[] = {{100, 50, 100, 50}, {-5, 20, 0, 20}, {30, -1, 30, 0}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    calls.clear();
    int param = 0;
    HWND hwnd = Make(0, nullptr, 3, 4, c.width, c.height, &param);
    ASSERT_NE(hwnd, nullptr);
    ASSERT_EQ(calls.size(), 2u) << c.width << "x" << c.height;
    EXPECT_EQ(calls[0].hwnd, hwnd);
    EXPECT_EQ(calls[0].message, WM_CREATE);
    // Here lParam is the creation parameter itself, not a pointer to a CREATESTRUCT as on Windows.
    EXPECT_EQ(calls[0].lParam, reinterpret_cast<LPARAM>(&param));
    EXPECT_EQ(calls[1].message, WM_SIZE);
    EXPECT_EQ(calls[1].wParam, SIZE_RESTORED);
    EXPECT_EQ(calls[1].lParam, MAKELPARAM(c.sentWidth, c.sentHeight));
    RECT rc{-1, -1, -1, -1};
    ASSERT_TRUE(GetClientRect(hwnd, &rc));
    EXPECT_EQ(rc.left, 0);
    EXPECT_EQ(rc.top, 0);
    EXPECT_EQ(rc.right, c.sentWidth);
    EXPECT_EQ(rc.bottom, c.sentHeight);
  }
}

TEST_F(WindowTest, WindowIsUsableDuringCreate) {
  HWND seen = nullptr;
  hook = [&](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_CREATE) {
      seen = h;
      EXPECT_TRUE(IsWindow(h));
      // 0 is the value before the first store, and the 42 written here must still be there once
      // creation is done.
      EXPECT_TRUE(SetWindowLongPtr(h, GWLP_USERDATA, 42) == 0);
    }
    return std::nullopt;
  };
  HWND hwnd = Make();
  EXPECT_EQ(seen, hwnd);
  EXPECT_EQ(GetWindowLongPtr(hwnd, GWLP_USERDATA), 42);
}

TEST_F(WindowTest, CreateAnsweringMinusOneDestroysTheWindow) {
  hook = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_CREATE) return -1;
    return std::nullopt;
  };
  EXPECT_EQ(Make(), nullptr);
  ASSERT_FALSE(calls.empty());
  // Make gives back null, so the recorded WM_CREATE is where the test gets the handle. No WM_SIZE
  // follows a refused creation, but the normal pair of destroy messages does.
  HWND attempted = calls[0].hwnd;
  EXPECT_EQ(MessagesTo(attempted), (std::vector<UINT>{WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(attempted));
}

TEST_F(WindowTest, WindowDestroyedByItsOwnCreateOrSizeGivesNull) {
  for (UINT killer : {WM_CREATE, WM_SIZE}) {
    calls.clear();
    hook = [killer](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
      // The handler destroys the window but leaves the answer to DefWindowProc, so CreateWindowEx
      // has to notice after each message that the window is gone.
      if (m == killer) DestroyWindow(h);
      return std::nullopt;
    };
    EXPECT_EQ(Make(), nullptr) << killer;
    EXPECT_FALSE(IsWindow(calls.at(0).hwnd));
  }
}

TEST_F(WindowTest, ChildNeedsALiveParent) {
  HWND parent = Make();
  HWND stale = Make();
  DestroyWindow(stale);
  EXPECT_EQ(Make(WS_CHILD, nullptr), nullptr);
  EXPECT_EQ(Make(WS_CHILD, stale), nullptr);
  EXPECT_EQ(Make(WS_CHILD, reinterpret_cast<HWND>(0x1234)), nullptr);
  HWND child = Make(WS_CHILD, parent);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(GetParent(child), parent);
  // A top-level window has no parent, whatever was passed.
  EXPECT_EQ(GetParent(Make(0, parent)), nullptr);
}

TEST_F(WindowTest, UnknownClassOrNoClassCreatesNothing) {
  EXPECT_EQ(CreateWindowEx(0, "NoSuchClass", "", 0, 0, 0, 1, 1, nullptr, 0, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(CreateWindowEx(0, nullptr, "", 0, 0, 0, 1, 1, nullptr, 0, nullptr, nullptr), nullptr);
}

// --- Destruction -----------------------------------------------------------

class WindowTreeTest : public WindowTest {
 protected:
  // root: a (a1, a2), b
  void SetUp() override {
    WindowTest::SetUp();
    root = Make();
    a = Child(root);
    a1 = Child(a);
    a2 = Child(a);
    b = Child(root);
    calls.clear();
  }
  HWND root{}, a{}, a1{}, a2{}, b{};
};

TEST_F(WindowTreeTest, DestroyGoesParentsFirstThenNcDestroyChildrenFirst) {
  ASSERT_TRUE(DestroyWindow(root));
  // Two passes over the tree: WM_DESTROY goes down, a parent before its children and siblings in
  // creation order; WM_NCDESTROY comes back up, so a2 is done before a and the root is last.
  EXPECT_EQ(Receivers(WM_DESTROY), (std::vector<HWND>{root, a, a1, a2, b}));
  EXPECT_EQ(Receivers(WM_NCDESTROY), (std::vector<HWND>{a1, a2, a, b, root}));
  // Every WM_DESTROY comes before the first WM_NCDESTROY.
  ASSERT_EQ(calls.size(), 10u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(calls[i].message, WM_DESTROY);
  for (HWND h : {root, a, a1, a2, b}) EXPECT_FALSE(IsWindow(h));
}

TEST_F(WindowTreeTest, WindowsStayWindowsUntilTheirNcDestroy) {
  hook = [&](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_DESTROY || m == WM_NCDESTROY) {
      // A handle has to stay valid through its own WM_NCDESTROY. The root's must last through all
      // ten messages, as it is the last to get one.
      EXPECT_TRUE(IsWindow(h));
      EXPECT_TRUE(IsWindow(root));
    }
    return std::nullopt;
  };
  DestroyWindow(root);
}

TEST_F(WindowTreeTest, DestroyingAgainFromTheHandlersDoesNothingMore) {
  hook = [&](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_DESTROY) {
      // A second DestroyWindow on a window already being destroyed answers TRUE but starts nothing
      // new. Every WM_DESTROY handler also tries a1, whose answer isn't checked; the totals of
      // five show that no message was repeated.
      EXPECT_TRUE(DestroyWindow(h));
      EXPECT_TRUE(DestroyWindow(root));
      DestroyWindow(a1);
    }
    if (m == WM_NCDESTROY) DestroyWindow(h);
    return std::nullopt;
  };
  ASSERT_TRUE(DestroyWindow(root));
  EXPECT_EQ(Receivers(WM_DESTROY).size(), 5u);
  EXPECT_EQ(Receivers(WM_NCDESTROY).size(), 5u);
  EXPECT_FALSE(IsWindow(a1));
}

TEST_F(WindowTreeTest, DestroyingAChildFromTheParentsDestroyIsHarmless) {
  // Common in real handlers: the parent tears its children down itself.
  hook = [&](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_DESTROY && h == root) {
      // The nested calls give the same WM_DESTROY order as the plain walk. For WM_NCDESTROY only
      // the count is checked.
      DestroyWindow(a);
      DestroyWindow(b);
    }
    return std::nullopt;
  };
  DestroyWindow(root);
  EXPECT_EQ(Receivers(WM_DESTROY), (std::vector<HWND>{root, a, a1, a2, b}));
  EXPECT_EQ(Receivers(WM_NCDESTROY).size(), 5u);
}

TEST_F(WindowTreeTest, NoChildCanBeCreatedUnderAWindowBeingDestroyed) {
  // Not null at the start, so the test can't pass when the hook never ran.
  HWND late = reinterpret_cast<HWND>(1);
  hook = [&](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_DESTROY && h == a) late = Make(WS_CHILD, a);
    return std::nullopt;
  };
  DestroyWindow(root);
  EXPECT_EQ(late, nullptr);
}

TEST_F(WindowTreeTest, DestroyingASubtreeLeavesTheRestInOrder) {
  ASSERT_TRUE(DestroyWindow(a));
  EXPECT_EQ(Receivers(WM_DESTROY), (std::vector<HWND>{a, a1, a2}));
  EXPECT_TRUE(IsWindow(root));
  EXPECT_EQ(GetWindow(root, GW_CHILD), b);
  EXPECT_EQ(GetWindow(b, GW_HWNDNEXT), nullptr);
}

TEST_F(WindowTreeTest, CloseThroughDefWindowProcDestroys) {
  // No hook is set, so RecordingProc hands WM_CLOSE to DefWindowProc, which destroys a together
  // with its children.
  SendMessage(a, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(a));
  EXPECT_FALSE(IsWindow(a2));
  EXPECT_TRUE(IsWindow(root));
}

TEST_F(WindowTest, HandlesOfDestroyedWindowsAreNeverGivenAgain) {
  std::set<HWND> seen;
  std::vector<HWND> all;
  for (int i = 0; i < 200; ++i) {
    // Even rounds make a top-level window and odd rounds a child of it; the child's round then
    // destroys the parent, taking both. Every pair is dead before the next is made, so a reused
    // handle would fail the insert.
    HWND h = Make(i % 2 ? WS_CHILD : 0, i % 2 ? all.back() : nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(seen.insert(h).second);
    all.push_back(h);
    if (i % 2) {
      DestroyWindow(all[all.size() - 2]);
    }
  }
  for (HWND h : all) EXPECT_FALSE(IsWindow(h));
}

// --- The tree --------------------------------------------------------------

TEST_F(WindowTest, ChildrenAndSiblingsFollowCreationOrder) {
  HWND parent = Make();
  HWND first = Child(parent);
  HWND second = Child(parent);
  HWND third = Child(parent);
  EXPECT_EQ(GetWindow(parent, GW_CHILD), first);
  EXPECT_EQ(GetWindow(first, GW_HWNDNEXT), second);
  EXPECT_EQ(GetWindow(second, GW_HWNDNEXT), third);
  EXPECT_EQ(GetWindow(third, GW_HWNDNEXT), nullptr);
  EXPECT_EQ(GetWindow(first, GW_CHILD), nullptr);
  EXPECT_EQ(GetWindow(parent, 99), nullptr);
  DestroyWindow(second);
  EXPECT_EQ(GetWindow(first, GW_HWNDNEXT), third);
}

// --- Geometry --------------------------------------------------------------

TEST_F(WindowTest, ChildMayStickOutOfItsParentOnEverySide) {
  HWND top = Make(WS_VISIBLE, nullptr, 100, 200, 300, 200);
  HWND child = Child(top, -10, -20, 400, 300);
  HWND grandchild = Child(child, -5, 7, 20, 30);
  ASSERT_NE(grandchild, nullptr);
  struct Case {
    HWND hwnd;
    RECT expected;
  };
  // Positions add up along the parents and nothing is clipped: 100 - 10 = 90 for the child's left
  // edge, 90 - 5 = 85 for the grandchild's, and its right edge is 85 + 20 = 105.
  const Case cases[] = {
      {top, {100, 200, 400, 400}}, {child, {90, 180, 490, 480}}, {grandchild, {85, 187, 105, 217}}};
  for (const Case& c : cases) {
    RECT r{};
    ASSERT_TRUE(GetWindowRect(c.hwnd, &r));
    EXPECT_EQ(r.left, c.expected.left);
    EXPECT_EQ(r.top, c.expected.top);
    EXPECT_EQ(r.right, c.expected.right);
    EXPECT_EQ(r.bottom, c.expected.bottom);
  }
  // The point (1, 2) in the grandchild is 85 + 1 and 187 + 2 on the screen; from the child's
  // origin at (90, 180) that is (-4, 9).
  POINT p{1, 2};
  ASSERT_TRUE(ClientToScreen(grandchild, &p));
  EXPECT_EQ(p.x, 86);
  EXPECT_EQ(p.y, 189);
  ASSERT_TRUE(ScreenToClient(child, &p));
  EXPECT_EQ(p.x, -4);
  EXPECT_EQ(p.y, 9);
}

TEST_F(WindowTest, MoveWindowReportsOnlyWhatChanged) {
  struct Case {
    int x, y, w, h;
    std::vector<UINT> expected;
    LPARAM moveParam, sizeParam;
  };
  // The cases share one window, so each starts where the one before left it and their order
  // matters. Moving to x = -3 puts 0xFFFD in the low word of the WM_MOVE parameter. The last row
  // asks for width -5, which counts as 0 and is a change from 5. A zero parameter in a row that
  // expects no such message is just a filler.
  const Case cases[] = {
      {10, 20, 30, 40, {}, 0, 0},
      {-3, 20, 30, 40, {WM_MOVE}, MAKELPARAM(static_cast<WORD>(-3), 20), 0},
      {-3, 20, 31, 40, {WM_SIZE}, 0, MAKELPARAM(31, 40)},
      {0, 0, 5, 6, {WM_MOVE, WM_SIZE}, MAKELPARAM(0, 0), MAKELPARAM(5, 6)},
      {0, 0, -5, 6, {WM_SIZE}, 0, MAKELPARAM(0, 6)},
  };
  HWND parent = Make();
  HWND hwnd = Child(parent, 10, 20, 30, 40);
  for (const Case& c : cases) {
    calls.clear();
    ASSERT_TRUE(MoveWindow(hwnd, c.x, c.y, c.w, c.h, FALSE));
    EXPECT_EQ(MessagesTo(hwnd), c.expected) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    for (const Call& call : calls) {
      if (call.message == WM_MOVE) EXPECT_EQ(call.lParam, c.moveParam);
      if (call.message == WM_SIZE) EXPECT_EQ(call.lParam, c.sizeParam);
    }
  }
  RECT r{};
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.right - r.left, 0);
  EXPECT_EQ(r.bottom - r.top, 6);
}

TEST_F(WindowTest, SetWindowPosHonoursNoMoveAndNoSize) {
  struct Case {
    UINT flags;
    RECT expected;  // in the parent's client coordinates
    std::vector<UINT> messages;
  };
  // Each call asks for position (1, 2) and size 3 by 4 on a child at (10, 20) of 30 by 40. With
  // SWP_NOMOVE the right edge is 10 + 3 = 13; with SWP_NOSIZE it is 1 + 30 = 31.
  const Case cases[] = {
      {SWP_NOZORDER, {1, 2, 4, 6}, {WM_MOVE, WM_SIZE}},
      {SWP_NOZORDER | SWP_NOMOVE, {10, 20, 13, 24}, {WM_SIZE}},
      {SWP_NOZORDER | SWP_NOSIZE, {1, 2, 31, 42}, {WM_MOVE}},
      {SWP_NOMOVE | SWP_NOSIZE, {10, 20, 40, 60}, {}},
  };
  // The parent sits at (0, 0), so the screen rectangle equals the one in its client coordinates.
  HWND parent = Make();
  for (const Case& c : cases) {
    HWND hwnd = Child(parent, 10, 20, 30, 40);
    calls.clear();
    ASSERT_TRUE(SetWindowPos(hwnd, nullptr, 1, 2, 3, 4, c.flags));
    RECT r{};
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, c.expected.left) << c.flags;
    EXPECT_EQ(r.top, c.expected.top) << c.flags;
    EXPECT_EQ(r.right, c.expected.right) << c.flags;
    EXPECT_EQ(r.bottom, c.expected.bottom) << c.flags;
    EXPECT_EQ(MessagesTo(hwnd), c.messages) << c.flags;
  }
}

TEST_F(WindowTest, MoveWindowWithRepaintInvalidatesTheWindow) {
  HWND hwnd = Make(WS_VISIBLE, nullptr, 0, 0, 10, 10);
  MSG msg;
  MoveWindow(hwnd, 0, 0, 10, 10, TRUE);  // nothing changed: nothing to repaint
  EXPECT_FALSE(PeekMessage(&msg, hwnd, WM_PAINT, WM_PAINT, PM_NOREMOVE));
  // A real change of size, but with repaint off it leaves nothing to paint. PM_NOREMOVE only
  // looks, so the checks take nothing from the queue.
  MoveWindow(hwnd, 0, 0, 20, 10, FALSE);
  EXPECT_FALSE(PeekMessage(&msg, hwnd, WM_PAINT, WM_PAINT, PM_NOREMOVE));
  MoveWindow(hwnd, 5, 0, 20, 10, TRUE);
  EXPECT_TRUE(PeekMessage(&msg, hwnd, WM_PAINT, WM_PAINT, PM_NOREMOVE));
  ValidateRect(hwnd, nullptr);
}

// --- Attributes ------------------------------------------------------------

TEST_F(WindowTest, ClassNamesAreUniqueWithoutRegardToCase) {
  WNDCLASS wc{};
  wc.lpfnWndProc = &RecordingProc;
  wc.lpszClassName = className_.c_str();
  EXPECT_EQ(RegisterClass(&wc), 0);
  std::string upper = className_;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  wc.lpszClassName = upper.c_str();
  EXPECT_EQ(RegisterClass(&wc), 0);
  // Creation finds the class under either spelling.
  HWND h = CreateWindowEx(0, upper.c_str(), "", 0, 0, 0, 1, 1, nullptr, 0, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  // This window was not made through Make, and left alive it would make TearDown's UnregisterClass
  // fail.
  DestroyWindow(h);

  WNDCLASS incomplete{};
  incomplete.lpszClassName = "NoProcedure";
  EXPECT_EQ(RegisterClass(&incomplete), 0);
  EXPECT_EQ(RegisterClass(nullptr), 0);
}

TEST_F(WindowTest, ClassCannotBeUnregisteredWhileAWindowUsesIt) {
  WNDCLASS wc{};
  wc.lpfnWndProc = &RecordingProc;
  wc.lpszClassName = "WindowTestTransient";
  const ATOM atom = RegisterClass(&wc);
  ASSERT_NE(atom, 0);
  HWND h =
      CreateWindowEx(0, "WindowTestTransient", "", 0, 0, 0, 1, 1, nullptr, 0, nullptr, nullptr);
  EXPECT_FALSE(UnregisterClass("WindowTestTransient", nullptr));
  DestroyWindow(h);
  EXPECT_TRUE(UnregisterClass("WindowTestTransient", nullptr));
  EXPECT_FALSE(UnregisterClass("WindowTestTransient", nullptr));
  EXPECT_FALSE(UnregisterClass(nullptr, nullptr));
  EXPECT_NE(RegisterClass(&wc), 0);
  EXPECT_TRUE(UnregisterClass("WindowTestTransient", nullptr));
}

TEST_F(WindowTest, NamesAreCopiedWithinTheBufferWithoutSplittingCharacters) {
  // The literal below is split before the "e" because \x9Fe would be read as one hex escape.
  HWND h = Make();
  // "Grüße": the ü and ß take two bytes each.
  ASSERT_TRUE(SetWindowText(h,
                            "Gr\xC3\xBC\xC3\x9F"
                            "e"));
  struct Case {
    int capacity;
    std::string expected;
  };
  // The capacity includes the NUL, and the text is 7 bytes long. A capacity of 8 takes it whole; 6
  // leaves room for 5 bytes, but the fifth would be the first half of ß, so the copy stops at 4. A
  // capacity of 4 stops after "Gr" in the same way.
  const Case cases[] = {{100,
                         "Gr\xC3\xBC\xC3\x9F"
                         "e"},
                        {8,
                         "Gr\xC3\xBC\xC3\x9F"
                         "e"},
                        {7, "Gr\xC3\xBC\xC3\x9F"},
                        {6, "Gr\xC3\xBC"},
                        {4, "Gr"},
                        {1, ""}};
  for (const Case& c : cases) {
    char buffer[100];
    // Filling with 'x' makes a missing NUL show up in the comparison.
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    const int copied = GetWindowText(h, buffer, c.capacity);
    EXPECT_EQ(std::string(buffer), c.expected) << c.capacity;
    EXPECT_EQ(copied, static_cast<int>(c.expected.size())) << c.capacity;
  }
  char buffer[4] = "abc";
  EXPECT_EQ(GetWindowText(h, buffer, 0), 0);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(GetWindowText(h, nullptr, 10), 0);

  ASSERT_TRUE(SetWindowText(h, nullptr));
  EXPECT_EQ(GetWindowText(h, buffer, 4), 0);

  char name[8];
  // The class name is cut to 7 characters, "WindowT", to leave room for the NUL.
  EXPECT_EQ(GetClassName(h, name, sizeof name), 7);
  EXPECT_EQ(std::string(name), className_.substr(0, 7));
}

TEST_F(WindowTest, SetWindowLongPtrAnswersThePreviousValue) {
  HWND parent = Make();
  HWND h = CreateWindowEx(0x20, className_.c_str(), "", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, parent,
                          77, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  struct Case {
    int index;
    LONG_PTR initial;
    LONG_PTR next;
  };
  // Each row reads the starting value, replaces it and reads the new one. The last value needs
  // more than 32 bits, so storing it in a narrower field would show.
  const Case cases[] = {
      {GWL_STYLE, static_cast<LONG_PTR>(WS_CHILD | WS_VISIBLE), static_cast<LONG_PTR>(WS_CHILD)},
      {GWL_EXSTYLE, 0x20, 0x8},
      {GWLP_ID, 77, 78},
      {GWLP_USERDATA, 0, static_cast<LONG_PTR>(0x123456789ABCLL)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetWindowLongPtr(h, c.index), c.initial) << c.index;
    EXPECT_EQ(SetWindowLongPtr(h, c.index, c.next), c.initial) << c.index;
    EXPECT_EQ(GetWindowLongPtr(h, c.index), c.next) << c.index;
  }
  EXPECT_EQ(SetWindowLongPtr(h, 12345, 1), 0);
  EXPECT_EQ(GetWindowLongPtr(h, 12345), 0);
  // The style with the top bit set survives the trip through LONG_PTR.
  SetWindowLongPtr(h, GWL_STYLE, static_cast<LONG_PTR>(WS_POPUP | WS_VISIBLE));
  // WS_POPUP is 0x80000000, negative as a 32-bit signed number; the cast to DWORD compares just
  // the low 32 bits, whichever way the upper half was filled.
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)), WS_POPUP | WS_VISIBLE);
}

TEST_F(WindowTest, VisibleMeansItselfAndEveryAncestor) {
  HWND top = Make(0);
  HWND child = Child(top);
  HWND grandchild = Child(child);
  // The grandchild and child carry WS_VISIBLE themselves, but the top window doesn't.
  EXPECT_FALSE(IsWindowVisible(grandchild));
  calls.clear();
  // ShowWindow answers whether the window was visible before, not whether the call worked.
  EXPECT_FALSE(ShowWindow(top, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(grandchild));
  EXPECT_TRUE(ShowWindow(top, SW_SHOW));  // already visible: no message
  EXPECT_TRUE(ShowWindow(child, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(grandchild));
  EXPECT_TRUE(IsWindowVisible(top));
  // One message comes from showing top and one from hiding child; the descendants aren't told, and
  // the repeated show adds none.
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls.at(0).message, WM_SHOWWINDOW);
  EXPECT_EQ(calls.at(0).wParam, static_cast<WPARAM>(TRUE));
  EXPECT_EQ(calls.at(1).hwnd, child);
  EXPECT_EQ(calls.at(1).wParam, static_cast<WPARAM>(FALSE));
  EXPECT_EQ(GetWindowLongPtr(child, GWL_STYLE) & WS_VISIBLE, 0);
}

TEST_F(WindowTest, OwnerThreadAndProcessAreReported) {
  HWND h = Make();
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(h, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, static_cast<DWORD>(getpid()));
  EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), GetCurrentThreadId());
  EXPECT_NE(GetCurrentThreadId(), 0u);
}

// --- Bad handles -----------------------------------------------------------

TEST_F(WindowTest, NullStaleAndMadeUpHandlesGetDefinedAnswers) {
  HWND stale = Make();
  DestroyWindow(stale);
  const HWND bad[] = {nullptr, stale, reinterpret_cast<HWND>(0x10), reinterpret_cast<HWND>(-1)};
  for (HWND h : bad) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
    // These values are markers: a call that fails must leave its output as it was.
    RECT r{1, 2, 3, 4};
    POINT p{5, 6};
    char text[8] = "keep";
    DWORD pid = 99;
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(IsWindowVisible(h));
    EXPECT_FALSE(ShowWindow(h, SW_SHOW));
    EXPECT_FALSE(DestroyWindow(h));
    EXPECT_EQ(GetParent(h), nullptr);
    EXPECT_EQ(GetWindow(h, GW_CHILD), nullptr);
    EXPECT_EQ(GetWindowThreadProcessId(h, &pid), 0u);
    EXPECT_EQ(GetClassName(h, text, 8), 0);
    EXPECT_EQ(GetWindowText(h, text, 8), 0);
    EXPECT_STREQ(text, "keep");
    EXPECT_FALSE(SetWindowText(h, "x"));
    EXPECT_EQ(GetWindowLongPtr(h, GWLP_USERDATA), 0);
    EXPECT_EQ(SetWindowLongPtr(h, GWLP_USERDATA, 1), 0);
    EXPECT_FALSE(GetClientRect(h, &r));
    EXPECT_FALSE(GetWindowRect(h, &r));
    EXPECT_EQ(r.left, 1);
    EXPECT_FALSE(ClientToScreen(h, &p));
    EXPECT_FALSE(ScreenToClient(h, &p));
    EXPECT_EQ(p.x, 5);
    EXPECT_FALSE(MoveWindow(h, 0, 0, 1, 1, TRUE));
    EXPECT_FALSE(SetWindowPos(h, nullptr, 0, 0, 1, 1, 0));
    EXPECT_EQ(SendMessage(h, WM_USER, 0, 0), 0);
    // Null is left out because PostMessage with a null window posts to the calling thread's own
    // queue instead of failing.
    if (h != nullptr) EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
    EXPECT_EQ(DefWindowProc(h, WM_CLOSE, 0, 0), 0);
    EXPECT_EQ(DefWindowProc(h, WM_PAINT, 0, 0), 0);
    EXPECT_EQ(DefWindowProc(h, WM_ERASEBKGND, 0, 0), 0);
  }
  HWND good = Make();
  // With a valid window, a null output pointer is a failure, except for the process id, which is
  // optional.
  EXPECT_FALSE(GetClientRect(good, nullptr));
  EXPECT_FALSE(GetWindowRect(good, nullptr));
  EXPECT_FALSE(ClientToScreen(good, nullptr));
  EXPECT_FALSE(ScreenToClient(good, nullptr));
  EXPECT_EQ(GetWindowThreadProcessId(good, nullptr), GetCurrentThreadId());
}

}  // namespace
