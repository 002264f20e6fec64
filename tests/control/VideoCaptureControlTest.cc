#include "control/VideoCaptureControl.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "control/ModuleState.h"
#include "platform/capwindow/CapWindow.h"
#include "platform/com/Automation.h"
#include "support/ControlHarness.h"

namespace kestrova {
namespace {

using test::ControlHarness;

// Takes ownership of the BSTR: the text is copied before the free, since the view only points into
// it. The caller's pointer dangles afterwards and must be overwritten before it is used again.
std::u16string Take(BSTR text) {
  std::u16string copy(kp::BstrView(text));
  SysFreeString(text);
  return copy;
}

// The buffer starts zeroed and the call's result is not checked, so a failed lookup gives an empty
// string and the comparison in the test fails.
std::string ClassOf(HWND hwnd) {
  char name[64] = {};
  GetClassName(hwnd, name, sizeof name);
  return name;
}

std::string TitleOf(HWND hwnd) {
  char title[64] = {};
  GetWindowText(hwnd, title, sizeof title);
  return title;
}

// Without a window no resize ever arrives, so FirstSizePending stays true and the getters answer
// from the control's initial state.
TEST(VideoCaptureControl, DefaultsBeforeTheFirstResize) {
  ControlHarness::Options options;
  options.createWindow = false;
  ControlHarness harness(options);
  VideoCaptureControl* c = harness.control;
  // The starting values differ from the first answer expected of each variable, so a getter that
  // returned without writing would show up there.
  LONG value = 99;
  VARIANT_BOOL flag = 1;
  double rate = 1.0;
  EXPECT_EQ(c->get_CaptureDriverCount(&value), S_OK);
  EXPECT_EQ(value, 0);
  c->get_CaptureDriverIndex(&value);
  EXPECT_EQ(value, 0);
  // The driver index is 0 even with no drivers listed, while the size index is -1. An index of 0
  // therefore does not prove that a driver exists; the count has to be asked.
  c->get_VideoSizeIndex(&value);
  EXPECT_EQ(value, -1);
  c->get_VideoSizeCount(&value);
  EXPECT_EQ(value, 0);
  c->get_VideoWidth(&value);
  EXPECT_EQ(value, 0);
  c->get_VideoHeight(&value);
  EXPECT_EQ(value, 0);
  c->get_IsCapturingNow(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);
  c->get_MotionDetectionEnable(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);
  c->get_MotionDetectionInterval(&value);
  EXPECT_EQ(value, 250);
  c->get_MotionDetectionLevel(&value);
  EXPECT_EQ(value, 40);
  c->get_JpegQuality(&value);
  EXPECT_EQ(value, 90);
  c->get_VideoFormat(&value);
  EXPECT_EQ(value, 0);
  c->get_AverageFrameRate(&rate);
  EXPECT_EQ(rate, 0.0);
  OLE_COLOR color = 5;
  c->get_CapWindowBackColor(&color);
  EXPECT_EQ(color, 0u);
  c->get_EventDetectionEnable(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);
  c->get_ZoomToFit(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);
  // A non-null marker that is never dereferenced or freed. It proves that the getter writes null
  // itself; a null BSTR with S_OK is how COM passes an empty string.
  BSTR name = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(c->get_CaptureDriverName(&name), S_OK);
  EXPECT_EQ(name, nullptr);
  EXPECT_TRUE(c->FirstSizePending());
  EXPECT_EQ(c->CaptureWindow(), nullptr);
}

TEST(VideoCaptureControl, FirstResizeCreatesTheCaptureWindowCentredAndListsTheDrivers) {
  ControlHarness harness;  // a 640 x 480 control
  VideoCaptureControl* c = harness.control;
  EXPECT_FALSE(c->FirstSizePending());
  const HWND capture = c->CaptureWindow();
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(GetParent(capture), c->ControlWindow());
  EXPECT_EQ(ClassOf(capture), kCaptureWindowClass);
  EXPECT_EQ(TitleOf(capture), "My Capture Window");
  // Only the two bits of interest are masked out, so other style bits the window may carry do not
  // matter.
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtr(capture, GWL_STYLE)) & (WS_CHILD | WS_VISIBLE),
            WS_CHILD | WS_VISIBLE);
  EXPECT_EQ(GetWindowLongPtr(capture, GWLP_ID), 0);
  RECT window{}, control{};
  GetWindowRect(capture, &window);
  GetWindowRect(c->ControlWindow(), &control);
  // Both rectangles are in screen coordinates, so their difference is the offset inside the
  // control. The capture window starts at 800 x 600: (640 - 800) / 2 = -80 and (480 - 600) / 2 =
  // -60, so it overhangs the control on every side.
  EXPECT_EQ(window.left - control.left, -80);
  EXPECT_EQ(window.top - control.top, -60);
  EXPECT_EQ(window.right - window.left, 800);
  EXPECT_EQ(window.bottom - window.top, 600);

