// The region list: the colour property, growth without per-frame
// allocation, the merge rules, and the outlines drawn into a frame.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "pipeline/EventRegionList.h"
#include "pipeline/FrameBuffers.h"
#include "platform/gfx/Gdiplus.h"
#include "support/ReferenceRegions.h"

namespace kestrova {
namespace {

using Regions = std::vector<EventRegion>;

Regions ListOf(const EventRegionList& list) {
  return Regions(list.Regions(), list.Regions() + list.RegionCount());
}

void Fill(EventRegionList& list, const Regions& regions) {
  list.Clear();
  for (const EventRegion& r : regions) list.Append(r);
}

TEST(EventRegionList, ColourGoesInAsOleAndIsKeptAsOpaqueArgb) {
  EventRegionList list;
  EXPECT_EQ(list.EventColorArgb(), 0xFFFF0000u);
  EXPECT_EQ(list.EventColor(), 0x000000FFu);
  struct Case {
    uint32_t ole, argb, readBack;
  };
  const Case cases[] = {
      {0x0000FF00, 0xFF00FF00, 0x0000FF00},
      {0x000000FF, 0xFFFF0000, 0x000000FF},
      {0x00FF0000, 0xFF0000FF, 0x00FF0000},
      {0x00123456, 0xFF563412, 0x00123456},
      // A system-colour value is not translated: its top byte is dropped.
      {0x80000005, 0xFF050000, 0x00000005},
      {0xFFFFFFFF, 0xFFFFFFFF, 0x00FFFFFF},
      {0x00000000, 0xFF000000, 0x00000000},
  };
  for (const Case& c : cases) {
    list.SetEventColor(c.ole);
    EXPECT_EQ(list.EventColorArgb(), c.argb) << std::hex << c.ole;
    EXPECT_EQ(list.EventColor(), c.readBack) << std::hex << c.ole;
  }
}

TEST(EventRegionList, ClearKeepsTheArraySoAWarmListAllocatesNothing) {
  EventRegionList list;
  EXPECT_EQ(list.RegionCount(), 0);
  Regions regions;
  for (int32_t i = 0; i < 9; ++i) regions.push_back({i, 2 * i, 3 + i, 4 + i});
  Fill(list, regions);
  EXPECT_EQ(ListOf(list), regions);
  const EventRegion* array = list.Regions();
  for (int frame = 0; frame < 3; ++frame) {
    Fill(list, regions);
    EXPECT_EQ(list.Regions(), array) << "frame " << frame;
    EXPECT_EQ(ListOf(list), regions);
  }
  list.Clear();
  EXPECT_EQ(list.RegionCount(), 0);
  EXPECT_EQ(list.MergeRegions(), 0);
}

struct MergeCase {
  const char* name;
  Regions in;
  Regions out;
  friend void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }
};

class Merge : public testing::TestWithParam<MergeCase> {};

TEST_P(Merge, LeavesNoRegionContainingOrOverlappingAnother) {
  const MergeCase& c = GetParam();
  EventRegionList list;
  Fill(list, c.in);
  EXPECT_EQ(list.MergeRegions(), static_cast<int32_t>(c.out.size()));
  EXPECT_EQ(ListOf(list), c.out);
}

constexpr EventRegion A{0, 0, 20, 20};
constexpr EventRegion B{100, 100, 10, 10};
constexpr EventRegion C{10, 10, 20, 20};  // overlaps A, neither holds the other

INSTANTIATE_TEST_SUITE_P(
    Rules, Merge,
    testing::Values(
        MergeCase{"Empty", {}, {}}, MergeCase{"One", {A}, {A}},
        MergeCase{"OverlapGoesLastAfterTheOthers", {A, B, C}, {B, {0, 0, 30, 30}}},
        MergeCase{"ContainedIsRemovedInPlace",
                  {B, {0, 0, 50, 50}, {5, 5, 10, 10}, A},
                  {B, {0, 0, 50, 50}}},
        // The first pair found is (0, 1): the small one overlaps the large
        // one, and their union is the large one, put last.
        MergeCase{
            "ContainerAfterContained", {{5, 5, 10, 10}, B, {0, 0, 50, 50}}, {B, {0, 0, 50, 50}}},
        MergeCase{"EqualRegionsBecomeOne", {A, B, A}, {A, B}},
        MergeCase{"SharedEdgeIsNoOverlap",
                  {{0, 0, 10, 10}, {10, 0, 10, 10}, {0, 10, 10, 10}},
                  {{0, 0, 10, 10}, {10, 0, 10, 10}, {0, 10, 10, 10}}},
        MergeCase{"SharedCornerIsNoOverlap",
                  {{0, 0, 10, 10}, {10, 10, 10, 10}},
                  {{0, 0, 10, 10}, {10, 10, 10, 10}}},
        MergeCase{"OnePixelOfOverlap", {{0, 0, 10, 10}, {9, 9, 10, 10}}, {{0, 0, 19, 19}}},
        // The union of the first two reaches the third, which neither did.
        MergeCase{"UnionsCascade",
                  {{0, 0, 10, 10}, {8, 8, 10, 10}, {14, 0, 10, 6}, B},
                  {B, {0, 0, 24, 18}}},
        // The union of the last two reaches the first, which neither did: a
        // region that met nothing before is tried again.
        MergeCase{"UnionReachesAnEarlierRegion",
                  {{0, 0, 10, 10}, B, {12, 0, 10, 12}, {5, 11, 10, 10}},
                  {B, {0, 0, 22, 21}}},
        MergeCase{
            "NegativeCoordinates", {{-10, -10, 12, 12}, {-2, -2, 9, 9}}, {{-10, -10, 17, 17}}}),
    [](const testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

// Marking draws through the drawing library, which needs its startup.
class Marking : public testing::Test {
 protected:
  static constexpr int32_t W = 64, H = 48;
  static constexpr uint8_t kGrey = 0x5A;

  void SetUp() override {
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    list_ = std::make_unique<EventRegionList>();
  }
  void TearDown() override {
    list_.reset();
    GdiplusShutdown(token_);
  }

  static std::vector<uint8_t> Frame(int32_t w, int32_t h) {
    return std::vector<uint8_t>(static_cast<size_t>(FrameLength(w, h)), kGrey);
  }

  // The pixels a 2-pixel pen covers for one rectangle: columns X - 1, X,
  // X + Width - 1 and X + Width from row Y - 1 to Y + Height, and the same
  // rows across those columns.
  static bool OnOutline(const EventRegion& r, int32_t x, int32_t y) {
    const int32_t right = r.X + r.Width, bottom = r.Y + r.Height;
    const bool acrossX = x >= r.X - 1 && x <= right;
    const bool acrossY = y >= r.Y - 1 && y <= bottom;
    const bool verticalStroke = x == r.X - 1 || x == r.X || x == right - 1 || x == right;
    const bool horizontalStroke = y == r.Y - 1 || y == r.Y || y == bottom - 1 || y == bottom;
    return (verticalStroke && acrossY) || (horizontalStroke && acrossX);
  }

  uintptr_t token_ = 0;
  std::unique_ptr<EventRegionList> list_;
};

TEST_F(Marking, OutlinesEveryRegionInMemoryRowOrderInTheEventColour) {
  ASSERT_TRUE(list_->SetMarkingSize(W, H));
  EXPECT_EQ(list_->MarkingWidth(), W);
  EXPECT_EQ(list_->MarkingHeight(), H);
  // Inside, overlapping the first row and the left edge, and past the
  // right and last edges: outlines are cut at the frame's edges.
  const Regions regions{{10, 5, 20, 15}, {-3, -1, 8, 6}, {50, 40, 30, 30}};
  Fill(*list_, regions);

  struct Case {
    uint32_t ole;
    uint8_t blue, green, red;
  };
  const Case colours[] = {{0x000000FF, 0, 0, 255},  // the default, red
                          {0x0000FF00, 0, 255, 0},  // green
                          {0x00C08040, 0xC0, 0x80, 0x40}};
  for (const Case& c : colours) {
    if (c.ole != 0x000000FF) list_->SetEventColor(c.ole);
    std::vector<uint8_t> frame = Frame(W, H);
    list_->MarkRegions(frame.data(), static_cast<uint32_t>(frame.size()));
    const int32_t stride = FrameStride(W);
    for (int32_t y = 0; y < H; ++y) {
      for (int32_t x = 0; x < W; ++x) {
        bool outline = false;
        for (const EventRegion& r : regions) outline = outline || OnOutline(r, x, y);
        const uint8_t* p = &frame[static_cast<size_t>(y) * stride + x * 3];
        if (outline) {
          ASSERT_EQ((std::vector<int>{p[0], p[1], p[2]}),
                    (std::vector<int>{c.blue, c.green, c.red}))
              << "outline pixel " << x << ", " << y;
        } else {
          ASSERT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{kGrey, kGrey, kGrey}))
              << "pixel " << x << ", " << y;
        }
      }
    }
  }
  EXPECT_EQ(ListOf(*list_), regions) << "marking leaves the list alone";
}

TEST_F(Marking, AColourPutBeforeTheSurfaceExistsIsUsed) {
  list_->SetEventColor(0x0000FF00);
  ASSERT_TRUE(list_->SetMarkingSize(W, H));
  Fill(*list_, {{10, 10, 10, 10}});
  std::vector<uint8_t> frame = Frame(W, H);
  list_->MarkRegions(frame.data(), static_cast<uint32_t>(frame.size()));
  const uint8_t* corner = &frame[static_cast<size_t>(10) * FrameStride(W) + 10 * 3];
  EXPECT_EQ((std::vector<int>{corner[0], corner[1], corner[2]}), (std::vector<int>{0, 255, 0}));
}

TEST_F(Marking, LeavesTheFrameUntouchedWithoutRegionsOrSurface) {
  const std::vector<uint8_t> original = Frame(W, H);
  std::vector<uint8_t> frame = original;

  // No surface yet.
  Fill(*list_, {{10, 10, 10, 10}});
  list_->MarkRegions(frame.data(), static_cast<uint32_t>(frame.size()));
  EXPECT_EQ(frame, original);

  // A surface but no region.
  ASSERT_TRUE(list_->SetMarkingSize(W, H));
  list_->Clear();
  list_->MarkRegions(frame.data(), static_cast<uint32_t>(frame.size()));
  EXPECT_EQ(frame, original);

  // A size that cannot have a surface turns marking off and keeps the
  // regions; the size is stored all the same.
  Fill(*list_, {{10, 10, 10, 10}});
  for (auto [w, h] : {std::pair{0, H}, std::pair{W, -1}}) {
    EXPECT_FALSE(list_->SetMarkingSize(w, h));
    EXPECT_EQ(list_->MarkingWidth(), w);
    EXPECT_EQ(list_->MarkingHeight(), h);
    list_->MarkRegions(frame.data(), static_cast<uint32_t>(frame.size()));
    EXPECT_EQ(frame, original);
    EXPECT_EQ(list_->RegionCount(), 1);
  }
  ASSERT_TRUE(list_->SetMarkingSize(W, H));
  list_->MarkRegions(frame.data(), static_cast<uint32_t>(frame.size()));
  EXPECT_NE(frame, original);
}

TEST_F(Marking, AFrameOfAnotherSizeIsNotTouchedAndItsRegionsAreDropped) {
  ASSERT_TRUE(list_->SetMarkingSize(W, H));
  struct Case {
    int32_t width, height;
  };
  // Smaller, larger, and the same rows with one row less.
  const Case sizes[] = {{W / 2, H / 2}, {W * 2, H}, {W, H - 1}, {W + 1, H}};
  for (const Case& c : sizes) {
    Fill(*list_, {{10, 10, 10, 10}, {40, 30, 8, 8}});
    // A guard byte past the frame shows nothing is written beyond it.
    std::vector<uint8_t> storage = Frame(c.width, c.height);
    storage.push_back(0xEE);
    const std::vector<uint8_t> original = storage;
    list_->MarkRegions(storage.data(), static_cast<uint32_t>(storage.size() - 1));
    EXPECT_EQ(storage, original) << c.width << " x " << c.height;
    EXPECT_EQ(list_->RegionCount(), 0) << c.width << " x " << c.height;
    EXPECT_EQ(list_->MergeRegions(), 0);
  }
}

}  // namespace
}  // namespace kestrova
