// The background model and changed-region detection: learning byte by byte,
// the model's sizes, which pixels and cells count as changed, how changed
// cells group into regions, and what is never looked at.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

#include "pipeline/EventDetector.h"
#include "pipeline/EventRegionList.h"
#include "pipeline/FrameBuffers.h"
#include "support/ReferenceRegions.h"

namespace kestrova {
namespace {

using Regions = std::vector<EventRegion>;
using Cells = std::vector<std::pair<int32_t, int32_t>>;  // (column, row)

Regions ListOf(const EventRegionList& list) {
  return Regions(list.Regions(), list.Regions() + list.RegionCount());
}

// A frame of W x H, pixels addressed as detection addresses them.
struct Picture {
  Picture(int32_t w, int32_t h, uint8_t fill)
      : width(w), bytes(static_cast<size_t>(FrameLength(w, h)), fill) {}
  uint8_t* Pixel(int32_t x, int32_t y) { return &bytes[(static_cast<size_t>(y) * width + x) * 3]; }
  uint32_t Length() const { return static_cast<uint32_t>(bytes.size()); }
  int32_t width;
  std::vector<uint8_t> bytes;
};

TEST(EventDetectorModel, FirstFrameIsCopiedThenEveryByteIsAveraged) {
  struct Case {
    uint8_t background, frame, learnt;
  };
  // The sum is taken in nine bits or more and shifted, rounding down.
  const Case cases[] = {{100, 201, 150}, {200, 201, 200}, {201, 200, 200}, {255, 255, 255},
                        {0, 255, 127},   {255, 0, 127},   {77, 77, 77},    {0, 1, 0}};
  constexpr int32_t W = 20, H = 6;  // rows of 60 bytes: no padding
  for (const Case& c : cases) {
    EventRegionList list;
    EventDetector detector(list);
    ASSERT_TRUE(detector.AllocateBackground(W, H));
    ASSERT_TRUE(detector.FirstFramePending());
    std::vector<uint8_t> first(static_cast<size_t>(detector.BackgroundSize()), c.background);
    detector.LearnFrame(first.data(), static_cast<uint32_t>(first.size()));
    EXPECT_FALSE(detector.FirstFramePending());
    std::vector<uint8_t> second(first.size(), c.frame);
    detector.LearnFrame(second.data(), static_cast<uint32_t>(second.size()));
    for (int32_t i = 0; i < detector.BackgroundSize(); ++i) {
      ASSERT_EQ(detector.Background()[i], c.learnt)
          << int{c.background} << " and " << int{c.frame} << " at byte " << i;
    }
  }

  // A first frame of arbitrary bytes, padding included, is copied whole, and
  // a scene that stays still is kept byte for byte.
  constexpr int32_t OddW = 21;  // rows of 63 bytes padded to 64
  EventRegionList list;
  EventDetector detector(list);
  ASSERT_TRUE(detector.AllocateBackground(OddW, H));
  std::vector<uint8_t> frame(static_cast<size_t>(detector.BackgroundSize()));
  std::mt19937 random(7);
  for (uint8_t& b : frame) b = static_cast<uint8_t>(random());
  for (int i = 0; i < 3; ++i) {
    detector.LearnFrame(frame.data(), static_cast<uint32_t>(frame.size()));
    ASSERT_EQ(std::memcmp(detector.Background(), frame.data(), frame.size()), 0) << "frame " << i;
  }
}

TEST(EventDetectorModel, IgnoresShortFramesAndFramesWithoutAModel) {
  EventRegionList list;
  EventDetector detector(list);
  std::vector<uint8_t> frame(FrameLength(16, 16), 0x80);
  detector.LearnFrame(frame.data(), static_cast<uint32_t>(frame.size()));
  EXPECT_TRUE(detector.FirstFramePending()) << "nothing was learnt without a model";

  ASSERT_TRUE(detector.AllocateBackground(16, 16));
  // One byte short: neither the first-frame copy nor the average may read it.
  detector.LearnFrame(frame.data(), static_cast<uint32_t>(frame.size() - 1));
  EXPECT_TRUE(detector.FirstFramePending());
  for (int32_t i = 0; i < detector.BackgroundSize(); ++i) ASSERT_EQ(detector.Background()[i], 0);
  detector.LearnFrame(nullptr, static_cast<uint32_t>(frame.size()));
  EXPECT_TRUE(detector.FirstFramePending());

  // A longer frame is read for the model's size only.
  std::vector<uint8_t> longer(frame.size() + 100, 0x40);
  detector.LearnFrame(longer.data(), static_cast<uint32_t>(longer.size()));
  EXPECT_FALSE(detector.FirstFramePending());
  EXPECT_EQ(detector.Background()[detector.BackgroundSize() - 1], 0x40);
}

TEST(EventDetectorModel, IsSizedLikeAFrameOrNotAtAll) {
  struct Case {
    int32_t width, height;
    int32_t size;  // 0: no model
  };
  const Case cases[] = {
      {640, 480, 640 * 3 * 480},
      {322, 10, 968 * 10},  // 966-byte rows rounded up to 968
      {2, 2, 8 * 2},        // no whole cell, but a model all the same
      {1, 1, 4},
      {0, 10, 0},
      {10, 0, 0},
      {-4, 4, 0},
      {4, -4, 0},
      {std::numeric_limits<int32_t>::max(), 2, 0},
      {100000, 100000, 0},  // the length would not fit 31 bits
  };
  for (const Case& c : cases) {
    EventRegionList list;
    EventDetector detector(list);
    detector.SetLearningBackground(true);
    detector.SetFirstFramePending(false);
    ASSERT_TRUE(detector.AllocateBackground(64, 64));  // replaced by the next allocation
    EXPECT_EQ(detector.AllocateBackground(c.width, c.height), c.size != 0)
        << c.width << " x " << c.height;
    EXPECT_EQ(detector.BackgroundSize(), c.size);
    EXPECT_EQ(detector.BackgroundWidth(), c.size != 0 ? c.width : 0);
    EXPECT_EQ(detector.BackgroundHeight(), c.size != 0 ? c.height : 0);
    EXPECT_EQ(detector.Background() != nullptr, c.size != 0);
    // The flags belong to StartBackgroundDetect and StopBackgroundDetect.
    EXPECT_TRUE(detector.LearningBackground());
    EXPECT_FALSE(detector.FirstFramePending());

    // Frames of any length do nothing on a size without whole cells, or
    // without a model.
    std::vector<uint8_t> frame(64, 0xFF);
    detector.DetectRegions(frame.data(), static_cast<uint32_t>(frame.size()));
    EXPECT_EQ(list.RegionCount(), 0);
  }

  EventRegionList list;
  EventDetector detector(list);
  ASSERT_TRUE(detector.AllocateBackground(8, 8));
  std::vector<uint8_t> frame(FrameLength(8, 8), 0x33);
  detector.LearnFrame(frame.data(), static_cast<uint32_t>(frame.size()));
  detector.ReleaseBackground();
  EXPECT_EQ(detector.Background(), nullptr);
  EXPECT_EQ(detector.BackgroundSize(), 0);
  // A new model starts black again.
  ASSERT_TRUE(detector.AllocateBackground(8, 8));
  for (int32_t i = 0; i < detector.BackgroundSize(); ++i) ASSERT_EQ(detector.Background()[i], 0);
}

// A 20 x 16 grid of cells over a grey background; cells 1..18 x 1..14 are
// tested.
class DetectionTest : public testing::Test {
 protected:
  static constexpr int32_t W = 80, H = 64;
  static constexpr uint8_t kGrey = 0x60;

