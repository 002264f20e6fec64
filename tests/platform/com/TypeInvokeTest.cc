/*
 * Describes a COM interface by hand as type library data, calls its members through
 * ITypeInfo::Invoke, and checks what the members received and what came back. ICalc is the C++
 * side and CalcInterface the described side, and the two must agree on slot and parameter types
 * because each call is built from the description. Calc implements the interface and writes down
 * each call as text, which the tests compare with literals or with the same call made directly
 * from C++. The fixture builds the library, lays out the arguments, makes the call and then frees
 * the arguments. The last part does the same for a dispinterface, whose calls are forwarded to the
 * object's IDispatch::Invoke.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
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
  // IUnknown takes slots 0 to 2 and IDispatch slots 3 to 6, so the first member declared here is
  // slot 7. The declaration order is the vtable order: a member inserted in the middle shifts
  // those after it, and the slot numbers in CalcInterface must then shift too.
  virtual HRESULT STDMETHODCALLTYPE TakeLong(LONG value) = 0;          // slot 7
  virtual HRESULT STDMETHODCALLTYPE TakeDouble(DOUBLE value) = 0;      // 8
  virtual HRESULT STDMETHODCALLTYPE TakeBool(VARIANT_BOOL value) = 0;  // 9
  virtual HRESULT STDMETHODCALLTYPE TakeString(BSTR value) = 0;        // 10
  virtual HRESULT STDMETHODCALLTYPE TakeColor(OLE_COLOR value) = 0;    // 11
  // Integers, pointers and floating-point values alternate, and a FLOAT and a VARIANT_BOOL are
  // narrower than a register, so a call that counted positions without regard to kind would
  // misplace something.
  virtual HRESULT STDMETHODCALLTYPE Mixed(LONG a, DOUBLE b, BSTR c, DOUBLE d, VARIANT_BOOL e,
                                          FLOAT f, LONG* result) = 0;                // 12
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) = 0;                       // 13
  virtual HRESULT STDMETHODCALLTYPE get_Rate(DOUBLE* value) = 0;                     // 14
  virtual HRESULT STDMETHODCALLTYPE put_Rate(DOUBLE value) = 0;                      // 15
  virtual HRESULT STDMETHODCALLTYPE Fail() = 0;                                      // 16
  virtual HRESULT STDMETHODCALLTYPE get_Flag(VARIANT_BOOL* value) = 0;               // 17
  virtual HRESULT STDMETHODCALLTYPE GetFrame(SAFEARRAY** frame) = 0;                 // 18
  virtual HRESULT STDMETHODCALLTYPE Scale(LONG tens, LONG units, LONG* result) = 0;  // 19
  // With the instance pointer and the retval pointer, the four LONGs make six integer arguments
  // beside eight doubles. That is exactly what the System V x86-64 convention passes in registers,
  // so nothing here goes on the stack.
  virtual HRESULT STDMETHODCALLTYPE AllRegisters(LONG i1, DOUBLE d1, LONG i2, DOUBLE d2, DOUBLE d3,
                                                 LONG i3, DOUBLE d4, DOUBLE d5, DOUBLE d6, LONG i4,
                                                 DOUBLE d7, DOUBLE d8,
                                                 DOUBLE* result) = 0;                  // 20
  // The instance pointer makes this seven integer arguments, one more than the six integer
  // registers of System V x86-64, so there the last LONG goes on the stack.
  virtual HRESULT STDMETHODCALLTYPE SixLongs(LONG, LONG, LONG, LONG, LONG, LONG) = 0;  // 21
  virtual HRESULT STDMETHODCALLTYPE TakeVariant(VARIANT value) = 0;                    // 22
  virtual HRESULT STDMETHODCALLTYPE get_Picture(IDispatch** picture) = 0;              // 23
  // One parameter of every type a description may give a parameter passed
  // by value, an in-out pointer and a retval: far more than fit registers.
  virtual HRESULT STDMETHODCALLTYPE EveryType(CHAR i1, BYTE ui1, SHORT i2, USHORT ui2, LONG i4,
                                              ULONG ui4, INT i, UINT u, LONGLONG i8, ULONGLONG ui8,
                                              LONGLONG cy, FLOAT r4, DOUBLE r8, DATE date,
                                              VARIANT_BOOL b, SCODE error, BSTR s, IDispatch* d,
                                              IUnknown* unknown, VARIANT v, SAFEARRAY* array,
                                              LONG* inout,
                                              BSTR* result) = 0;  // 24
  // Seven integers and ten floating-point values interleaved, narrow ones
  // among them, so that both kinds spill onto the stack.
  virtual HRESULT STDMETHODCALLTYPE ManyMixed(LONG i1, FLOAT f1, SHORT i2, DOUBLE d1, DOUBLE d2,
                                              CHAR i3, FLOAT f2, DOUBLE d3, LONGLONG i4, DOUBLE d4,
                                              FLOAT f3, BYTE i5, DOUBLE d5, DOUBLE d6,
                                              VARIANT_BOOL i6, FLOAT f4, ULONG i7,
                                              DOUBLE* result) = 0;           // 25
  virtual HRESULT STDMETHODCALLTYPE OptionalVariant(LONG a, VARIANT b) = 0;  // 26
  // Returns a number where the other members return an HRESULT. Its description says so, and the
  // tests expect the call to be refused and not the number to be taken for a status.
  virtual LONG STDMETHODCALLTYPE Count() = 0;                                // 27
  // Described as a reference to VT_VOID, a retval for which a VARIANT has no type, so the refusal
  // is expected before the member runs.
  virtual HRESULT STDMETHODCALLTYPE GetPointer(void** pointer) = 0;          // 28
  virtual HRESULT STDMETHODCALLTYPE TakeChar(CHAR value) = 0;                // 29
  virtual HRESULT STDMETHODCALLTYPE TakeByte(BYTE value) = 0;                // 30
  virtual HRESULT STDMETHODCALLTYPE TakeUShort(USHORT value) = 0;            // 31
};

// What a callee saw, exactly: floating-point values in hexadecimal, so that
// a single bit out of place shows.
std::string DescribeVariant(const VARIANT& v) {
  std::ostringstream out;
  // The hexfloat setting affects floating-point output alone; vt and the integer cases still print
  // in decimal. For example, an R8 of 0.5 gives "vt 5 0x1p-1".
  out << std::hexfloat << "vt " << v.vt << " ";
  switch (v.vt) {
    case VT_BSTR: out << kp::Utf16ToUtf8(kp::BstrView(v.bstrVal)); break;
    case VT_R8: out << v.dblVal; break;
    // Printed as 32 unsigned bits in hexadecimal without a prefix, so DISP_E_PARAMNOTFOUND reads
    // "80020004".
    case VT_ERROR: out << std::hex << static_cast<uint32_t>(v.scode); break;
    case VT_BYREF | VT_I4: out << *v.plVal; break;
    // Prints the full eight bytes of the value, whatever the type. A VT_I4 of 7 therefore reads as
    // 7 only if the bytes above its four are zero, and stray bytes there would show in the text.
    default: out << v.llVal; break;
  }
  return out.str();
}

// Serves both as the target of calls through the type information and, as a second object, as the
// target of direct calls. The recorded text therefore must not contain anything that differs
// between two objects, such as an address.
class Calc final : public ICalc {
 public:
  // Refuses every interface, so the calls under test have to work with the pointer they are given;
  // a call that depended on a successful query would fail.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Counts without ever deleting, because the tests hold the object by value. The count can then
  // be read after a call to see whether references taken and given back balance.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  // The object's own Invoke refuses, as do its other IDispatch members. A call routed here instead
  // of to the member's vtable slot would return E_NOTIMPL and leave nothing in calls.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE TakeLong(LONG value) override {
    return Record("long " + std::to_string(value));
  }
  HRESULT STDMETHODCALLTYPE TakeDouble(DOUBLE value) override {
    // std::to_string writes six decimals, hence expected texts such as "double 1.500000". Tests
    // that need the exact bits use the members that print in hexfloat.
    return Record("double " + std::to_string(value));
  }
  HRESULT STDMETHODCALLTYPE TakeBool(VARIANT_BOOL value) override {
    // Widened as the compiler widens it, which trusts the caller's extension.
    const int asInt = value;
    return Record("bool " + std::to_string(asInt));
  }
  HRESULT STDMETHODCALLTYPE TakeString(BSTR value) override {
    // The length comes from the BSTR's own length prefix and is recorded beside the text, so a
    // number converted to a string must be a real BSTR: 12 gives "string 12 of 2".
    return Record("string " + kp::Utf16ToUtf8(kp::BstrView(value)) + " of " +
                  std::to_string(SysStringLen(value)));
  }
  HRESULT STDMETHODCALLTYPE TakeColor(OLE_COLOR value) override {
    return Record("color " + std::to_string(value));
  }
  HRESULT STDMETHODCALLTYPE Mixed(LONG a, DOUBLE b, BSTR c, DOUBLE d, VARIANT_BOOL e, FLOAT f,
                                  LONG* result) override {
    *result = 99;
    return Record("mixed " + std::to_string(a) + " " + std::to_string(b) + " " +
                  kp::Utf16ToUtf8(kp::BstrView(c)) + " " + std::to_string(d) + " " +
                  std::to_string(static_cast<int>(e)) + " " + std::to_string(f));
  }
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) override {
    *value = kp::AllocBstr(u"Calc");
    // The string is allocated anew for each call and belongs to the caller afterwards. Whoever
    // receives it, or the invoking code when nobody asks for it, has to free it.
    return Record("name");
  }
  HRESULT STDMETHODCALLTYPE get_Rate(DOUBLE* value) override {
    *value = rate;
    return Record("get rate");
  }
  HRESULT STDMETHODCALLTYPE put_Rate(DOUBLE value) override {
    // Kept as well as recorded, so that a test can compare the stored double itself and not its
    // six-decimal text.
    rate = value;
    return Record("put rate " + std::to_string(value));
  }
  HRESULT STDMETHODCALLTYPE Fail() override {
    // Recorded before failing, so that a test can tell a member that ran and failed from a call
    // refused beforehand. The S_OK that Record returns is dropped here.
    Record("fail");
    return E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE get_Flag(VARIANT_BOOL* value) override {
    *value = VARIANT_TRUE;
    return Record("flag");
  }
  HRESULT STDMETHODCALLTYPE GetFrame(SAFEARRAY** frame) override {
    *frame = SafeArrayCreateVector(VT_UI1, 0, 3);
    // Marks the last of the three bytes, so that a test sees both the element count and the
    // contents survive the move into the result.
    static_cast<uint8_t*>((*frame)->pvData)[2] = 0xAB;
    return Record("frame");
  }
  // The two arguments carry different weights, so a swap shows: 4 and 2 give 42, while 2 and 4
  // would give 24.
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
  HRESULT STDMETHODCALLTYPE SixLongs(LONG a, LONG b, LONG c, LONG d, LONG e, LONG f) override {
    return Record("six " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) +
                  " " + std::to_string(d) + " " + std::to_string(e) + " " + std::to_string(f));
  }
  HRESULT STDMETHODCALLTYPE TakeVariant(VARIANT value) override {
    return Record("variant " + DescribeVariant(value));
  }
  HRESULT STDMETHODCALLTYPE get_Picture(IDispatch** picture) override {
    // The pointer handed out carries a reference of its own, taken before it leaves. The receiver
    // must release it once, which the tests check through refs.
    AddRef();
    *picture = this;
    return Record("picture");
  }

  HRESULT STDMETHODCALLTYPE EveryType(CHAR i1, BYTE ui1, SHORT i2, USHORT ui2, LONG i4, ULONG ui4,
                                      INT i, UINT u, LONGLONG i8, ULONGLONG ui8, LONGLONG cy,
                                      FLOAT r4, DOUBLE r8, DATE date, VARIANT_BOOL b, SCODE error,
                                      BSTR s, IDispatch* d, IUnknown* unknown, VARIANT v,
                                      SAFEARRAY* array, LONG* inout, BSTR* result) override {
    std::ostringstream out;
    // CHAR and BYTE are widened to int because a stream would print them as characters. The
    // interface arguments are recorded as the outcome of a comparison with this object, not as
    // addresses, so two objects each given themselves produce the same text. Of the array, the
    // element count and the element at index 1 are recorded, as in "3:77".
    out << std::hexfloat << "every " << int{i1} << " " << int{ui1} << " " << i2 << " " << ui2 << " "
        << i4 << " " << ui4 << " " << i << " " << u << " " << i8 << " " << ui8 << " " << cy << " "
        << r4 << " " << r8 << " " << date << " " << b << " " << error << " "
        << kp::Utf16ToUtf8(kp::BstrView(s)) << " " << (d == this) << " "
        << (unknown == static_cast<IUnknown*>(this)) << " [" << DescribeVariant(v) << "] "
        << array->rgsabound[0].cElements << ":" << static_cast<LONG*>(array->pvData)[1] << " "
        << *inout;
    *inout += 1;
    *result = kp::AllocBstr(u"done");
    // The text was completed before inout was raised, so it holds the value that came in: 5 is
    // recorded while the caller's variable ends as 6.
    return Record(out.str());
  }
  HRESULT STDMETHODCALLTYPE ManyMixed(LONG i1, FLOAT f1, SHORT i2, DOUBLE d1, DOUBLE d2, CHAR i3,
                                      FLOAT f2, DOUBLE d3, LONGLONG i4, DOUBLE d4, FLOAT f3,
                                      BYTE i5, DOUBLE d5, DOUBLE d6, VARIANT_BOOL i6, FLOAT f4,
                                      ULONG i7, DOUBLE* result) override {
    std::ostringstream out;
    // Each argument is printed in declaration order and the narrow integers as numbers, so a value
    // in the wrong place, cut short or wrongly extended changes the text. The retval adds up the
    // six doubles alone; the four floats are checked through this text.
    out << std::hexfloat << "many " << i1 << " " << f1 << " " << i2 << " " << d1 << " " << d2 << " "
        << int{i3} << " " << f2 << " " << d3 << " " << i4 << " " << d4 << " " << f3 << " "
        << int{i5} << " " << d5 << " " << d6 << " " << i6 << " " << f4 << " " << i7;
    *result = d1 + d2 + d3 + d4 + d5 + d6;
    return Record(out.str());
  }
  HRESULT STDMETHODCALLTYPE OptionalVariant(LONG a, VARIANT b) override {
    return Record("optional " + std::to_string(a) + " " + DescribeVariant(b));
  }
  LONG STDMETHODCALLTYPE Count() override {
    // Leaves a trace although the tests expect the call to be refused: an entry in calls would
    // show that the member ran after all.
    Record("count");
    return 3;
  }
  HRESULT STDMETHODCALLTYPE GetPointer(void** pointer) override {
    *pointer = nullptr;
    return Record("pointer");
  }
  // Each stored widened, which the compiler does with the register as the
  // caller extended it.
  HRESULT STDMETHODCALLTYPE TakeChar(CHAR value) override {
    // Goes through the int member and not straight into the text, so the recorded number is the
    // widened one. CHAR -100 must come back as -100 and not as 156.
    widened = value;
    return Record("char " + std::to_string(widened));
  }
  HRESULT STDMETHODCALLTYPE TakeByte(BYTE value) override {
    widened = value;
    return Record("byte " + std::to_string(widened));
  }
  HRESULT STDMETHODCALLTYPE TakeUShort(USHORT value) override {
    widened = value;
    return Record("ushort " + std::to_string(widened));
  }

  // Returns S_OK so that a member can record and succeed in one statement. Members with another
  // outcome, Fail and Count, ignore the value.
  HRESULT Record(std::string call) {
    calls.push_back(std::move(call));
    return S_OK;
  }

  // One entry per member call, oldest first. Tests read the last one, or clear the list and check
  // that it stays empty.
  std::vector<std::string> calls;
  // The starting value is part of the tests: the first property get expects 1.5 before anything is
  // put.
  double rate = 1.5;
  // Starts at 1 for the reference of whoever holds the object, so a balanced call leaves it at 1
  // again.
  ULONG refs = 1;
  // Volatile, so the compiler has to perform the store and the read back and cannot fold the
  // widening into the formatting that follows.
  volatile int widened = 0;
};

// These are member ids, not vtable slots, though both rise together. kTakeLong is 1 at slot 7 and
// kName is 7 at slot 13, but kRate, 8, covers both slot 14 and slot 15, so from kFail on, 9 at
// slot 16, the distance is seven and not six.
enum Member : MEMBERID {
  kTakeLong = 1,
  kTakeDouble,
  kTakeBool,
  kTakeString,
  kTakeColor,
  kMixed,
  kName,
  kRate,
  kFail,
  kFlag,
  kGetFrame,
  kScale,
  kAllRegisters,
  kSixLongs,
  kTakeVariant,
  kPicture,
  kEveryType,
  kManyMixed,
  kOptionalVariant,
  kCount,
  kGetPointer,
  kTakeChar,
  kTakeByte,
  kTakeUShort,
};

// Builds the description by hand to mirror ICalc. The compiler does not compare the two, so a
// changed signature or order there must be repeated here; otherwise a call would jump through the
// wrong slot or pass arguments of the wrong kind.
kp::TypeDescription CalcInterface() {
  constexpr uint16_t in = PARAMFLAG_FIN;
  constexpr uint16_t retval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
  kp::TypeDescription type;
  type.kind = TKIND_INTERFACE;
  type.guid = {0x5A6B7C8D, 0x9E0F, 0x4A1B, {0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93}};
  type.name = u"ICalc";
  type.typeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
  // The base interface is IDispatch, whose seven slots come before the first member described
  // below.
  type.implemented = {{kp::kHrefIDispatch, 0}};
  // Turns one table row into a function description. The return type is left at its default here
  // and changed afterwards for the one member that differs.
  auto f = [](MEMBERID memid, std::u16string name, INVOKEKIND kind, int slot,
              std::vector<kp::ParameterDescription> params) {
    kp::FunctionDescription d;
    d.memid = memid;
    d.name = std::move(name);
    d.invkind = kind;
    // The description wants a byte offset and not an index: with eight-byte pointers slot 7
    // becomes 56 and the last slot, 31, becomes 248, well within int16_t.
    d.vtableOffset = static_cast<int16_t>(slot * sizeof(void*));
    d.params = std::move(params);
    return d;
  };
  // The rows follow the order of ICalc. Rate appears twice under one member id, as a get at slot
  // 14 and as a put at slot 15, so the id alone does not pick a function; the invoke flags have to
  // decide. Retvals are described as VT_BYREF of the type the result is to have.
  type.functions = {
      f(kTakeLong, u"TakeLong", INVOKE_FUNC, 7, {{u"value", VT_I4, in}}),
      f(kTakeDouble, u"TakeDouble", INVOKE_FUNC, 8, {{u"value", VT_R8, in}}),
      f(kTakeBool, u"TakeBool", INVOKE_FUNC, 9, {{u"value", VT_BOOL, in}}),
      f(kTakeString, u"TakeString", INVOKE_FUNC, 10, {{u"value", VT_BSTR, in}}),
      f(kTakeColor, u"TakeColor", INVOKE_FUNC, 11, {{u"value", VT_UI4, in}}),
      f(kMixed, u"Mixed", INVOKE_FUNC, 12,
        {{u"a", VT_I4, in},
         {u"b", VT_R8, in},
         {u"c", VT_BSTR, in},
         {u"d", VT_R8, in},
         {u"e", VT_BOOL, in},
         {u"f", VT_R4, in},
         {u"result", VT_BYREF | VT_I4, retval}}),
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
        {{u"i1", VT_I4, in},
         {u"d1", VT_R8, in},
         {u"i2", VT_I4, in},
         {u"d2", VT_R8, in},
         {u"d3", VT_R8, in},
         {u"i3", VT_I4, in},
         {u"d4", VT_R8, in},
         {u"d5", VT_R8, in},
         {u"d6", VT_R8, in},
         {u"i4", VT_I4, in},
         {u"d7", VT_R8, in},
         {u"d8", VT_R8, in},
         {u"result", VT_BYREF | VT_R8, retval}}),
      f(kSixLongs, u"SixLongs", INVOKE_FUNC, 21,
        {{u"a", VT_I4, in},
         {u"b", VT_I4, in},
         {u"c", VT_I4, in},
         {u"d", VT_I4, in},
         {u"e", VT_I4, in},
         {u"f", VT_I4, in}}),
      f(kTakeVariant, u"TakeVariant", INVOKE_FUNC, 22, {{u"value", VT_VARIANT, in}}),
      f(kPicture, u"Picture", INVOKE_PROPERTYGET, 23,
        {{u"picture", VT_BYREF | VT_DISPATCH, retval}}),
      f(kEveryType, u"EveryType", INVOKE_FUNC, 24,
        {{u"i1", VT_I1, in},
         {u"ui1", VT_UI1, in},
         {u"i2", VT_I2, in},
         {u"ui2", VT_UI2, in},
         {u"i4", VT_I4, in},
         {u"ui4", VT_UI4, in},
         {u"i", VT_INT, in},
         {u"u", VT_UINT, in},
         {u"i8", VT_I8, in},
         {u"ui8", VT_UI8, in},
         {u"cy", VT_CY, in},
         {u"r4", VT_R4, in},
         {u"r8", VT_R8, in},
         {u"date", VT_DATE, in},
         {u"b", VT_BOOL, in},
         {u"error", VT_ERROR, in},
         {u"s", VT_BSTR, in},
         {u"d", VT_DISPATCH, in},
         {u"unknown", VT_UNKNOWN, in},
         {u"v", VT_VARIANT, in},
         {u"array", VT_ARRAY | VT_I4, in},
         {u"inout", VT_BYREF | VT_I4, PARAMFLAG_FIN | PARAMFLAG_FOUT},
         {u"result", VT_BYREF | VT_BSTR, retval}}),
      f(kManyMixed, u"ManyMixed", INVOKE_FUNC, 25,
        {{u"i1", VT_I4, in},
         {u"f1", VT_R4, in},
         {u"i2", VT_I2, in},
         {u"d1", VT_R8, in},
         {u"d2", VT_R8, in},
         {u"i3", VT_I1, in},
         {u"f2", VT_R4, in},
         {u"d3", VT_R8, in},
         {u"i4", VT_I8, in},
         {u"d4", VT_R8, in},
         {u"f3", VT_R4, in},
         {u"i5", VT_UI1, in},
         {u"d5", VT_R8, in},
         {u"d6", VT_R8, in},
         {u"i6", VT_BOOL, in},
         {u"f4", VT_R4, in},
         {u"i7", VT_UI4, in},
         {u"result", VT_BYREF | VT_R8, retval}}),
      f(kOptionalVariant, u"OptionalVariant", INVOKE_FUNC, 26,
        {{u"a", VT_I4, in}, {u"b", VT_VARIANT, PARAMFLAG_FIN | PARAMFLAG_FOPT}}),
      f(kCount, u"Count", INVOKE_FUNC, 27, {}),
      f(kGetPointer, u"GetPointer", INVOKE_FUNC, 28, {{u"pointer", VT_BYREF | VT_VOID, retval}}),
      f(kTakeChar, u"TakeChar", INVOKE_FUNC, 29, {{u"value", VT_I1, in}}),
      f(kTakeByte, u"TakeByte", INVOKE_FUNC, 30, {{u"value", VT_UI1, in}}),
      f(kTakeUShort, u"TakeUShort", INVOKE_FUNC, 31, {{u"value", VT_UI2, in}}),
  };
  // Found by member id and not by position, so rows can be added to the table without disturbing
  // this.
  for (kp::FunctionDescription& function : type.functions)
    if (function.memid == kCount) function.returnType = VT_I4;
  return type;
}

// This and the makers below start from a value-initialized VARIANT and then set the tag and the
// one matching field. The tag has to match the field written, since the conversions go by vt.
VARIANT I2(SHORT x) {
  VARIANT v{};
  v.vt = VT_I2;
  v.iVal = x;
  return v;
}
VARIANT I4(LONG x) {
  VARIANT v{};
  v.vt = VT_I4;
  v.lVal = x;
  return v;
}
VARIANT UI4(ULONG x) {
  VARIANT v{};
  v.vt = VT_UI4;
  v.ulVal = x;
  return v;
}
VARIANT R8(DOUBLE x) {
  VARIANT v{};
  v.vt = VT_R8;
  v.dblVal = x;
  return v;
}
VARIANT R4(FLOAT x) {
  VARIANT v{};
  v.vt = VT_R4;
  v.fltVal = x;
  return v;
}
// Takes the VARIANT_BOOL as it is, without normalizing it: true is VARIANT_TRUE, which is -1.
VARIANT Bool(VARIANT_BOOL x) {
  VARIANT v{};
  v.vt = VT_BOOL;
  v.boolVal = x;
  return v;
}
// Allocates a BSTR that the returned variant owns. It has to be cleared exactly once; passed to
// the fixture's Invoke, it is cleared there.
VARIANT Str(std::u16string_view text) {
  VARIANT v{};
  v.vt = VT_BSTR;
  v.bstrVal = kp::AllocBstr(text);
  return v;
}
// A variant of type vt holding value's bits.
template <typename T>
VARIANT Of(VARTYPE vt, T value) {
  // The value is copied into the eight bytes of llVal, so a larger type would write past that
  // field.
  static_assert(sizeof(T) <= sizeof(LONGLONG));
  VARIANT v{};
  v.vt = vt;
  // Copies the bits without conversion, so a DATE stays a double's bits and a pointer stays an
  // address. No string is copied and no reference added: a caller wrapping an interface pointer
  // must supply the reference that clearing the variant will release.
  std::memcpy(&v.llVal, &value, sizeof(T));
  return v;
}
// Three elements with the marked one in the middle, where EveryType looks for it. The caller owns
// the array, either directly or through the variant it is put into.
SAFEARRAY* LongArray(LONG second) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, 3);
  static_cast<LONG*>(array->pvData)[1] = second;
  return array;
}

// Each test gets a fresh library, type information and Calc, so recorded calls, the rate and the
// reference count start over.
class TypeInvokeTest : public testing::Test {
 protected:
  void SetUp() override {
    kp::TypeLibDescription lib;
    lib.name = u"CalcLib";
    lib.types = {CalcInterface()};
    ITypeLib* raw = nullptr;
    // The fatal assertions matter here: when SetUp fails this way, GoogleTest skips the test body,
    // so the tests can use info_ without checking it.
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
    // Named arguments lead the array because rgdispidNamedArgs[i] names rgvarg[i]. Both vectors
    // are filled in step to keep that pairing.
    for (auto& [value, id] : named) {
      rgvarg.push_back(value);
      ids.push_back(id);
    }
    // Reversing puts the last positional argument first: for 4, 2 the array holds 2, 4. An
    // argument index reported by a call refers to this layout and not to the order the test wrote.
    for (auto it = positional.rbegin(); it != positional.rend(); ++it) rgvarg.push_back(*it);
    DISPPARAMS params{rgvarg.data(), ids.data(), static_cast<UINT>(rgvarg.size()),
                      static_cast<UINT>(ids.size())};
    // Frees what the previous call returned and leaves the variant empty, so that a result seen
    // afterwards comes from this call.
    result_.Reset();
    std::memset(&excep_, 0, sizeof(excep_));
    // A marker that is no valid index for these calls. Finding it unchanged shows that the call
    // reported no particular argument.
    argErr_ = 12345;
    // The instance travels as an untyped pointer and the described slots count from ICalc's
    // vtable, so it is cast to that interface before the type is lost.
    const HRESULT hr = info_->Invoke(static_cast<ICalc*>(&calc_), memid, flags, &params,
                                     result_.Get(), &excep_, &argErr_);
    // The arguments belong to this method once passed in, whether the call succeeded or not, so
    // tests hand over fresh variants each time. Clearing a VT_BYREF variant does not free what it
    // refers to; that stays with the test.
    for (VARIANT& v : rgvarg) VariantClear(&v);
    return hr;
  }

  // Gives an empty string when nothing was called, so a comparison fails with a readable message
  // where back() on an empty vector would be undefined.
  std::string LastCall() const { return calc_.calls.empty() ? "" : calc_.calls.back(); }

  ComPtr<ITypeLib> library_;
  ComPtr<ITypeInfo> info_;
  Calc calc_;
  // Declared after calc_ and therefore destroyed before it. A result still holding the Calc's
  // interface pointer can then release it while the object exists.
  kp::UniqueVariant result_;
  EXCEPINFO excep_{};
  UINT argErr_ = 0;
};

TEST_F(TypeInvokeTest, EachArgumentIsConvertedToItsParameterType) {
  struct Case {
    MEMBERID memid;
    // A function and not a value, because Invoke clears its arguments: each use needs a newly made
    // variant, above all for strings.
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
      // Narrow values arrive extended as their own type is signed or not.
      {kTakeChar, [] { return Of(VT_I1, CHAR{-100}); }, "char -100"},
      {kTakeChar, [] { return I4(-1); }, "char -1"},
      {kTakeByte, [] { return Of(VT_UI1, BYTE{200}); }, "byte 200"},
      {kTakeUShort, [] { return Of(VT_UI2, USHORT{60000}); }, "ushort 60000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_EQ(Invoke(c.memid, DISPATCH_METHOD, {c.arg()}), S_OK);
    EXPECT_EQ(LastCall(), c.call);
    // The members in this table have no retval, so even with a result variant supplied the call
    // must leave it empty.
    EXPECT_EQ(result_->vt, VT_EMPTY);
  }
}

TEST_F(TypeInvokeTest, IntegersAndFloatsInAnyOrderLandInTheirRegisters) {
  // Four of the six arguments already have their parameter's type. The I2 has to become a LONG and
  // the string "2.5" a double, while "text" stays a string, so conversion and placement are tested
  // together.
  ASSERT_EQ(Invoke(kMixed, DISPATCH_METHOD,
                   {I2(1), Str(u"2.5"), Str(u"text"), R8(-4.25), Bool(VARIANT_TRUE), R4(0.5f)}),
            S_OK);
  EXPECT_EQ(LastCall(), "mixed 1 2.500000 text -4.250000 -1 0.500000");
  EXPECT_EQ(result_->vt, VT_I4);
  // Mixed writes 99 whatever its arguments, so this checks the retval pointer separately from the
  // six values.
  EXPECT_EQ(result_->lVal, 99);

  // Every register of both files: four integers and the retval pointer,
  // eight doubles.
  ASSERT_EQ(
      Invoke(kAllRegisters, DISPATCH_METHOD,
             {I4(1), R8(1), I4(2), R8(2), R8(3), I4(3), R8(4), R8(5), R8(6), I4(4), R8(7), R8(8)}),
      S_OK);
  ASSERT_EQ(result_->vt, VT_R8);
  // Each argument has its own decimal place. The integers 1, 2, 3, 4 weighted from 1 to 1000 give
  // 4321, and the doubles 1 to 8 weighted from 1e4 to 1e11 give 876543210000, so the sum reads as
  // the argument order and a swap of two changes its digits.
  EXPECT_DOUBLE_EQ(result_->dblVal, 876543214321.0);
}

// Beyond what fits the argument registers, each argument arrives where a
// call the compiler makes from C++ puts it: the member records what it saw,
// and a direct call with the same values must record the same.
TEST_F(TypeInvokeTest, ArgumentsBeyondTheRegistersArriveAsADirectCallPassesThem) {
  // A separate object for the calls compiled from C++, so that its record can be compared with
  // that of calc_ without mixing the two.
  Calc direct;

  ASSERT_EQ(Invoke(kSixLongs, DISPATCH_METHOD, {I4(1), I4(-2), I4(3), I4(-4), I4(5), I4(-6)}),
            S_OK);
  direct.SixLongs(1, -2, 3, -4, 5, -6);
  EXPECT_EQ(LastCall(), direct.calls.back());
  // The literal pins the expected text as well, so the test does not rest on the two calls
  // agreeing alone.
  EXPECT_EQ(LastCall(), "six 1 -2 3 -4 5 -6");

  // The values are chosen to expose damage: 0.1f and 1.0 / 3 have no exact binary form, 5e-310 is
  // below the normal range of a double, -0.0 differs from 0.0 by its sign bit, and 250 and
  // 4000000000 would turn negative if treated as signed in their own width.
  ASSERT_EQ(Invoke(kManyMixed, DISPATCH_METHOD,
                   {I4(-100000), R4(0.1f), I2(-300), R8(1.0 / 3), R8(-2.5e300), Of(VT_I1, CHAR{-7}),
                    R4(-3.75f), R8(5e-310), Of(VT_I8, LONGLONG{-1234567890123456789}), R8(7.125),
                    R4(1e30f), Of(VT_UI1, BYTE{250}), R8(-0.0), R8(9.5), Bool(VARIANT_TRUE),
                    R4(-1e-30f), UI4(4000000000u)}),
            S_OK);
  double directSum = 0;
  direct.ManyMixed(-100000, 0.1f, -300, 1.0 / 3, -2.5e300, -7, -3.75f, 5e-310, -1234567890123456789,
                   7.125, 1e30f, 250, -0.0, 9.5, VARIANT_TRUE, -1e-30f, 4000000000u, &directSum);
  EXPECT_EQ(LastCall(), direct.calls.back());
  ASSERT_EQ(result_->vt, VT_R8);
  // Exact equality is right here: both sums come from the same additions in the same order. Since
  // -2.5e300 swamps the other doubles in the sum, the recorded text is what tells those apart.
  EXPECT_EQ(result_->dblVal, directSum);

  // Each call raises the variable it is given by one, so the two calls need one each; sharing a
  // variable would make the second record 6 instead of 5.
  LONG inout = 5;
  LONG directInout = 5;
  calc_.AddRef();  // the argument's own reference, released with it
  // The direct call needs an array of its own, because the one wrapped for Invoke is destroyed
  // when the arguments are cleared.
  SAFEARRAY* directArray = LongArray(77);
  // Each argument already has the type its parameter is described with, so what is tested is
  // passing and not conversion. Several values fit only their own signedness, such as 60000 as
  // USHORT, 3000000000 as UINT and 18000000000000000000 as ULONGLONG. The last argument is a
  // reference, which has to reach the member as the address of inout.
  ASSERT_EQ(Invoke(kEveryType, DISPATCH_METHOD,
                   {Of(VT_I1, CHAR{-100}),
                    Of(VT_UI1, BYTE{200}),
                    I2(-30000),
                    Of(VT_UI2, USHORT{60000}),
                    I4(-2000000000),
                    UI4(4000000000u),
                    Of(VT_INT, INT{-7}),
                    Of(VT_UINT, UINT{3000000000u}),
                    Of(VT_I8, LONGLONG{-9000000000000000000}),
                    Of(VT_UI8, ULONGLONG{18000000000000000000u}),
                    Of(VT_CY, LONGLONG{123456789012}),
                    R4(0.1f),
                    R8(-1e-300),
                    Of(VT_DATE, DATE{45000.5}),
                    Bool(VARIANT_TRUE),
                    Of(VT_ERROR, E_FAIL),
                    Str(u"text"),
                    Of(VT_DISPATCH, static_cast<IDispatch*>(&calc_)),
                    Of(VT_UNKNOWN, static_cast<IUnknown*>(nullptr)),
                    R8(2.5),
                    Of(VT_ARRAY | VT_I4, LongArray(77)),
                    Of(VT_BYREF | VT_I4, &inout)}),
            S_OK);
  kp::UniqueBstr text(kp::AllocBstr(u"text"));
  VARIANT v = R8(2.5);
  BSTR directResult = nullptr;
  // Passes the object itself as its IDispatch and null as its IUnknown, as the other call did with
  // calc_, so both records hold 1 and 0 for the two comparisons.
  direct.EveryType(-100, 200, -30000, 60000, -2000000000, 4000000000u, -7, 3000000000u,
                   -9000000000000000000, 18000000000000000000u, 123456789012, 0.1f, -1e-300,
                   45000.5, VARIANT_TRUE, E_FAIL, text.Get(), &direct, nullptr, v, directArray,
                   &directInout, &directResult);
  // A direct call leaves the returned string and the array to the test, with no result variant or
  // argument clearing to free them.
  SysFreeString(directResult);
  SafeArrayDestroy(directArray);
  EXPECT_EQ(LastCall(), direct.calls.back());
  // The increment reached the test's own variable, so the member received its address and not that
  // of a temporary copy.
  EXPECT_EQ(inout, 6);
  ASSERT_EQ(result_->vt, VT_BSTR);
  EXPECT_EQ(kp::BstrView(result_->bstrVal), u"done");
  EXPECT_EQ(calc_.refs, 1u) << "the converted interface argument was released";
}

TEST_F(TypeInvokeTest, AVariantByValueIsTheCallersVariant) {
  // Owned by the test throughout. The case that refers to it passes its address, and clearing that
  // reference leaves the string alive until the VariantClear after the loop.
  VARIANT referenced = Str(u"named");
  LONG number = 5;
  struct Case {
    const char* name;
    std::function<VARIANT()> arg;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"a number", [] { return I4(7); }, "variant vt 3 7"},
      {"a string the caller keeps", [] { return Str(u"text"); }, "variant vt 8 text"},
      {"a reference to a variant, as the variant it names",
       [&] { return Of(VT_BYREF | VT_VARIANT, &referenced); }, "variant vt 8 named"},
      {"a reference to a number, as it is", [&] { return Of(VT_BYREF | VT_I4, &number); },
       "variant vt 16387 5"},
  };
  // In the expected texts vt 3 is VT_I4 and vt 8 is VT_BSTR. 16387 is 16384 + 3, VT_BYREF with
  // VT_I4, which shows that a reference to a number keeps its reference flag while a reference to
  // a variant is resolved.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Invoke(kTakeVariant, DISPATCH_METHOD, {c.arg()}), S_OK);
    EXPECT_EQ(LastCall(), c.call);
    Calc direct;
    VARIANT same = c.arg();
    // The direct call has to follow the reference itself, since C++ would otherwise pass the outer
    // variant with its VT_BYREF tag. This is the step expected of Invoke for the same argument.
    direct.TakeVariant(same.vt == (VT_BYREF | VT_VARIANT) ? *same.pvarVal : same);
    VariantClear(&same);
    EXPECT_EQ(LastCall(), direct.calls.back());
  }
  VariantClear(&referenced);

  // An omitted optional VARIANT is the missing marker, whether left out or
  // given as the marker.
  ASSERT_EQ(Invoke(kOptionalVariant, DISPATCH_METHOD, {I4(1)}), S_OK);
  // vt 10 is VT_ERROR and 80020004 is DISP_E_PARAMNOTFOUND, the marker automation uses for an
  // argument that was not given.
  EXPECT_EQ(LastCall(), "optional 1 vt 10 80020004");
  ASSERT_EQ(Invoke(kOptionalVariant, DISPATCH_METHOD, {I4(2), Of(VT_ERROR, DISP_E_PARAMNOTFOUND)}),
            S_OK);
  EXPECT_EQ(LastCall(), "optional 2 vt 10 80020004");
  ASSERT_EQ(Invoke(kOptionalVariant, DISPATCH_METHOD, {I4(3), R8(0.5)}), S_OK);
  EXPECT_EQ(LastCall(), "optional 3 vt 5 0x1p-1");
}

TEST_F(TypeInvokeTest, PropertyGetsAnswerTheirRetvalAndPutsTakeTheValue) {
  // As a property get, and as clients that cannot tell say it.
  for (const WORD flags : {DISPATCH_PROPERTYGET, WORD{DISPATCH_METHOD | DISPATCH_PROPERTYGET}}) {
    // The same answer is expected for both flag values: a property get must also be found when the
    // method flag is set beside the property flag.
    ASSERT_EQ(Invoke(kName, flags, {}), S_OK);
    ASSERT_EQ(result_->vt, VT_BSTR);
    EXPECT_EQ(kp::BstrView(result_->bstrVal), u"Calc");  // the variant owns it now
  }
  ASSERT_EQ(Invoke(kRate, DISPATCH_PROPERTYGET, {}), S_OK);
  ASSERT_EQ(result_->vt, VT_R8);
  EXPECT_EQ(result_->dblVal, 1.5);

  // The usual form of a property put: the new value is named DISPID_PROPERTYPUT. The integer 3
  // must also be converted to the double that the put takes.
  ASSERT_EQ(Invoke(kRate, DISPATCH_PROPERTYPUT, {}, {{I4(3), DISPID_PROPERTYPUT}}), S_OK);
  EXPECT_EQ(LastCall(), "put rate 3.000000");
  // The same put with the value as a plain positional argument, which has to be accepted too, here
  // with a string to convert.
  ASSERT_EQ(Invoke(kRate, DISPATCH_PROPERTYPUT, {Str(u"0.25")}), S_OK);
  EXPECT_EQ(calc_.rate, 0.25);

  ASSERT_EQ(Invoke(kFlag, DISPATCH_PROPERTYGET, {}), S_OK);
  ASSERT_EQ(result_->vt, VT_BOOL);
  EXPECT_EQ(result_->boolVal, VARIANT_TRUE);

  ASSERT_EQ(Invoke(kGetFrame, DISPATCH_METHOD, {}), S_OK);
  // The parameter is described with VT_BYREF as well, because the member writes through a pointer.
  // The result must lose that flag, since it holds the array itself.
  ASSERT_EQ(result_->vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(result_->parray->rgsabound[0].cElements, 3u);
  EXPECT_EQ(static_cast<uint8_t*>(result_->parray->pvData)[2], 0xAB);

  ASSERT_EQ(Invoke(kPicture, DISPATCH_PROPERTYGET, {}), S_OK);
  ASSERT_EQ(result_->vt, VT_DISPATCH);
  EXPECT_EQ(result_->pdispVal, static_cast<IDispatch*>(&calc_));
  // One reference for the holder and the one get_Picture took. A 3 would mean that the pointer had
  // been referenced again on its way into the result.
  EXPECT_EQ(calc_.refs, 2u);
  result_.Reset();
  EXPECT_EQ(calc_.refs, 1u) << "the reference moved to the variant";
}

TEST_F(TypeInvokeTest, ARetvalNobodyAsksForIsFreed) {
  // Null arrays are fine when both counts are zero. The null result passed below is what makes
  // each call dispose of its retval itself.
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
  // get_Picture raised the count to 2, so finding 1 shows that the unwanted interface was
  // released. This is checked directly, without a leak checker.
  EXPECT_EQ(calc_.refs, 1u);
}

TEST_F(TypeInvokeTest, NamedArgumentsGoToTheirParameters) {
  ASSERT_EQ(Invoke(kScale, DISPATCH_METHOD, {I4(4), I4(2)}), S_OK);
  EXPECT_EQ(result_->lVal, 42);
  // A parameter's name here is its zero-based position, so 1 is units and 0 is tens. The pairs are
  // given in reverse of the declaration, and 42 shows that the ids decide and not the order.
  ASSERT_EQ(Invoke(kScale, DISPATCH_METHOD, {}, {{I4(2), 1}, {I4(4), 0}}), S_OK);
  EXPECT_EQ(result_->lVal, 42);
  // A positional argument fills tens, and the named one supplies units, the parameter left over.
  ASSERT_EQ(Invoke(kScale, DISPATCH_METHOD, {I4(4)}, {{I4(2), 1}}), S_OK);
  EXPECT_EQ(result_->lVal, 42);
}

TEST_F(TypeInvokeTest, AFailingMemberBecomesAnException) {
  ASSERT_EQ(Invoke(kFail, DISPATCH_METHOD, {}), DISP_E_EXCEPTION);
  EXPECT_EQ(LastCall(), "fail");
  // The caller gets DISP_E_EXCEPTION as the status and finds the member's own HRESULT in scode. In
  // an EXCEPINFO either wCode or scode carries the error, so wCode has to be zero.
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
    // Functions again, since each case's variants are consumed by the call they are passed to.
    std::function<std::vector<VARIANT>()> positional;
    std::function<std::vector<std::pair<VARIANT, DISPID>>()> named;
    HRESULT expected;
    UINT argErr;  // 12345: not set
  };
  auto none = [] { return std::vector<VARIANT>{}; };
  auto noNames = [] { return std::vector<std::pair<VARIANT, DISPID>>{}; };
  // The last column is an index into rgvarg and is expected for errors that concern one argument.
  // Errors about the member, the argument count or a missing parameter leave the 12345 in place.
  const std::vector<Case> cases = {
      {"no such member", 77, DISPATCH_METHOD, none, noNames, DISP_E_MEMBERNOTFOUND, 12345},
      {"a put of a get-only property", kName, DISPATCH_PROPERTYPUT,
       [] { return std::vector{Str(u"x")}; }, noNames, DISP_E_MEMBERNOTFOUND, 12345},
      {"a method called as a put", kTakeLong, DISPATCH_PROPERTYPUT,
       [] { return std::vector{I4(1)}; }, noNames, DISP_E_MEMBERNOTFOUND, 12345},
      {"no invoke kind", kTakeLong, 0, [] { return std::vector{I4(1)}; }, noNames,
       DISP_E_MEMBERNOTFOUND, 12345},
      {"too few arguments", kTakeLong, DISPATCH_METHOD, none, noNames, DISP_E_BADPARAMCOUNT, 12345},
      {"too many arguments", kTakeLong, DISPATCH_METHOD,
       [] {
         return std::vector{I4(1), I4(2)};
       },
       noNames, DISP_E_BADPARAMCOUNT, 12345},
      {"a string that is no number", kTakeLong, DISPATCH_METHOD,
       [] { return std::vector{Str(u"abc")}; }, noNames, DISP_E_TYPEMISMATCH, 0},
      // Mixed's second argument sits at index 4 of six reversed ones.
      {"a mismatch among several", kMixed, DISPATCH_METHOD,
       [] { return std::vector{I4(1), Str(u"zz"), Str(u"c"), R8(1), Bool(0), R4(1)}; }, noNames,
       DISP_E_TYPEMISMATCH, 4},
      {"a value out of range", kTakeColor, DISPATCH_METHOD, [] { return std::vector{I4(-1)}; },
       noNames, DISP_E_OVERFLOW, 0},
      {"an unknown named argument", kScale, DISPATCH_METHOD, none,
       [] {
         // The ids sit in the order written, so the unknown 5 is at index 1, and that is the index
         // reported.
         return std::vector<std::pair<VARIANT, DISPID>>{{I4(1), 0}, {I4(2), 5}};
       },
       DISP_E_PARAMNOTFOUND, 1},
      {"a parameter given twice", kScale, DISPATCH_METHOD,
       [] {
         return std::vector{I4(1), I4(2)};
       },
       [] {
         // Three arguments for two parameters: the count is already wrong, which is reported
         // before the clash over parameter 0.
         return std::vector<std::pair<VARIANT, DISPID>>{{I4(3), 0}};
       },
       DISP_E_BADPARAMCOUNT, 12345},
      {"a named argument for a positional one", kScale, DISPATCH_METHOD,
       [] { return std::vector{I4(1)}; },
       [] {
         // The count fits here, two arguments for two parameters, but the positional one already
         // fills tens. Naming parameter 0 again is therefore refused, with the index of the named
         // argument.
         return std::vector<std::pair<VARIANT, DISPID>>{{I4(3), 0}};
       },
       DISP_E_PARAMNOTFOUND, 0},
      {"a missing parameter among named ones", kScale, DISPATCH_METHOD, none,
       [] {
         // Names units and leaves tens without a value. Tens is not marked optional, so the call
         // cannot be completed, and no given argument is to blame.
         return std::vector<std::pair<VARIANT, DISPID>>{{I4(3), 1}};
       },
       DISP_E_PARAMNOTOPTIONAL, 12345},
      {"the put name on a method", kTakeLong, DISPATCH_METHOD, none,
       [] {
         // DISPID_PROPERTYPUT marks the value of a put. In a method call it matches no parameter,
         // even though TakeLong has one still to fill.
         return std::vector<std::pair<VARIANT, DISPID>>{{I4(3), DISPID_PROPERTYPUT}};
       },
       DISP_E_PARAMNOTFOUND, 0},
      {"a member that returns a value", kCount, DISPATCH_METHOD, none, noNames, E_NOTIMPL, 12345},
      {"a retval of no type", kGetPointer, DISPATCH_METHOD, none, noNames, E_NOTIMPL, 12345},
      {"a reference to no variant", kTakeVariant, DISPATCH_METHOD,
       [] { return std::vector{Of(VT_BYREF | VT_VARIANT, static_cast<VARIANT*>(nullptr))}; },
       noNames, DISP_E_TYPEMISMATCH, 0},
      {"an omitted VARIANT that is not optional", kTakeVariant, DISPATCH_METHOD,
       [] { return std::vector{Of(VT_ERROR, DISP_E_PARAMNOTFOUND)}; }, noNames,
       DISP_E_PARAMNOTOPTIONAL, 12345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that a member run by mistake is blamed on the case that caused it.
    calc_.calls.clear();
    EXPECT_EQ(Invoke(c.memid, c.flags, c.positional(), c.named()), c.expected);
    EXPECT_EQ(argErr_, c.argErr);
    // GoogleTest evaluates the streamed part only when the expectation fails, and then the list
    // has an entry, so front() is not called on an empty vector.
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
  // Each row breaks one thing in a call of TakeLong that would otherwise be valid, so the refusal
  // can be traced to that one field. In the fourth row, two names are claimed for one argument.
  const std::vector<Case> cases = {
      {"no DISPPARAMS", self, {}, true},
      {"no instance", nullptr, {&arg, nullptr, 1, 0}, false},
      {"arguments without their array", self, {nullptr, nullptr, 1, 0}, false},
      {"more names than arguments", self, {&arg, &id, 1, 2}, false},
      {"names without their array", self, {&arg, nullptr, 1, 1}, false},
  };
  // Copied and not bound by reference, because Invoke takes a pointer to a non-const DISPPARAMS
  // and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT result;
    EXPECT_EQ(info_->Invoke(c.instance, kTakeLong, DISPATCH_METHOD,
                            c.nullParams ? nullptr : &c.params, &result, nullptr, nullptr),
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
  // Fixed numbers and no counting, since the sink lives on the test's stack and nothing here
  // depends on its lifetime.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT*, EXCEPINFO*, UINT*) override {
    // Flattens the call into four numbers: member id, flags, argument count and the first
    // argument's value. It reads rgvarg[0] without looking at the count, so the sink must be
    // called with at least one argument.
    seen = {id, flags, static_cast<LONG>(params->cArgs), params->rgvarg[0].lVal};
    return S_OK;
  }
  // Empty until a call arrives, which is how the test recognizes a call that was not forwarded.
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
  // Marks a member reached through IDispatch and not through a vtable slot, which is why no
  // vtableOffset is set for it.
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
  // The untyped instance pointer must be an IDispatch pointer here, because forwarding calls its
  // Invoke.
  EXPECT_EQ(info->Invoke(static_cast<IDispatch*>(&sink), 6, DISPATCH_METHOD, &params, nullptr,
                         nullptr, nullptr),
            S_OK);
  // Member 6, the method flag, one argument, value 3: the sink saw the id and the argument block
  // unchanged.
  EXPECT_EQ(sink.seen, (std::vector<LONG>{6, DISPATCH_METHOD, 1, 3}));
  sink.seen.clear();
  // The description has no member 7, so the type information answers by itself. The sink would
  // have returned S_OK for this id, so the error also shows that it was not asked.
  EXPECT_EQ(info->Invoke(static_cast<IDispatch*>(&sink), 7, DISPATCH_METHOD, &params, nullptr,
                         nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  EXPECT_TRUE(sink.seen.empty());
}

}  // namespace
