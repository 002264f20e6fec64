/*
 * Checks the BSTR functions against the memory layout that other hosts rely on: a byte count four
 * bytes before the text, in a malloc block that starts eight bytes before it. Strings cross that
 * boundary in both directions, allocated here and freed as a host would, and the reverse. The
 * remaining tests cover lengths, null input, overflow, reallocation and the UTF-8 helper, and each
 * string is freed once, so that ASan can expose a leak or a double free.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com/Automation.h"

namespace {

// Goes straight to memory instead of through SysStringByteLen, so that the stored count is tested
// apart from the function that reads it.
uint32_t StoredByteCount(BSTR bstr) {
  uint32_t count;
  std::memcpy(&count, reinterpret_cast<const char*>(bstr) - 4, sizeof(count));
  return count;
}

// A host that knows the layout frees the block at text - 8 with free(); if
// the block started anywhere else, ASan would report it.
void FreeAsForeignHost(BSTR bstr) { std::free(reinterpret_cast<char*>(bstr) - 8); }

TEST(BstrLayout, CountPrecedesTextAndBlockStartsEightBytesBefore) {
  BSTR b = SysAllocString(u"abc");
  ASSERT_NE(b, nullptr);
  // Three characters of two bytes each; the terminator is not counted.
  EXPECT_EQ(StoredByteCount(b), 6u);
  EXPECT_EQ(b[3], u'\0');
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  FreeAsForeignHost(b);
}

TEST(BstrLayout, ForeignBlockWithTheSameLayoutIsFreedBySysFreeString) {
  // What a .NET host's allocator hands over: count at +4, text at +8.
  const char16_t text[] = u"hi";
  // The first four bytes stay unset, since only the count and the text carry meaning. sizeof(text)
  // includes the NUL, which the count of 4 leaves out.
  auto* block = static_cast<char*>(std::malloc(8 + sizeof(text)));
  const uint32_t count = 4;
  std::memcpy(block + 4, &count, sizeof(count));
  std::memcpy(block + 8, text, sizeof(text));
  auto bstr = reinterpret_cast<BSTR>(block + 8);
  EXPECT_EQ(SysStringLen(bstr), 2u);
  SysFreeString(bstr);
}

TEST(BstrAlloc, EmbeddedNulsSurviveLengthAndView) {
  // The array has no terminator of its own, so the one checked at b[5] must come from the
  // allocator.
  const char16_t text[] = {u'a', u'\0', u'b', u'\0', u'c'};
  BSTR b = SysAllocStringLen(text, 5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(kp::BstrView(b), std::u16string_view(text, 5));
  EXPECT_EQ(b[5], u'\0');
  SysFreeString(b);
}

TEST(BstrAlloc, NullSourceGivesZeroFilledText) {
  BSTR b = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 4u);
  // Runs to index 4 inclusive to cover the terminator as well.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(b[i], u'\0') << i;
  SysFreeString(b);

  BSTR empty = SysAllocStringLen(nullptr, 0);
  ASSERT_NE(empty, nullptr) << "an empty string is not an allocation failure";
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], u'\0');
  SysFreeString(empty);
}

TEST(BstrAlloc, ByteLenKeepsOddLengthsAndTerminatesAfterTheBytes) {
  const char bytes[] = {'\x41', '\x00', '\x42'};
  BSTR b = SysAllocStringByteLen(bytes, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringByteLen(b), 3u);
  // Three bytes hold one whole character, 3 / 2 = 1. The two zero bytes after them still end the
  // string.
  EXPECT_EQ(SysStringLen(b), 1u);
  const auto* raw = reinterpret_cast<const unsigned char*>(b);
  EXPECT_EQ(std::memcmp(raw, bytes, 3), 0);
  EXPECT_EQ(raw[3], 0);
  EXPECT_EQ(raw[4], 0);
  SysFreeString(b);
}

TEST(BstrAlloc, NullAndNullSourceStrings) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_TRUE(kp::BstrView(nullptr).empty());
  SysFreeString(nullptr);
}

TEST(BstrAlloc, LengthsWhoseBlockWouldOverflowAnswerNull) {
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
  // Doubled in 32 bits, this count wraps to 0, and an unchecked size would give a tiny block.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
  // The largest character count whose block still overflows 32 bits.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x7FFFFFFBu), nullptr);
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
  // 0xFFFFFFF6 plus 8 bytes of header and 2 of terminator is exactly 0x100000000.
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFF6u), nullptr);
}

TEST(BstrReAlloc, ReplacesAndFreesTheOldString) {
  BSTR b = SysAllocString(u"old");
  ASSERT_EQ(SysReAllocString(&b, u"longer text"), TRUE);
  EXPECT_EQ(kp::BstrView(b), u"longer text");
  SysFreeString(b);  // ASan reports the old one if it was leaked
}

TEST(BstrReAlloc, SourceInsideTheOldStringIsReadBeforeItIsFreed) {
  BSTR b = SysAllocString(u"prefix-tail");
  // "prefix-" is seven characters, so the source points at "tail" within the block about to be
  // replaced.
  ASSERT_EQ(SysReAllocString(&b, b + 7), TRUE);
  EXPECT_EQ(kp::BstrView(b), u"tail");
  SysFreeString(b);
}

TEST(BstrReAlloc, NullSourceGivesTheEmptyStringAndNullTargetFails) {
  BSTR b = SysAllocString(u"x");
  EXPECT_EQ(SysReAllocString(&b, nullptr), TRUE);
  EXPECT_EQ(SysStringLen(b), 0u);
  SysFreeString(b);
  EXPECT_EQ(SysReAllocString(nullptr, u"x"), FALSE);
}

TEST(BstrHelpers, AllocBstrFromUtf8ConvertsAndEmptyIsNotNull) {
  BSTR b = kp::AllocBstrFromUtf8("caf\xC3\xA9 \xF0\x9F\x8E\xA5");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(kp::BstrView(b), u"caf\u00E9 \U0001F3A5");
  // Five units for the accented word and the space, plus a surrogate pair for the emoji.
  EXPECT_EQ(SysStringLen(b), 7u);
  SysFreeString(b);

  BSTR empty = kp::AllocBstr(std::u16string_view());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  SysFreeString(empty);
}

}  // namespace