  LONG count = 0;
  c->get_CaptureDriverCount(&count);
  EXPECT_EQ(count, 2);
  BSTR text = nullptr;
  c->get_CaptureDriverName(&text);
  EXPECT_EQ(Take(text), u"Fake Camera A");
  c->get_CaptureDriverVersion(&text);
  EXPECT_EQ(Take(text), u"Version 1.0");
  c->GetCaptureDriverNameByIndex(1, &text);
  EXPECT_EQ(Take(text), u"Fake Camera B");
  c->GetCaptureDriverVersionByIndex(1, &text);
  EXPECT_EQ(Take(text), u"Version 2.0");
  // With two drivers, 2 is the first index past the end. Indexes out of range on either side are
  // answered with S_OK and a null string, not with an error code.
  for (LONG index : {-1, 2, 10, 0x7FFFFFFF}) {
    text = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(c->GetCaptureDriverNameByIndex(index, &text), S_OK);
    EXPECT_EQ(text, nullptr) << index;
    EXPECT_EQ(c->GetCaptureDriverVersionByIndex(index, &text), S_OK);
    EXPECT_EQ(text, nullptr) << index;
  }
  // No driver has been chosen yet, so index 0 is as empty as -1: both answer S_OK and a size of 0.
  LONG width = 1;
  EXPECT_EQ(c->GetVideoWidth(-1, &width), S_OK);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(c->GetVideoHeight(0, &width), S_OK);
  EXPECT_EQ(width, 0);
}

TEST(VideoCaptureControl, CaptureWindowOffsetsFollowTheFirstSize) {
  struct Case {
    LONG width, height, x, y;
  };
  for (const Case& size : {Case{800, 600, 0, 0}, Case{1000, 700, 100, 50}, Case{801, 601, 0, 0},
                           Case{639, 479, -80, -60}, Case{0, 0, -400, -300}}) {
    ControlHarness::Options options;
    options.controlSize = {size.width, size.height};
    ControlHarness harness(options);
    RECT window{}, control{};
    GetWindowRect(harness.control->CaptureWindow(), &window);
    GetWindowRect(harness.control->ControlWindow(), &control);
    EXPECT_EQ(window.left - control.left, size.x) << size.width;
    EXPECT_EQ(window.top - control.top, size.y) << size.height;
  }
}

TEST(VideoCaptureControl, LaterResizesMoveNothingAndListNothing) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  RECT before{};
  GetWindowRect(c->CaptureWindow(), &before);
  kp::InstallCaptureDrivers(test::TwoFakeDrivers());
  // The installed drivers change after the first resize, so a count that is still 2 at the end
  // shows the list was not read again.
  kp::InstallCaptureDrivers({std::make_shared<kp::FakeCaptureDriver>("X", "1"),
                             std::make_shared<kp::FakeCaptureDriver>("Y", "1"),
                             std::make_shared<kp::FakeCaptureDriver>("Z", "1")});
  // One size is smaller than the capture window and one larger. Centring again would have left it
  // at (1600 - 800) / 2 = 400 from the left edge after the second move.
  MoveWindow(c->ControlWindow(), 0, 0, 300, 200, TRUE);
  MoveWindow(c->ControlWindow(), 0, 0, 1600, 1200, TRUE);
  RECT after{};
  GetWindowRect(c->CaptureWindow(), &after);
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.top, before.top);
  EXPECT_EQ(after.right - after.left, 800);
  LONG count = 0;
  c->get_CaptureDriverCount(&count);
  EXPECT_EQ(count, 2);
}

TEST(VideoCaptureControl, DriverListStopsAtTheFirstGap) {
  ControlHarness::Options options;
  // The null leaves a hole at index 1. Listing ends there, so the driver at index 2 is neither
  // counted nor reachable by its index.
  options.drivers = {std::make_shared<kp::FakeCaptureDriver>("Zero", "v0"), nullptr,
                     std::make_shared<kp::FakeCaptureDriver>("Two", "v2")};
  ControlHarness harness(options);
  LONG count = 0;
  harness.control->get_CaptureDriverCount(&count);
  EXPECT_EQ(count, 1);
  BSTR text = nullptr;
  harness.control->GetCaptureDriverNameByIndex(2, &text);
  EXPECT_EQ(text, nullptr);
}

