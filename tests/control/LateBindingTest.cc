// Calling the control the way a scripting host does: by name through
// GetIDsOfNames, then Invoke with VARIANT arguments.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/AutomationDispatcher.h"
#include "platform/com/Automation.h"
#include "support/ControlHarness.h"

namespace kestrova {
namespace {

class LateBindingTest : public testing::Test {
 protected:
  IDispatch* d() { return harness.control; }

  DISPID IdOf(const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(d()->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << id;
    return id;
  }

  HRESULT Put(DISPID id, VARIANT value) {
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&value, &named, 1, 1};
    UINT argError = 99;
    const HRESULT hr =
        d()->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, &argError);
    VariantClear(&value);
    return hr;
  }

  // The caller owns the result and has to clear it when it holds a string, an array or an object.
  // With DISPATCH_METHOD as flags this also calls methods that take no arguments.
  VARIANT Get(DISPID id, WORD flags = DISPATCH_PROPERTYGET) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(d()->Invoke(id, IID_NULL, 0, flags, &none, &result, nullptr, nullptr), S_OK);
    return result;
  }

  static VARIANT Long(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
  }
  // Allocates a string that somebody has to free: Put does so for its argument, and a test that
  // passes the VARIANT to Invoke clears it itself.
  static VARIANT Text(const char16_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
  }

  test::ControlHarness harness;
};

TEST_F(LateBindingTest, NamesResolveWithoutRegardToCase) {
  EXPECT_EQ(IdOf(u"JpegQuality"), 0x2B);
  EXPECT_EQ(IdOf(u"jpegquality"), 0x2B);
  EXPECT_EQ(IdOf(u"STARTPREVIEW"), 0x01);
  EXPECT_EQ(IdOf(u"ShowVideoSourceDlg"), 0x4C);
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"NoSuchMember")};
  // Starts at 0 so that DISPID_UNKNOWN afterwards shows the failed lookup wrote its output.
  DISPID id = 0;
  EXPECT_EQ(d()->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  // The name is unknown here too, yet the interface error comes back, so the IID has to be checked
  // before the names are looked up.
  EXPECT_EQ(d()->GetIDsOfNames(IID_IDispatch, unknown, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);
}

TEST_F(LateBindingTest, ParameterNamesResolveToPositions) {
  // The first name is the member and the others are its parameters. A parameter's id is its
  // declared position, not its place in this array: FileName gives 0 and type gives 1 although
  // type is asked for first. One unknown name fails the call, but the ids of the others are still
  // filled in.
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"SaveCurFrame"), const_cast<LPOLESTR>(u"type"),
                      const_cast<LPOLESTR>(u"FileName"), const_cast<LPOLESTR>(u"Quality")};
  DISPID ids[4] = {};
  EXPECT_EQ(d()->GetIDsOfNames(IID_NULL, names, 4, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 0x08);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 0);
  EXPECT_EQ(ids[3], DISPID_UNKNOWN);
}

TEST_F(LateBindingTest, PutAndGetWithArgumentConversion) {
  const DISPID interval = IdOf(u"MotionDetectionInterval");
  EXPECT_EQ(Put(interval, Long(120)), S_OK);
  VARIANT value = Get(interval);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 120);
  // A string holding a number converts, as scripting hosts expect.
  EXPECT_EQ(Put(interval, Text(u"300")), S_OK);
  EXPECT_EQ(Get(interval).lVal, 300);
  // A get called as a method with both flags, as some hosts do.
  EXPECT_EQ(Get(interval, DISPATCH_METHOD | DISPATCH_PROPERTYGET).lVal, 300);

  VARIANT flag;
  VariantInit(&flag);
  flag.vt = VT_I2;
  flag.iVal = 1;  // non-zero is TRUE
  EXPECT_EQ(Put(IdOf(u"MotionDetectionEnable"), flag), S_OK);
  VARIANT enabled = Get(IdOf(u"MotionDetectionEnable"));
  EXPECT_EQ(enabled.vt, VT_BOOL);
  // The 1 that was put comes back as VARIANT_TRUE, which is -1, so the conversion normalises the
  // value instead of copying its bits.
  EXPECT_EQ(enabled.boolVal, VARIANT_TRUE);

  // The rate and the colour are read just for the types a host receives: a double and an unsigned
  // 32-bit integer.
  VARIANT rate = Get(IdOf(u"AverageFrameRate"));
  EXPECT_EQ(rate.vt, VT_R8);
  VARIANT color = Get(IdOf(u"CapWindowBackColor"));
  EXPECT_EQ(color.vt, VT_UI4);
}

