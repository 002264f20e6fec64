#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/TypeLibrary.h"
#include "platform/com/UniqueBstr.h"

namespace {

using kp::ComPtr;

// A dual interface with the argument shapes automation members take.
struct ICalc : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE TakeLong(LONG value) = 0;                      // slot 7
  virtual HRESULT STDMETHODCALLTYPE TakeDouble(DOUBLE value) = 0;                  // 8
  virtual HRESULT STDMETHODCALLTYPE TakeBool(VARIANT_BOOL value) = 0;              // 9
  virtual HRESULT STDMETHODCALLTYPE TakeString(BSTR value) = 0;                    // 10
  virtual HRESULT STDMETHODCALLTYPE TakeColor(OLE_COLOR value) = 0;                // 11
  virtual HRESULT STDMETHODCALLTYPE Mixed(LONG a, DOUBLE b, BSTR c, DOUBLE d, VARIANT_BOOL e,
                                          FLOAT f, LONG* result) = 0;              // 12
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) = 0;                     // 13
  virtual HRESULT STDMETHODCALLTYPE get_Rate(DOUBLE* value) = 0;                   // 14
  virtual HRESULT STDMETHODCALLTYPE put_Rate(DOUBLE value) = 0;                    // 15
  virtual HRESULT STDMETHODCALLTYPE Fail() = 0;                                    // 16
  virtual HRESULT STDMETHODCALLTYPE get_Flag(VARIANT_BOOL* value) = 0;             // 17
  virtual HRESULT STDMETHODCALLTYPE GetFrame(SAFEARRAY** frame) = 0;               // 18
  virtual HRESULT STDMETHODCALLTYPE Scale(LONG tens, LONG units, LONG* result) = 0;  // 19
  virtual HRESULT STDMETHODCALLTYPE AllRegisters(LONG i1, DOUBLE d1, LONG i2, DOUBLE d2,
                                                 DOUBLE d3, LONG i3, DOUBLE d4, DOUBLE d5,
                                                 DOUBLE d6, LONG i4, DOUBLE d7, DOUBLE d8,
                                                 DOUBLE* result) = 0;              // 20
  virtual HRESULT STDMETHODCALLTYPE SixLongs(LONG, LONG, LONG, LONG, LONG, LONG) = 0;  // 21
  virtual HRESULT STDMETHODCALLTYPE TakeVariant(VARIANT value) = 0;                // 22
  virtual HRESULT STDMETHODCALLTYPE get_Picture(IDispatch** picture) = 0;          // 23
};

