// The parameters of IVideoCapture as hosts read them from the type library:
// every member's parameter names (ITypeInfo::GetNames), their types and
// their direction flags (the PARAMDESC of each ELEMDESC in GetFuncDesc),
// compared with a table written out by hand from the interface's
// documentation. A named-argument caller and a type-library browser see
// these names, and a binder decides from the flags which parameter is the
// call's value, so a wrong name or a stray flag is a wrong interface.
//
// The library is read the three ways hosts reach it: from the module's
// TYPELIB resource (what a browser and `kestrova typelib` load), from the
// control's own IDispatch::GetTypeInfo, and through the control's
// GetIDsOfNames, which must resolve a parameter's name as the library
// spells it.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/IVideoCapture.h"
#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Resources.h"
#include "platform/com/TypeInfo.h"
#include "platform/com/TypeLibrary.h"
#include "support/ControlHarness.h"

namespace kestrova {
namespace {

constexpr USHORT kNone = PARAMFLAG_NONE;
constexpr USHORT kIn = PARAMFLAG_FIN;
constexpr USHORT kOutRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;

struct ExpectedParam {
  const char* name;
  // The declared type, as Describe below spells a TYPEDESC.
  std::string type;
  USHORT flags;
};

struct ExpectedMember {
  const char* name;
  INVOKEKIND invkind;
  std::vector<ExpectedParam> params;
};

ExpectedMember Method(const char* name, std::vector<ExpectedParam> params = {}) {
  return {name, INVOKE_FUNC, std::move(params)};
}
// A property's get hands its value out as pVal; its put takes it as newVal.
ExpectedMember Get(const char* name, const char* type) {
  return {name, INVOKE_PROPERTYGET, {{"pVal", std::string(type) + "*", kOutRetval}}};
}
ExpectedMember Put(const char* name, const char* type) {
  return {name, INVOKE_PROPERTYPUT, {{"newVal", type, kIn}}};
}

// Every member in slot order. The methods' parameters are as the
// interface's method index lists them: the inputs without a direction flag
// except GetProfileName's Index, which carries in; every out value out and
// retval. The property types are those of the property index (BOOL is
// VARIANT_BOOL, OLE_COLOR an unsigned long, IPictureDisp a dispatch
// interface).
const std::vector<ExpectedMember>& Expected() {
  static const std::vector<ExpectedMember> members = [] {
    std::vector<ExpectedMember> m = {
        Method("StartPreview", {{"pVal", "bool*", kOutRetval}}),
        Method("StopPreview"),
        Method("StartCapture", {{"FileName", "BSTR", kNone}, {"pVal", "bool*", kOutRetval}}),
        Method("StopCapture"),
        Method("Copy"),
        Method("GetCurFrame", {{"pArray", "SAFEARRAY(ubyte)*", kOutRetval}}),
        Method(
            "SaveCurFrame",
            {{"FileName", "BSTR", kNone}, {"Type", "long", kNone}, {"pVal", "bool*", kOutRetval}}),
        Method("ResetVideoSettings"),
        Method("GetCaptureDriverNameByIndex",
               {{"Index", "long", kNone}, {"Name", "BSTR*", kOutRetval}}),
        Method("GetCaptureDriverVersionByIndex",
               {{"Index", "long", kNone}, {"Version", "BSTR*", kOutRetval}}),
        Method("GetVideoWidth", {{"Index", "long", kNone}, {"Width", "long*", kOutRetval}}),
        Method("GetVideoHeight", {{"Index", "long", kNone}, {"Height", "long*", kOutRetval}}),
        Method("StartBroadcast", {{"Port", "long", kNone}, {"pVal", "bool*", kOutRetval}}),
        Method("StopBroadcast"),
        Method("GetProfileName", {{"Index", "long", kIn}, {"ProfileName", "BSTR*", kOutRetval}}),
        Method("GetClientIPasString", {{"Index", "long", kNone}, {"str", "BSTR*", kOutRetval}}),
        Method("GetClientIPasLong", {{"Index", "long", kNone}, {"ip", "long*", kOutRetval}}),
        Get("CaptureDriverCount", "long"),
        Get("CaptureDriverIndex", "long"),
        Put("CaptureDriverIndex", "long"),
        Get("VideoSizeIndex", "long"),
        Put("VideoSizeIndex", "long"),
        Get("VideoSizeCount", "long"),
        Get("VideoWidth", "long"),
        Get("VideoHeight", "long"),
        Get("CaptureDriverName", "BSTR"),
        Get("CaptureDriverVersion", "BSTR"),
        Get("IsCapturingNow", "bool"),
        Get("MotionDetectionEnable", "bool"),
        Put("MotionDetectionEnable", "bool"),
        Get("Desaturate", "bool"),
        Put("Desaturate", "bool"),
        Get("Brightness", "long"),
        Put("Brightness", "long"),
        Get("Contrast", "long"),
        Put("Contrast", "long"),
        Get("MotionDetectionLevel", "long"),
        Put("MotionDetectionLevel", "long"),
        Get("MotionDetectionInterval", "long"),
        Put("MotionDetectionInterval", "long"),
        Get("JpegQuality", "long"),
        Put("JpegQuality", "long"),
        Get("ShowDateTime", "bool"),
        Put("ShowDateTime", "bool"),
        Get("CapWindowBackColor", "ulong"),
        Put("CapWindowBackColor", "ulong"),
        Get("ProfileIndex", "long"),
        Put("ProfileIndex", "long"),
        Get("ProfileName", "BSTR"),
        Get("ProfileCount", "long"),
        Get("AverageFrameRate", "double"),
        Get("ProfileVideoWidth", "long"),
        Get("ProfileVideoHeight", "long"),
        Get("ProfileVideoFrameRate", "double"),
        Get("ProfileAudioChannels", "long"),
        Get("ProfileAudioSamplePerSec", "long"),
        Get("BroadcastIsRun", "bool"),
        Get("HostAddress", "BSTR"),
        Get("ComputerName", "BSTR"),
        Get("VideoFormat", "long"),
        Put("VideoFormat", "long"),
        Get("ClientCount", "long"),
        Get("EventDetectionEnable", "bool"),
        Put("EventDetectionEnable", "bool"),
        Method("StartBackgroundDetect"),
        Method("StopBackgroundDetect"),
        Get("EventDetectionLevel", "long"),
        Put("EventDetectionLevel", "long"),
        Get("EventDetectionMinSquare", "long"),
        Put("EventDetectionMinSquare", "long"),
        Method("CaptureToVBPicture", {{"pVal", "IDispatch*", kOutRetval}}),
        Get("EventColor", "ulong"),
        Put("EventColor", "ulong"),
        Get("Gamma", "double"),
        Put("Gamma", "double"),
        Get("ZoomToFit", "bool"),
        Put("ZoomToFit", "bool"),
        Method("ShowVideoSourceDlg"),
    };
    return m;
  }();
  return members;
}

std::string Describe(const TYPEDESC& type) {
  switch (type.vt) {
    case VT_PTR: return Describe(*type.lptdesc) + "*";
    case VT_SAFEARRAY: return "SAFEARRAY(" + Describe(*type.lptdesc) + ")";
    case VT_I4: return "long";
    case VT_UI4: return "ulong";
    case VT_UI1: return "ubyte";
    case VT_R8: return "double";
    case VT_BOOL: return "bool";
    case VT_BSTR: return "BSTR";
    case VT_DISPATCH: return "IDispatch";
    default: return "vt " + std::to_string(type.vt);
  }
}

std::string FlagText(USHORT flags) {
  std::string text;
  if (flags & PARAMFLAG_FIN) text += "in ";
  if (flags & PARAMFLAG_FOUT) text += "out ";
  if (flags & PARAMFLAG_FRETVAL) text += "retval ";
  if (flags & ~(PARAMFLAG_FIN | PARAMFLAG_FOUT | PARAMFLAG_FRETVAL))
    text += "other(" + std::to_string(flags) + ") ";
  return text.empty() ? "none" : text.substr(0, text.size() - 1);
}

std::string Utf8(BSTR text) { return kp::Utf16ToUtf8(kp::BstrView(text)); }

// Where the dual interface's type information comes from.
enum class Source { ModuleResource, ControlGetTypeInfo };

class TypeLibraryParameters : public testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    if (GetParam() == Source::ModuleResource) {
      const std::u16string path = kp::Utf8ToUtf16(KESTROVA_MODULE_PATH);
      kp::ComPtr<ITypeLib> library;
      ASSERT_EQ(LoadTypeLib(path.c_str(), library.GetAddressOf()), S_OK);
      ASSERT_EQ(library->GetTypeInfoOfGuid(IID_IVideoCapture, info_.GetAddressOf()), S_OK);
    } else {
      harness_ = std::make_unique<test::ControlHarness>();
      ASSERT_EQ(harness_->control->GetTypeInfo(0, LOCALE_USER_DEFAULT, info_.GetAddressOf()), S_OK);
    }
  }

