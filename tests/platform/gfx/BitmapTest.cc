// Bitmaps: creation and its checks, the stride of owned rows, locks, the
// vertical flip, and re-pointing a view at other memory.
#include <algorithm>
#include <climits>
#include <numeric>
#include <vector>

#include "GfxTestSupport.h"

namespace kp::gfx::test {
namespace {

using GfxBitmapTest = GfxTest;

// One call and its expected status. callerMemory picks between a null scan0, where the bitmap
// allocates its own rows, and a pointer into the test's buffer.
struct CreateCase {
  const char* name;
  INT width, height, stride;
  PixelFormat format;
  bool callerMemory;
  GpStatus expected;
};

TEST_F(GfxBitmapTest, CreationChecksSizeStrideAndFormat) {
  // Five pixels of 24 bits take 15 bytes, or 16 when rounded up. Owned rows accept only that 16
  // (or 0), while caller memory may use any stride of at least 15 bytes, so 14 overlaps. The sign
  // is ignored for this check: five 32-bit pixels need 20 bytes and do not fit in -16, four need
  // exactly 16. In the last case a row is 2147483644 bytes, which still fits an INT, so the total
  // size is what gets refused.
  const CreateCase cases[] = {
      {"zero width", 0, 4, 0, PixelFormat24bppRGB, false, InvalidParameter},
      {"negative height", 4, -1, 0, PixelFormat24bppRGB, false, InvalidParameter},
      {"unknown format", 4, 4, 0, 0x00030803, false, InvalidParameter},
      {"owned, natural stride given", 5, 2, 16, PixelFormat24bppRGB, false, Ok},
      {"owned, other stride", 5, 2, 20, PixelFormat24bppRGB, false, InvalidParameter},
      {"caller, padded stride", 5, 2, 40, PixelFormat24bppRGB, true, Ok},
      {"caller, unaligned stride", 5, 2, 15, PixelFormat24bppRGB, true, Ok},
      {"caller, negative stride", 5, 2, -16, PixelFormat32bppARGB, true, InvalidParameter},
      {"caller, negative stride that fits", 4, 2, -16, PixelFormat32bppARGB, true, Ok},
      {"caller, overlapping rows", 5, 2, 14, PixelFormat24bppRGB, true, InvalidParameter},
      {"caller, zero stride", 5, 2, 0, PixelFormat24bppRGB, true, InvalidParameter},
      // A row that no INT stride can span.
      {"row length overflows", INT_MAX / 2, 1, 0, PixelFormat24bppRGB, false, InvalidParameter},
      {"pixels beyond the limit", 20000, 20000, 0, PixelFormat24bppRGB, false, OutOfMemory},
      {"pixels far beyond memory", INT_MAX / 4, INT_MAX, 0, PixelFormat32bppRGB, false,
       OutOfMemory},
  };
  std::vector<BYTE> memory(4096);
  for (const CreateCase& c : cases) {
    BYTE* scan0 = nullptr;
    // With a negative stride, later rows lie at lower addresses. Starting at 2048 keeps them
    // inside the buffer: row 1 at stride -16 begins at 2032.
    if (c.callerMemory) scan0 = memory.data() + (c.stride < 0 ? 2048 : 0);
    // A non-null start value, so that finding nullptr after a failure proves the call wrote it.
    GpBitmap* bitmap = reinterpret_cast<GpBitmap*>(1);
    EXPECT_EQ(GdipCreateBitmapFromScan0(c.width, c.height, c.stride, c.format, scan0, &bitmap),
              c.expected)
        << c.name;
    if (c.expected == Ok) {
      EXPECT_EQ(GdipDisposeImage(AsImage(bitmap)), Ok) << c.name;
    } else {
      EXPECT_EQ(bitmap, nullptr) << c.name << ": a failed creation leaves no handle";
    }
  }
  EXPECT_EQ(GdipCreateBitmapFromScan0(4, 4, 0, PixelFormat24bppRGB, nullptr, nullptr),
            InvalidParameter);
}

TEST_F(GfxBitmapTest, OwnedRowsAreRoundedUpToFourBytesAndZeroFilled) {
  // The stride is the row's bytes rounded up to a multiple of 4: one 24-bit pixel gives 3 and so
  // 4, two give 6 and so 8, four give exactly 12. Rows of 32-bit pixels never need padding.
  const struct {
    INT width;
    PixelFormat format;
    INT stride;
  } cases[] = {{1, PixelFormat24bppRGB, 4},  {2, PixelFormat24bppRGB, 8},
               {3, PixelFormat24bppRGB, 12}, {4, PixelFormat24bppRGB, 12},
               {5, PixelFormat24bppRGB, 16}, {3, PixelFormat32bppRGB, 12},
               {7, PixelFormat32bppARGB, 28}};
  for (const auto& c : cases) {
    Canvas canvas(c.width, 3, c.format);
    BitmapData data{};
    ASSERT_EQ(GdipBitmapLockBits(canvas.Bitmap(), nullptr, ImageLockModeRead, c.format, &data), Ok);
    EXPECT_EQ(data.Stride, c.stride) << c.width;
    EXPECT_EQ(data.Width, static_cast<UINT>(c.width));
    EXPECT_EQ(data.Height, 3u);
    EXPECT_EQ(data.PixelFormat, c.format);
    const BYTE* bytes = static_cast<const BYTE*>(data.Scan0);
    // The range spans whole strides, so padding bytes must be zero too, not just the pixels.
    EXPECT_TRUE(std::all_of(bytes, bytes + 3 * data.Stride, [](BYTE b) { return b == 0; }));
    EXPECT_EQ(GdipBitmapUnlockBits(canvas.Bitmap(), &data), Ok);

    UINT width = 0, height = 0;
    PixelFormat format = 0;
    EXPECT_EQ(GdipGetImageWidth(canvas.Image(), &width), Ok);
    EXPECT_EQ(GdipGetImageHeight(canvas.Image(), &height), Ok);
    EXPECT_EQ(GdipGetImagePixelFormat(canvas.Image(), &format), Ok);
    EXPECT_EQ(width, static_cast<UINT>(c.width));
    EXPECT_EQ(height, 3u);
    EXPECT_EQ(format, c.format);
  }
}

// A 4 x 3 picture over caller memory, bottom-up: Scan0 is the last row in
// memory and the stride is negative.
class GfxLockTest : public GfxTest {
 protected:
  // Four 24-bit pixels fill 12 of the 16 bytes, leaving 4 bytes of padding in each row.
  static constexpr INT kStride = 16;
  void SetUp() override {
    GfxTest::SetUp();
    // Each of the 48 bytes holds its own offset, so a byte that turns up in the wrong place shows
    // where it came from.
    std::iota(memory_.begin(), memory_.end(), BYTE{0});
    ASSERT_EQ(GdipCreateBitmapFromScan0(4, 3, -kStride, PixelFormat24bppRGB, Row(2), &bitmap_), Ok);
  }
  void TearDown() override {
    // The bitmap goes before the base class tears down, and memory_, a member of the fixture, is
    // still alive at this point.
    GdipDisposeImage(AsImage(bitmap_));
    GfxTest::TearDown();
  }
  // Takes a row of the memory, not of the picture: picture row y is memory row 2 - y.
  BYTE* Row(int memoryRow) { return memory_.data() + memoryRow * kStride; }

