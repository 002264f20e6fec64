// The encoder list: five encoders in a fixed order found by MIME type, the
// whole list inside the caller's one buffer, and the calls' refusals.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/Automation.h"
#include "platform/gfx/Gdiplus.h"

namespace kp::gfx::test {
namespace {

// Asks for the encoder list in buffers filled with a known byte, so that both what a call wrote
// and what it left alone can be seen. The first test walks every pointer in the filled list,
// checks that its data lies within the answered size, and tracks the furthest byte used. The
// second passes altered arguments and expects each refused call to leave the fill untouched. Both
// first ask for count and size, which the later call must be given.
struct ListBuffer {
  // The two extra words leave 9 to 16 filled bytes past the request, where an overrun would show:
  // 1000 bytes become 127 words, or 1016 bytes.
  explicit ListBuffer(size_t bytes) : storage(bytes / 8 + 2, 0xCCCCCCCCCCCCCCCCull) {}
  ImageCodecInfo* Codecs() { return reinterpret_cast<ImageCodecInfo*>(storage.data()); }
  const BYTE* Begin() const { return reinterpret_cast<const BYTE*>(storage.data()); }
  std::vector<uint64_t> storage;
};

TEST(EncoderList, HoldsFiveEncodersInOrderWithEverythingInsideTheCallersBuffer) {
  UINT count = 0;
  UINT size = 0;
  ASSERT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
  // Stops the test on any other count, because the tables of expected names below have five
  // entries and are indexed up to count.
  ASSERT_EQ(count, 5u);
  ASSERT_GE(size, 5 * sizeof(ImageCodecInfo));
  ListBuffer buffer(size);
  ASSERT_EQ(GdipGetImageEncoders(count, size, buffer.Codecs()), Ok);

  const BYTE* begin = buffer.Begin();
  const BYTE* end = begin + size;
  // Starts at the end of the array and is raised by each string and signature found, until it
  // should meet the end of the buffer.
  const BYTE* highest = begin + count * sizeof(ImageCodecInfo);
  // A string must start inside the buffer and end there with its NUL.
  auto inside = [&](const WCHAR* text) {
    const auto* p = reinterpret_cast<const BYTE*>(text);
    if (p < begin || p >= end) return std::u16string_view(u"<outside>");
    // Counted in whole characters, so the search for the NUL cannot read past the end of the
    // buffer.
    const size_t room = static_cast<size_t>(end - p) / sizeof(WCHAR);
    size_t n = 0;
    while (n < room && text[n] != u'\0') ++n;
    if (n == room) return std::u16string_view(u"<unterminated>");
    // The NUL counts as used: "BMP" takes (3 + 1) * 2 = 8 bytes.
    highest = std::max(highest, p + (n + 1) * sizeof(WCHAR));
    return std::u16string_view(text, n);
  };
  const char16_t* mimes[] = {u"image/bmp", u"image/jpeg", u"image/gif", u"image/tiff",
                             u"image/png"};
  const char16_t* descriptions[] = {u"BMP", u"JPEG", u"GIF", u"TIFF", u"PNG"};
  std::set<std::string> clsids;
  std::set<std::string> formats;
  for (UINT i = 0; i < count; ++i) {
    const ImageCodecInfo& codec = buffer.Codecs()[i];
    SCOPED_TRACE(kp::Utf16ToUtf8(mimes[i]));
    EXPECT_EQ(inside(codec.MimeType), mimes[i]);
    EXPECT_EQ(inside(codec.FormatDescription), descriptions[i]);
    EXPECT_FALSE(inside(codec.CodecName).empty());
    EXPECT_EQ(inside(codec.FilenameExtension).substr(0, 2), u"*.");
    EXPECT_EQ(codec.DllName, nullptr);
    EXPECT_EQ(codec.Flags & (ImageCodecFlagsEncoder | ImageCodecFlagsSupportBitmap),
              ImageCodecFlagsEncoder | ImageCodecFlagsSupportBitmap);
    EXPECT_EQ(codec.Flags & ImageCodecFlagsDecoder, 0u);
    ASSERT_GE(codec.SigCount, 1u);
    ASSERT_GE(codec.SigSize, 2u);
    // The signatures lie one after another, and the mask is as long as the pattern: two signatures
    // of six bytes would take 12 bytes in each.
    const size_t signatureBytes = codec.SigCount * codec.SigSize;
    for (const BYTE* bytes : {codec.SigPattern, codec.SigMask}) {
      // These bounds must stop the test when they fail, since the mask is read through its pointer
      // just below.
      ASSERT_GE(bytes, begin);
      ASSERT_LE(bytes + signatureBytes, end);
      highest = std::max(highest, bytes + signatureBytes);
    }
    EXPECT_TRUE(std::all_of(codec.SigMask, codec.SigMask + signatureBytes,
                            [](BYTE b) { return b == 0xFF; }));
    // The ids go into the sets as text, and a duplicate would leave a set with fewer than five
    // entries.
    clsids.insert(kp::FormatGuid(codec.Clsid));
    formats.insert(kp::FormatGuid(codec.FormatID));
  }
  EXPECT_EQ(clsids.size(), 5u);
  EXPECT_EQ(formats.size(), 5u);
  // Equality leaves no slack: padding after the last item, or an answer larger than needed, fails
  // here.
  EXPECT_EQ(highest, end) << "the size answered is the size used";
  // Nothing was written past the size given.
  EXPECT_TRUE(std::all_of(end, buffer.Begin() + buffer.storage.size() * 8,
                          [](BYTE b) { return b == 0xCC; }));

  // The class ids are fixed: a second list is the same.
  ListBuffer again(size);
  ASSERT_EQ(GdipGetImageEncoders(count, size, again.Codecs()), Ok);
  for (UINT i = 0; i < count; ++i) {
    EXPECT_TRUE(again.Codecs()[i].Clsid == buffer.Codecs()[i].Clsid);
  }
}

TEST(EncoderList, RefusesNullsWrongCountsAndBuffersTooSmallOrMisaligned) {
  UINT count = 0;
  UINT size = 0;
  EXPECT_EQ(GdipGetImageEncodersSize(nullptr, &size), InvalidParameter);
  EXPECT_EQ(GdipGetImageEncodersSize(&count, nullptr), InvalidParameter);
  ASSERT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);