  std::unique_ptr<test::ControlHarness> harness_;
  kp::ComPtr<ITypeInfo> info_;
};

TEST_P(TypeLibraryParameters, EveryMemberHasTheDocumentedParameterTypesAndFlags) {
  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(info_->GetTypeAttr(&attributes), S_OK);
  const UINT count = attributes->cFuncs;
  info_->ReleaseTypeAttr(attributes);
  ASSERT_EQ(count, Expected().size());
  for (UINT i = 0; i < count; ++i) {
    const ExpectedMember& expected = Expected()[i];
    SCOPED_TRACE(std::string(expected.name) + (expected.invkind == INVOKE_PROPERTYPUT   ? " (put)"
                                               : expected.invkind == INVOKE_PROPERTYGET ? " (get)"
                                                                                        : ""));
    FUNCDESC* function = nullptr;
    ASSERT_EQ(info_->GetFuncDesc(i, &function), S_OK);
    EXPECT_EQ(function->invkind, expected.invkind);
    ASSERT_EQ(static_cast<size_t>(function->cParams), expected.params.size());
    for (SHORT p = 0; p < function->cParams; ++p) {
      const ExpectedParam& param = expected.params[static_cast<size_t>(p)];
      const ELEMDESC& element = function->lprgelemdescParam[p];
      EXPECT_EQ(Describe(element.tdesc), param.type) << param.name;
      EXPECT_EQ(FlagText(element.paramdesc.wParamFlags), FlagText(param.flags)) << param.name;
      EXPECT_EQ(element.paramdesc.pparamdescex, nullptr) << param.name;
    }
    EXPECT_EQ(function->cParamsOpt, 0);
    info_->ReleaseFuncDesc(function);
  }
}

