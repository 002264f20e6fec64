// Font families through the font configuration, and fonts made from them.
#include <cmath>
#include <string>

#include "GfxTestSupport.h"

namespace kp::gfx::test {
namespace {

using GfxFontTest = GfxTest;

// Checks the flat font calls through their status codes and output pointers: a family is looked up
// by name, its name is read back, and fonts are made from it in several sizes, styles and units.
// The fixture starts and stops the library around each test, while the tests delete by hand the
// families and fonts they obtain. FamilyName reads the resolved name into a zeroed buffer, so a
// call that writes nothing gives back an empty string and not stray memory.
std::u16string FamilyName(const GpFontFamily* family) {
  WCHAR name[64] = {};
  EXPECT_EQ(GdipGetFamilyName(family, name, 64), Ok);
  return name;
}

TEST_F(GfxFontTest, NamesResolveToTheirFaceOrAStandInButNotToAFallback) {
  const struct {
    const WCHAR* asked;
    GpStatus status;
    const WCHAR* resolved;
  } cases[] = {
      // The metric-compatible stand-in the configuration binds to Arial.
      {u"Arial", Ok, u"Liberation Sans"},
      {u"Times New Roman", Ok, u"Liberation Serif"},
      {u"Liberation Sans", Ok, u"Liberation Sans"},
      {u"liberation sans", Ok, u"Liberation Sans"},
      {u"DejaVu Sans", Ok, u"DejaVu Sans"},
      // These match only the fallback every name gets.
      {u"NoSuchFamily123", FontFamilyNotFound, nullptr},
      {u"", FontFamilyNotFound, nullptr},
      {u"sans-serif", FontFamilyNotFound, nullptr},
  };
  for (const auto& c : cases) {
    GpFontFamily* family = nullptr;
    // The message narrows the name to char unit by unit, which loses nothing because the names in
    // the table are plain ASCII.
    EXPECT_EQ(GdipCreateFontFamilyFromName(c.asked, nullptr, &family), c.status)
        << std::string(c.asked, c.asked + std::char_traits<WCHAR>::length(c.asked));
    if (c.status != Ok) {
      // A refused lookup must leave the pointer null, so there is nothing to delete and the loop
      // moves on.
      EXPECT_EQ(family, nullptr);
      continue;
    }
    EXPECT_EQ(FamilyName(family), c.resolved);
    EXPECT_EQ(GdipDeleteFontFamily(family), Ok);
  }
}

TEST_F(GfxFontTest, GenericSansSerifAlwaysResolves) {
  GpFontFamily* family = nullptr;
  ASSERT_EQ(GdipGetGenericFontFamilySansSerif(&family), Ok);
  EXPECT_FALSE(FamilyName(family).empty());
  GpFont* font = nullptr;
  EXPECT_EQ(GdipCreateFont(family, 11.0f, FontStyleRegular, UnitWorld, &font), Ok);
  EXPECT_EQ(GdipDeleteFont(font), Ok);
  EXPECT_EQ(GdipDeleteFontFamily(family), Ok);
  EXPECT_EQ(GdipGetGenericFontFamilySansSerif(nullptr), InvalidParameter);
}

TEST_F(GfxFontTest, FamilyNameIsCutToTheBuffer) {
  GpFontFamily* family = nullptr;
  ASSERT_EQ(GdipCreateFontFamilyFromName(u"Arial", nullptr, &family), Ok);
  // Filled with a marker, so that a write beyond the length passed in shows up.
  WCHAR name[8];
  std::fill(std::begin(name), std::end(name), u'?');
  // The length counts the terminator: 5 units hold "Libe" and a zero, and name[5] keeps its
  // marker. With 1 only the terminator fits, and 0 is refused because not even that has room.
  ASSERT_EQ(GdipGetFamilyName(family, name, 5), Ok);
  EXPECT_EQ(std::u16string(name), u"Libe");
  EXPECT_EQ(name[5], u'?');
  EXPECT_EQ(GdipGetFamilyName(family, name, 1), Ok);
  EXPECT_EQ(name[0], u'\0');
  EXPECT_EQ(GdipGetFamilyName(family, name, 0), InvalidParameter);
  EXPECT_EQ(GdipGetFamilyName(family, nullptr, 8), InvalidParameter);
  EXPECT_EQ(GdipGetFamilyName(nullptr, name, 8), InvalidParameter);
  EXPECT_EQ(GdipDeleteFontFamily(family), Ok);
}

TEST_F(GfxFontTest, FontCreationChecksSizeStyleAndUnit) {
  GpFontFamily* family = nullptr;
  ASSERT_EQ(GdipCreateFontFamilyFromName(u"Arial", nullptr, &family), Ok);
  // A size must be finite and above zero, however small. NaN has its own row because it compares
  // false with everything, so a bare "size <= 0" check would let it through.
  const struct {
    REAL emSize;
    INT style;
    GpUnit unit;
    GpStatus expected;
  } cases[] = {
      {11.0f, FontStyleRegular, UnitPixel, Ok},
      {10.5f, FontStyleRegular, UnitWorld, Ok},
      {0.25f, FontStyleRegular, UnitPixel, Ok},
      {0.0f, FontStyleRegular, UnitPixel, InvalidParameter},
      {-11.0f, FontStyleRegular, UnitPixel, InvalidParameter},
      {std::nanf(""), FontStyleRegular, UnitPixel, InvalidParameter},
      {INFINITY, FontStyleRegular, UnitPixel, InvalidParameter},
      {11.0f, 1, UnitPixel, FontStyleNotFound},  // bold
      {11.0f, 2, UnitPixel, FontStyleNotFound},  // italic
      {11.0f, FontStyleRegular, UnitDisplay, InvalidParameter},
      {11.0f, FontStyleRegular, 3, InvalidParameter},
  };
  for (const auto& c : cases) {
    GpFont* font = nullptr;
    EXPECT_EQ(GdipCreateFont(family, c.emSize, c.style, c.unit, &font), c.expected)
        << c.emSize << " " << c.style << " " << c.unit;
    if (c.expected == Ok) {
      EXPECT_EQ(GdipDeleteFont(font), Ok);
    } else {
      // On failure the output stays null, so only the Ok rows have a font to delete.
      EXPECT_EQ(font, nullptr);
    }
  }
  GpFont* font = nullptr;
  EXPECT_EQ(GdipCreateFont(nullptr, 11.0f, FontStyleRegular, UnitPixel, &font), InvalidParameter);
  EXPECT_EQ(GdipCreateFont(family, 11.0f, FontStyleRegular, UnitPixel, nullptr), InvalidParameter);
  // A family passed off as a font must be recognised by its kind and left alive, since the next
  // line still deletes it as a family.
  EXPECT_EQ(GdipDeleteFont(reinterpret_cast<GpFont*>(family)), InvalidParameter);
  EXPECT_EQ(GdipDeleteFontFamily(family), Ok);

  GpFontFamily* unnamed = nullptr;
  EXPECT_EQ(GdipCreateFontFamilyFromName(nullptr, nullptr, &unnamed), InvalidParameter);
  // No collection can be made, so none given is a real one.
  EXPECT_EQ(GdipCreateFontFamilyFromName(u"Arial", reinterpret_cast<GpFontCollection*>(&unnamed),
                                         &unnamed),
            InvalidParameter);
}

}  // namespace
}  // namespace kp::gfx::test