TEST(VideoCaptureControl, DriverTextsAreCutToTheirBuffers) {
  ControlHarness::Options options;
  // 100 characters, and a name whose cut would fall inside a two-byte character.
  options.drivers = {std::make_shared<kp::FakeCaptureDriver>(std::string(100, 'n'), "v"),
                     std::make_shared<kp::FakeCaptureDriver>(std::string(78, 'a') + "\xC3\xA9",
                                                             "\xC3\xA9t\xC3\xA9")};
  ControlHarness harness(options);
  BSTR text = nullptr;
  harness.control->GetCaptureDriverNameByIndex(0, &text);
  // Of the 100 characters 79 are kept.
  EXPECT_EQ(Take(text), std::u16string(79, u'n'));
  harness.control->GetCaptureDriverNameByIndex(1, &text);
  // The name is 78 + 2 = 80 bytes long, one more than is kept. Cutting at 79 would leave half of
  // the last character, so that character is dropped whole and 78 remain.
  EXPECT_EQ(Take(text), std::u16string(78, u'a'));
  harness.control->GetCaptureDriverVersionByIndex(1, &text);
  EXPECT_EQ(Take(text), u"\u00E9t\u00E9");
}

TEST(VideoCaptureControl, EmptyDriverListAnswersEmptyStrings) {
  ControlHarness::Options options;
  // The harness supplies two drivers unless told otherwise, so the list has to be emptied
  // explicitly.
  options.drivers = {};
  ControlHarness harness(options);
  LONG count = 5;
  harness.control->get_CaptureDriverCount(&count);
  EXPECT_EQ(count, 0);
  BSTR text = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(harness.control->get_CaptureDriverName(&text), S_OK);
  EXPECT_EQ(text, nullptr);
  EXPECT_FALSE(harness.control->Capture().ConnectDriver(0));
  EXPECT_FALSE(harness.control->Capture().DeviceDetectionActive());
}

TEST(VideoCaptureControl, StringsReturnedAreTheCallersCopies) {
  ControlHarness harness;
  BSTR first = nullptr;
  harness.control->get_CaptureDriverName(&first);
  // An assertion that stops the test, because the next line writes through the pointer.
  ASSERT_NE(first, nullptr);
  // Scribbling on the returned string must not reach the control's own text, which the second read
  // checks.
  first[0] = u'X';
  SysFreeString(first);
  BSTR second = nullptr;
  harness.control->get_CaptureDriverName(&second);
  EXPECT_EQ(Take(second), u"Fake Camera A");
}

TEST(VideoCaptureControl, NullOutPointersAnswerEPointer) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  // Each call is paired with a name that is printed on failure. The indexed calls pass 0, which is
  // a valid driver index here, so the null pointer is the only reason for those two driver calls
  // to be refused.
  const std::vector<std::pair<const char*, std::function<HRESULT()>>> calls = {
      {"CaptureDriverCount", [c] { return c->get_CaptureDriverCount(nullptr); }},
      {"CaptureDriverIndex", [c] { return c->get_CaptureDriverIndex(nullptr); }},
      {"VideoSizeIndex", [c] { return c->get_VideoSizeIndex(nullptr); }},
      {"VideoSizeCount", [c] { return c->get_VideoSizeCount(nullptr); }},
      {"VideoWidth", [c] { return c->get_VideoWidth(nullptr); }},
      {"VideoHeight", [c] { return c->get_VideoHeight(nullptr); }},
      {"CaptureDriverName", [c] { return c->get_CaptureDriverName(nullptr); }},
      {"CaptureDriverVersion", [c] { return c->get_CaptureDriverVersion(nullptr); }},
      {"IsCapturingNow", [c] { return c->get_IsCapturingNow(nullptr); }},
      {"MotionDetectionEnable", [c] { return c->get_MotionDetectionEnable(nullptr); }},
      {"MotionDetectionLevel", [c] { return c->get_MotionDetectionLevel(nullptr); }},
      {"MotionDetectionInterval", [c] { return c->get_MotionDetectionInterval(nullptr); }},
      {"JpegQuality", [c] { return c->get_JpegQuality(nullptr); }},
      {"CapWindowBackColor", [c] { return c->get_CapWindowBackColor(nullptr); }},
      {"AverageFrameRate", [c] { return c->get_AverageFrameRate(nullptr); }},
      {"VideoFormat", [c] { return c->get_VideoFormat(nullptr); }},
      {"EventDetectionEnable", [c] { return c->get_EventDetectionEnable(nullptr); }},
      {"ZoomToFit", [c] { return c->get_ZoomToFit(nullptr); }},
      {"GetCaptureDriverNameByIndex", [c] { return c->GetCaptureDriverNameByIndex(0, nullptr); }},
      {"GetCaptureDriverVersionByIndex",
       [c] { return c->GetCaptureDriverVersionByIndex(0, nullptr); }},
      {"GetVideoWidth", [c] { return c->GetVideoWidth(0, nullptr); }},
      {"GetVideoHeight", [c] { return c->GetVideoHeight(0, nullptr); }},
      {"GetTypeInfoCount", [c] { return c->GetTypeInfoCount(nullptr); }},
      {"EnumConnectionPoints", [c] { return c->EnumConnectionPoints(nullptr); }},
      {"FindConnectionPoint",
       [c] { return c->FindConnectionPoint(DIID__IVideoCaptureEvents, nullptr); }},
      {"QueryInterface", [c] { return c->QueryInterface(IID_IUnknown, nullptr); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), E_POINTER) << name;
}

