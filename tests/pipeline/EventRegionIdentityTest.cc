// The fast detector and region list against the literal rendering: over a
// table of sizes, levels, minimum group sizes and scenes, every frame must
// give the same background, the same regions before and after the merge,
// and the same marked bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include "pipeline/EventDetector.h"
#include "pipeline/EventRegionList.h"
#include "pipeline/FrameBuffers.h"
#include "platform/gfx/Gdiplus.h"
#include "support/ReferenceRegions.h"

namespace kestrova {
namespace {

using Regions = std::vector<EventRegion>;

enum class Scene {
  Noise,      // every byte random, every frame
  Blocks,     // random rectangles of random colour over a textured picture
  Moving,     // shapes sliding across a gradient, off the cell grid
  Identical,  // one textured picture, again and again
  Sparse,     // many small blobs: many groups, many merges
};

// Both sides get the same level and minSquare, including values below 0. The name becomes part of
// the generated test's name, so it must be unique in the table and hold only letters, digits and
// underscores.
struct Setting {
  const char* name;
  int32_t width, height;
  int32_t level, minSquare;
  Scene scene;
  // Whether any region is found, so that a row cannot pass by both sides
  // finding nothing.
  bool findsRegions;
  friend void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }
};

class Scenes {
 public:
  // Texture bytes lie between 90 and 129, since the remainder runs from 0 to 39. The whole buffer
  // is filled, row padding included.
  Scenes(const Setting& s, uint32_t seed) : s_(s), random_(seed) {
    texture_.resize(static_cast<size_t>(FrameLength(s.width, s.height)));
    for (uint8_t& b : texture_) b = static_cast<uint8_t>(90 + random_() % 40);
  }

  // Each frame starts from a fresh copy of the texture, so shapes from earlier frames leave no
  // trace. Only Moving reads k. Noise, Blocks and Sparse draw on the shared generator, so their
  // pictures depend on how many calls came before.
  std::vector<uint8_t> Frame(int32_t k) {
    std::vector<uint8_t> f = texture_;
    switch (s_.scene) {
      case Scene::Noise:
        for (uint8_t& b : f) b = static_cast<uint8_t>(random_());
        break;
      case Scene::Blocks:
        for (int i = 0; i < 12; ++i) {
          const int32_t w = 2 + static_cast<int32_t>(random_() % 60);
          const int32_t h = 2 + static_cast<int32_t>(random_() % 60);
          // The corner can start 10 pixels outside the left or first edge, and a block can run
          // past the far edges, so clipping in Rect is exercised too.
          Rect(f, static_cast<int32_t>(random_() % s_.width) - 10,
               static_cast<int32_t>(random_() % s_.height) - 10, w, h, Colour());
        }
        break;
      case Scene::Moving:
        for (int i = 0; i < 5; ++i) {
          // Sizes are 7, 12, 17, 22 and 27. Shape i moves 3 + i columns and 2 * i - 3 rows per
          // frame, so shape 0 goes from (3, 25) to (6, 22) between frames 0 and 1, while shape 4
          // moves the other way vertically.
          const int32_t size = 7 + 5 * i;
          Rect(f, 3 + i * 17 + k * (3 + i), 5 + i * 11 + k * (2 * i - 3) + 20, size, size + i,
               0x10203040u * static_cast<uint32_t>(i + 1));
        }
        break;
      case Scene::Identical: break;
      case Scene::Sparse:
        // One blob per 200 pixels: 96 for 160 x 120 and 1536 for 640 x 480, each side 3 to 9
        // pixels long.
        for (int i = 0; i < s_.width * s_.height / 200; ++i) {
          const int32_t w = 3 + static_cast<int32_t>(random_() % 7);
          const int32_t h = 3 + static_cast<int32_t>(random_() % 7);
          Rect(f, static_cast<int32_t>(random_() % s_.width),
               static_cast<int32_t>(random_() % s_.height), w, h, Colour());
        }
        break;
    }
    return f;
  }

 private:
  uint32_t Colour() { return static_cast<uint32_t>(random_()); }