// GetNames is asked by DISPID, so for a property it answers its first
// function, the get; the names of every member with a DISPID of its own
// come back whole: the member, then each parameter in order.
TEST_P(TypeLibraryParameters, GetNamesAnswersTheDocumentedParameterNames) {
  std::vector<std::string> seen;
  for (UINT i = 0; i < Expected().size(); ++i) {
    const ExpectedMember& expected = Expected()[i];
    if (expected.invkind == INVOKE_PROPERTYPUT) continue;  // shares the get's DISPID
    SCOPED_TRACE(expected.name);
    FUNCDESC* function = nullptr;
    ASSERT_EQ(info_->GetFuncDesc(i, &function), S_OK);
    const MEMBERID memid = function->memid;
    info_->ReleaseFuncDesc(function);

    BSTR names[8] = {};
    UINT got = 0;
    ASSERT_EQ(info_->GetNames(memid, names, 8, &got), S_OK);
    std::vector<std::string> actual;
    for (UINT n = 0; n < got; ++n) {
      actual.push_back(Utf8(names[n]));
      SysFreeString(names[n]);
    }
    std::vector<std::string> wanted = {expected.name};
    for (const ExpectedParam& param : expected.params) wanted.push_back(param.name);
    EXPECT_EQ(actual, wanted);

    // A short buffer gets the first names only, and nothing past its end.
    BSTR two[3] = {nullptr, nullptr, nullptr};
    ASSERT_EQ(info_->GetNames(memid, two, 2, &got), S_OK);
    EXPECT_EQ(got, std::min<UINT>(2, static_cast<UINT>(wanted.size())));
    EXPECT_EQ(two[2], nullptr);
    for (BSTR& name : two) SysFreeString(name);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, TypeLibraryParameters,
                         testing::Values(Source::ModuleResource, Source::ControlGetTypeInfo),
                         [](const testing::TestParamInfo<Source>& info) {
                           return info.param == Source::ModuleResource ? "ModuleResource"
                                                                       : "ControlGetTypeInfo";
                         });

// The put's value has its own name in the library, which GetNames (asked by
// DISPID) never reaches; a reader of the module's binary form sees it.
TEST(TypeLibraryParametersInResource, EveryFunctionCarriesTheDocumentedNames) {
  std::vector<uint8_t> blob;
  ASSERT_EQ(KpReadModuleResource(KESTROVA_MODULE_PATH, "TYPELIB", 1, blob), S_OK);
  kp::TypeLibDescription library;
  ASSERT_EQ(kp::ParseTypeLib(blob, library), S_OK);
  const kp::TypeDescription* dual = nullptr;
  for (const kp::TypeDescription& type : library.types)
    if (type.guid == IID_IVideoCapture) dual = &type;
  ASSERT_NE(dual, nullptr);
  ASSERT_EQ(dual->functions.size(), Expected().size());
  for (size_t i = 0; i < Expected().size(); ++i) {
    const ExpectedMember& expected = Expected()[i];
    const kp::FunctionDescription& function = dual->functions[i];
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(kp::Utf16ToUtf8(function.name), expected.name);
    std::vector<std::string> actual;
    for (const kp::ParameterDescription& param : function.params)
      actual.push_back(kp::Utf16ToUtf8(param.name));
    std::vector<std::string> wanted;
    for (const ExpectedParam& param : expected.params) wanted.push_back(param.name);
    EXPECT_EQ(actual, wanted);
  }
}

// A named-argument caller asks the control itself for a parameter's DISPID
// by the name the library shows; the control answers what the library's own
// GetIDsOfNames answers, for every parameter of every member, and a name of
// no parameter is unknown to both.
TEST(TypeLibraryParameterNames, TheControlResolvesThemAsTheLibraryDoes) {
  test::ControlHarness harness;
  kp::ComPtr<ITypeInfo> info;
  ASSERT_EQ(harness.control->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.GetAddressOf()), S_OK);
  for (const ExpectedMember& expected : Expected()) {
    SCOPED_TRACE(expected.name);
    const std::u16string member = kp::Utf8ToUtf16(expected.name);
    std::vector<std::u16string> texts = {member};
    for (const ExpectedParam& param : expected.params) texts.push_back(kp::Utf8ToUtf16(param.name));
    texts.push_back(u"NoSuchParameter");
    std::vector<LPOLESTR> names;
    for (std::u16string& text : texts) names.push_back(text.data());
    const UINT count = static_cast<UINT>(names.size());

    std::vector<DISPID> fromControl(count, 12345);
    std::vector<MEMBERID> fromLibrary(count, 12345);
    EXPECT_EQ(harness.control->GetIDsOfNames(IID_NULL, names.data(), count, LOCALE_USER_DEFAULT,
                                             fromControl.data()),
              DISP_E_UNKNOWNNAME);
    EXPECT_EQ(info->GetIDsOfNames(names.data(), count, fromLibrary.data()), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(fromControl, fromLibrary);
    EXPECT_EQ(fromControl.back(), DISPID_UNKNOWN);

    // A method's own parameters, without the stranger, resolve to their
    // positions, the out value's after the inputs'.
    if (expected.invkind != INVOKE_FUNC) continue;
    names.pop_back();
    std::vector<DISPID> ids(names.size(), 12345);
    ASSERT_EQ(
        harness.control->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()),
                                       LOCALE_USER_DEFAULT, ids.data()),
        S_OK);
    for (size_t p = 0; p < expected.params.size(); ++p)
      EXPECT_EQ(ids[p + 1], static_cast<DISPID>(p)) << expected.params[p].name;
  }
}