  const struct {
    const char* name;
    UINT count;
    UINT size;
    // An offset of 4 breaks the 8-byte alignment that the array's pointers need on a 64-bit build.
    size_t offset;  // of the buffer from an aligned start
    bool null;
    GpStatus expected;
  } cases[] = {
      {"as answered", count, size, 0, false, Ok},
      {"a larger buffer", count, size + 64, 0, false, Ok},
      {"one byte short", count, size - 1, 0, false, InsufficientBuffer},
      {"room for the array alone", count, static_cast<UINT>(5 * sizeof(ImageCodecInfo)), 0, false,
       InsufficientBuffer},
      {"size 0", count, 0, 0, false, InsufficientBuffer},
      {"one encoder fewer", count - 1, size, 0, false, InvalidParameter},
      {"one encoder more", count + 1, size, 0, false, InvalidParameter},
      {"no buffer", count, size, 0, true, InvalidParameter},
      {"a misaligned buffer", count, size, 4, false, InvalidParameter},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so bytes written by an accepted call cannot be taken for those of a
    // refused one. The 128 spare bytes cover the largest size claimed, size + 64.
    ListBuffer buffer(size + 128);
    auto* codecs = reinterpret_cast<ImageCodecInfo*>(
        reinterpret_cast<BYTE*>(buffer.storage.data()) + c.offset);
    EXPECT_EQ(GdipGetImageEncoders(c.count, c.size, c.null ? nullptr : codecs), c.expected)
        << c.name;
    // The whole storage is compared, including the bytes before an offset start and those past the
    // claimed size.
    if (c.expected != Ok) {
      EXPECT_TRUE(std::all_of(buffer.storage.begin(), buffer.storage.end(),
                              [](uint64_t v) { return v == 0xCCCCCCCCCCCCCCCCull; }))
          << c.name << ": a refused call writes nothing";
    }
  }
}

}  // namespace
}  // namespace kp::gfx::test