class Calc final : public ICalc {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*,
                                   EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE TakeLong(LONG value) override { return Record("long " + std::to_string(value)); }
  HRESULT STDMETHODCALLTYPE TakeDouble(DOUBLE value) override { return Record("double " + std::to_string(value)); }
  HRESULT STDMETHODCALLTYPE TakeBool(VARIANT_BOOL value) override {
    // Widened as the compiler widens it, which trusts the caller's extension.
    const int widened = value;
    return Record("bool " + std::to_string(widened));
  }
  HRESULT STDMETHODCALLTYPE TakeString(BSTR value) override {
    return Record("string " + kp::Utf16ToUtf8(kp::BstrView(value)) + " of " +
                  std::to_string(SysStringLen(value)));
  }
  HRESULT STDMETHODCALLTYPE TakeColor(OLE_COLOR value) override { return Record("color " + std::to_string(value)); }
  HRESULT STDMETHODCALLTYPE Mixed(LONG a, DOUBLE b, BSTR c, DOUBLE d, VARIANT_BOOL e, FLOAT f,
                                  LONG* result) override {
    *result = 99;
    return Record("mixed " + std::to_string(a) + " " + std::to_string(b) + " " +
                  kp::Utf16ToUtf8(kp::BstrView(c)) + " " + std::to_string(d) + " " +
                  std::to_string(static_cast<int>(e)) + " " + std::to_string(f));
  }
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) override {
    *value = kp::AllocBstr(u"Calc");
    return Record("name");
  }
  HRESULT STDMETHODCALLTYPE get_Rate(DOUBLE* value) override {
    *value = rate;
    return Record("get rate");
  }
  HRESULT STDMETHODCALLTYPE put_Rate(DOUBLE value) override {
    rate = value;
    return Record("put rate " + std::to_string(value));
  }
  HRESULT STDMETHODCALLTYPE Fail() override {
    Record("fail");
    return E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE get_Flag(VARIANT_BOOL* value) override {
    *value = VARIANT_TRUE;
    return Record("flag");
  }
  HRESULT STDMETHODCALLTYPE GetFrame(SAFEARRAY** frame) override {
    *frame = SafeArrayCreateVector(VT_UI1, 0, 3);
    static_cast<uint8_t*>((*frame)->pvData)[2] = 0xAB;
    return Record("frame");
  }
  HRESULT STDMETHODCALLTYPE Scale(LONG tens, LONG units, LONG* result) override {
    *result = tens * 10 + units;
    return Record("scale");
  }
  HRESULT STDMETHODCALLTYPE AllRegisters(LONG i1, DOUBLE d1, LONG i2, DOUBLE d2, DOUBLE d3, LONG i3,
                                         DOUBLE d4, DOUBLE d5, DOUBLE d6, LONG i4, DOUBLE d7,
                                         DOUBLE d8, DOUBLE* result) override {
    // Distinct weights, so any argument in the wrong place changes the sum.
    *result = i1 * 1e0 + i2 * 1e1 + i3 * 1e2 + i4 * 1e3 + d1 * 1e4 + d2 * 1e5 + d3 * 1e6 +
              d4 * 1e7 + d5 * 1e8 + d6 * 1e9 + d7 * 1e10 + d8 * 1e11;
    return Record("all");
  }
  HRESULT STDMETHODCALLTYPE SixLongs(LONG, LONG, LONG, LONG, LONG, LONG) override { return Record("six"); }
  HRESULT STDMETHODCALLTYPE TakeVariant(VARIANT) override { return Record("variant"); }
  HRESULT STDMETHODCALLTYPE get_Picture(IDispatch** picture) override {
    AddRef();
    *picture = this;
    return Record("picture");
  }

  HRESULT Record(std::string call) {
    calls.push_back(std::move(call));
    return S_OK;
  }

  std::vector<std::string> calls;
  double rate = 1.5;
  ULONG refs = 1;
};

enum Member : MEMBERID {
  kTakeLong = 1, kTakeDouble, kTakeBool, kTakeString, kTakeColor, kMixed, kName, kRate, kFail,
  kFlag, kGetFrame, kScale, kAllRegisters, kSixLongs, kTakeVariant, kPicture,
};

