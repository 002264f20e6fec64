// The host helper of kestrova/Host.h where a host's code meets it: the
// event sink's arguments as the callables' parameters (the control passes
// them in reverse order, as automation does), its refusals, and the line
// Control::Create gives for each way the registry can fail it.
#include <kestrova/Host.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kh = kestrova::host;

namespace {

// A control's event side, no more: one connection point that keeps the sink
// it is given, so that a test can fire events at it as the control does.
class FakeEventSource final : public IConnectionPointContainer, public IConnectionPoint {
 public:
  ~FakeEventSource() {
    if (sink_ != nullptr) sink_->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IConnectionPointContainer) {
      *out = static_cast<IConnectionPointContainer*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
    if (riid != DIID__IVideoCaptureEvents) return CONNECT_E_NOCONNECTION;
    *point = this;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
    if (sink->QueryInterface(DIID__IVideoCaptureEvents, reinterpret_cast<void**>(&sink_)) != S_OK)
      return CONNECT_E_CANNOTCONNECT;
    *cookie = 7;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    if (cookie != 7 || sink_ == nullptr) return CONNECT_E_NOCONNECTION;
    sink_->Release();
    sink_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

  // Fires an event with its arguments in the order of the event's
  // parameters; they travel reversed, as IDispatch::Invoke takes them.
  HRESULT Fire(DISPID id, std::vector<VARIANT> args) {
    if (sink_ == nullptr) return E_UNEXPECTED;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    return sink_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  }
  bool Connected() const { return sink_ != nullptr; }
  IUnknown* Unknown() { return static_cast<IConnectionPointContainer*>(this); }

 private:
  IDispatch* sink_ = nullptr;
};

VARIANT Long(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

VARIANT Bool(bool value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// A BSTR variant that the test frees when done with it.
struct Text {
  explicit Text(const char16_t* text) {
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
  }
  ~Text() { VariantClear(&v); }
  VARIANT v;
};

TEST(HostEventSink, PassesEachArgumentToItsParameterInTheEventsOrder) {
  FakeEventSource source;
  kh::EventSink sink;
  std::vector<std::string> seen;
  Text name(u"Cam \u00e9");
  ASSERT_TRUE(sink.On(DISPID_OnStartUp, [&](int first, bool second, std::string third) {
    seen.push_back(std::to_string(first) + "/" + (second ? "true" : "false") + "/" + third);
  }));
  ASSERT_TRUE(sink.Connect(source.Unknown()));
  EXPECT_EQ(source.Fire(DISPID_OnStartUp, {Long(42), Bool(true), name.v}), S_OK);
  EXPECT_EQ(seen, std::vector<std::string>{"42/true/Cam \u00e9"});
}

TEST(HostEventSink, ConvertsAnArgumentAsTheParameterTypeAsks) {
  // (the argument, what a long, a bool and a double parameter receive)
  struct Case {
    VARIANT argument;
    long asLong;
    bool asBool;
    double asDouble;
  };
  const Case cases[] = {
      // A VARIANT_BOOL is 1 to a number, as a bool would be, not its -1.
      {Bool(true), 1, true, 1.0},
      {Bool(false), 0, false, 0.0},
      {Long(-5), -5, true, -5.0},
      {Long(0), 0, false, 0.0},
  };
  for (const Case& c : cases) {
    FakeEventSource source;
    kh::EventSink sink;
    long gotLong = 99;
    bool gotBool = false;
    double gotDouble = 99;
    sink.On("OnMotionDetected", [&](long value) { gotLong = value; });
    sink.On("OnMotionDetected", [&](bool value) { gotBool = value; });
    sink.On("OnMotionDetected", [&](double value) { gotDouble = value; });
    ASSERT_TRUE(sink.Connect(source.Unknown()));
    EXPECT_EQ(source.Fire(DISPID_OnMotionDetected, {c.argument}), S_OK);
    EXPECT_EQ(gotLong, c.asLong) << "vt " << c.argument.vt;
    EXPECT_EQ(gotBool, c.asBool) << "vt " << c.argument.vt;
    EXPECT_EQ(gotDouble, c.asDouble) << "vt " << c.argument.vt;
  }
}

TEST(HostEventSink, CallsOnlyTheHandlersOfTheEventFired) {
  FakeEventSource source;
  kh::EventSink sink;
  int motions = 0, counts = 0, none = 0;
  sink.On("OnMotionDetected", [&](bool) { ++motions; });
  sink.On("OnChangeEventCount", [&](long) { ++counts; });
  sink.On("OnCaptureDeviceIsDetected", [&] { ++none; });
  ASSERT_TRUE(sink.Connect(source.Unknown()));
  source.Fire(DISPID_OnChangeEventCount, {Long(3)});
  source.Fire(DISPID_OnChangeEventCount, {Long(4)});
  source.Fire(DISPID_OnCaptureDeviceIsDetected, {});
  EXPECT_EQ(motions, 0);
  EXPECT_EQ(counts, 2);
  EXPECT_EQ(none, 1);
}

TEST(HostEventSink, RefusesWhatItCannotPassOnWithoutCallingTheHandler) {
  FakeEventSource source;
  kh::EventSink sink;
  int calls = 0;
  sink.On(DISPID_OnStartUp, [&](long, long) { ++calls; });
  sink.On(DISPID_OnEnableControls, [&](long) { ++calls; });
  sink.On(DISPID_OnChangeClientCount, [&](long) -> void { throw std::runtime_error("host bug"); });
  ASSERT_TRUE(sink.Connect(source.Unknown()));
  Text word(u"many");

  EXPECT_EQ(source.Fire(DISPID_OnStartUp, {Long(1)}), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(source.Fire(DISPID_OnEnableControls, {word.v}), DISP_E_TYPEMISMATCH);
  // A handler's exception ends at the interface, as an answer.
  EXPECT_EQ(source.Fire(DISPID_OnChangeClientCount, {Long(1)}), DISP_E_EXCEPTION);
  EXPECT_EQ(calls, 0);
  // A handler that takes fewer arguments than the event has gets the first.
  long first = 0;
  sink.On(DISPID_OnStartUp, [&](long percent) { first = percent; });
  EXPECT_EQ(source.Fire(DISPID_OnStartUp, {Long(30), Long(2)}), S_OK);
  EXPECT_EQ(first, 30);
}

TEST(HostEventSink, NamesOnlyTheControlsEventsAndDisconnects) {
  kh::EventSink sink;
  EXPECT_FALSE(sink.On("OnMotion", [] {}));
  EXPECT_FALSE(sink.On("", [] {}));
  std::string error;
  EXPECT_FALSE(sink.Connect(nullptr, &error));
  EXPECT_EQ(error, "no control to connect to");
  {
    FakeEventSource source;
    ASSERT_TRUE(sink.Connect(source.Unknown()));
    EXPECT_TRUE(source.Connected());
    sink.Disconnect();
    EXPECT_FALSE(source.Connected());
    EXPECT_FALSE(sink.Connected());
  }
}

// Control::Create's line for each way the registry can fail it.
class HostCreate : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("kestrova-host-helper-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    registry_ = (folder_ / "registry").string();
    kh::UseRegistry(registry_.c_str());
  }
  void TearDown() override {
    kh::UseRegistry(nullptr);
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
  std::string registry_;
};

TEST_F(HostCreate, SaysWhyNoControlCameOfTheProgID) {
  std::string error;
  kh::Control cam;
  // An empty registry: the ProgID is not registered, in this file.
  EXPECT_FALSE(cam.Create("Kestrova.VideoCapture", &error));
  EXPECT_EQ(error,
            "the ProgID Kestrova.VideoCapture is not registered in " + registry_ + " (0x800401F3)");
  EXPECT_FALSE(cam);

  // A file that is no registry: the registry's own reason, naming it.
  std::ofstream(registry_) << "not a registry\n";
  EXPECT_FALSE(cam.Create("Kestrova.VideoCapture", &error));
  EXPECT_EQ(error.rfind("the ProgID Kestrova.VideoCapture cannot be read: " + registry_, 0), 0u)
      << error;

  // No control to site or connect.
  EXPECT_FALSE(cam.SiteHeadless(320, 240, &error));
  EXPECT_EQ(error, "no control to site");
}

// The build's module registered in the fixture's registry, as
// `kestrova register` would.
void RegisterTheModule() {
  void* module = dlopen(KESTROVA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using Entry = HRESULT (*)();
  auto* registerServer = reinterpret_cast<Entry>(dlsym(module, "DllRegisterServer"));
  ASSERT_NE(registerServer, nullptr);
  ASSERT_EQ(registerServer(), S_OK);
  dlclose(module);
}

TEST_F(HostCreate, MakesTheRegisteredControlAndSitesItOnce) {
  RegisterTheModule();
  ASSERT_TRUE(kh::UseSimulatedDevices("pattern"));
  std::string error;
  {
    kh::Control cam;
    ASSERT_TRUE(cam.Create("Kestrova.VideoCapture", &error)) << error;
    ASSERT_TRUE(cam.SiteHeadless(320, 240, &error)) << error;
    RECT client{};
    GetClientRect(cam.Window(), &client);
    EXPECT_EQ(client.right, 320);
    EXPECT_EQ(client.bottom, 240);
    EXPECT_FALSE(cam.SiteHeadless(320, 240, &error));
    EXPECT_EQ(error, "the control is sited already");

    kh::EventSink sink;
    ASSERT_TRUE(sink.Connect(cam.Get(), &error)) << error;
    kh::Bstr name;
    EXPECT_EQ(cam->GetCaptureDriverNameByIndex(0, name.Out()), S_OK);
    EXPECT_FALSE(name.Text().empty());
    cam.Close();
    EXPECT_FALSE(cam);
    EXPECT_EQ(cam.Window(), nullptr);
  }
  kh::UseSimulatedDevices(nullptr);
}

TEST(HostText, RoundTripsUtf8ThroughUtf16AndReplacesWhatIsIllFormed) {
  const std::string text = "a\u00e9\u20ac\U0001F600z";
  EXPECT_EQ(kh::Utf8(kh::Utf16(text)), text);
  EXPECT_EQ(kh::Utf16(text), u"a\u00e9\u20ac\U0001F600z");
  // (bytes, the UTF-16 they give)
  const std::pair<std::string, std::u16string> cases[] = {
      {"\xff", u"\ufffd"},                      // no lead byte
      {"\xc3", u"\ufffd"},                      // cut short
      {"\xc0\xaf", u"\ufffd\ufffd"},            // an overlong slash
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},  // a surrogate's code
      {"x\xe2\x82", u"x\ufffd\ufffd"},
  };
  for (const auto& [bytes, utf16] : cases) EXPECT_EQ(kh::Utf16(bytes), utf16) << bytes;
  EXPECT_EQ(kh::Utf8(std::u16string(1, u'\xd800')), "\xef\xbf\xbd");  // a lone surrogate
}

TEST(HostBstr, OwnsWhatItHoldsAndFreesItBeforeAnOutParameterFillsIt) {
  kh::Bstr text("cam\u00e9");
  EXPECT_EQ(SysStringLen(text), 4u);
  EXPECT_EQ(text.Text(), "cam\u00e9");
  BSTR* out = text.Out();
  EXPECT_EQ(*out, nullptr);
  *out = SysAllocString(u"next");
  EXPECT_EQ(text.Text(), "next");
  kh::Bstr moved(std::move(text));
  EXPECT_EQ(moved.Text(), "next");
  EXPECT_EQ(text.Get(), nullptr);
}

}  // namespace
