#include "control/VideoCaptureMembers.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/ModuleState.h"
#include "platform/com/Automation.h"
#include "support/ControlHarness.h"

namespace kestrova {
namespace {

// One slot of the interface. A property that can be read and written takes two, with the same name
// and DISPID, told apart by kind alone.
struct ExpectedSlot {
  const char* name;
  char kind;  // 'M' method, 'G' property get, 'P' property put
  DISPID dispid;
};

// The interface's slots after IDispatch's seven, in order, with the DISPID
// of each member.
const std::vector<ExpectedSlot> kExpectedSlots = {
    {"StartPreview", 'M', 0x01},
    {"StopPreview", 'M', 0x02},
    {"StartCapture", 'M', 0x03},
    {"StopCapture", 'M', 0x04},
    {"Copy", 'M', 0x05},
    {"GetCurFrame", 'M', 0x07},
    {"SaveCurFrame", 'M', 0x08},
    {"ResetVideoSettings", 'M', 0x09},
    {"GetCaptureDriverNameByIndex", 'M', 0x0B},
    {"GetCaptureDriverVersionByIndex", 'M', 0x0C},
    {"GetVideoWidth", 'M', 0x0D},
    {"GetVideoHeight", 'M', 0x0E},
    {"StartBroadcast", 'M', 0x0F},
    {"StopBroadcast", 'M', 0x10},
    {"GetProfileName", 'M', 0x11},
    {"GetClientIPasString", 'M', 0x12},
    {"GetClientIPasLong", 'M', 0x13},
    {"CaptureDriverCount", 'G', 0x15},
    {"CaptureDriverIndex", 'G', 0x16},
    {"CaptureDriverIndex", 'P', 0x16},
    {"VideoSizeIndex", 'G', 0x17},
    {"VideoSizeIndex", 'P', 0x17},
    {"VideoSizeCount", 'G', 0x1A},
    {"VideoWidth", 'G', 0x1B},
    {"VideoHeight", 'G', 0x1C},
    {"CaptureDriverName", 'G', 0x1F},
    {"CaptureDriverVersion", 'G', 0x20},
    {"IsCapturingNow", 'G', 0x21},
    {"MotionDetectionEnable", 'G', 0x24},
    {"MotionDetectionEnable", 'P', 0x24},
    {"Desaturate", 'G', 0x25},
    {"Desaturate", 'P', 0x25},
    {"Brightness", 'G', 0x26},
    {"Brightness", 'P', 0x26},
    {"Contrast", 'G', 0x27},
    {"Contrast", 'P', 0x27},
    {"MotionDetectionLevel", 'G', 0x28},
    {"MotionDetectionLevel", 'P', 0x28},
    {"MotionDetectionInterval", 'G', 0x29},
    {"MotionDetectionInterval", 'P', 0x29},
    {"JpegQuality", 'G', 0x2B},
    {"JpegQuality", 'P', 0x2B},
    {"ShowDateTime", 'G', 0x2C},
    {"ShowDateTime", 'P', 0x2C},
    {"CapWindowBackColor", 'G', 0x2E},
    {"CapWindowBackColor", 'P', 0x2E},
    {"ProfileIndex", 'G', 0x2F},
    {"ProfileIndex", 'P', 0x2F},
    {"ProfileName", 'G', 0x30},
    {"ProfileCount", 'G', 0x31},
    {"AverageFrameRate", 'G', 0x32},
    {"ProfileVideoWidth", 'G', 0x33},
    {"ProfileVideoHeight", 'G', 0x34},
    {"ProfileVideoFrameRate", 'G', 0x35},
    {"ProfileAudioChannels", 'G', 0x36},
    {"ProfileAudioSamplePerSec", 'G', 0x37},
    {"BroadcastIsRun", 'G', 0x38},
    {"HostAddress", 'G', 0x39},
    {"ComputerName", 'G', 0x3A},
    {"VideoFormat", 'G', 0x3B},
    {"VideoFormat", 'P', 0x3B},
    {"ClientCount", 'G', 0x3C},
    {"EventDetectionEnable", 'G', 0x3D},
    {"EventDetectionEnable", 'P', 0x3D},
    {"StartBackgroundDetect", 'M', 0x3E},
    {"StopBackgroundDetect", 'M', 0x3F},
    {"EventDetectionLevel", 'G', 0x40},
    {"EventDetectionLevel", 'P', 0x40},
    {"EventDetectionMinSquare", 'G', 0x41},
    {"EventDetectionMinSquare", 'P', 0x41},
    {"CaptureToVBPicture", 'M', 0x42},
    {"EventColor", 'G', 0x43},
    {"EventColor", 'P', 0x43},
    {"Gamma", 'G', 0x4A},
    {"Gamma", 'P', 0x4A},
    {"ZoomToFit", 'G', 0x4B},
    {"ZoomToFit", 'P', 0x4B},
    {"ShowVideoSourceDlg", 'M', 0x4C},
};

char KindLetter(MemberKind kind) {
  switch (kind) {
    case MemberKind::Method: return 'M';
    case MemberKind::PropertyGet: return 'G';
    case MemberKind::PropertyPut: return 'P';
  }
  return '?';
}

TEST(MemberTable, FollowsTheSlotOrderWithTheDocumentedDispids) {
  const auto members = VideoCaptureMembers();
  // The loop indexes both lists with i, so a difference in length has to end the test before it
  // reads past the shorter one.
  ASSERT_EQ(members.size(), kExpectedSlots.size());
  for (size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(kExpectedSlots[i].name);
    EXPECT_STREQ(members[i].name, kExpectedSlots[i].name);
    EXPECT_EQ(KindLetter(members[i].kind), kExpectedSlots[i].kind);
    EXPECT_EQ(members[i].dispid, kExpectedSlots[i].dispid);
    // The row calls the member in the interface slot of its position.
    EXPECT_EQ(members[i].slot(), 7 + i);
  }
}

TEST(MemberTable, CountsThirtyEightPropertiesAndTwentyOneMethods) {
  // Sets count names, not rows: CaptureDriverIndex has a get row and a put row but adds one
  // property.
  std::set<std::string> properties;
  std::set<std::string> methods;
  for (const MemberInfo& row : VideoCaptureMembers()) {
    (row.kind == MemberKind::Method ? methods : properties).insert(row.name);
    // Wrapping help in a std::string compares its text; two plain pointers would compare
    // addresses.
    EXPECT_NE(std::string(row.help), "") << row.name;
  }
  EXPECT_EQ(properties.size(), 38u);
  EXPECT_EQ(methods.size(), 21u);
}

// A VARIANT holding a harmless value of the given parameter type.
VARIANT DefaultArgument(VARTYPE type) {
  VARIANT v;
  VariantInit(&v);
  v.vt = type;
  switch (type) {
    case VT_I4: v.lVal = 0; break;
    case VT_UI4: v.ulVal = 0; break;
    case VT_R8: v.dblVal = 1.0; break;
    case VT_BOOL: v.boolVal = VARIANT_FALSE; break;
    case VT_BSTR: v.bstrVal = SysAllocString(u""); break;
    default: break;
  }
  return v;
}

// Calls a row late-bound with harmless arguments; answers the member's own
// HRESULT (taken from the exception information on failure).
HRESULT InvokeRow(IDispatch* target, const MemberInfo& row) {
  std::vector<VARIANT> args;
  for (size_t i = row.paramCount; i-- > 0;) args.push_back(DefaultArgument(row.params[i].type));
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
  WORD flags = DISPATCH_METHOD;
  if (row.kind == MemberKind::PropertyGet) flags = DISPATCH_PROPERTYGET;
  if (row.kind == MemberKind::PropertyPut) {
    flags = DISPATCH_PROPERTYPUT;
    params.rgdispidNamedArgs = &put;
    params.cNamedArgs = 1;
  }
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO exception{};
  UINT argError = 0;
  HRESULT hr = target->Invoke(row.dispid, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result,
                              &exception, &argError);
  if (hr == DISP_E_EXCEPTION) {
    hr = exception.scode;
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
  }
  VariantClear(&result);
  for (VARIANT& v : args) VariantClear(&v);
  return hr;
}

TEST(MemberTable, EveryMemberAnswersSOkCalledThroughItsSlot) {
  test::ControlHarness harness;
  const int32_t level = MotionDetectionLevel().load();
  for (const MemberInfo& row : VideoCaptureMembers()) {
    const std::string name = row.kind == MemberKind::Method        ? std::string(row.name)
                             : row.kind == MemberKind::PropertyGet ? "get_" + std::string(row.name)
                                                                   : "put_" + std::string(row.name);
    EXPECT_EQ(InvokeRow(harness.control, row), S_OK) << name;
  }
  MotionDetectionLevel().store(level);
}

}  // namespace
}  // namespace kestrova