TEST_F(LateBindingTest, MethodWithArgumentsAndResult) {
  VARIANT args[1] = {Long(1)};
  DISPPARAMS params{args, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(d()->Invoke(IdOf(u"GetCaptureDriverNameByIndex"), IID_NULL, 0, DISPATCH_METHOD, &params,
                        &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(kp::BstrView(result.bstrVal), u"Fake Camera B");
  VariantClear(&result);

  // The same by name, and by reference.
  LONG index = 0;
  VARIANT byRef;
  VariantInit(&byRef);
  byRef.vt = VT_BYREF | VT_I4;
  byRef.plVal = &index;
  DISPID named = 0;
  DISPPARAMS namedParams{&byRef, &named, 1, 1};
  ASSERT_EQ(
      d()->Invoke(0x0B, IID_NULL, 0, DISPATCH_METHOD, &namedParams, &result, nullptr, nullptr),
      S_OK);
  EXPECT_EQ(kp::BstrView(result.bstrVal), u"Fake Camera A");
  VariantClear(&result);

  // No result asked for: the string is freed, not leaked (ASan tells).
  EXPECT_EQ(d()->Invoke(0x0B, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            S_OK);
}

TEST_F(LateBindingTest, StillsAnswerThroughDispatchWithTheirVariantTypes) {
  // No driver is selected and no preview runs: the opaque black array of
  // the default size, no picture, no file, and the clipboard call succeeds.
  VARIANT array = Get(IdOf(u"GetCurFrame"), DISPATCH_METHOD);
  // Stops the test on a mismatch, because the lines below read through parray.
  ASSERT_EQ(array.vt, VT_ARRAY | VT_UI1);
  ASSERT_NE(array.parray, nullptr);
  EXPECT_EQ(array.parray->rgsabound[0].cElements, 76800u);
  VariantClear(&array);
  VARIANT picture = Get(IdOf(u"CaptureToVBPicture"), DISPATCH_METHOD);
  EXPECT_EQ(picture.vt, VT_DISPATCH);
  // No picture is an object type holding null, not VT_EMPTY.
  EXPECT_EQ(picture.pdispVal, nullptr);
  VariantClear(&picture);
  // Copy gives no result, so the VARIANT stays as VariantInit left it.
  EXPECT_EQ(Get(IdOf(u"Copy"), DISPATCH_METHOD).vt, VT_EMPTY);
  // SaveCurFrame(FileName, Type), arguments in reverse order.
  VARIANT args[2] = {Long(4), Text(u"/nonexistent/still.png")};
  DISPPARAMS params{args, nullptr, 2, 0};
  VARIANT saved;
  VariantInit(&saved);
  ASSERT_EQ(d()->Invoke(IdOf(u"SaveCurFrame"), IID_NULL, 0, DISPATCH_METHOD, &params, &saved,
                        nullptr, nullptr),
            S_OK);
  EXPECT_EQ(saved.vt, VT_BOOL);
  // The file cannot be written, and the member says so in its result: the call itself still
  // answers S_OK, so a host has to look at the returned value.
  EXPECT_EQ(saved.boolVal, VARIANT_FALSE);
  // Invoke leaves the arguments to the caller. Only the string in args[1] owns memory; the number
  // in args[0] does not.
  VariantClear(&args[1]);
}

TEST_F(LateBindingTest, MalformedCallsAreRefusedWithTheDispatchCodes) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  UINT argError = 99;
  struct Case {
    const char* what;
    DISPID id;
    WORD flags;
    HRESULT expected;
  };
  for (const Case& c :
       {Case{"unknown DISPID", 6, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND},
        Case{"gap DISPID", 0x14, DISPATCH_PROPERTYGET, DISP_E_MEMBERNOTFOUND},
        Case{"put of a read-only property", 0x15, DISPATCH_PROPERTYPUT, DISP_E_MEMBERNOTFOUND},
        Case{"missing argument", 0x0B, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT}}) {
    EXPECT_EQ(d()->Invoke(c.id, IID_NULL, 0, c.flags, &none, &result, nullptr, &argError),
              c.expected)
        << c.what;
  }

  VARIANT args[2] = {Long(0), Long(1)};
  DISPPARAMS tooMany{args, nullptr, 2, 0};
  EXPECT_EQ(d()->Invoke(0x0B, IID_NULL, 0, DISPATCH_METHOD, &tooMany, &result, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);

  VARIANT bad = Text(u"not a number");
  DISPPARAMS mismatch{&bad, nullptr, 1, 0};
  EXPECT_EQ(d()->Invoke(0x0B, IID_NULL, 0, DISPATCH_METHOD, &mismatch, &result, nullptr, &argError),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argError, 0u);
  VariantClear(&bad);

  // A put needs its value as the named DISPID_PROPERTYPUT argument.
  VARIANT value = Long(100);
  DISPPARAMS unnamed{&value, nullptr, 1, 0};
  EXPECT_EQ(
      d()->Invoke(0x29, IID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr),
      DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(
      d()->Invoke(0x29, IID_IDispatch, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
      DISP_E_UNKNOWNINTERFACE);
}

TEST_F(LateBindingTest, FailingMemberIsReportedAsAnException) {
  // Every member succeeds on its own thread; called from another one (past
  // the dispatch interface's own thread check) a member answers
  // RPC_E_WRONG_THREAD, which the dispatcher reports.
  const DISPID stop = IdOf(u"StopBroadcast");
  HRESULT withInfo = S_OK, withoutInfo = S_OK;
  EXCEPINFO exception{};
  std::thread([&] {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    withInfo = DispatchInvoke(harness.control, stop, IID_NULL, DISPATCH_METHOD, &none, &result,
                              &exception, nullptr);
    // Without exception information the member's own HRESULT comes back.
    withoutInfo = DispatchInvoke(harness.control, stop, IID_NULL, DISPATCH_METHOD, &none, &result,
                                 nullptr, nullptr);
  }).join();
  EXPECT_EQ(withInfo, DISP_E_EXCEPTION);
  EXPECT_EQ(exception.scode, RPC_E_WRONG_THREAD);
  EXPECT_NE(exception.bstrDescription, nullptr);
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  EXPECT_EQ(withoutInfo, RPC_E_WRONG_THREAD);
}

}  // namespace
}  // namespace kestrova