  std::vector<BYTE> memory_ = std::vector<BYTE>(3 * kStride);
  GpBitmap* bitmap_ = nullptr;
};

TEST_F(GfxLockTest, LockHandsOutTheRectangleOfTheUprightPicture) {
  const GpRect rect{1, 1, 2, 2};
  BitmapData data{};
  ASSERT_EQ(GdipBitmapLockBits(bitmap_, &rect, ImageLockModeRead | ImageLockModeWrite,
                               PixelFormat24bppRGB, &data),
            Ok);
  // Row 1 of the picture is memory row 1; the next picture row lies below
  // it in memory.
  EXPECT_EQ(data.Scan0, Row(1) + 3);
  EXPECT_EQ(data.Stride, -kStride);
  EXPECT_EQ(data.Width, 2u);
  EXPECT_EQ(data.Height, 2u);
  // Stepping by the stride of -16 goes from memory row 1 to row 0, which is picture row 2. The
  // byte offset stays 3, one pixel in, so the write must appear at Row(0)[3].
  static_cast<BYTE*>(data.Scan0)[data.Stride] = 0xEE;
  ASSERT_EQ(GdipBitmapUnlockBits(bitmap_, &data), Ok);
  EXPECT_EQ(Row(0)[3], 0xEE);

  // The mode restricts nothing on the bitmap's own pixels, 0 included.
  ASSERT_EQ(GdipBitmapLockBits(bitmap_, nullptr, 0, PixelFormat24bppRGB, &data), Ok);
  EXPECT_EQ(data.Scan0, Row(2));
  static_cast<BYTE*>(data.Scan0)[0] = 0xDD;
  ASSERT_EQ(GdipBitmapUnlockBits(bitmap_, &data), Ok);
  EXPECT_EQ(Row(2)[0], 0xDD);
}

TEST_F(GfxLockTest, LockIsRefusedForWrongFormatFlagsRectAndWhileLocked) {
  BitmapData data{};
  EXPECT_EQ(GdipBitmapLockBits(bitmap_, nullptr, ImageLockModeRead, PixelFormat32bppRGB, &data),
            InvalidParameter);
  EXPECT_EQ(
      GdipBitmapLockBits(bitmap_, nullptr, ImageLockModeRead | 0x100, PixelFormat24bppRGB, &data),
      InvalidParameter);
  // In turn: a negative origin, a right edge at 5 in a width of 4, an empty width, a bottom edge
  // at 4 in a height of 3, and an X + Width that would overflow an INT if simply added.
  for (const GpRect rect : {GpRect{-1, 0, 2, 2}, GpRect{3, 0, 2, 1}, GpRect{0, 0, 0, 1},
                            GpRect{0, 2, 1, 2}, GpRect{INT_MAX, 0, INT_MAX, 1}}) {
    EXPECT_EQ(GdipBitmapLockBits(bitmap_, &rect, ImageLockModeRead, PixelFormat24bppRGB, &data),
              InvalidParameter)
        << rect.X << "," << rect.Y << " " << rect.Width << "x" << rect.Height;
  }
  EXPECT_EQ(GdipBitmapLockBits(bitmap_, nullptr, ImageLockModeRead, PixelFormat24bppRGB, nullptr),
            InvalidParameter);
  // Nothing is locked yet, which also shows that none of the refused calls above left a lock
  // behind.
  EXPECT_EQ(GdipBitmapUnlockBits(bitmap_, &data), WrongState);

  ASSERT_EQ(GdipBitmapLockBits(bitmap_, nullptr, ImageLockModeRead, PixelFormat24bppRGB, &data),
            Ok);
  // A separate record, because data is what the unlock further down needs and must stay as the
  // first lock filled it.
  BitmapData second{};
  EXPECT_EQ(GdipBitmapLockBits(bitmap_, nullptr, ImageLockModeRead, PixelFormat24bppRGB, &second),
            ObjectBusy);
  // While locked the pixels are the lock holder's.
  EXPECT_EQ(GdipImageRotateFlip(AsImage(bitmap_), RotateNoneFlipY), ObjectBusy);
  EXPECT_EQ(KpBitmapSetScan0(bitmap_, kStride, Row(0)), ObjectBusy);
  GpGraphics* graphics = nullptr;
  // Making a context is allowed during a lock; only drawing through it is refused. The same
  // context works again after the unlock.
  ASSERT_EQ(GdipGetImageGraphicsContext(AsImage(bitmap_), &graphics), Ok);
  EXPECT_EQ(GdipGraphicsClear(graphics, 0xFF000000), ObjectBusy);
  // Only the lock's own record ends it.
  BitmapData forged = data;
  // A single changed bit is enough for the record to be rejected. The lock survives that attempt,
  // since the true record still ends it on the next call.
  forged.Reserved ^= 1;
  EXPECT_EQ(GdipBitmapUnlockBits(bitmap_, &forged), InvalidParameter);
  EXPECT_EQ(GdipBitmapUnlockBits(bitmap_, &data), Ok);
  EXPECT_EQ(GdipGraphicsClear(graphics, 0xFF000000), Ok);
  EXPECT_EQ(GdipDeleteGraphics(graphics), Ok);
}

TEST_F(GfxLockTest, LockIntoTheCallersBufferCopiesInOnReadAndOutOnWrite) {
  BYTE buffer[2][8] = {};
  BitmapData data{};
  // With ImageLockModeUserInputBuf the caller supplies Scan0 and Stride before the call, and the
  // lock must keep them rather than point into the bitmap.
  data.Scan0 = buffer;
  data.Stride = 8;
  const GpRect rect{2, 0, 2, 2};
  ASSERT_EQ(GdipBitmapLockBits(bitmap_, &rect,
                               ImageLockModeRead | ImageLockModeWrite | ImageLockModeUserInputBuf,
                               PixelFormat24bppRGB, &data),
            Ok);
  EXPECT_EQ(data.Scan0, static_cast<void*>(buffer));
  // Picture row 0 is memory row 2.
  EXPECT_EQ(buffer[0][0], Row(2)[6]);
  // The rectangle starts at x = 2, which is byte 6, and is 6 bytes wide. Its last byte in a row is
  // therefore 6 + 5 = 11, and its second row is memory row 1.
  EXPECT_EQ(buffer[1][5], Row(1)[11]);
  // This changes the buffer only; the bitmap's memory receives it when the unlock copies the
  // rectangle back.
  buffer[1][0] = 0xAB;
  ASSERT_EQ(GdipBitmapUnlockBits(bitmap_, &data), Ok);
  EXPECT_EQ(Row(1)[6], 0xAB);

  BitmapData tooNarrow{};
  tooNarrow.Scan0 = buffer;
  // Two 24-bit pixels need 6 bytes a row, so 5 would make the rows overlap.
  tooNarrow.Stride = 5;
  EXPECT_EQ(GdipBitmapLockBits(bitmap_, &rect, ImageLockModeRead | ImageLockModeUserInputBuf,
                               PixelFormat24bppRGB, &tooNarrow),
            InvalidParameter);
}

TEST_F(GfxLockTest, FlipYMirrorsThePixelsAndLeavesRowPaddingAlone) {
  const std::vector<BYTE> before = memory_;
  ASSERT_EQ(GdipImageRotateFlip(AsImage(bitmap_), RotateNoneFlipNone), Ok);
  EXPECT_EQ(memory_, before);
  ASSERT_EQ(GdipImageRotateFlip(AsImage(bitmap_), RotateNoneFlipY), Ok);
  for (int row = 0; row < 3; ++row) {
    for (int i = 0; i < kStride; ++i) {
      // 12 bytes of pixels, then 4 of padding that are not the picture's.
      const int from = i < 12 ? 2 - row : row;
      EXPECT_EQ(memory_[row * kStride + i], before[from * kStride + i]) << row << "," << i;
    }
  }
  // A second flip undoes the first, so the memory must match the snapshot byte for byte.
  ASSERT_EQ(GdipImageRotateFlip(AsImage(bitmap_), RotateNoneFlipY), Ok);
  EXPECT_EQ(memory_, before);

  // A rotation that the enumeration defines is reported as not implemented, while 8, past its last
  // value 7, is a bad parameter. Neither may touch the pixels.
  EXPECT_EQ(GdipImageRotateFlip(AsImage(bitmap_), static_cast<RotateFlipType>(1)), NotImplemented);
  EXPECT_EQ(GdipImageRotateFlip(AsImage(bitmap_), static_cast<RotateFlipType>(8)),
            InvalidParameter);
  EXPECT_EQ(memory_, before);
}

TEST_F(GfxLockTest, SetScan0MovesTheViewAndItsContextToNewMemory) {
  GpGraphics* graphics = nullptr;
  // The context is made before the view moves, so the fill below shows that it follows the bitmap
  // instead of keeping the old address.
  ASSERT_EQ(GdipGetImageGraphicsContext(AsImage(bitmap_), &graphics), Ok);
  std::vector<BYTE> other(3 * kStride, 0);
  const std::vector<BYTE> before = memory_;
  // The new stride is positive, so the picture is now top-down and its pixel (0, 0) is at the
  // start of the new memory.
  ASSERT_EQ(KpBitmapSetScan0(bitmap_, kStride, other.data()), Ok);
  Brush brush(0xFF112233);
  ASSERT_EQ(GdipFillRectangleI(graphics, brush.Get(), 0, 0, 1, 1), Ok);
  EXPECT_EQ(memory_, before);
  // Pixels are stored blue, green, red: 0xFF112233 puts 0x33 in byte 0 and 0x11 in byte 2.
  EXPECT_EQ(other[0], 0x33);
  EXPECT_EQ(other[2], 0x11);

  // A row has 12 bytes of pixels, so a stride of 11 is one too short.
  EXPECT_EQ(KpBitmapSetScan0(bitmap_, 11, other.data()), InvalidParameter);
  EXPECT_EQ(KpBitmapSetScan0(bitmap_, kStride, nullptr), InvalidParameter);
  EXPECT_EQ(KpBitmapSetScan0(nullptr, kStride, other.data()), InvalidParameter);
  // Only a view over caller memory can be pointed elsewhere; a bitmap that owns its rows refuses.
  Canvas owned(4, 3);
  EXPECT_EQ(KpBitmapSetScan0(owned.Bitmap(), kStride, other.data()), InvalidParameter);
  EXPECT_EQ(GdipDeleteGraphics(graphics), Ok);
}

}  // namespace
}  // namespace kp::gfx::test