  // Pixels addressed as detection addresses them, cut to the picture.
  void Rect(std::vector<uint8_t>& f, int32_t x0, int32_t y0, int32_t w, int32_t h,
            uint32_t colour) {
    // A rectangle wholly outside the picture leaves a loop range empty, so nothing is written and
    // no index leaves the buffer.
    for (int32_t y = std::max(0, y0); y < std::min(s_.height, y0 + h); ++y) {
      for (int32_t x = std::max(0, x0); x < std::min(s_.width, x0 + w); ++x) {
        // Pixels are packed without row padding. At width 166 a row here takes 498 bytes although
        // the buffer allows 500, so row y begins 2 * y bytes before the padded row y.
        uint8_t* p = &f[(static_cast<size_t>(y) * s_.width + x) * 3];
        p[0] = static_cast<uint8_t>(colour);
        p[1] = static_cast<uint8_t>(colour >> 8);
        p[2] = static_cast<uint8_t>(colour >> 16);
      }
    }
  }

  Setting s_;
  std::mt19937 random_;
  std::vector<uint8_t> texture_;
};

// The copy lets the assertions compare contents and order together. With a count of 0 both
// pointers are equal and the vector is empty.
Regions ListOf(const EventRegionList& list) {
  return Regions(list.Regions(), list.Regions() + list.RegionCount());
}

Regions ListOf(const reference::Model& m) { return Regions(m.regions, m.regions + m.regionCount); }

class GdiplusTest : public testing::Test {
 protected:
  void SetUp() override {
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
  }
  // Runs after the test body has ended, so the list and detector declared there are destroyed
  // before the library shuts down.
  void TearDown() override { GdiplusShutdown(token_); }
  uintptr_t token_ = 0;
};

class Identity : public GdiplusTest, public testing::WithParamInterface<Setting> {};

TEST_P(Identity, SameBackgroundRegionsAndMarksAsTheLiteralRendering) {
  const Setting& s = GetParam();
  // The detector takes the list by reference and its results are read from there, so the list is
  // declared first and outlives it.
  EventRegionList list;
  EventDetector detector(list);
  reference::Model model;

  detector.SetEventDetectionLevel(s.level);
  detector.SetEventDetectionMinSquare(s.minSquare);
  model.EventDetectionLevel = s.level;
  model.EventDetectionMinSquare = s.minSquare;
  list.SetEventColor(0x0000FF00);
  reference::PutEventColor(model, 0x0000FF00);

  // StartBackgroundDetect: the marking size, the flags, then the model.
  ASSERT_TRUE(list.SetMarkingSize(s.width, s.height));
  reference::SetMarkingSize(model, s.width, s.height);
  detector.SetLearningBackground(true);
  detector.SetFirstFramePending(true);
  model.LearningBackground = model.FirstFramePending = true;
  ASSERT_TRUE(detector.AllocateBackground(s.width, s.height));
  reference::AllocateBackground(model, s.width, s.height);
  ASSERT_EQ(detector.BackgroundSize(), model.BackgroundSize);

  // The seed depends on the width alone, so settings of equal width share one texture and a
  // failing row repeats identically on the next run.
  Scenes scenes(s, 1234u + static_cast<uint32_t>(s.width));
  int32_t regionsSeen = 0;
  for (int32_t k = 0; k < 7; ++k) {
    SCOPED_TRACE(testing::Message() << "frame " << k);
    // Learning stops after the third frame; detection goes on with the
    // frozen background.
    if (k == 3) {
      detector.SetLearningBackground(false);
      model.LearningBackground = false;
    }
    const std::vector<uint8_t> raw = scenes.Frame(k);
    const uint32_t length = static_cast<uint32_t>(raw.size());

    // Each side follows its own flag, and learning comes before detection, so a frame is compared
    // with a background that has already taken it in.
    if (detector.LearningBackground()) detector.LearnFrame(raw.data(), length);
    if (model.LearningBackground) reference::LearnFrame(model, raw.data());
    ASSERT_EQ(std::memcmp(detector.Background(), model.Background, raw.size()), 0);

    detector.DetectRegions(raw.data(), length);
    reference::DetectRegions(model, raw.data());
    ASSERT_EQ(ListOf(list), ListOf(model));

    // Merging rewrites the list in place, which is why the lists are compared once before and once
    // after it. The merged lists are also what gets marked below.
    const int32_t count = list.MergeRegions();
    ASSERT_EQ(count, reference::MergeRegions(model));
    ASSERT_EQ(ListOf(list), ListOf(model));
    regionsSeen += count;

    // Marking writes into the buffer it is given, so each side gets its own copy of the raw frame.
    std::vector<uint8_t> marked = raw;
    std::vector<uint8_t> expected = raw;
    list.MarkRegions(marked.data(), length);
    reference::MarkRegions(model, expected.data());
    ASSERT_TRUE(marked == expected) << "marked bytes differ";
  }
  // The comparison works both ways: a row expected to find nothing fails if a single region turns
  // up in the seven frames.
  EXPECT_EQ(regionsSeen > 0, s.findsRegions) << regionsSeen << " regions";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Identity,
    testing::Values(
        Setting{"Small_Noise", 160, 120, 42, 8, Scene::Noise, true},
        Setting{"Small_NegativeLevel", 160, 120, -1, 8, Scene::Identical, true},
        Setting{"Small_Level255", 160, 120, 255, -1, Scene::Noise, false},
        Setting{"Small_Level0_Sparse", 160, 120, 0, -1, Scene::Sparse, true},
        Setting{"Small_NegativeMinSquare_Sparse", 160, 120, 42, -5, Scene::Sparse, true},
        Setting{"Small_Moving", 160, 120, 42, 8, Scene::Moving, true},
        Setting{"Medium_Blocks", 320, 240, 42, 8, Scene::Blocks, true},
        Setting{"Medium_Moving", 320, 240, 30, 0, Scene::Moving, true},
        Setting{"Medium_Identical", 320, 240, 42, 8, Scene::Identical, false},
        Setting{"Medium_Sparse", 320, 240, 100, 2, Scene::Sparse, true},
        Setting{"Large_Moving", 640, 480, 42, 8, Scene::Moving, true},
        Setting{"Large_Blocks", 640, 480, 42, 8, Scene::Blocks, true},
        Setting{"Large_Sparse", 640, 480, 20, 3, Scene::Sparse, true},
        Setting{"Large_Level254_Noise", 640, 480, 254, 8, Scene::Noise, false},
        // Rows of 498 bytes padded to 500.
        Setting{"Odd_Sparse", 166, 126, 42, 0, Scene::Sparse, true},
        Setting{"Odd_Blocks", 166, 126, 10, 8, Scene::Blocks, true},
        Setting{"Odd_NegativeLevel_HugeMinSquare", 166, 126, -100, 8000, Scene::Noise, false}),
    [](const testing::TestParamInfo<Setting>& info) { return info.param.name; });

// Only merging is exercised and nothing is drawn, so this test does without the library startup.
TEST(MergeIdentity, RandomListsMergeAsTheLiteralRendering) {
  std::mt19937 random(99);
  for (int trial = 0; trial < 400; ++trial) {
    EventRegionList list;
    reference::Model model;
    // Between 0 and 47 regions, so empty lists occur among the trials.
    const int32_t n = static_cast<int32_t>(random() % 48);
    // Small coordinates make overlaps, containments and shared edges common.
    const int32_t span = 20 + static_cast<int32_t>(random() % 200);
    for (int32_t i = 0; i < n; ++i) {
      // Rectangles without area overlap nothing but can be contained.
      const auto side = [&random] {
        // A quarter of the draws force a zero, and the other draw can give one too. The rest range
        // from 1 to 29.
        return random() % 4 == 0 ? 0 : static_cast<int32_t>(random() % 30);
      };
      EventRegion r{static_cast<int32_t>(random() % span) - 10,
                    static_cast<int32_t>(random() % span) - 10, side(), side()};
      // About one region in eight repeats an earlier one exactly. The list holds i entries at this
      // point, so the index is in range, and the i > 0 test also prevents a remainder by zero.
      if (i > 0 && random() % 8 == 0) r = ListOf(list)[random() % i];
      list.Append(r);
      reference::AppendRegion(model, r);
    }
    const int32_t count = list.MergeRegions();
    ASSERT_EQ(count, reference::MergeRegions(model)) << "trial " << trial;
    ASSERT_EQ(ListOf(list), ListOf(model)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace kestrova