kp::TypeDescription CalcInterface() {
  constexpr uint16_t in = PARAMFLAG_FIN;
  constexpr uint16_t retval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
  kp::TypeDescription type;
  type.kind = TKIND_INTERFACE;
  type.guid = {0x5A6B7C8D, 0x9E0F, 0x4A1B, {0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93}};
  type.name = u"ICalc";
  type.typeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
  type.implemented = {{kp::kHrefIDispatch, 0}};
  auto f = [](MEMBERID memid, std::u16string name, INVOKEKIND kind, int slot,
              std::vector<kp::ParameterDescription> params) {
    kp::FunctionDescription d;
    d.memid = memid;
    d.name = std::move(name);
    d.invkind = kind;
    d.vtableOffset = static_cast<int16_t>(slot * sizeof(void*));
    d.params = std::move(params);
    return d;
  };
  type.functions = {
      f(kTakeLong, u"TakeLong", INVOKE_FUNC, 7, {{u"value", VT_I4, in}}),
      f(kTakeDouble, u"TakeDouble", INVOKE_FUNC, 8, {{u"value", VT_R8, in}}),
      f(kTakeBool, u"TakeBool", INVOKE_FUNC, 9, {{u"value", VT_BOOL, in}}),
      f(kTakeString, u"TakeString", INVOKE_FUNC, 10, {{u"value", VT_BSTR, in}}),
      f(kTakeColor, u"TakeColor", INVOKE_FUNC, 11, {{u"value", VT_UI4, in}}),
      f(kMixed, u"Mixed", INVOKE_FUNC, 12,
        {{u"a", VT_I4, in}, {u"b", VT_R8, in}, {u"c", VT_BSTR, in}, {u"d", VT_R8, in},
         {u"e", VT_BOOL, in}, {u"f", VT_R4, in}, {u"result", VT_BYREF | VT_I4, retval}}),
      f(kName, u"Name", INVOKE_PROPERTYGET, 13, {{u"value", VT_BYREF | VT_BSTR, retval}}),
      f(kRate, u"Rate", INVOKE_PROPERTYGET, 14, {{u"value", VT_BYREF | VT_R8, retval}}),
      f(kRate, u"Rate", INVOKE_PROPERTYPUT, 15, {{u"value", VT_R8, in}}),
      f(kFail, u"Fail", INVOKE_FUNC, 16, {}),
      f(kFlag, u"Flag", INVOKE_PROPERTYGET, 17, {{u"value", VT_BYREF | VT_BOOL, retval}}),
      f(kGetFrame, u"GetFrame", INVOKE_FUNC, 18,
        {{u"frame", VT_BYREF | VT_ARRAY | VT_UI1, retval}}),
      f(kScale, u"Scale", INVOKE_FUNC, 19,
        {{u"tens", VT_I4, in}, {u"units", VT_I4, in}, {u"result", VT_BYREF | VT_I4, retval}}),
      f(kAllRegisters, u"AllRegisters", INVOKE_FUNC, 20,
        {{u"i1", VT_I4, in}, {u"d1", VT_R8, in}, {u"i2", VT_I4, in}, {u"d2", VT_R8, in},
         {u"d3", VT_R8, in}, {u"i3", VT_I4, in}, {u"d4", VT_R8, in}, {u"d5", VT_R8, in},
         {u"d6", VT_R8, in}, {u"i4", VT_I4, in}, {u"d7", VT_R8, in}, {u"d8", VT_R8, in},
         {u"result", VT_BYREF | VT_R8, retval}}),
      f(kSixLongs, u"SixLongs", INVOKE_FUNC, 21,
        {{u"a", VT_I4, in}, {u"b", VT_I4, in}, {u"c", VT_I4, in}, {u"d", VT_I4, in},
         {u"e", VT_I4, in}, {u"f", VT_I4, in}}),
      f(kTakeVariant, u"TakeVariant", INVOKE_FUNC, 22, {{u"value", VT_VARIANT, in}}),
      f(kPicture, u"Picture", INVOKE_PROPERTYGET, 23, {{u"picture", VT_BYREF | VT_DISPATCH, retval}}),
  };
  return type;
}

VARIANT I2(SHORT x) { VARIANT v{}; v.vt = VT_I2; v.iVal = x; return v; }
VARIANT I4(LONG x) { VARIANT v{}; v.vt = VT_I4; v.lVal = x; return v; }
VARIANT UI4(ULONG x) { VARIANT v{}; v.vt = VT_UI4; v.ulVal = x; return v; }
VARIANT R8(DOUBLE x) { VARIANT v{}; v.vt = VT_R8; v.dblVal = x; return v; }
VARIANT R4(FLOAT x) { VARIANT v{}; v.vt = VT_R4; v.fltVal = x; return v; }
VARIANT Bool(VARIANT_BOOL x) { VARIANT v{}; v.vt = VT_BOOL; v.boolVal = x; return v; }
VARIANT Str(std::u16string_view text) { VARIANT v{}; v.vt = VT_BSTR; v.bstrVal = kp::AllocBstr(text); return v; }

class TypeInvokeTest : public testing::Test {
 protected:
  void SetUp() override {
    kp::TypeLibDescription lib;
    lib.name = u"CalcLib";
    lib.types = {CalcInterface()};
    ITypeLib* raw = nullptr;
    ASSERT_EQ(kp::CreateTypeLibFromDescription(lib, &raw), S_OK);
    library_.Attach(raw);
    ASSERT_EQ(library_->GetTypeInfo(0, info_.GetAddressOf()), S_OK);
  }

