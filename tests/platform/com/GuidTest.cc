/*
 * Checks GUID text in both directions through two sets of functions: the kp helpers, which work on
 * UTF-8 strings, and the COM calls, which take and give UTF-16. One sample value and its text
 * serve as the common reference for formatting, parsing and round trips. The malformed table goes
 * through both parsers, which must refuse the same inputs, and the COM one must also leave its
 * output as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/Interfaces.h"

namespace {

// Every byte distinct, so that a swapped field or group shows.
constexpr GUID kSample = {
    0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
constexpr char kSampleText[] = "{01234567-89AB-CDEF-FEDC-BA9876543210}";

TEST(Guid, FormatsUpperCaseWithDataFourSplitTwoAndSix) {
  EXPECT_EQ(kp::FormatGuid(kSample), kSampleText);
  EXPECT_EQ(kp::FormatGuid(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
  EXPECT_EQ(kp::FormatGuid(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
}

TEST(Guid, StringFromGuid2WritesThirtyNineCharactersOrNothing) {
  OLECHAR buffer[40];
  // Filled with a character no GUID text holds, so a position the call did not write can be told
  // from one it did.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // 39 is 32 hex digits, 4 dashes, 2 braces and the NUL; the count returned includes that NUL.
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 39), 39);
  EXPECT_EQ(std::u16string(buffer), u"{01234567-89AB-CDEF-FEDC-BA9876543210}");
  EXPECT_EQ(buffer[39], u'#') << "nothing written past the NUL";

  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // One short of the need gives 0 and an untouched buffer, not a truncated text.
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(StringFromGUID2(kSample, nullptr, 39), 0);
}

TEST(Guid, ParsesEitherCaseAndRoundTrips) {
  EXPECT_EQ(kp::ParseGuid(kSampleText), kSample);
  EXPECT_EQ(kp::ParseGuid("{01234567-89ab-cdef-fedc-ba9876543210}"), kSample);
  EXPECT_EQ(kp::ParseGuid("{01234567-89aB-CdEf-fEdC-Ba9876543210}"), kSample);
  // Small numbers in wide fields show whether leading zeros are kept: 0x0001 must print as 0001
  // and the byte 1 as 01.
  const GUID odd = {0xFFFFFFFF, 0x0001, 0x8000, {0, 1, 2, 3, 4, 5, 6, 0xFF}};
  EXPECT_EQ(kp::ParseGuid(kp::FormatGuid(odd)), odd);

  GUID parsed{};
  EXPECT_EQ(CLSIDFromString(u"{01234567-89ab-CDEF-FEDC-BA9876543210}", &parsed), S_OK);
  EXPECT_EQ(parsed, kSample);
  IID iid{};
  EXPECT_EQ(IIDFromString(u"{B196B286-BAB4-101A-B69C-00AA00341D07}", &iid), S_OK);
  EXPECT_EQ(iid, IID_IConnectionPoint);
}

struct Malformed {
  const char* name;
  std::u16string text;
};

TEST(Guid, MalformedTextIsRejectedAndLeavesTheTargetAlone) {
  // Some entries keep the correct 38 characters, such as the one without dashes (36 digits and 2
  // braces), so a length check alone cannot refuse them.
  const std::vector<Malformed> cases = {
      {"empty", u""},
      {"no braces", u"01234567-89AB-CDEF-FEDC-BA9876543210"},
      {"missing close brace", u"{01234567-89AB-CDEF-FEDC-BA9876543210"},
      {"parentheses", u"(01234567-89AB-CDEF-FEDC-BA9876543210)"},
      {"one digit short", u"{0123456-89AB-CDEF-FEDC-BA9876543210}"},
      {"one digit long", u"{012345678-89AB-CDEF-FEDC-BA9876543210}"},
      {"trailing character", u"{01234567-89AB-CDEF-FEDC-BA9876543210}x"},
      {"leading space", u" {01234567-89AB-CDEF-FEDC-BA9876543210}"},
      {"bad hex digit", u"{0123456G-89AB-CDEF-FEDC-BA9876543210}"},
      {"dash moved", u"{01234567-89ABC-DEF-FEDC-BA9876543210}"},
      {"dash replaced", u"{01234567_89AB-CDEF-FEDC-BA9876543210}"},
      {"dashes everywhere", u"{--------------------------------------}"},
      {"no dashes, same length", u"{0123456789ABCDEFFEDCBA98765432101234}"},
      {"sign in a group", u"{+1234567-89AB-CDEF-FEDC-BA9876543210}"},
      {"fullwidth digit", u"{\uFF10123456-89AB-CDEF-FEDC-BA9876543210}"},
      {"fourth group of six", u"{01234567-89AB-CDEF-FEDCBA-9876543210}"},
  };
  // Not zero, so a parser that clears its output before failing is caught too.
  const GUID sentinel = IID_IDispatch;
  for (const auto& c : cases) {
    GUID out = sentinel;
    EXPECT_EQ(CLSIDFromString(c.text.c_str(), &out), E_INVALIDARG) << c.name;
    EXPECT_EQ(out, sentinel) << c.name;
    EXPECT_EQ(kp::ParseGuid(kp::Utf16ToUtf8(c.text)), std::nullopt) << c.name;
  }
}

TEST(Guid, NullArgumentsAreInvalid) {
  GUID out{};
  EXPECT_EQ(CLSIDFromString(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromString(u"{01234567-89AB-CDEF-FEDC-BA9876543210}", nullptr), E_INVALIDARG);
  EXPECT_EQ(IIDFromString(nullptr, &out), E_INVALIDARG);
}

}  // namespace
