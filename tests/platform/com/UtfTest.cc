/*
 * Checks kp::Utf8ToUtf16 and kp::Utf16ToUtf8 against literal inputs and outputs. Well-formed text
 * must survive both directions, while ill-formed input is checked one way only, because U+FFFD
 * cannot be turned back into what it replaced. The table loops use EXPECT with the row name, so a
 * bad row is reported and the rest still run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/Automation.h"

namespace {

struct RoundTrip {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

TEST(Utf, WellFormedTextRoundTripsBothWays) {
  // Edge rows hold the first and last code point of an encoded length, such as U+0080 and U+07FF
  // for two bytes. U+D7FF and U+E000 border the surrogate range and must not be mistaken for it.
  const std::vector<RoundTrip> cases = {
      {"empty", "", u""},
      {"ascii", "Capture 01", u"Capture 01"},
      {"nul inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"two-byte", "\xC3\xA9\xC3\x9F", u"\u00E9\u00DF"},
      {"two-byte edges", "\xC2\x80\xDF\xBF", u"\u0080\u07FF"},
      {"three-byte", "\xE2\x82\xAC\xE6\x97\xA5", u"\u20AC\u65E5"},
      {"three-byte edges", "\xE0\xA0\x80\xEF\xBF\xBF", u"\u0800\uFFFF"},
      {"around surrogates", "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},
      {"four-byte", "\xF0\x9F\x8E\xA5", u"\U0001F3A5"},
      {"four-byte edges", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF"},
      {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5z", u"a\u00E9\u20AC\U0001F3A5z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kp::Utf8ToUtf16(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(kp::Utf16ToUtf8(c.utf16), c.utf8) << c.name;
  }
}

TEST(Utf, SurrogatePairIsOneCodePointOfFourBytes) {
  // U+1F3A5 less 0x10000 is 0xF3A5. Its upper ten bits, 0x3C, added to 0xD800 give 0xD83C; its
  // lower ten, 0x3A5, added to 0xDC00 give 0xDFA5.
  const std::u16string pair = {char16_t(0xD83C), char16_t(0xDFA5)};
  EXPECT_EQ(kp::Utf16ToUtf8(pair), "\xF0\x9F\x8E\xA5");
  EXPECT_EQ(kp::Utf8ToUtf16("\xF0\x9F\x8E\xA5"), pair);
}

struct IllFormed8 {
  const char* name;
  std::string input;
  std::u16string expected;
};

// Each maximal ill-formed subsequence becomes exactly one U+FFFD and the
// byte that broke a sequence is read again as the start of the next one.
TEST(Utf, IllFormedUtf8BecomesReplacementCharacters) {
  // E0 must be followed by A0 to BF, so in E0 80 AF the lead fails alone and the other two bytes
  // are strays: three replacements. F0 9F is a valid prefix, so when C3 cuts it short both bytes
  // share one replacement.
  const std::vector<IllFormed8> cases = {
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"two stray continuations", "\x80\xBF", u"\uFFFD\uFFFD"},
      {"C0 overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"C1 overlong", "\xC1\xBF", u"\uFFFD\uFFFD"},
      {"E0 overlong", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"F0 overlong", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded high surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded low surrogate", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"F5 lead", "\xF5\x80", u"\uFFFD\uFFFD"},
      {"FF byte", "a\xFF", u"a\uFFFD"},
      {"truncated two-byte at end", "a\xC3", u"a\uFFFD"},
      {"truncated three-byte at end", "a\xE2\x82", u"a\uFFFD"},
      {"truncated four-byte at end", "\xF0\x9F\x8E", u"\uFFFD"},
      {"truncated then ascii", "\xE2\x82z", u"\uFFFDz"},
      {"truncated then valid", "\xF0\x9F\xC3\xA9", u"\uFFFD\u00E9"},
      {"lead then lead", "\xC3\xC3\xA9", u"\uFFFD\u00E9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kp::Utf8ToUtf16(c.input), c.expected) << c.name;
  }
}

TEST(Utf, DecodingStopsAtTheEndOfTheView) {
  // The view ends inside a sequence whose continuation bytes follow in memory;
  // they must not be read (ASan would flag a read past a heap copy).
  const std::string backing = "x\xE2\x82\xAC";
  // Here the byte after the end is the string's terminator, whereas the view above is followed by
  // a real continuation byte, 0x82.
  const std::string truncated = backing.substr(0, 2);
  EXPECT_EQ(kp::Utf8ToUtf16(std::string_view(backing.data(), 2)), u"x\uFFFD");
  EXPECT_EQ(kp::Utf8ToUtf16(truncated), u"x\uFFFD");
}

struct IllFormed16 {
  const char* name;
  std::u16string input;
  std::string expected;
};

TEST(Utf, LoneSurrogatesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A high surrogate followed by another high is replaced alone, and the second one may still pair
  // with the low after it. A low before a high never forms a pair, so both are replaced.
  const std::vector<IllFormed16> cases = {
      {"lone high at end", {u'a', char16_t(0xD83C)}, "a" + fffd},
      {"lone low", {char16_t(0xDFA5), u'a'}, fffd + "a"},
      {"high then ascii", {char16_t(0xD83C), u'a'}, fffd + "a"},
      {"two highs then low",
       {char16_t(0xD83C), char16_t(0xD83C), char16_t(0xDFA5)},
       fffd + "\xF0\x9F\x8E\xA5"},
      {"low then high", {char16_t(0xDFA5), char16_t(0xD83C)}, fffd + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kp::Utf16ToUtf8(c.input), c.expected) << c.name;
  }
}

}  // namespace