  // Positional arguments in call order, then named ones (value, dispid),
  // laid out as DISPPARAMS wants them: named first, positional reversed.
  HRESULT Invoke(MEMBERID memid, WORD flags, std::vector<VARIANT> positional,
                 std::vector<std::pair<VARIANT, DISPID>> named = {}) {
    std::vector<VARIANT> rgvarg;
    std::vector<DISPID> ids;
    for (auto& [value, id] : named) {
      rgvarg.push_back(value);
      ids.push_back(id);
    }
    for (auto it = positional.rbegin(); it != positional.rend(); ++it) rgvarg.push_back(*it);
    DISPPARAMS params{rgvarg.data(), ids.data(), static_cast<UINT>(rgvarg.size()),
                      static_cast<UINT>(ids.size())};
    result_.Reset();
    std::memset(&excep_, 0, sizeof(excep_));
    argErr_ = 12345;
    const HRESULT hr = info_->Invoke(static_cast<ICalc*>(&calc_), memid, flags, &params,
                                     result_.Get(), &excep_, &argErr_);
    for (VARIANT& v : rgvarg) VariantClear(&v);
    return hr;
  }

  std::string LastCall() const { return calc_.calls.empty() ? "" : calc_.calls.back(); }

  ComPtr<ITypeLib> library_;
  ComPtr<ITypeInfo> info_;
  Calc calc_;
  kp::UniqueVariant result_;
  EXCEPINFO excep_{};
  UINT argErr_ = 0;
};