TEST(VideoCaptureControl, CallsFromAnotherThreadAnswerWrongThread) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  // Filled by the other thread and read here only after the join, so it needs no lock.
  std::vector<HRESULT> results;
  std::thread other([&] {
    LONG value = 0;
    results.push_back(c->get_CaptureDriverCount(&value));
    results.push_back(c->put_MotionDetectionEnable(VARIANT_TRUE));
    results.push_back(c->put_MotionDetectionLevel(7));
    results.push_back(c->StartPreview(nullptr));
    DISPID id = 0;
    LPOLESTR name = const_cast<LPOLESTR>(u"JpegQuality");
    results.push_back(c->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
    DISPPARAMS none{};
    VARIANT result;
    VariantInit(&result);
    results.push_back(
        c->Invoke(0x2B, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr));
    IConnectionPoint* point = nullptr;
    results.push_back(c->FindConnectionPoint(DIID__IVideoCaptureEvents, &point));
  });
  other.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], RPC_E_WRONG_THREAD) << i;
  // A refused call must also have no effect: the level is still the default 40 rather than 7, and
  // detection is still off.
  LONG level = 0;
  c->get_MotionDetectionLevel(&level);
  EXPECT_EQ(level, 40);
  VARIANT_BOOL enabled = VARIANT_TRUE;
  c->get_MotionDetectionEnable(&enabled);
  EXPECT_EQ(enabled, VARIANT_FALSE);
}

TEST(VideoCaptureControl, TheLastReleaseOnAnotherThreadEndsTheControlOnItsOwn) {
  // A host thread drops the last reference while the control previews in a
  // window with its motion timer running: the control must outlive every
  // message its window can still deliver, and end on its own thread.
  for (const bool sited : {true, false}) {
    SCOPED_TRACE(sited ? "with a window" : "never sited");
    ControlHarness::Options options;
    options.createWindow = sited;
    ControlHarness harness(options);
    VideoCaptureControl* c = harness.control;
    // Taken while the control is alive, so its end must lower the count by exactly one, and
    // anything the preview added must be given back too.
    const int32_t before = ModuleReferences();
    HWND window = nullptr;
    if (sited) {
      c->put_CaptureDriverIndex(0);
      c->put_MotionDetectionInterval(50);
      c->put_MotionDetectionEnable(VARIANT_TRUE);
      VARIANT_BOOL ok = VARIANT_FALSE;
      c->StartPreview(&ok);
      ASSERT_EQ(ok, VARIANT_TRUE);
      // Saved now because the control may not be touched after its last release, while the handle
      // can still be tested with IsWindow.
      window = c->ControlWindow();
    }
    harness.control = nullptr;  // the reference now belongs to the other thread
    // The join ensures that Release has returned before anything is checked. With a window, the
    // control's end is still waiting for its own thread to run messages.
    std::thread([c] { c->Release(); }).join();
    if (sited) {
      // Messages still come to the window until the control has gone.
      EXPECT_TRUE(IsWindow(window));
      harness.Advance(200);
      harness.Pump();
      EXPECT_FALSE(IsWindow(window));
    }
    // The unsited control gets no pumping before this check, so it must already be gone when
    // Release returns.
    EXPECT_EQ(ModuleReferences(), before - 1);
  }
}

TEST(VideoCaptureControl, InterfaceTableAndIdentity) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  IDispatch* dispatch = nullptr;
  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(c->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(c->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  ASSERT_EQ(dispatch->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(static_cast<IUnknown*>(dispatch),
            static_cast<IUnknown*>(static_cast<IVideoCapture*>(c)));
  ASSERT_EQ(c->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)),
            S_OK);
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(c->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  IConnectionPoint* point = nullptr;
  EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, &point), CONNECT_E_NOCONNECTION);
  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
  ULONG fetched = 0;
  ASSERT_EQ(points->Next(1, &point, &fetched), S_OK);
  IID iid{};
  point->GetConnectionInterface(&iid);
  EXPECT_EQ(iid, DIID__IVideoCaptureEvents);
  point->Release();
  // Then the property-notify point, and no more.
  ASSERT_EQ(points->Next(1, &point, &fetched), S_OK);
  point->GetConnectionInterface(&iid);
  EXPECT_EQ(iid, IID_IPropertyNotifySink);
  point->Release();
  EXPECT_EQ(points->Next(1, &point, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  points->Release();
  a->Release();
  b->Release();
  dispatch->Release();
  container->Release();
}

}  // namespace
}  // namespace kestrova
