// The guards, called late-bound as a script calls them: what each member
// refuses or ignores in each state of the control, run from one table
// through GetIDsOfNames and Invoke. Each state is reached with fake drivers
// and checked; after every row the preview, recording or broadcast that ran
// before still runs and nothing was started, stopped or probed. Each
// guarded put is also made where no guard holds, and there it is taken, so
// a row proves its guard and not a member that never works.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/FramePump.h"
#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/com/Automation.h"
#include "support/ControlHarness.h"
#include "support/Loopback.h"
#include "support/Processes.h"

namespace kestrova {
namespace {

using test::ControlHarness;
using test::FreePort;
using test::RunningClock;
using test::SomeoneListensOn;

// ---------------------------------------------------------------------------
// The states.

enum State : uint8_t {
  kNoPreview,
  kPreview,
  kAviRecording,       // VideoFormat 0: the capture window records, no preview stream
  kWmvRecording,       // VideoFormat 1: the recorder writes beside the preview
  kBroadcast,          // beside the preview
  kCaptureEndPending,  // a stop waits for an end of capture its driver never reports
  kStateCount
};

const char* StateName(State state) {
  static constexpr const char* kNames[] = {"NoPreview",    "Preview",   "AviRecording",
                                           "WmvRecording", "Broadcast", "CaptureEndPending"};
  return kNames[state];
}

// Names the state in a parameterised test's output.
void PrintTo(State state, std::ostream* out) { *out << StateName(state); }

using States = uint32_t;
template <typename... S>
constexpr States In(S... states) {
  return ((States{1} << states) | ...);
}
constexpr States kEveryState = (States{1} << kStateCount) - 1;
constexpr bool Holds(States set, State state) { return (set & (States{1} << state)) != 0; }

// ---------------------------------------------------------------------------
// The table.

// A path in the test's scratch folder, which no file has yet.
struct NewFile {
  const char* name;
};
// A loopback port nobody listens on.
struct UnusedPort {};
using Arg = std::variant<LONG, double, bool, NewFile, UnusedPort>;

enum class Kind { kPut, kCall };

enum class Answer {
  kUnchanged,    // put: S_OK, the get reads what it read before
  kStoredAs,     // put: S_OK, the get reads `storedAs`
  kFalse,        // call: VARIANT_FALSE
  kTrue,         // call: VARIANT_TRUE
  kNothing,      // call: no value
  kNullPicture,  // call: a null picture object
  kBlackArray,   // call: the array of the chosen size, every pixel opaque black
};

// What a refused call must also leave as it was.
enum class Trace {
  kNone,
  kNoFile,         // the file argument was not created
  kNoListener,     // nobody listens on the port argument
  kClipboardKept,  // another program's clipboard content stays
  kNoDialog,       // the driver's source dialog never opened
  kNoLearning,     // the background model does not learn
};

struct GuardRow {
  const char16_t* member;
  Kind kind;
  std::vector<Arg> args;  // in declaration order; a put's value is its one argument
  States guardedIn;
  Answer answer;
  Trace trace = Trace::kNone;
  double storedAs = 0;
  // Puts only: the states in which the same put is taken, and for a value
  // guard the nearest value that is (else the row's own value).
  States acceptedIn = 0;
  std::optional<Arg> acceptedValue = std::nullopt;
};

constexpr States kPreviewStreams = In(kPreview, kWmvRecording, kBroadcast);
constexpr States kWriting = In(kWmvRecording, kBroadcast);

// The fixtures select driver 0 of two and size 2 (320 x 240); the other
// values a row puts differ from what the state holds. Rows run in this
// order within a state; an acceptance that needs the value an earlier row's
// acceptance left says so.
const std::vector<GuardRow>& Rows() {
  // clang-format off
  static const std::vector<GuardRow> rows = {
      // Puts refused while writing and while a stop waits for its end.
      {.member = u"CaptureDriverIndex", .kind = Kind::kPut, .args = {LONG{1}},
       .guardedIn = kWriting | In(kCaptureEndPending), .answer = Answer::kUnchanged,
       .acceptedIn = In(kNoPreview)},
      // An index outside the list stops nothing, whatever runs.
      {.member = u"CaptureDriverIndex", .kind = Kind::kPut, .args = {LONG{2}},
       .guardedIn = kEveryState, .answer = Answer::kUnchanged},
      {.member = u"CaptureDriverIndex", .kind = Kind::kPut, .args = {LONG{-1}},
       .guardedIn = kEveryState, .answer = Answer::kUnchanged},
      // Size 4 differs from the fixtures' 2 and from the 0 that the driver
      // put's probe leaves in the no-preview state.
      {.member = u"VideoSizeIndex", .kind = Kind::kPut, .args = {LONG{4}},
       .guardedIn = kWriting | In(kCaptureEndPending), .answer = Answer::kUnchanged,
       .acceptedIn = In(kNoPreview, kPreview, kAviRecording)},
      // Puts refused while a broadcast runs: timer 1 keeps its period.
      {.member = u"MotionDetectionEnable", .kind = Kind::kPut, .args = {true},
       .guardedIn = In(kBroadcast), .answer = Answer::kUnchanged,
       .acceptedIn = kEveryState & ~In(kBroadcast)},
      {.member = u"MotionDetectionInterval", .kind = Kind::kPut, .args = {LONG{100}},
       .guardedIn = In(kBroadcast), .answer = Answer::kUnchanged,
       .acceptedIn = kEveryState & ~In(kBroadcast)},
      {.member = u"MotionDetectionInterval", .kind = Kind::kPut, .args = {LONG{49}},
       .guardedIn = kEveryState, .answer = Answer::kUnchanged,
       .acceptedIn = kEveryState & ~In(kBroadcast), .acceptedValue = LONG{50}},
      // Puts refused while writing (an AVI recording is not writing).
      {.member = u"ProfileIndex", .kind = Kind::kPut, .args = {LONG{3}}, .guardedIn = kWriting,
       .answer = Answer::kUnchanged, .acceptedIn = kEveryState & ~kWriting},
      {.member = u"VideoFormat", .kind = Kind::kPut, .args = {LONG{1}}, .guardedIn = In(kBroadcast),
       .answer = Answer::kUnchanged, .acceptedIn = In(kNoPreview, kPreview, kCaptureEndPending)},
      // Its acceptance follows the row above's, which left 1.
      {.member = u"VideoFormat", .kind = Kind::kPut, .args = {LONG{0}},
       .guardedIn = In(kWmvRecording), .answer = Answer::kUnchanged,
       .acceptedIn = In(kNoPreview, kPreview, kCaptureEndPending)},
      // Value guards: out of range is ignored in every state, the bound taken.
      {.member = u"Brightness", .kind = Kind::kPut, .args = {LONG{256}}, .guardedIn = kEveryState,
       .answer = Answer::kUnchanged, .acceptedIn = kEveryState, .acceptedValue = LONG{255}},
      {.member = u"Brightness", .kind = Kind::kPut, .args = {LONG{-256}}, .guardedIn = kEveryState,
       .answer = Answer::kUnchanged, .acceptedIn = kEveryState, .acceptedValue = LONG{-255}},
      {.member = u"Contrast", .kind = Kind::kPut, .args = {LONG{201}}, .guardedIn = kEveryState,
       .answer = Answer::kUnchanged, .acceptedIn = kEveryState, .acceptedValue = LONG{200}},
      {.member = u"Contrast", .kind = Kind::kPut, .args = {LONG{-1}}, .guardedIn = kEveryState,
       .answer = Answer::kUnchanged, .acceptedIn = kEveryState, .acceptedValue = LONG{0}},
      {.member = u"JpegQuality", .kind = Kind::kPut, .args = {LONG{101}}, .guardedIn = kEveryState,
       .answer = Answer::kUnchanged, .acceptedIn = kEveryState, .acceptedValue = LONG{100}},
      {.member = u"JpegQuality", .kind = Kind::kPut, .args = {LONG{-1}}, .guardedIn = kEveryState,
       .answer = Answer::kUnchanged, .acceptedIn = kEveryState, .acceptedValue = LONG{0}},
      // Never ignored: clamped.
      {.member = u"Gamma", .kind = Kind::kPut, .args = {0.0}, .guardedIn = kEveryState,
       .answer = Answer::kStoredAs, .storedAs = 0.001},

      // Methods.
      {.member = u"StartPreview", .kind = Kind::kCall,
       .guardedIn = kPreviewStreams | In(kCaptureEndPending), .answer = Answer::kFalse},
      // During an AVI recording the preview counts as not running.
      {.member = u"StopPreview", .kind = Kind::kCall,
       .guardedIn = In(kNoPreview, kAviRecording, kCaptureEndPending), .answer = Answer::kNothing},
      {.member = u"StartCapture", .kind = Kind::kCall, .args = {NewFile{"refused.avi"}},
       .guardedIn = kEveryState & ~In(kPreview), .answer = Answer::kFalse, .trace = Trace::kNoFile},
      {.member = u"StopCapture", .kind = Kind::kCall,
       .guardedIn = In(kNoPreview, kPreview, kBroadcast, kCaptureEndPending),
       .answer = Answer::kNothing},
      {.member = u"Copy", .kind = Kind::kCall, .guardedIn = In(kNoPreview, kAviRecording),
       .answer = Answer::kNothing, .trace = Trace::kClipboardKept},
      {.member = u"SaveCurFrame", .kind = Kind::kCall, .args = {NewFile{"refused.png"}, LONG{4}},
       .guardedIn = In(kNoPreview, kAviRecording), .answer = Answer::kFalse,
       .trace = Trace::kNoFile},
      {.member = u"CaptureToVBPicture", .kind = Kind::kCall,
       .guardedIn = In(kNoPreview, kAviRecording), .answer = Answer::kNullPicture},
      {.member = u"GetCurFrame", .kind = Kind::kCall, .guardedIn = In(kNoPreview),
       .answer = Answer::kBlackArray},
      {.member = u"StartBroadcast", .kind = Kind::kCall, .args = {UnusedPort{}},
       .guardedIn = In(kNoPreview, kAviRecording, kWmvRecording), .answer = Answer::kFalse,
       .trace = Trace::kNoListener},
      // The running broadcast is the answer; no second one opens.
      {.member = u"StartBroadcast", .kind = Kind::kCall, .args = {UnusedPort{}},
       .guardedIn = In(kBroadcast), .answer = Answer::kTrue, .trace = Trace::kNoListener},
      {.member = u"StopBroadcast", .kind = Kind::kCall,
       .guardedIn = In(kNoPreview, kPreview, kAviRecording, kWmvRecording),
       .answer = Answer::kNothing},
      {.member = u"StartBackgroundDetect", .kind = Kind::kCall,
       .guardedIn = In(kNoPreview, kAviRecording), .answer = Answer::kNothing,
       .trace = Trace::kNoLearning},
      // Without a connected driver, during a recording or a broadcast.
      {.member = u"ShowVideoSourceDlg", .kind = Kind::kCall,
       .guardedIn = In(kNoPreview, kAviRecording, kWmvRecording, kBroadcast),
       .answer = Answer::kNothing, .trace = Trace::kNoDialog},
  };
  // clang-format on
  return rows;
}

std::string Utf8(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// ---------------------------------------------------------------------------
// Small helpers.

// Closes any source dialog that opens while it lives, and remembers it:
// a dialog opened by a refused call would otherwise hold the call forever.
class DialogWatch {
 public:
  explicit DialogWatch(std::vector<std::shared_ptr<kp::FakeCaptureDriver>> cameras)
      : cameras_(std::move(cameras)), thread_([this] {
          while (!stopped_.load()) {
            for (const auto& camera : cameras_) {
              if (camera->DialogOpen()) {
                opened_.store(true);
                camera->CloseDialog();
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~DialogWatch() {
    stopped_.store(true);
    thread_.join();
  }
  DialogWatch(const DialogWatch&) = delete;
  DialogWatch& operator=(const DialogWatch&) = delete;
  bool Opened() const { return opened_.load(); }

 private:
  std::vector<std::shared_ptr<kp::FakeCaptureDriver>> cameras_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

// The clipboard's CF_DIB block, empty when there is none.
std::vector<uint8_t> ClipboardDib() {
  std::vector<uint8_t> bytes;
  if (!OpenClipboard(nullptr)) return bytes;
  if (HGLOBAL block = GetClipboardData(CF_DIB)) {
    const auto* p = static_cast<const uint8_t*>(GlobalLock(block));
    if (p != nullptr) bytes.assign(p, p + GlobalSize(block));
    GlobalUnlock(block);
  }
  CloseClipboard();
  return bytes;
}

// Another program's content: a small block owned by the host's window.
void PutForeignContent(HWND owner) {
  ASSERT_TRUE(OpenClipboard(owner));
  EmptyClipboard();
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 48);
  auto* p = static_cast<uint8_t*>(GlobalLock(block));
  std::memset(p, 0x5A, 48);
  GlobalUnlock(block);
  SetClipboardData(CF_DIB, block);
  CloseClipboard();
}

// A VARIANT that frees what it holds.
struct Variant {
  Variant() { VariantInit(&v); }
  ~Variant() { VariantClear(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT v;
};

// The number a property reads or a put takes, whatever its type.
double Number(const VARIANT& v) {
  switch (v.vt) {
    case VT_I4: return v.lVal;
    case VT_BOOL: return v.boolVal;
    case VT_R8: return v.dblVal;
    case VT_UI4: return v.ulVal;
    default: ADD_FAILURE() << "a value of type " << v.vt; return -12345.0;
  }
}

// The control as a script sees it: members by name, arguments as VARIANTs.
class Script {
 public:
  explicit Script(IDispatch* target) : target_(target) {}

  DISPID IdOf(const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(target_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK)
        << Utf8(name);
    return id;
  }
  HRESULT Put(const char16_t* name, VARIANT value) {
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&value, &named, 1, 1};
    const HRESULT hr = target_->Invoke(IdOf(name), IID_NULL, LOCALE_USER_DEFAULT,
                                       DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
    VariantClear(&value);
    return hr;
  }
  double Get(const char16_t* name) {
    Variant result;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(target_->Invoke(IdOf(name), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                              &none, &result.v, nullptr, nullptr),
              S_OK)
        << Utf8(name);
    return Number(result.v);
  }
  bool Is(const char16_t* name) { return Get(name) == VARIANT_TRUE; }
  // `args` in declaration order; they are handed over and freed here.
  HRESULT Call(const char16_t* name, std::vector<VARIANT> args, VARIANT* result) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                      static_cast<UINT>(reversed.size()), 0};
    const HRESULT hr = target_->Invoke(IdOf(name), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                       &params, result, nullptr, nullptr);
    for (VARIANT& arg : reversed) VariantClear(&arg);
    return hr;
  }
  bool CallTrue(const char16_t* name, std::vector<VARIANT> args = {}) {
    Variant result;
    EXPECT_EQ(Call(name, std::move(args), &result.v), S_OK) << Utf8(name);
    return result.v.vt == VT_BOOL && result.v.boolVal == VARIANT_TRUE;
  }

 private:
  IDispatch* target_;
};

VARIANT Long(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}
VARIANT Text(const std::string& text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = kp::AllocBstrFromUtf8(text);
  return v;
}

// ---------------------------------------------------------------------------
// A control in one state.

// What a refused row must not have caused: a probe, a stop's wait, a
// driver connection.
struct Traces {
  size_t probes;
  size_t waits;
  int connectsA;
  int connectsB;
  bool operator==(const Traces&) const = default;
};

class StateFixture {
 public:
  static constexpr int32_t kWidth = 320;
  static constexpr int32_t kHeight = 240;

  explicit StateFixture(State state) : state_(state) {
    cameraA_ = std::make_shared<kp::FakeCaptureDriver>("Camera A", "1.0");
    cameraB_ = std::make_shared<kp::FakeCaptureDriver>("Camera B", "2.0");
    // A writer needs sound to start.
    cameraA_->SetSound({2, 44'100, 16, 4'410});
    if (state == kCaptureEndPending) cameraA_->NeverReportEndOfCapture();
    ControlHarness::Options options;
    options.drivers = {cameraA_, cameraB_};
    harness_ = std::make_unique<ControlHarness>(options);
    c_ = harness_->control;
    c_->Broadcaster()->SetListenAddress(0x7F000001);
    script_.emplace(c_);
    // The clipboard is the process's: each state starts with it empty.
    if (OpenClipboard(nullptr)) {
      EmptyClipboard();
      CloseClipboard();
    }
  }

  ~StateFixture() {
    // What runs is stopped the way a host stops it.
    Script& s = script();
    if (s.Is(u"BroadcastIsRun")) s.CallTrue(u"StopBroadcast");
    if (s.Is(u"IsCapturingNow")) s.CallTrue(u"StopCapture");
    s.CallTrue(u"StopPreview");
    harness_.reset();
  }

  State state() const { return state_; }
  Script& script() { return *script_; }
  VideoCaptureControl* control() { return c_; }
  HWND host() const { return harness_->host; }
  std::vector<std::shared_ptr<kp::FakeCaptureDriver>> Cameras() const {
    return {cameraA_, cameraB_};
  }
  std::string File(const char* name) const { return folder_.File(name); }

  // Reaches the state, checks it, runs `body` in it and checks that it
  // held. The wait of a stop exists only inside the stop, so that state's
  // body runs inside it, when the stop reports that it begins to wait.
  void Within(const std::function<void()>& body) {
    Script& s = script();
    ASSERT_EQ(s.Put(u"CaptureDriverIndex", Long(0)), S_OK);
    ASSERT_EQ(s.Put(u"VideoSizeIndex", Long(2)), S_OK);
    switch (state_) {
      case kNoPreview: break;
      case kPreview: ASSERT_TRUE(s.CallTrue(u"StartPreview")); break;
      case kAviRecording:
        ASSERT_TRUE(s.CallTrue(u"StartPreview"));
        ASSERT_TRUE(s.CallTrue(u"StartCapture", {Text(File("recording.avi"))}));
        break;
      case kWmvRecording:
        ASSERT_EQ(s.Put(u"VideoFormat", Long(1)), S_OK);
        ASSERT_TRUE(s.CallTrue(u"StartPreview"));
        ASSERT_TRUE(s.CallTrue(u"StartCapture", {Text(File("recording.wmv"))}));
        break;
      case kBroadcast:
        broadcastPort_ = FreePort();
        ASSERT_TRUE(s.CallTrue(u"StartPreview"));
        ASSERT_TRUE(s.CallTrue(u"StartBroadcast", {Long(broadcastPort_)}));
        break;
      case kCaptureEndPending: ASSERT_TRUE(s.CallTrue(u"StartPreview")); break;
      case kStateCount: break;
    }
    if (state_ != kCaptureEndPending) {
      ExpectReached();
      if (testing::Test::HasFatalFailure()) return;
      body();
      ExpectReached();
      // The stream still delivers, past what the rows did.
      if (state_ != kNoPreview) {
        EXPECT_TRUE(cameraA_->WaitForFramesDelivered(cameraA_->FramesDelivered() + 3))
            << "the stream stalled";
      }
      if (state_ == kBroadcast) {
        EXPECT_TRUE(SomeoneListensOn(broadcastPort_)) << "the broadcast's port";
      }
      return;
    }

    bool ran = false;
    harness_->sink->onEvent = [&](const test::RecordedEvent& e) {
      if (ran || e.dispid != DISPID_OnEnableControls || e.value != VARIANT_FALSE) return;
      ran = true;
      ExpectReached();
      body();
      ExpectReached();
    };
    {
      RunningClock clock(harness_->clock);
      Variant none;
      EXPECT_EQ(s.Call(u"StopPreview", {}, &none.v), S_OK);
    }
    harness_->sink->onEvent = nullptr;
    EXPECT_TRUE(ran) << "the stop never waited";
    // One stop, one wait, and the stop was completed.
    EXPECT_EQ(harness_->sink->Of(DISPID_OnEnableControls).size(), 2u);
    EXPECT_FALSE(c_->Capture().CaptureEndPending());
    EXPECT_FALSE(c_->Capture().PreviewRunning());
  }

  // What runs in the state runs, and nothing else.
  void ExpectReached() {
    Script& s = script();
    const CaptureClient& capture = c_->Capture();
    const bool streams = state_ == kPreview || state_ == kAviRecording || state_ == kWmvRecording ||
                         state_ == kBroadcast;
    EXPECT_EQ(capture.CaptureEndPending(), state_ == kCaptureEndPending) << "CaptureEndPending";
    EXPECT_EQ(s.Is(u"IsCapturingNow"), state_ == kAviRecording || state_ == kWmvRecording)
        << "IsCapturingNow";
    EXPECT_EQ(s.Is(u"BroadcastIsRun"), state_ == kBroadcast) << "BroadcastIsRun";
    EXPECT_EQ(c_->Recorder()->Writing(), state_ == kWmvRecording) << "the recorder writes";
    EXPECT_EQ(c_->Broadcaster()->Writing(), state_ == kBroadcast) << "the broadcaster writes";
    // During the wait the stop has not completed: the preview still counts
    // as running until it has.
    EXPECT_EQ(capture.PreviewRunning(), Holds(kPreviewStreams | In(kCaptureEndPending), state_))
        << "PreviewRunning";
    if (state_ != kCaptureEndPending) {
      EXPECT_EQ(cameraA_->Streaming(), streams) << "the camera streams";
    }
    EXPECT_FALSE(cameraB_->Streaming());
    if (state_ == kAviRecording || state_ == kWmvRecording) {
      EXPECT_EQ(s.Get(u"VideoFormat"), state_ == kAviRecording ? 0 : 1);
    }
  }

  Traces Now() const {
    return {harness_->sink->Of(DISPID_OnStartUp).size(),
            harness_->sink->Of(DISPID_OnEnableControls).size(), cameraA_->ConnectCount(),
            cameraB_->ConnectCount()};
  }

 private:
  State state_;
  std::shared_ptr<kp::FakeCaptureDriver> cameraA_;
  std::shared_ptr<kp::FakeCaptureDriver> cameraB_;
  test::ScratchFolder folder_;
  std::unique_ptr<ControlHarness> harness_;
  VideoCaptureControl* c_ = nullptr;
  std::optional<Script> script_;
  uint16_t broadcastPort_ = 0;
};

// ---------------------------------------------------------------------------
// Running a row.

// The VARIANT of an argument; files and ports are made here and noted.
struct MadeArgs {
  std::vector<VARIANT> variants;
  std::vector<std::string> files;
  std::vector<uint16_t> ports;
};

MadeArgs Make(const StateFixture& f, const std::vector<Arg>& args) {
  MadeArgs made;
  for (const Arg& arg : args) {
    VARIANT v;
    VariantInit(&v);
    if (const auto* l = std::get_if<LONG>(&arg)) {
      v = Long(*l);
    } else if (const auto* d = std::get_if<double>(&arg)) {
      v.vt = VT_R8;
      v.dblVal = *d;
    } else if (const auto* b = std::get_if<bool>(&arg)) {
      v.vt = VT_BOOL;
      v.boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (const auto* file = std::get_if<NewFile>(&arg)) {
      made.files.push_back(f.File(file->name));
      v = Text(made.files.back());
    } else {
      made.ports.push_back(FreePort());
      v = Long(made.ports.back());
    }
    made.variants.push_back(v);
  }
  return made;
}

double NumberOf(const Arg& arg) {
  if (const auto* l = std::get_if<LONG>(&arg)) return *l;
  if (const auto* d = std::get_if<double>(&arg)) return *d;
  if (const auto* b = std::get_if<bool>(&arg)) return *b ? VARIANT_TRUE : VARIANT_FALSE;
  ADD_FAILURE() << "not a property value";
  return 0;
}

std::string ValueText(const Arg& arg) {
  if (const auto* b = std::get_if<bool>(&arg)) return *b ? "TRUE" : "FALSE";
  return testing::PrintToString(NumberOf(arg));
}

std::string RowName(const GuardRow& row, State state) {
  std::string name = Utf8(row.member);
  if (row.kind == Kind::kPut) name += " = " + ValueText(row.args[0]);
  return name + " in " + StateName(state);
}

void ExpectAnswer(const GuardRow& row, const VARIANT& result) {
  switch (row.answer) {
    case Answer::kFalse:
    case Answer::kTrue:
      ASSERT_EQ(result.vt, VT_BOOL);
      EXPECT_EQ(result.boolVal, row.answer == Answer::kTrue ? VARIANT_TRUE : VARIANT_FALSE);
      break;
    case Answer::kNothing: EXPECT_EQ(result.vt, VT_EMPTY); break;
    case Answer::kNullPicture:
      ASSERT_EQ(result.vt, VT_DISPATCH);
      EXPECT_EQ(result.pdispVal, nullptr);
      break;
    case Answer::kBlackArray: {
      ASSERT_EQ(result.vt, VT_ARRAY | VT_UI1);
      ASSERT_NE(result.parray, nullptr);
      const size_t length = result.parray->rgsabound[0].cElements;
      EXPECT_EQ(length, static_cast<size_t>(StateFixture::kWidth) * StateFixture::kHeight * 4);
      const auto* bytes = static_cast<const uint8_t*>(result.parray->pvData);
      size_t wrong = 0;
      for (size_t k = 0; k < length; ++k) wrong += bytes[k] != (k % 4 == 3 ? 255 : 0);
      EXPECT_EQ(wrong, 0u) << "bytes that are not opaque black";
      break;
    }
    case Answer::kUnchanged:
    case Answer::kStoredAs: ADD_FAILURE() << "a put's answer on a call"; break;
  }
}

// A row in a state where its guard holds: refused or ignored, S_OK, and no
// trace of it.
void RunGuarded(StateFixture& f, const GuardRow& row) {
  SCOPED_TRACE(RowName(row, f.state()));
  Script& s = f.script();
  const Traces before = f.Now();
  MadeArgs args = Make(f, row.args);
  if (row.kind == Kind::kPut) {
    const double old = s.Get(row.member);
    if (row.answer == Answer::kUnchanged) {
      ASSERT_NE(old, NumberOf(row.args[0])) << "the row puts what the property holds";
    }
    EXPECT_EQ(s.Put(row.member, args.variants[0]), S_OK);
    EXPECT_EQ(s.Get(row.member), row.answer == Answer::kStoredAs ? row.storedAs : old);
  } else {
    std::vector<uint8_t> clipboard;
    if (row.trace == Trace::kClipboardKept) {
      PutForeignContent(f.host());
      clipboard = ClipboardDib();
      ASSERT_FALSE(clipboard.empty());
    }
    std::optional<DialogWatch> dialog;
    if (row.trace == Trace::kNoDialog) dialog.emplace(f.Cameras());
    Variant result;
    EXPECT_EQ(s.Call(row.member, std::move(args.variants), &result.v), S_OK);
    ExpectAnswer(row, result.v);
    switch (row.trace) {
      case Trace::kNone: break;
      case Trace::kNoFile:
        for (const std::string& file : args.files) {
          EXPECT_FALSE(std::filesystem::exists(file)) << file;
        }
        break;
      case Trace::kNoListener:
        for (uint16_t port : args.ports) EXPECT_FALSE(SomeoneListensOn(port)) << port;
        break;
      case Trace::kClipboardKept: EXPECT_EQ(ClipboardDib(), clipboard); break;
      case Trace::kNoDialog: EXPECT_FALSE(dialog->Opened()); break;
      case Trace::kNoLearning:
        f.control()->Pump().WithStages([](PipelineStages& stages) {
          EXPECT_FALSE(stages.detector.LearningBackground());
          EXPECT_EQ(stages.detector.Background(), nullptr);
        });
        break;
    }
  }
  EXPECT_EQ(f.Now(), before) << "the row probed, waited for a stop or connected a driver";
  f.ExpectReached();
}

// The same put where no guard holds: taken.
void RunAccepted(StateFixture& f, const GuardRow& row) {
  const Arg value = row.acceptedValue.value_or(row.args[0]);
  SCOPED_TRACE(Utf8(row.member) + " = " + ValueText(value) + " in " + StateName(f.state()) +
               ", where it is taken");
  Script& s = f.script();
  ASSERT_NE(s.Get(row.member), NumberOf(value)) << "the row puts what the property holds";
  MadeArgs args = Make(f, {value});
  EXPECT_EQ(s.Put(row.member, args.variants[0]), S_OK);
  EXPECT_EQ(s.Get(row.member), NumberOf(value));
  f.ExpectReached();
}

class StateGuards : public testing::TestWithParam<State> {};

TEST_P(StateGuards, EachGuardRefusesOrIgnoresAndTheStateRunsOn) {
  StateFixture f(GetParam());
  size_t rows = 0;
  f.Within([&] {
    for (const GuardRow& row : Rows()) {
      if (!Holds(row.guardedIn, f.state())) continue;
      RunGuarded(f, row);
      ++rows;
    }
  });
  EXPECT_GT(rows, 0u) << "no row ran";
}

TEST_P(StateGuards, TheSamePutIsTakenWhereNoGuardHolds) {
  StateFixture f(GetParam());
  f.Within([&] {
    for (const GuardRow& row : Rows()) {
      if (row.kind == Kind::kPut && Holds(row.acceptedIn, f.state())) RunAccepted(f, row);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(GuardTable, StateGuards,
                         testing::Values(kNoPreview, kPreview, kAviRecording, kWmvRecording,
                                         kBroadcast, kCaptureEndPending),
                         [](const testing::TestParamInfo<State>& info) {
                           return std::string(StateName(info.param));
                         });

// A guard proves something only beside a state where its member works: every
// member with a guarded put is taken in some state, and never in one where
// the same row is guarded.
TEST(GuardTableRows, EveryGuardedPutIsTakenSomewhereElse) {
  std::set<std::u16string> guarded, taken;
  for (const GuardRow& row : Rows()) {
    if (row.kind != Kind::kPut) continue;
    if (row.answer == Answer::kUnchanged) guarded.insert(row.member);
    if (row.acceptedIn != 0) taken.insert(row.member);
    if (!row.acceptedValue) {
      EXPECT_EQ(row.guardedIn & row.acceptedIn, 0u) << Utf8(row.member);
    }
  }
  for (const std::u16string& member : guarded) {
    EXPECT_TRUE(taken.contains(member)) << Utf8(member.c_str());
  }
}

}  // namespace
}  // namespace kestrova
