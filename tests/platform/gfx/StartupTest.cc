// Startup and shutdown: objects are made only while a startup is live, and
// each shutdown ends its own startup only.
#include "GfxTestSupport.h"

namespace kp::gfx::test {
namespace {

GpStatus MakeBrush() {
  GpSolidFill* brush = nullptr;
  const GpStatus status = GdipCreateSolidFill(0xFF000000, &brush);
  if (status == Ok) GdipDeleteBrush(AsBrush(brush));
  return status;
}

TEST(GfxStartupTest, ObjectsAreMadeOnlyWhileAStartupIsLive) {
  EXPECT_EQ(MakeBrush(), GdiplusNotInitialized);
  GpBitmap* bitmap = nullptr;
  EXPECT_EQ(GdipCreateBitmapFromScan0(2, 2, 0, PixelFormat24bppRGB, nullptr, &bitmap),
            GdiplusNotInitialized);
  GpFontFamily* family = nullptr;
  EXPECT_EQ(GdipGetGenericFontFamilySansSerif(&family), GdiplusNotInitialized);

  GdiplusStartupInput input;
  uintptr_t outer = 0, inner = 0;
  ASSERT_EQ(GdiplusStartup(&outer, &input, nullptr), Ok);
  ASSERT_EQ(GdiplusStartup(&inner, &input, nullptr), Ok);
  EXPECT_NE(outer, inner);
  ASSERT_EQ(GdipCreateBitmapFromScan0(2, 2, 0, PixelFormat24bppRGB, nullptr, &bitmap), Ok);

  GdiplusShutdown(inner);
  // A second shutdown of the same token, or of one never handed out, must
  // not end the outer startup.
  GdiplusShutdown(inner);
  GdiplusShutdown(0);
  EXPECT_EQ(MakeBrush(), Ok);
  GdiplusShutdown(outer);
  EXPECT_EQ(MakeBrush(), GdiplusNotInitialized);

  // What was made before stays usable and disposable.
  UINT width = 0;
  EXPECT_EQ(GdipGetImageWidth(AsImage(bitmap), &width), Ok);
  EXPECT_EQ(width, 2u);
  EXPECT_EQ(GdipDisposeImage(AsImage(bitmap)), Ok);
}

TEST(GfxStartupTest, StartupChecksItsArguments) {
  GdiplusStartupInput input;
  uintptr_t token = 0;
  EXPECT_EQ(GdiplusStartup(nullptr, &input, nullptr), InvalidParameter);
  EXPECT_EQ(GdiplusStartup(&token, nullptr, nullptr), InvalidParameter);
  input.GdiplusVersion = 2;
  EXPECT_EQ(GdiplusStartup(&token, &input, nullptr), UnsupportedGdiplusVersion);
  input.GdiplusVersion = 1;
  // Without the background thread the caller must take the hooks.
  input.SuppressBackgroundThread = TRUE;
  EXPECT_EQ(GdiplusStartup(&token, &input, nullptr), InvalidParameter);
  EXPECT_EQ(MakeBrush(), GdiplusNotInitialized);
  GdiplusStartupOutput output;
  ASSERT_EQ(GdiplusStartup(&token, &input, &output), Ok);
  ASSERT_NE(output.NotificationHook, nullptr);
  ASSERT_NE(output.NotificationUnhook, nullptr);
  uintptr_t hookToken = 1;
  EXPECT_EQ(reinterpret_cast<GpStatus (*)(uintptr_t*)>(output.NotificationHook)(&hookToken), Ok);
  reinterpret_cast<void (*)(uintptr_t)>(output.NotificationUnhook)(hookToken);
  EXPECT_EQ(MakeBrush(), Ok);
  GdiplusShutdown(token);
}

}  // namespace
}  // namespace kp::gfx::test