TEST_F(TypeInvokeTest, EachArgumentIsConvertedToItsParameterType) {
  struct Case {
    MEMBERID memid;
    std::function<VARIANT()> arg;
    std::string call;
  };
  const std::vector<Case> cases = {
      {kTakeLong, [] { return I4(-5); }, "long -5"},
      {kTakeLong, [] { return I2(-7); }, "long -7"},
      {kTakeLong, [] { return Str(u"42"); }, "long 42"},
      {kTakeLong, [] { return R8(2.0); }, "long 2"},
      {kTakeDouble, [] { return R8(1.5); }, "double 1.500000"},
      {kTakeDouble, [] { return I4(3); }, "double 3.000000"},
      {kTakeDouble, [] { return Str(u"2.25"); }, "double 2.250000"},
      // VARIANT_BOOL arrives as the callee reads it: -1, not 65535.
      {kTakeBool, [] { return Bool(VARIANT_TRUE); }, "bool -1"},
      {kTakeBool, [] { return I4(7); }, "bool -1"},
      {kTakeBool, [] { return I4(0); }, "bool 0"},
      {kTakeString, [] { return Str(u"hello"); }, "string hello of 5"},
      {kTakeString, [] { return I4(12); }, "string 12 of 2"},
      {kTakeColor, [] { return UI4(0xFF00FFu); }, "color 16711935"},
      {kTakeColor, [] { return I4(0x00FF00); }, "color 65280"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_EQ(Invoke(c.memid, DISPATCH_METHOD, {c.arg()}), S_OK);
    EXPECT_EQ(LastCall(), c.call);
    EXPECT_EQ(result_->vt, VT_EMPTY);
  }
}

TEST_F(TypeInvokeTest, IntegersAndFloatsInAnyOrderLandInTheirRegisters) {
  ASSERT_EQ(Invoke(kMixed, DISPATCH_METHOD,
                   {I2(1), Str(u"2.5"), Str(u"text"), R8(-4.25), Bool(VARIANT_TRUE), R4(0.5f)}),
            S_OK);
  EXPECT_EQ(LastCall(), "mixed 1 2.500000 text -4.250000 -1 0.500000");
  EXPECT_EQ(result_->vt, VT_I4);
  EXPECT_EQ(result_->lVal, 99);

  // Every register of both files: four integers and the retval pointer,
  // eight doubles.
  ASSERT_EQ(Invoke(kAllRegisters, DISPATCH_METHOD,
                   {I4(1), R8(1), I4(2), R8(2), R8(3), I4(3), R8(4), R8(5), R8(6), I4(4), R8(7),
                    R8(8)}),
            S_OK);
  ASSERT_EQ(result_->vt, VT_R8);
  EXPECT_DOUBLE_EQ(result_->dblVal, 876543214321.0);
}

TEST_F(TypeInvokeTest, PropertyGetsAnswerTheirRetvalAndPutsTakeTheValue) {
  // As a property get, and as clients that cannot tell say it.
  for (const WORD flags : {DISPATCH_PROPERTYGET, WORD{DISPATCH_METHOD | DISPATCH_PROPERTYGET}}) {
    ASSERT_EQ(Invoke(kName, flags, {}), S_OK);
    ASSERT_EQ(result_->vt, VT_BSTR);
    EXPECT_EQ(kp::BstrView(result_->bstrVal), u"Calc");  // the variant owns it now
  }
  ASSERT_EQ(Invoke(kRate, DISPATCH_PROPERTYGET, {}), S_OK);
  ASSERT_EQ(result_->vt, VT_R8);
  EXPECT_EQ(result_->dblVal, 1.5);

  ASSERT_EQ(Invoke(kRate, DISPATCH_PROPERTYPUT, {}, {{I4(3), DISPID_PROPERTYPUT}}), S_OK);
  EXPECT_EQ(LastCall(), "put rate 3.000000");
  ASSERT_EQ(Invoke(kRate, DISPATCH_PROPERTYPUT, {Str(u"0.25")}), S_OK);
  EXPECT_EQ(calc_.rate, 0.25);

  ASSERT_EQ(Invoke(kFlag, DISPATCH_PROPERTYGET, {}), S_OK);
  ASSERT_EQ(result_->vt, VT_BOOL);
  EXPECT_EQ(result_->boolVal, VARIANT_TRUE);

  ASSERT_EQ(Invoke(kGetFrame, DISPATCH_METHOD, {}), S_OK);
  ASSERT_EQ(result_->vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(result_->parray->rgsabound[0].cElements, 3u);
  EXPECT_EQ(static_cast<uint8_t*>(result_->parray->pvData)[2], 0xAB);

  ASSERT_EQ(Invoke(kPicture, DISPATCH_PROPERTYGET, {}), S_OK);
  ASSERT_EQ(result_->vt, VT_DISPATCH);
  EXPECT_EQ(result_->pdispVal, static_cast<IDispatch*>(&calc_));
  EXPECT_EQ(calc_.refs, 2u);
  result_.Reset();
  EXPECT_EQ(calc_.refs, 1u) << "the reference moved to the variant";
}

TEST_F(TypeInvokeTest, ARetvalNobodyAsksForIsFreed) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // Under the leak checker a kept BSTR or array would show.
  EXPECT_EQ(info_->Invoke(static_cast<ICalc*>(&calc_), kName, DISPATCH_PROPERTYGET, &none, nullptr,
                          nullptr, nullptr),
            S_OK);
  EXPECT_EQ(info_->Invoke(static_cast<ICalc*>(&calc_), kGetFrame, DISPATCH_METHOD, &none, nullptr,
                          nullptr, nullptr),
            S_OK);
  EXPECT_EQ(info_->Invoke(static_cast<ICalc*>(&calc_), kPicture, DISPATCH_PROPERTYGET, &none,
                          nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(calc_.refs, 1u);
}

TEST_F(TypeInvokeTest, NamedArgumentsGoToTheirParameters) {
  ASSERT_EQ(Invoke(kScale, DISPATCH_METHOD, {I4(4), I4(2)}), S_OK);
  EXPECT_EQ(result_->lVal, 42);
  ASSERT_EQ(Invoke(kScale, DISPATCH_METHOD, {}, {{I4(2), 1}, {I4(4), 0}}), S_OK);
  EXPECT_EQ(result_->lVal, 42);
  ASSERT_EQ(Invoke(kScale, DISPATCH_METHOD, {I4(4)}, {{I4(2), 1}}), S_OK);
  EXPECT_EQ(result_->lVal, 42);
}

TEST_F(TypeInvokeTest, AFailingMemberBecomesAnException) {
  ASSERT_EQ(Invoke(kFail, DISPATCH_METHOD, {}), DISP_E_EXCEPTION);
  EXPECT_EQ(LastCall(), "fail");
  EXPECT_EQ(excep_.scode, E_ACCESSDENIED);
  EXPECT_EQ(excep_.wCode, 0);
  EXPECT_EQ(excep_.bstrDescription, nullptr);
  EXPECT_EQ(result_->vt, VT_EMPTY);
}

TEST_F(TypeInvokeTest, CallsThatCannotBeMadeAreRefusedBeforeTheMemberRuns) {
  struct Case {
    const char* name;
    MEMBERID memid;
    WORD flags;
    std::function<std::vector<VARIANT>()> positional;
    std::function<std::vector<std::pair<VARIANT, DISPID>>()> named;
    HRESULT expected;
    UINT argErr;  // 12345: not set
  };
  auto none = [] { return std::vector<VARIANT>{}; };
  auto noNames = [] { return std::vector<std::pair<VARIANT, DISPID>>{}; };
  const std::vector<Case> cases = {
      {"no such member", 77, DISPATCH_METHOD, none, noNames, DISP_E_MEMBERNOTFOUND, 12345},
      {"a put of a get-only property", kName, DISPATCH_PROPERTYPUT, [] { return std::vector{Str(u"x")}; }, noNames, DISP_E_MEMBERNOTFOUND, 12345},
      {"a method called as a put", kTakeLong, DISPATCH_PROPERTYPUT, [] { return std::vector{I4(1)}; }, noNames, DISP_E_MEMBERNOTFOUND, 12345},
      {"no invoke kind", kTakeLong, 0, [] { return std::vector{I4(1)}; }, noNames, DISP_E_MEMBERNOTFOUND, 12345},
      {"too few arguments", kTakeLong, DISPATCH_METHOD, none, noNames, DISP_E_BADPARAMCOUNT, 12345},
      {"too many arguments", kTakeLong, DISPATCH_METHOD, [] { return std::vector{I4(1), I4(2)}; }, noNames, DISP_E_BADPARAMCOUNT, 12345},
      {"a string that is no number", kTakeLong, DISPATCH_METHOD, [] { return std::vector{Str(u"abc")}; }, noNames, DISP_E_TYPEMISMATCH, 0},
      // Mixed's second argument sits at index 4 of six reversed ones.
      {"a mismatch among several", kMixed, DISPATCH_METHOD,
       [] { return std::vector{I4(1), Str(u"zz"), Str(u"c"), R8(1), Bool(0), R4(1)}; }, noNames, DISP_E_TYPEMISMATCH, 4},
      {"a value out of range", kTakeColor, DISPATCH_METHOD, [] { return std::vector{I4(-1)}; }, noNames, DISP_E_OVERFLOW, 0},
      {"an unknown named argument", kScale, DISPATCH_METHOD, none,
       [] { return std::vector<std::pair<VARIANT, DISPID>>{{I4(1), 0}, {I4(2), 5}}; }, DISP_E_PARAMNOTFOUND, 1},
      {"a parameter given twice", kScale, DISPATCH_METHOD, [] { return std::vector{I4(1), I4(2)}; },
       [] { return std::vector<std::pair<VARIANT, DISPID>>{{I4(3), 0}}; }, DISP_E_BADPARAMCOUNT, 12345},
      {"a named argument for a positional one", kScale, DISPATCH_METHOD, [] { return std::vector{I4(1)}; },
       [] { return std::vector<std::pair<VARIANT, DISPID>>{{I4(3), 0}}; }, DISP_E_PARAMNOTFOUND, 0},
      {"a missing parameter among named ones", kScale, DISPATCH_METHOD, none,
       [] { return std::vector<std::pair<VARIANT, DISPID>>{{I4(3), 1}}; }, DISP_E_PARAMNOTOPTIONAL, 12345},
      {"the put name on a method", kTakeLong, DISPATCH_METHOD, none,
       [] { return std::vector<std::pair<VARIANT, DISPID>>{{I4(3), DISPID_PROPERTYPUT}}; }, DISP_E_PARAMNOTFOUND, 0},
      {"six integer arguments", kSixLongs, DISPATCH_METHOD,
       [] { return std::vector{I4(1), I4(2), I4(3), I4(4), I4(5), I4(6)}; }, noNames, E_NOTIMPL, 12345},
      {"a VARIANT by value", kTakeVariant, DISPATCH_METHOD, [] { return std::vector{I4(1)}; }, noNames, E_NOTIMPL, 12345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calc_.calls.clear();
    EXPECT_EQ(Invoke(c.memid, c.flags, c.positional(), c.named()), c.expected);
    EXPECT_EQ(argErr_, c.argErr);
    EXPECT_TRUE(calc_.calls.empty()) << calc_.calls.front();
    EXPECT_EQ(result_->vt, VT_EMPTY);
  }
}

TEST_F(TypeInvokeTest, MalformedArgumentBlocksAreRefused) {
  VARIANT arg = I4(1);
  DISPID id = 0;
  ICalc* self = &calc_;
  struct Case {
    const char* name;
    void* instance;
    DISPPARAMS params;
    bool nullParams;
  };
  const std::vector<Case> cases = {
      {"no DISPPARAMS", self, {}, true},
      {"no instance", nullptr, {&arg, nullptr, 1, 0}, false},
      {"arguments without their array", self, {nullptr, nullptr, 1, 0}, false},
      {"more names than arguments", self, {&arg, &id, 1, 2}, false},
      {"names without their array", self, {&arg, nullptr, 1, 1}, false},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT result;
    EXPECT_EQ(info_->Invoke(c.instance, kTakeLong, DISPATCH_METHOD, c.nullParams ? nullptr : &c.params,
                            &result, nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(result.vt, VT_EMPTY);
  }
  EXPECT_TRUE(calc_.calls.empty());
}

// A dispinterface has no vtable members: its calls go to the instance's
// own IDispatch::Invoke.
class EventSink final : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT*, EXCEPINFO*, UINT*) override {
    seen = {id, flags, static_cast<LONG>(params->cArgs), params->rgvarg[0].lVal};
    return S_OK;
  }
  std::vector<LONG> seen;
};

TEST(TypeInvokeDispinterface, ForwardsToTheInstancesInvoke) {
  kp::TypeLibDescription lib;
  kp::TypeDescription events;
  events.kind = TKIND_DISPATCH;
  events.name = u"_ICalcEvents";
  events.implemented = {{kp::kHrefIDispatch, 0}};
  kp::FunctionDescription changed;
  changed.memid = 6;
  changed.name = u"OnChangeEventCount";
  changed.funckind = FUNC_DISPATCH;
  changed.returnType = VT_VOID;
  changed.params = {{u"Count", VT_I4, PARAMFLAG_FIN}};
  events.functions = {changed};
  lib.types = {events};
  ITypeLib* raw = nullptr;
  ASSERT_EQ(kp::CreateTypeLibFromDescription(lib, &raw), S_OK);
  ComPtr<ITypeLib> library = ComPtr<ITypeLib>::Adopt(raw);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(library->GetTypeInfo(0, info.GetAddressOf()), S_OK);

  EventSink sink;
  VARIANT count = I4(3);
  DISPPARAMS params{&count, nullptr, 1, 0};
  EXPECT_EQ(info->Invoke(static_cast<IDispatch*>(&sink), 6, DISPATCH_METHOD, &params, nullptr,
                         nullptr, nullptr),
            S_OK);
  EXPECT_EQ(sink.seen, (std::vector<LONG>{6, DISPATCH_METHOD, 1, 3}));
  sink.seen.clear();
  EXPECT_EQ(info->Invoke(static_cast<IDispatch*>(&sink), 7, DISPATCH_METHOD, &params, nullptr,
                         nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  EXPECT_TRUE(sink.seen.empty());
}

}  // namespace
