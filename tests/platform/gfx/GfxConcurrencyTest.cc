// Distinct objects on distinct threads: fonts are made (each opening its own
// face through the shared FreeType library) and draw at the same time, and
// every thread's picture is the one a single thread draws.
#include <thread>
#include <vector>

#include "GfxTestSupport.h"

namespace kp::gfx::test {
namespace {

using GfxConcurrencyTest = GfxTest;

std::vector<BYTE> Stamp(const GpFont* font, int iterations) {
  Canvas canvas(140, 20);
  Brush brush(0xFFFF0000);
  Pen pen(0xFF00FF00, 2.0f);
  const GpRect rect{1, 1, 120, 16};
  const GpRectF at{2.5f, 1.5f, 0, 0};
  for (int i = 0; i < iterations; ++i) {
    EXPECT_EQ(GdipGraphicsClear(canvas.Graphics(), 0xFF202020), Ok);
    EXPECT_EQ(GdipDrawString(canvas.Graphics(), kStamp, -1, font, &at, nullptr, brush.Get()), Ok);
    EXPECT_EQ(GdipDrawRectanglesI(canvas.Graphics(), pen.Get(), &rect, 1), Ok);
  }
  return canvas.Pixels();
}

TEST_F(GfxConcurrencyTest, FontsOnSeparateThreadsDrawTheSamePicture) {
  std::vector<BYTE> reference;
  {
    Font font(u"Arial");
    reference = Stamp(font.Get(), 1);
  }
  constexpr int kThreads = 6;
  std::vector<std::vector<BYTE>> pictures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pictures, t] {
      for (int round = 0; round < 5; ++round) {
        Font font(u"Arial");
        pictures[t] = Stamp(font.Get(), 20);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(pictures[t] == reference) << "thread " << t;
}

}  // namespace
}  // namespace kp::gfx::test
