// Drawing a frame's decorations again, once the glyphs have been seen,
// allocates nothing: the library is used per frame on the capture thread.
// This binary counts the allocations of each thread through a replaced
// operator new; the platform library's own new and delete resolve to it.
#include <vector>

#include "GfxTestSupport.h"
#include "support/ReplacedNew.h"

#ifndef KESTROVA_NO_NEW_REPLACEMENT

namespace kp::gfx::test {
namespace {

using kestrova::test::threadAllocations;

using GfxAllocationTest = GfxTest;

TEST_F(GfxAllocationTest, RepeatedFrameDecorationAllocatesNothing) {
  constexpr int kWidth = 160, kHeight = 30, kStride = kWidth * 3;
  std::vector<BYTE> frames[2] = {std::vector<BYTE>(kStride * kHeight),
                                 std::vector<BYTE>(kStride * kHeight)};
  Canvas view(kWidth, kHeight, PixelFormat24bppRGB, -kStride,
              frames[0].data() + (kHeight - 1) * kStride);
  Font font(u"Arial");
  Brush brush(0xFFFF0000);
  Pen pen(0xFF00FF00, 2.0f);
  const GpRect rects[] = {{3, 3, 20, 10}, {40, 5, 30, 30}};
  // The euro sign and the pair lie beyond the font's table of the first
  // 256 code points.
  const WCHAR* texts[] = {kStamp, u"\u20AC 12 \U0001F600"};
  const auto decorate = [&](int frame) {
    BYTE* last = frames[frame].data() + (kHeight - 1) * kStride;
    EXPECT_EQ(KpBitmapSetScan0(view.Bitmap(), -kStride, last), Ok);
    EXPECT_EQ(GdipGraphicsClear(view.Graphics(), 0xFF000000), Ok);
    for (const WCHAR* text : texts) {
      const GpRectF origin{0, 0, 0, 0};
      GpRectF box{};
      EXPECT_EQ(GdipMeasureString(view.Graphics(), text, -1, font.Get(), &origin, nullptr, &box,
                                  nullptr, nullptr),
                Ok);
      const GpRectF at{kWidth - box.Width - 1, kHeight - box.Height - 2, 0, 0};
      EXPECT_EQ(GdipDrawString(view.Graphics(), text, -1, font.Get(), &at, nullptr, brush.Get()),
                Ok);
    }
    EXPECT_EQ(GdipDrawRectanglesI(view.Graphics(), pen.Get(), rects, 2), Ok);
    EXPECT_EQ(GdipFillRectangleI(view.Graphics(), brush.Get(), 1, 1, 2, 2), Ok);
  };

  const long start = threadAllocations;
  decorate(0);
  const long firstFrame = threadAllocations;
  // The counting works: the first frame rendered and kept its glyphs.
  EXPECT_GT(firstFrame, start);
  decorate(1);
  decorate(0);
  EXPECT_EQ(threadAllocations, firstFrame);
  EXPECT_NE(frames[1], std::vector<BYTE>(kStride * kHeight));
}

}  // namespace
}  // namespace kp::gfx::test

#endif  // KESTROVA_NO_NEW_REPLACEMENT
