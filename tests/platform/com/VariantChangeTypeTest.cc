/*
 * Exercises VariantChangeType over numbers, booleans, text, references, interfaces and arrays.
 * Most tests build a table of Case rows with the small factory functions and hand it to RunCases,
 * which converts, compares through SameValue and then clears the VARIANTs of the row. Tests about
 * ownership, in-place conversion or an untouched destination call the function directly, because
 * they must look at pointers and reference counts between steps. Strings are allocated for real,
 * so a leak or double free shows up under ASan, and CountingUnknown makes interface references and
 * queries countable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/CountingUnknown.h"
#include "platform/com/Interfaces.h"

namespace {

using kp::test::CountingUnknown;

// Builds a VARIANT from a type tag and a callback that stores the payload. Whatever the callback
// stores is taken as it is, with no AddRef or copy, so the caller decides whether the result owns
// it and may be cleared.
template <class Set>
VARIANT Make(VARTYPE vt, Set set) {
  VARIANT v;
  // Zeroes the whole union, not just the member that is set later, so that Describe and the raw
  // comparison in SameValue can read all eight bytes of llVal.
  std::memset(&v, 0, sizeof(v));
  v.vt = vt;
  set(v);
  return v;
}

// Also fills the expected column of rows that fail, where RunCases does not compare it.
VARIANT Empty() {
  return Make(VT_EMPTY, [](VARIANT&) {});
}
VARIANT Null() {
  return Make(VT_NULL, [](VARIANT&) {});
}
// Takes signed char because plain char may be unsigned on some platforms; values such as -128 and
// -5 have to arrive negative.
VARIANT I1(signed char x) {
  return Make(VT_I1, [&](VARIANT& v) { v.cVal = static_cast<CHAR>(x); });
}
VARIANT I2(SHORT x) {
  return Make(VT_I2, [&](VARIANT& v) { v.iVal = x; });
}
VARIANT I4(LONG x) {
  return Make(VT_I4, [&](VARIANT& v) { v.lVal = x; });
}
VARIANT I8(LONGLONG x) {
  return Make(VT_I8, [&](VARIANT& v) { v.llVal = x; });
}
VARIANT Int(INT x) {
  return Make(VT_INT, [&](VARIANT& v) { v.intVal = x; });
}
VARIANT UI1(BYTE x) {
  return Make(VT_UI1, [&](VARIANT& v) { v.bVal = x; });
}
VARIANT UI2(USHORT x) {
  return Make(VT_UI2, [&](VARIANT& v) { v.uiVal = x; });
}
VARIANT UI4(ULONG x) {
  return Make(VT_UI4, [&](VARIANT& v) { v.ulVal = x; });
}
VARIANT UI8(ULONGLONG x) {
  return Make(VT_UI8, [&](VARIANT& v) { v.ullVal = x; });
}
VARIANT UInt(UINT x) {
  return Make(VT_UINT, [&](VARIANT& v) { v.uintVal = x; });
}
VARIANT R4(FLOAT x) {
  return Make(VT_R4, [&](VARIANT& v) { v.fltVal = x; });
}
VARIANT R8(DOUBLE x) {
  return Make(VT_R8, [&](VARIANT& v) { v.dblVal = x; });
}
// Takes the raw VARIANT_BOOL instead of a C++ bool, so a row can supply a value such as 1 that is
// neither VARIANT_TRUE nor VARIANT_FALSE.
VARIANT Bool(VARIANT_BOOL x) {
  return Make(VT_BOOL, [&](VARIANT& v) { v.boolVal = x; });
}
VARIANT Error(SCODE x) {
  return Make(VT_ERROR, [&](VARIANT& v) { v.scode = x; });
}
// Allocates a BSTR that the returned VARIANT owns; it must reach VariantClear exactly once, which
// RunCases does for table rows. The view carries its length, so text with an embedded NUL can be
// passed.
VARIANT Str(std::u16string_view text) {
  return Make(VT_BSTR, [&](VARIANT& v) { v.bstrVal = kp::AllocBstr(text); });
}
// A null BSTR is a legal value of VT_BSTR, distinct from an allocated string of length zero, so it
// gets its own factory.
VARIANT NullStr() {
  return Make(VT_BSTR, [](VARIANT& v) { v.bstrVal = nullptr; });
}

// Used only for failure messages. Types without a case of their own print the full 64 bits, so on
// a little-endian machine an I4(-1) from Make reads as 4294967295, not -1.
std::string Describe(const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR: return "BSTR \"" + kp::Utf16ToUtf8(kp::BstrView(v.bstrVal)) + "\"";
    case VT_R8: return "R8 " + std::to_string(v.dblVal);
    case VT_R4: return "R4 " + std::to_string(v.fltVal);
    default: return "vt " + std::to_string(v.vt) + " bits " + std::to_string(v.llVal);
  }
}

// Compares the value the type says is there, not the whole union: a
// conversion to VT_I2 leaves the other bytes of the union unspecified.
bool SameValue(const VARIANT& a, const VARIANT& b) {
  // The tag has to match first, since it decides which union member may be read below.
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL: return true;
    // Signed and unsigned types of one width share a comparison: the members overlap in the union,
    // and equal bits mean equal values once the tags agree.
    case VT_I1:
    case VT_UI1: return a.bVal == b.bVal;
    case VT_I2:
    case VT_UI2: return a.iVal == b.iVal;
    case VT_BOOL: return a.boolVal == b.boolVal;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR: return a.lVal == b.lVal;
    case VT_I8:
    case VT_UI8: return a.llVal == b.llVal;
    // NaN compares unequal to itself, so two NaNs are accepted explicitly. Zeros of either sign
    // count as equal here, so this check cannot tell -0.0 from 0.0.
    case VT_R4: return a.fltVal == b.fltVal || (std::isnan(a.fltVal) && std::isnan(b.fltVal));
    case VT_R8: return a.dblVal == b.dblVal || (std::isnan(a.dblVal) && std::isnan(b.dblVal));
    case VT_BSTR: return kp::BstrView(a.bstrVal) == kp::BstrView(b.bstrVal);
    // Rows that expect VT_DISPATCH end up here, where the pointer is compared as raw bytes. The
    // expected side relies on the zeroing in Make for bytes the pointer does not cover.
    default: return std::memcmp(&a.llVal, &b.llVal, sizeof(a.llVal)) == 0;
  }
}

// One conversion and its required outcome. The row owns src and expected, yet copying a Case
// copies the VARIANTs bit by bit; only the copy inside the vector is cleared, so the temporaries
// of the initializer list free nothing.
struct Case {
  const char* name;
  VARIANT src;
  VARTYPE target;
  HRESULT hr;
  VARIANT expected;  // VT_EMPTY when hr is a failure
};

// Consumes the table: src and expected are cleared in place, which is why the vector is not const
// and a second run over it would see empty sources. The checks are EXPECT, not ASSERT, so a
// failing row still reaches its cleanup.
void RunCases(std::vector<Case>& cases) {
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT dest;
    // Every row starts from VT_EMPTY, which lets the failure branch detect a destination that was
    // written, and which VariantClear accepts when nothing was stored.
    VariantInit(&dest);
    const HRESULT hr = VariantChangeType(&dest, &c.src, 0, c.target);
    EXPECT_EQ(hr, c.hr);
    // Branches on the expected result, not the returned one. If a conversion fails unexpectedly,
    // both the code and the missing value are reported.
    if (SUCCEEDED(c.hr)) {
      EXPECT_TRUE(SameValue(dest, c.expected))
          << "got " << Describe(dest) << ", want " << Describe(c.expected);
    } else {
      EXPECT_EQ(dest.vt, VT_EMPTY) << "a failed conversion wrote the destination";
    }
    VariantClear(&dest);
    // A VT_BYREF source owns nothing it points to, so clearing it leaves the referenced variable
    // alone.
    VariantClear(&c.src);
    VariantClear(&c.expected);
  }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(VariantChangeType, FloatToIntegerRoundsHalvesToEven) {
  // A half goes to the even neighbour: 2.5 gives 2 but 3.5 gives 4, and -2.5 gives -2. The range
  // is judged after rounding, so 2147483647.4 still fits VT_I4 as 2147483647, -2147483648.5
  // becomes the smallest VT_I4, and -0.5 becomes 0 and fits an unsigned target.
  std::vector<Case> cases = {
      {"2.5", R8(2.5), VT_I4, S_OK, I4(2)},
      {"3.5", R8(3.5), VT_I4, S_OK, I4(4)},
      {"-2.5", R8(-2.5), VT_I4, S_OK, I4(-2)},
      {"-3.5", R8(-3.5), VT_I4, S_OK, I4(-4)},
      {"0.5", R8(0.5), VT_I4, S_OK, I4(0)},
      {"1.5", R8(1.5), VT_I2, S_OK, I2(2)},
      {"just below a half", R8(2.4999999), VT_I4, S_OK, I4(2)},
      {"just above a half", R8(2.5000001), VT_I4, S_OK, I4(3)},
      {"-0.5 fits unsigned", R8(-0.5), VT_UI1, S_OK, UI1(0)},
      {"-0.4 fits unsigned", R8(-0.4), VT_UI4, S_OK, UI4(0)},
      {"R4 half", R4(2.5f), VT_I2, S_OK, I2(2)},
      {"R4 to I8", R4(-7.5f), VT_I8, S_OK, I8(-8)},
      {"large exact", R8(9.2e18), VT_I8, S_OK, I8(9200000000000000000LL)},
      {"largest I4 after rounding down", R8(2147483647.4), VT_I4, S_OK, I4(2147483647)},
      {"smallest I4, half to even", R8(-2147483648.5), VT_I4, S_OK, I4(-2147483647 - 1)},
  };
  RunCases(cases);
}

TEST(VariantChangeType, ValuesOutsideTheTargetOverflow) {
  // 2147483647.5 rounds to the even 2147483648, one past VT_I4. The largest VT_I8 has no exact
  // double and converts to 2^63, so a bound check against that converted limit would wrongly admit
  // 2^63 itself; the 2^64 row does the same for VT_UI8. 1e39 exceeds the largest float and
  // overflows, while an infinity is carried over to VT_R4 unchanged. Going to VT_R8, the largest
  // VT_UI8 is rounded to 2^64 instead of being refused.
  std::vector<Case> cases = {
      {"3e9 to I4", R8(3e9), VT_I4, DISP_E_OVERFLOW, Empty()},
      {"rounds up past I4", R8(2147483647.5), VT_I4, DISP_E_OVERFLOW, Empty()},
      {"256 to UI1", I4(256), VT_UI1, DISP_E_OVERFLOW, Empty()},
      {"-1 to UI1", I4(-1), VT_UI1, DISP_E_OVERFLOW, Empty()},
      {"255 to UI1 fits", I4(255), VT_UI1, S_OK, UI1(255)},
      {"-1 to UI4", I4(-1), VT_UI4, DISP_E_OVERFLOW, Empty()},
      {"-1.0 to UI2", R8(-1.0), VT_UI2, DISP_E_OVERFLOW, Empty()},
      {"UI4 max to I4", UI4(0xFFFFFFFFu), VT_I4, DISP_E_OVERFLOW, Empty()},
      {"UI4 max to INT", UI4(0xFFFFFFFFu), VT_INT, DISP_E_OVERFLOW, Empty()},
      {"32768 to I2", I4(32768), VT_I2, DISP_E_OVERFLOW, Empty()},
      {"-129 to I1", I2(-129), VT_I1, DISP_E_OVERFLOW, Empty()},
      {"-128 to I1 fits", I2(-128), VT_I1, S_OK, I1(-128)},
      {"I8 min to I4", I8(std::numeric_limits<int64_t>::min()), VT_I4, DISP_E_OVERFLOW, Empty()},
      {"UI8 max to I8", UI8(std::numeric_limits<uint64_t>::max()), VT_I8, DISP_E_OVERFLOW, Empty()},
      {"2^63 to I8", R8(9223372036854775808.0), VT_I8, DISP_E_OVERFLOW, Empty()},
      {"2^64 to UI8", R8(18446744073709551616.0), VT_UI8, DISP_E_OVERFLOW, Empty()},
      {"negative INT to UINT", Int(-5), VT_UINT, DISP_E_OVERFLOW, Empty()},
      {"NaN to I4", R8(kNaN), VT_I4, DISP_E_OVERFLOW, Empty()},
      {"infinity to I2", R8(kInf), VT_I2, DISP_E_OVERFLOW, Empty()},
      {"-infinity to I8", R8(-kInf), VT_I8, DISP_E_OVERFLOW, Empty()},
      {"1e39 to R4", R8(1e39), VT_R4, DISP_E_OVERFLOW, Empty()},
      {"-1e39 to R4", R8(-1e39), VT_R4, DISP_E_OVERFLOW, Empty()},
      {"1.5 to R4", R8(1.5), VT_R4, S_OK, R4(1.5f)},
      {"infinity stays infinite in R4", R8(kInf), VT_R4, S_OK,
       R4(std::numeric_limits<float>::infinity())},
      {"UI8 max to R8", UI8(std::numeric_limits<uint64_t>::max()), VT_R8, S_OK,
       R8(18446744073709551616.0)},
      {"UINT to UI2", UInt(65535), VT_UI2, S_OK, UI2(65535)},
  };
  RunCases(cases);
}

TEST(VariantChangeType, BooleansBothWays) {
  // VARIANT_TRUE is -1, so unsigned targets get all bits set, although I4(-1) to VT_UI1 overflows.
  // A source of 1 is still true and comes out as -1. In the other direction any nonzero value is
  // true before rounding or narrowing: 0.1 would round to 0, and 2^32 has 32 zero low bits. Text
  // may be true or false in differing case with spaces around it, or a number; other words are a
  // type mismatch.
  std::vector<Case> cases = {
      {"TRUE to I4", Bool(VARIANT_TRUE), VT_I4, S_OK, I4(-1)},
      {"TRUE to I2", Bool(VARIANT_TRUE), VT_I2, S_OK, I2(-1)},
      {"FALSE to I4", Bool(VARIANT_FALSE), VT_I4, S_OK, I4(0)},
      {"TRUE to R8", Bool(VARIANT_TRUE), VT_R8, S_OK, R8(-1.0)},
      {"TRUE to UI1 is all ones", Bool(VARIANT_TRUE), VT_UI1, S_OK, UI1(0xFF)},
      {"TRUE to UI4 is all ones", Bool(VARIANT_TRUE), VT_UI4, S_OK, UI4(0xFFFFFFFFu)},
      {"non-standard true to I4", Bool(1), VT_I4, S_OK, I4(-1)},
      {"5 to BOOL", I4(5), VT_BOOL, S_OK, Bool(VARIANT_TRUE)},
      {"-1 to BOOL", I2(-1), VT_BOOL, S_OK, Bool(VARIANT_TRUE)},
      {"0 to BOOL", I4(0), VT_BOOL, S_OK, Bool(VARIANT_FALSE)},
      {"0.1 to BOOL", R8(0.1), VT_BOOL, S_OK, Bool(VARIANT_TRUE)},
      {"UI8 2^32 to BOOL", UI8(0x100000000ull), VT_BOOL, S_OK, Bool(VARIANT_TRUE)},
      {"\"True\"", Str(u"True"), VT_BOOL, S_OK, Bool(VARIANT_TRUE)},
      {"\"TRUE\"", Str(u"TRUE"), VT_BOOL, S_OK, Bool(VARIANT_TRUE)},
      {"\" false \"", Str(u" false "), VT_BOOL, S_OK, Bool(VARIANT_FALSE)},
      {"\"0\"", Str(u"0"), VT_BOOL, S_OK, Bool(VARIANT_FALSE)},
      {"\"-1\"", Str(u"-1"), VT_BOOL, S_OK, Bool(VARIANT_TRUE)},
      {"\"2.5\"", Str(u"2.5"), VT_BOOL, S_OK, Bool(VARIANT_TRUE)},
      {"\"yes\"", Str(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, Empty()},
      {"\"Truely\"", Str(u"Truely"), VT_BOOL, DISP_E_TYPEMISMATCH, Empty()},
      {"TRUE to BSTR", Bool(VARIANT_TRUE), VT_BSTR, S_OK, Str(u"True")},
      {"FALSE to BSTR", Bool(VARIANT_FALSE), VT_BSTR, S_OK, Str(u"False")},
      {"EMPTY to BOOL", Empty(), VT_BOOL, S_OK, Bool(VARIANT_FALSE)},
  };
  RunCases(cases);
}

// Two failures are kept apart: text that is not a number gives DISP_E_TYPEMISMATCH, while a
// well-formed number that does not fit gives DISP_E_OVERFLOW.
TEST(VariantChangeType, TextToNumbers) {
  // The exact 64-bit limits cannot pass through a double, which would turn 9223372036854775807
  // into 2^63 and overflow. With VT_R8 as target that rounding is accepted, so
  // -9223372036854775809 becomes -2^63. Fractions follow the half-to-even rule, so "2.5" gives 2.
  // The embedded NUL literal is split in two because \0 followed directly by 2 would be read as
  // one octal escape, and its length of 3 keeps the text from ending at the NUL.
  std::vector<Case> cases = {
      {"spaces around", Str(u"  42 "), VT_I4, S_OK, I4(42)},
      {"tab and newline", Str(u"\t7\n"), VT_I4, S_OK, I4(7)},
      {"negative", Str(u"-17"), VT_I2, S_OK, I2(-17)},
      {"plus sign", Str(u"+8"), VT_UI1, S_OK, UI1(8)},
      {"fraction rounds", Str(u"1.5"), VT_I4, S_OK, I4(2)},
      {"half rounds to even", Str(u"2.5"), VT_I4, S_OK, I4(2)},
      {"exponent", Str(u"1e3"), VT_I4, S_OK, I4(1000)},
      {"leading point", Str(u".5"), VT_R8, S_OK, R8(0.5)},
      {"to R4", Str(u"3.25"), VT_R4, S_OK, R4(3.25f)},
      {"I8 max exactly", Str(u"9223372036854775807"), VT_I8, S_OK,
       I8(std::numeric_limits<int64_t>::max())},
      {"I8 min exactly", Str(u"-9223372036854775808"), VT_I8, S_OK,
       I8(std::numeric_limits<int64_t>::min())},
      {"UI8 max exactly", Str(u"18446744073709551615"), VT_UI8, S_OK,
       UI8(std::numeric_limits<uint64_t>::max())},
      {"past UI8", Str(u"18446744073709551616"), VT_UI8, DISP_E_OVERFLOW, Empty()},
      {"past I8 negative", Str(u"-9223372036854775809"), VT_I8, DISP_E_OVERFLOW, Empty()},
      {"past I8 negative as R8", Str(u"-9223372036854775809"), VT_R8, S_OK,
       R8(-9223372036854775808.0)},
      {"256 to UI1", Str(u"256"), VT_UI1, DISP_E_OVERFLOW, Empty()},
      {"-1 to UI1", Str(u"-1"), VT_UI1, DISP_E_OVERFLOW, Empty()},
      {"beyond double", Str(u"1e400"), VT_R8, DISP_E_OVERFLOW, Empty()},
      {"empty", Str(u""), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"null BSTR", NullStr(), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"only spaces", Str(u"   "), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"trailing letters", Str(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"letters", Str(u"abc"), VT_R8, DISP_E_TYPEMISMATCH, Empty()},
      {"double sign", Str(u"--5"), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"sign alone", Str(u"-"), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"point alone", Str(u"."), VT_R8, DISP_E_TYPEMISMATCH, Empty()},
      {"inner space", Str(u"1 2"), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"hex", Str(u"0x10"), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"dangling exponent", Str(u"1e"), VT_R8, DISP_E_TYPEMISMATCH, Empty()},
      {"inf", Str(u"inf"), VT_R8, DISP_E_TYPEMISMATCH, Empty()},
      {"nan", Str(u"nan"), VT_R8, DISP_E_TYPEMISMATCH, Empty()},
      {"embedded NUL",
       Str(std::u16string_view(u"1\0"
                               "2",
                               3)),
       VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"Arabic-Indic digit", Str(u"\u0661"), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
  };
  RunCases(cases);
}

TEST(VariantChangeType, NumbersToText) {
  // Plain notation runs from 0.0001 up to fifteen integer digits; 1e-5 and 1e15 switch to an
  // exponent with a sign and at least two digits, as in 1E-05. Digits are the fewest that read
  // back to the same value, so 0.1 + 0.2 needs seventeen. A VT_R4 is formatted at float precision:
  // widened to double first, 0.1f would print as 0.10000000149011612. Negative zero loses its
  // sign.
  std::vector<Case> cases = {
      {"1.5", R8(1.5), VT_BSTR, S_OK, Str(u"1.5")},
      {"0.001", R8(0.001), VT_BSTR, S_OK, Str(u"0.001")},
      {"0.0001", R8(0.0001), VT_BSTR, S_OK, Str(u"0.0001")},
      {"1e-5", R8(1e-5), VT_BSTR, S_OK, Str(u"1E-05")},
      {"1.25e-7", R8(1.25e-7), VT_BSTR, S_OK, Str(u"1.25E-07")},
      {"I4 -255", I4(-255), VT_BSTR, S_OK, Str(u"-255")},
      {"R8 -255", R8(-255.0), VT_BSTR, S_OK, Str(u"-255")},
      {"100000", R8(100000.0), VT_BSTR, S_OK, Str(u"100000")},
      {"fifteen digits", R8(123456789012345.0), VT_BSTR, S_OK, Str(u"123456789012345")},
      {"1e15", R8(1e15), VT_BSTR, S_OK, Str(u"1E+15")},
      {"1e21", R8(1e21), VT_BSTR, S_OK, Str(u"1E+21")},
      {"-1.5e300", R8(-1.5e300), VT_BSTR, S_OK, Str(u"-1.5E+300")},
      {"shortest round trip", R8(0.1 + 0.2), VT_BSTR, S_OK, Str(u"0.30000000000000004")},
      {"0.1", R8(0.1), VT_BSTR, S_OK, Str(u"0.1")},
      {"negative zero", R8(-0.0), VT_BSTR, S_OK, Str(u"0")},
      {"R4 at float precision", R4(0.1f), VT_BSTR, S_OK, Str(u"0.1")},
      {"R4 integer", R4(16777216.0f), VT_BSTR, S_OK, Str(u"16777216")},
      {"NaN", R8(kNaN), VT_BSTR, S_OK, Str(u"NaN")},
      {"UI8 max", UI8(std::numeric_limits<uint64_t>::max()), VT_BSTR, S_OK,
       Str(u"18446744073709551615")},
      {"I8 min", I8(std::numeric_limits<int64_t>::min()), VT_BSTR, S_OK,
       Str(u"-9223372036854775808")},
      {"UI1", UI1(200), VT_BSTR, S_OK, Str(u"200")},
      {"I1", I1(-5), VT_BSTR, S_OK, Str(u"-5")},
      {"EMPTY", Empty(), VT_BSTR, S_OK, Str(u"")},
  };
  RunCases(cases);
}

TEST(VariantChangeType, DoubleTextRoundTripsExactly) {
  // Includes the smallest subnormal, 5e-324, and the largest finite double, where losing a digit
  // or rounding upward would show as zero or overflow.
  for (double value : {1.0 / 3.0, 2.0 / 3.0 * 1e-10, 123456.789e200, 5e-324, 1.7976931348623157e308,
                       -0.000123, 98765.4321}) {
    VARIANT v = R8(value);
    // ASSERT is needed because the next step reads the string this one leaves in v. The conversion
    // back then replaces that string, so v ends as a plain number with nothing to free.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK) << value;
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_R8), S_OK) << Describe(v);
    EXPECT_EQ(v.dblVal, value);
  }
}

TEST(VariantChangeType, EmptyNullErrorAndTargetTypes) {
  // VT_EMPTY reads as zero, but VT_NULL converts to nothing except itself, not even to VT_EMPTY.
  // VT_ERROR takes integers by their 32 bits: -2147467259 and 0x80004005 are the same pattern,
  // E_FAIL, while 2^32 needs a 33rd bit and overflows. A known type without a conversion gives
  // DISP_E_TYPEMISMATCH; a tag that is no valid source or target, such as a VT_BYREF target, gives
  // DISP_E_BADVARTYPE.
  std::vector<Case> cases = {
      {"EMPTY to I4", Empty(), VT_I4, S_OK, I4(0)},
      {"EMPTY to R8", Empty(), VT_R8, S_OK, R8(0)},
      {"EMPTY to UI8", Empty(), VT_UI8, S_OK, UI8(0)},
      {"anything to EMPTY", Str(u"dropped"), VT_EMPTY, S_OK, Empty()},
      {"NULL to I4", Null(), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"NULL to BSTR", Null(), VT_BSTR, DISP_E_TYPEMISMATCH, Empty()},
      {"NULL to BOOL", Null(), VT_BOOL, DISP_E_TYPEMISMATCH, Empty()},
      {"NULL to EMPTY", Null(), VT_EMPTY, DISP_E_TYPEMISMATCH, Empty()},
      {"NULL to NULL", Null(), VT_NULL, S_OK, Null()},
      {"I4 to NULL", I4(1), VT_NULL, DISP_E_TYPEMISMATCH, Empty()},
      {"I4 to ERROR", I4(-2147467259), VT_ERROR, S_OK, Error(E_FAIL)},
      {"UI4 hex code to ERROR keeps bits", UI4(0x80004005u), VT_ERROR, S_OK, Error(E_FAIL)},
      {"UI8 past 32 bits to ERROR", UI8(0x100000000ull), VT_ERROR, DISP_E_OVERFLOW, Empty()},
      {"ERROR to ERROR", Error(E_POINTER), VT_ERROR, S_OK, Error(E_POINTER)},
      {"ERROR to I4", Error(E_FAIL), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"ERROR to BSTR", Error(E_FAIL), VT_BSTR, DISP_E_TYPEMISMATCH, Empty()},
      {"R8 to ERROR", R8(1.0), VT_ERROR, DISP_E_TYPEMISMATCH, Empty()},
      {"BSTR to UNKNOWN", Str(u"x"), VT_UNKNOWN, DISP_E_TYPEMISMATCH, Empty()},
      {"I4 to DATE is not supported", I4(1), VT_DATE, DISP_E_TYPEMISMATCH, Empty()},
      {"I4 to CY is not supported", I4(1), VT_CY, DISP_E_TYPEMISMATCH, Empty()},
      {"BYREF target", I4(1), VT_BYREF | VT_I4, DISP_E_BADVARTYPE, Empty()},
      {"VARIANT target", I4(1), VT_VARIANT, DISP_E_BADVARTYPE, Empty()},
      {"unknown target", I4(1), 0x0FFF, DISP_E_BADVARTYPE, Empty()},
      {"unknown source", Make(0x0FFF, [](VARIANT&) {}), VT_I4, DISP_E_BADVARTYPE, Empty()},
  };
  RunCases(cases);
  VARIANT v = I4(1);
  // A null pointer for either VARIANT is reported as E_INVALIDARG instead of being dereferenced.
  EXPECT_EQ(VariantChangeType(nullptr, &v, 0, VT_I2), E_INVALIDARG);
  EXPECT_EQ(VariantChangeType(&v, nullptr, 0, VT_I2), E_INVALIDARG);
}

TEST(VariantChangeType, ByRefSourcesAreDereferencedAndNotTakenOver) {
  // The rows below store the addresses of these locals, so they must stay alive until RunCases
  // returns.
  SHORT i2 = 300;
  DOUBLE r8 = 2.5;
  VARIANT_BOOL b = VARIANT_TRUE;
  BSTR text = SysAllocString(u"12");
  LONG i4 = 99;
  VARIANT innerValue = R8(-3.5);
  // A reference inside a VARIANT that is itself passed by reference: the conversion has to follow
  // both steps to reach 99.
  VARIANT innerRef = Make(VT_BYREF | VT_I4, [&](VARIANT& v) { v.plVal = &i4; });
  // Stores the address untyped, so p must point to a variable of the type named by vt; for VT_BSTR
  // that is the BSTR variable, not its characters.
  auto ref = [](VARTYPE vt, void* p) {
    return Make(VT_BYREF | vt, [&](VARIANT& v) { v.byref = p; });
  };
  std::vector<Case> cases = {
      {"I2", ref(VT_I2, &i2), VT_I4, S_OK, I4(300)},
      {"I2 overflow", ref(VT_I2, &i2), VT_UI1, DISP_E_OVERFLOW, Empty()},
      {"R8 rounds", ref(VT_R8, &r8), VT_I4, S_OK, I4(2)},
      {"BOOL", ref(VT_BOOL, &b), VT_I4, S_OK, I4(-1)},
      {"BSTR parsed", ref(VT_BSTR, &text), VT_I4, S_OK, I4(12)},
      {"BSTR copied", ref(VT_BSTR, &text), VT_BSTR, S_OK, Str(u"12")},
      {"VARIANT", ref(VT_VARIANT, &innerValue), VT_I2, S_OK, I2(-4)},
      {"VARIANT holding a reference", ref(VT_VARIANT, &innerRef), VT_BSTR, S_OK, Str(u"99")},
      {"null reference", ref(VT_I4, nullptr), VT_I4, E_INVALIDARG, Empty()},
  };
  RunCases(cases);
  // The referenced string still belongs to the caller: freeing it here would
  // be a double free under ASan if a conversion had taken it over.
  EXPECT_EQ(kp::BstrView(text), u"12");
  SysFreeString(text);
}

TEST(VariantChangeType, InPlaceConversionReplacesTheValue) {
  VARIANT v = Str(u" 42 ");
  // Source and destination are one object, so the number has to be read from the string before the
  // string is released.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the BSTR must be freed (ASan)
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 42);

  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(kp::BstrView(v.bstrVal), u"42");

  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);  // same type: a fresh copy
  EXPECT_EQ(kp::BstrView(v.bstrVal), u"42");
  VariantClear(&v);
}

TEST(VariantChangeType, FailureLeavesTheDestinationUntouched) {
  VARIANT v = Str(u"not a number");
  // Comparing the pointer, not just the text, also catches a conversion that frees the string and
  // puts an equal copy back.
  BSTR before = v.bstrVal;
  EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(v.bstrVal, before);

  // The second failure has a separate source and happens on range instead of parsing: 1e10 is
  // beyond VT_I4. The string in v must survive this path too.
  VARIANT src = R8(1e10);
  EXPECT_EQ(VariantChangeType(&v, &src, 0, VT_I4), DISP_E_OVERFLOW);
  EXPECT_EQ(v.bstrVal, before);
  EXPECT_EQ(kp::BstrView(v.bstrVal), u"not a number");
  VariantClear(&v);
}

TEST(VariantChangeType, SuccessReleasesWhatTheDestinationHeld) {
  CountingUnknown previous;
  VARIANT dest = Make(VT_UNKNOWN, [&](VARIANT& v) { v.punkVal = previous.Unknown(); });
  // Make stored the pointer without counting it, so this supplies the reference that dest owns.
  // The count goes from 1 to 2, and the release during the conversion brings it back to 1.
  previous.AddRef();
  VARIANT src = I2(5);
  ASSERT_EQ(VariantChangeType(&dest, &src, 0, VT_R8), S_OK);
  EXPECT_EQ(dest.dblVal, 5.0);
  EXPECT_EQ(previous.refs, 1u);
}

TEST(VariantChangeType, InterfacesAreQueriedForTheTargetInterface) {
  CountingUnknown dispatchable(true);
  CountingUnknown plain(false);
  // The VARIANT made here borrows the object without adding a reference, so src and plainSrc must
  // not be passed to VariantClear; that would release a reference they do not own.
  auto unknown = [](CountingUnknown& o) {
    return Make(VT_UNKNOWN, [&](VARIANT& v) { v.punkVal = o.Unknown(); });
  };

  VARIANT src = unknown(dispatchable);
  VARIANT dest;
  VariantInit(&dest);
  ASSERT_EQ(VariantChangeType(&dest, &src, 0, VT_DISPATCH), S_OK);
  EXPECT_EQ(dest.vt, VT_DISPATCH);
  // The result has to be the object's IDispatch pointer as obtained by the query, not the IUnknown
  // pointer under a new tag.
  EXPECT_EQ(dest.pdispVal, static_cast<IDispatch*>(&dispatchable));
  EXPECT_EQ(dispatchable.queries, 1);
  EXPECT_EQ(dispatchable.refs, 2u);

  VARIANT back;
  VariantInit(&back);
  ASSERT_EQ(VariantChangeType(&back, &dest, 0, VT_UNKNOWN), S_OK);
  // COM identity requires that asking an object for IUnknown yields the same pointer, whichever
  // interface the question came through.
  EXPECT_EQ(back.punkVal, dispatchable.Unknown());
  // One reference belongs to the object itself, one to dest and one to back. Clearing the two
  // VARIANTs below returns the count to 1.
  EXPECT_EQ(dispatchable.refs, 3u);
  VariantClear(&back);
  VariantClear(&dest);
  EXPECT_EQ(dispatchable.refs, 1u);

  // An object without IDispatch: the QueryInterface result comes back and
  // no reference is left behind.
  VARIANT plainSrc = unknown(plain);
  // A nonempty destination makes it visible if the failed query clears or overwrites it.
  VARIANT kept = I4(3);
  EXPECT_EQ(VariantChangeType(&kept, &plainSrc, 0, VT_DISPATCH), E_NOINTERFACE);
  EXPECT_EQ(kept.vt, VT_I4);
  EXPECT_EQ(plain.refs, 1u);

  // The same type is a copy with one more reference, no query.
  ASSERT_EQ(VariantChangeType(&dest, &plainSrc, 0, VT_UNKNOWN), S_OK);
  // The one query is the failed one above; the copy to the same type added none.
  EXPECT_EQ(plain.queries, 1);
  EXPECT_EQ(plain.refs, 2u);
  VariantClear(&dest);
  EXPECT_EQ(plain.refs, 1u);

  // A null interface pointer has no object to query and converts to a null pointer of the target
  // type with S_OK. VT_EMPTY gives the same result, while a number is refused.
  std::vector<Case> cases = {
      {"null UNKNOWN to DISPATCH", Make(VT_UNKNOWN, [](VARIANT& v) { v.punkVal = nullptr; }),
       VT_DISPATCH, S_OK, Make(VT_DISPATCH, [](VARIANT& v) { v.pdispVal = nullptr; })},
      {"EMPTY to DISPATCH", Empty(), VT_DISPATCH, S_OK,
       Make(VT_DISPATCH, [](VARIANT& v) { v.pdispVal = nullptr; })},
      {"I4 to UNKNOWN", I4(1), VT_UNKNOWN, DISP_E_TYPEMISMATCH, Empty()},
  };
  RunCases(cases);
  // An object is not a number or text.
  for (VARTYPE target : {VARTYPE(VT_I4), VARTYPE(VT_BSTR), VARTYPE(VT_BOOL)}) {
    VARIANT out;
    VariantInit(&out);
    // out stays VT_EMPTY after each refusal, so it holds nothing to clear.
    EXPECT_EQ(VariantChangeType(&out, &plainSrc, 0, target), DISP_E_TYPEMISMATCH) << target;
  }
  EXPECT_EQ(plain.refs, 1u);
}

TEST(VariantChangeType, ArraysConvertOnlyToTheirOwnType) {
  // A vector of two LONGs with lower bound 0; the VARIANT owns the array and frees it at the end
  // of the test.
  VARIANT src =
      Make(VT_ARRAY | VT_I4, [](VARIANT& v) { v.parray = SafeArrayCreateVector(VT_I4, 0, 2); });
  // The elements lie next to each other in pvData, so index 1 is the last one. Its value of 77
  // shows that the contents are copied, not just the bounds.
  static_cast<LONG*>(src.parray->pvData)[1] = 77;
  VARIANT dest;
  VariantInit(&dest);
  ASSERT_EQ(VariantChangeType(&dest, &src, 0, VT_ARRAY | VT_I4), S_OK);
  // A different descriptor proves a deep copy. With a shared one, clearing both VARIANTs would
  // free the same array twice.
  ASSERT_NE(dest.parray, src.parray);
  EXPECT_EQ(static_cast<LONG*>(dest.parray->pvData)[1], 77);
  VariantClear(&dest);

  // dest is VT_EMPTY again after the clear, so the check of its tag further down covers all three
  // refused conversions: another element type, array to scalar and scalar to array.
  EXPECT_EQ(VariantChangeType(&dest, &src, 0, VT_ARRAY | VT_R8), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&dest, &src, 0, VT_I4), DISP_E_TYPEMISMATCH);
  VARIANT scalar = I4(1);
  EXPECT_EQ(VariantChangeType(&dest, &scalar, 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(dest.vt, VT_EMPTY);

  // By reference too.
  VARIANT ref = Make(VT_BYREF | VT_ARRAY | VT_I4, [&](VARIANT& v) { v.pparray = &src.parray; });
  // The reference leads to src.parray, so src must keep its array until this call is done; the
  // result is again an independent copy.
  ASSERT_EQ(VariantChangeType(&dest, &ref, 0, VT_ARRAY | VT_I4), S_OK);
  EXPECT_NE(dest.parray, src.parray);
  VariantClear(&dest);
  VariantClear(&src);
}

}  // namespace
