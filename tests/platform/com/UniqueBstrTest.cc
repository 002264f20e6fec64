#include <gtest/gtest.h>

#include <utility>

#include "platform/com/UniqueBstr.h"

namespace {

using kp::UniqueBstr;

// Ownership faults show up under ASan: a leak if a string is never freed, a
// double free if two owners free the same one.
TEST(UniqueBstr, OwnsMovesAndFreesOnce) {
  UniqueBstr a = UniqueBstr::FromUtf8("caf\xC3\xA9");
  ASSERT_TRUE(a);
  EXPECT_EQ(a.View(), u"caf\u00E9");
  EXPECT_EQ(a.Utf8(), "caf\xC3\xA9");
  EXPECT_EQ(a.Length(), 4u);

  UniqueBstr b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.View(), u"caf\u00E9");

  UniqueBstr c = UniqueBstr::FromUtf16(u"other");
  c = std::move(b);  // frees "other"
  EXPECT_EQ(c.View(), u"caf\u00E9");

  c.Reset(SysAllocString(u"reset"));
  EXPECT_EQ(c.View(), u"reset");
  c.Reset(c.Get());  // the same string: kept, not freed
  EXPECT_EQ(c.View(), u"reset");
}

TEST(UniqueBstr, DetachAndOutParameter) {
  UniqueBstr a = UniqueBstr::FromUtf16(u"given away");
  BSTR raw = a.Detach();
  EXPECT_FALSE(a);
  SysFreeString(raw);

  UniqueBstr out = UniqueBstr::FromUtf16(u"replaced");
  *out.ReleaseAndGetAddressOf() = SysAllocString(u"filled");
  EXPECT_EQ(out.View(), u"filled");

  UniqueBstr empty;
  EXPECT_TRUE(empty.View().empty());
  EXPECT_EQ(empty.Length(), 0u);
  EXPECT_TRUE(UniqueBstr::FromUtf8("")) << "an empty string is still a string";
}

}  // namespace