  void SetUp() override {
    ASSERT_TRUE(detector_.AllocateBackground(W, H));
    Picture background(W, H, kGrey);
    detector_.LearnFrame(background.bytes.data(), background.Length());
  }

  // Changes the red byte of `pixels` pixels of a cell, column by column as
  // detection visits them, or row by row.
  static void ChangeCell(Picture& p, int32_t c, int32_t r, int32_t pixels = 16,
                         bool byRows = false) {
    for (int32_t k = 0; k < pixels; ++k) {
      const int32_t a = k / 4, b = k % 4;
      const int32_t dx = byRows ? b : a, dy = byRows ? a : b;
      p.Pixel(4 * c + dx, 4 * r + dy)[2] = kGrey + 100;
    }
  }

  Regions Detect(const Picture& p) {
    detector_.DetectRegions(p.bytes.data(), p.Length());
    return ListOf(list_);
  }

  EventRegionList list_;
  EventDetector detector_{list_};
};

TEST_F(DetectionTest, ACellNeedsTwelveChangedPixels) {
  detector_.SetEventDetectionMinSquare(0);
  for (bool byRows : {false, true}) {
    for (int32_t pixels : {0, 1, 11, 12, 13, 16}) {
      Picture frame(W, H, kGrey);
      ChangeCell(frame, 7, 9, pixels, byRows);
      const Regions expected = pixels >= 12 ? Regions{{4 * 7 - 2, 4 * 9 - 2, 9, 9}} : Regions{};
      EXPECT_EQ(Detect(frame), expected) << pixels << " pixels, by rows " << byRows;
    }
  }
}

TEST_F(DetectionTest, APixelDiffersByMoreThanTheLevelInAnyColourByte) {
  struct Case {
    int channel;  // 0 blue, 1 green, 2 red
    uint8_t background, frame;
    int32_t level;
    bool changed;
  };
  const Case cases[] = {
      {2, 100, 142, 42, false}, {2, 100, 143, 42, true},
      {1, 100, 143, 42, true},  {0, 100, 143, 42, true},
      {0, 100, 57, 42, true},   {1, 100, 58, 42, false},
      {2, 100, 101, 0, true},   {2, 100, 100, 0, false},
      {2, 0, 255, 254, true},   {2, 0, 255, 255, false},
      {0, 255, 0, 254, true},   {1, 255, 0, 1000, false},
      {2, 100, 100, -1, true},  {2, 9, 9, std::numeric_limits<int32_t>::min(), true},
  };
  detector_.SetEventDetectionMinSquare(0);
  for (const Case& c : cases) {
    // A background and frame of one byte value each, for the cell (4, 4);
    // everywhere else both are grey.
    Picture background(W, H, kGrey), frame(W, H, kGrey);
    for (int32_t y = 16; y < 20; ++y) {
      for (int32_t x = 16; x < 20; ++x) {
        background.Pixel(x, y)[c.channel] = c.background;
        frame.Pixel(x, y)[c.channel] = c.frame;
      }
    }
    detector_.SetFirstFramePending(true);
    detector_.LearnFrame(background.bytes.data(), background.Length());
    detector_.SetEventDetectionLevel(c.level);
    const Regions found = Detect(frame);
    const bool changedEverywhere = c.level < 0;
    if (changedEverywhere) {
      // Every tested cell changes: one region over the whole tested grid.
      EXPECT_EQ(found, (Regions{{2, 2, 4 * 18 + 5, 4 * 14 + 5}})) << "level " << c.level;
    } else {
      EXPECT_EQ(found, (c.changed ? Regions{{14, 14, 9, 9}} : Regions{}))
          << "channel " << c.channel << ", " << int{c.background} << " -> " << int{c.frame}
          << ", level " << c.level;
    }
  }
}

TEST_F(DetectionTest, NeverLooksAtTheBorderRingOrPastTheLastWholeCell) {
  // 82 x 66: the last two pixel columns and rows are no whole cell.
  constexpr int32_t OW = 82, OH = 66;
  ASSERT_TRUE(detector_.AllocateBackground(OW, OH));
  detector_.SetFirstFramePending(true);
  Picture background(OW, OH, kGrey);
  detector_.LearnFrame(background.bytes.data(), background.Length());
  detector_.SetEventDetectionMinSquare(-1);
  detector_.SetEventDetectionLevel(0);
  Picture frame(OW, OH, kGrey);
  for (int32_t y = 0; y < OH; ++y) {
    for (int32_t x = 0; x < OW; ++x) {
      const bool ring = x < 4 || x >= 76 || y < 4 || y >= 60;
      if (ring) frame.Pixel(x, y)[1] = 0;
    }
  }
  // The padding at the end of the frame is beyond every pixel too.
  for (size_t i = static_cast<size_t>(OW) * OH * 3; i < frame.bytes.size(); ++i) {
    frame.bytes[i] = 0;
  }
  EXPECT_EQ(Detect(frame), Regions{});

  // The first tested cell, next to the ring's corner, is seen.
  ChangeCell(frame, 1, 1);
  EXPECT_EQ(Detect(frame), (Regions{{2, 2, 9, 9}}));
}

TEST_F(DetectionTest, ABackgroundNeverLearntIsBlack) {
  ASSERT_TRUE(detector_.AllocateBackground(W, H));
  Picture black(W, H, 0);
  EXPECT_EQ(Detect(black), Regions{});
  Picture grey(W, H, kGrey);
  EXPECT_EQ(Detect(grey), (Regions{{2, 2, 4 * 18 + 5, 4 * 14 + 5}}));
}

struct GroupCase {
  const char* name;
  Cells cells;
  int32_t minSquare;
  Regions regions;
  friend void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }
};

Cells Block(int32_t c, int32_t r, int32_t w, int32_t h) {
  Cells cells;
  for (int32_t y = r; y < r + h; ++y) {
    for (int32_t x = c; x < c + w; ++x) cells.emplace_back(x, y);
  }
  return cells;
}

Cells Join(Cells a, const Cells& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Groups : public DetectionTest, public testing::WithParamInterface<GroupCase> {};

TEST_P(Groups, BecomeRegionsWithAMargin) {
  const GroupCase& c = GetParam();
  detector_.SetEventDetectionMinSquare(c.minSquare);
  Picture frame(W, H, kGrey);
  for (auto [col, row] : c.cells) ChangeCell(frame, col, row);
  EXPECT_EQ(Detect(frame), c.regions);
  // The list holds exactly this frame's regions: a frame like the
  // background empties it.
  EXPECT_EQ(Detect(Picture{W, H, kGrey}), Regions{});
}

INSTANTIATE_TEST_SUITE_P(
    Cells, Groups,
    testing::Values(
        // 4 x 5 - 2 = 18, 4 x 10 - 2 = 38, 4 x 3 + 5 = 17.
        GroupCase{"Block3x3AtCell5_10", Block(5, 10, 3, 3), 8, {{18, 38, 17, 17}}},
        GroupCase{"EightCellsAreTooFew", Block(5, 5, 4, 2), 8, {}},
        GroupCase{"NineCellsInALine", Block(2, 5, 9, 1), 8, {{6, 18, 41, 9}}},
        GroupCase{"OneCellWithNegativeMinimum", {{3, 3}}, -7, {{10, 10, 9, 9}}},
        GroupCase{"OneCellIsNotMoreThanOne", {{3, 3}}, 1, {}},
        GroupCase{"CornersTouch", {{5, 5}, {6, 6}, {7, 5}}, 2, {{18, 18, 17, 13}}},
        GroupCase{"ApartByOneCell", {{5, 5}, {7, 5}}, 0, {{18, 18, 9, 9}, {26, 18, 9, 9}}},
        // Two arms met separately by the scan, joined at the bottom, and a
        // tail reaching left and up from the bottom row.
        GroupCase{"UShapeIsOneGroup",
                  Join(Join(Block(4, 2, 1, 6), Block(9, 2, 1, 6)),
                       Join(Block(4, 7, 6, 1), Cells{{3, 8}, {2, 9}, {1, 10}})),
                  8,
                  {{2, 6, 4 * 9 + 5, 4 * 9 + 5}}},
        // By the first row a group reaches, then by column within it.
        GroupCase{"InScanOrder",
                  Join(Join(Block(12, 8, 3, 3), Block(15, 3, 1, 1)), Block(2, 8, 1, 1)),
                  0,
                  {{58, 10, 9, 9}, {6, 30, 9, 9}, {46, 30, 17, 17}}},
        GroupCase{"WholeTestedGrid", Block(1, 1, 18, 14), 8, {{2, 2, 77, 61}}}),
    [](const testing::TestParamInfo<GroupCase>& info) { return info.param.name; });

TEST_F(DetectionTest, GroupsOneCellApartMergeAndTwoApartStayApart) {
  for (int32_t gap : {1, 2}) {
    Picture frame(W, H, kGrey);
    for (auto [c, r] : Block(3, 5, 3, 3)) ChangeCell(frame, c, r);
    // Shifted down by one cell row: the groups share two rows of cells.
    for (auto [c, r] : Block(6 + gap, 6, 3, 3)) ChangeCell(frame, c, r);
    const Regions found = Detect(frame);
    ASSERT_EQ(found.size(), 2u) << "gap " << gap;
    const int32_t merged = list_.MergeRegions();
    if (gap == 1) {
      // {10, 18, 17, 17} and {26, 22, 17, 17}: 10 + 17 > 26.
      EXPECT_EQ(merged, 1);
      EXPECT_EQ(ListOf(list_), (Regions{{10, 18, 33, 21}}));
    } else {
      // 10 + 17 = 27 is short of 30.
      EXPECT_EQ(merged, 2);
      EXPECT_EQ(ListOf(list_), found);
    }
  }
}

TEST_F(DetectionTest, AShortFrameOrNoModelLeavesTheListAsItWas) {
  Picture frame(W, H, kGrey);
  for (auto [c, r] : Block(5, 5, 3, 3)) ChangeCell(frame, c, r);
  const Regions regions = Detect(frame);
  ASSERT_EQ(regions.size(), 1u);

  Picture same(W, H, kGrey);
  detector_.DetectRegions(same.bytes.data(), same.Length() - 1);
  EXPECT_EQ(ListOf(list_), regions);
  detector_.DetectRegions(nullptr, same.Length());
  EXPECT_EQ(ListOf(list_), regions);

  detector_.ReleaseBackground();
  detector_.DetectRegions(same.bytes.data(), same.Length());
  EXPECT_EQ(ListOf(list_), regions);
}

TEST_F(DetectionTest, DetectsWhileLearningFollowsTheScene) {
  // Learning and detection run on the same frames; a changed scene fades
  // into the background within a few frames.
  detector_.SetLearningBackground(true);
  Picture frame(W, H, kGrey);
  for (auto [c, r] : Block(5, 5, 3, 3)) ChangeCell(frame, c, r);
  std::vector<size_t> counts;
  for (int i = 0; i < 4; ++i) {
    detector_.LearnFrame(frame.bytes.data(), frame.Length());
    counts.push_back(Detect(frame).size());
  }
  // 96 + 100 = 196 against 146, 171, 183: differences 50, 25, 13.
  EXPECT_EQ(counts, (std::vector<size_t>{1, 0, 0, 0}));
}

}  // namespace
}  // namespace kestrova