// Named arguments by the documented names reach the right parameters.
TEST(TypeLibraryParameterNames, NamedArgumentsCallTheMembers) {
  test::ControlHarness harness;
  IDispatch* control = harness.control;
  auto idsOf = [control](std::vector<const char16_t*> texts) {
    std::vector<LPOLESTR> names;
    for (const char16_t* text : texts) names.push_back(const_cast<LPOLESTR>(text));
    std::vector<DISPID> ids(names.size(), DISPID_UNKNOWN);
    EXPECT_EQ(control->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()),
                                     LOCALE_USER_DEFAULT, ids.data()),
              S_OK);
    return ids;
  };

  // GetCaptureDriverNameByIndex(Index:=1) names the second fake driver.
  const std::vector<DISPID> byName = idsOf({u"GetCaptureDriverNameByIndex", u"index"});
  VARIANT index;
  VariantInit(&index);
  index.vt = VT_I4;
  index.lVal = 1;
  DISPPARAMS params{&index, const_cast<DISPID*>(&byName[1]), 1, 1};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(
      control->Invoke(byName[0], IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
      S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(kp::BstrView(result.bstrVal), u"Fake Camera B");
  VariantClear(&result);

  // GetProfileName(Index:=0) answers the first profile's name, as the
  // positional call does.
  const std::vector<DISPID> profile = idsOf({u"GetProfileName", u"Index"});
  index.lVal = 0;
  DISPPARAMS named{&index, const_cast<DISPID*>(&profile[1]), 1, 1};
  ASSERT_EQ(
      control->Invoke(profile[0], IID_NULL, 0, DISPATCH_METHOD, &named, &result, nullptr, nullptr),
      S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  const std::u16string first(kp::BstrView(result.bstrVal));
  VariantClear(&result);
  DISPPARAMS positional{&index, nullptr, 1, 0};
  ASSERT_EQ(control->Invoke(profile[0], IID_NULL, 0, DISPATCH_METHOD, &positional, &result, nullptr,
                            nullptr),
            S_OK);
  EXPECT_EQ(kp::BstrView(result.bstrVal), first);
  EXPECT_FALSE(first.empty());
  VariantClear(&result);

  // The out value is the call's result, not an argument: passed by its name
  // it is refused, and the argument error points at it.
  const std::vector<DISPID> out = idsOf({u"GetProfileName", u"ProfileName"});
  EXPECT_EQ(out[1], 1);
  DISPPARAMS outNamed{&index, const_cast<DISPID*>(&out[1]), 1, 1};
  UINT argError = 99;
  EXPECT_EQ(
      control->Invoke(out[0], IID_NULL, 0, DISPATCH_METHOD, &outNamed, &result, nullptr, &argError),
      DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(argError, 0u);
  EXPECT_EQ(result.vt, VT_EMPTY);
}

}  // namespace
}  // namespace kestrova
