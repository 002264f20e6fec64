// The vector levels against the plain loops: every level this processor
// runs must give the scalar level's bytes, for every table the pipeline's
// tests use over all 256 levels, for lengths that are no multiple of any
// vector's width, and from starts that are not aligned; and the level
// named in KESTROVA_CPU is honoured only when it is a level this processor
// runs.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/FrameDecorator.h"
#include "platform/cpu/CpuLevel.h"
#include "platform/cpu/PixelKernels.h"
#include "support/LogCapture.h"
#include "support/Processes.h"

namespace kestrova {
namespace {

using kp::cpu::Level;

constexpr Level kVectorLevels[] = {Level::kSse2, Level::kAvx2, Level::kAvx512};

std::string NameOf(const testing::TestParamInfo<Level>& info) {
  return kp::cpu::LevelName(info.param);
}

class VectorLevel : public testing::TestWithParam<Level> {
 protected:
  void SetUp() override {
    if (GetParam() > kp::cpu::DetectedLevel()) {
      GTEST_SKIP() << "this processor does not run " << kp::cpu::LevelName(GetParam());
    }
  }
  const kp::cpu::PixelKernels& Fast() const { return kp::cpu::KernelsFor(GetParam()); }
  const kp::cpu::PixelKernels& Plain() const { return kp::cpu::KernelsFor(Level::kScalar); }
};

// The tables of the settings the decorator's and the pipeline's tests use,
// and two that map every level somewhere else.
std::vector<std::array<uint8_t, 256>> Tables() {
  struct Setting {
    int32_t brightness;
    int32_t contrast;
    double gamma;
  };
  const Setting settings[] = {
      {40, 100, 1.0},  {0, 50, 1.0},    {0, 150, 1.0},   {0, 100, 2.0},  {0, 100, 0.5},
      {-255, 100, 1.}, {255, 100, 1.0}, {0, 0, 1.0},     {10, 200, 1.0}, {25, 140, 1.7},
      {-60, 60, 0.4},  {10, 200, 2.2},  {-10, 120, 0.8}, {30, 150, 1.5}, {20, 130, 1.4},
  };
  std::vector<std::array<uint8_t, 256>> out;
  for (const Setting& s : settings) {
    FrameDecorator d;
    d.SetBrightness(s.brightness);
    d.SetContrast(s.contrast);
    d.SetGamma(s.gamma);
    out.push_back(d.CombinedTable());
  }
  std::array<uint8_t, 256> reversed{};
  std::array<uint8_t, 256> scrambled{};
  for (int i = 0; i < 256; ++i) {
    reversed[i] = static_cast<uint8_t>(255 - i);
    scrambled[i] = static_cast<uint8_t>(i * 167 + 13);
  }
  out.push_back(reversed);
  out.push_back(scrambled);
  return out;
}

// Lengths around every block size the vector loops use (32, 64, 96 and
// 192 bytes), the rows of 1-, 7-, 33- and 321-pixel-wide frames, and a
// frame of 800 x 600.
constexpr size_t kLengths[] = {0,   1,   2,   3,   4,   7,   21,  31,      32,     33,  63,
                               64,  65,  95,  96,  97,  99,  191, 192,     193,    200, 287,
                               288, 289, 383, 384, 385, 963, 964, 3 * 321, 1440000};

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// All 256 levels at each of the three places in a pixel, then noise.
std::vector<uint8_t> EveryLevelThenNoise(size_t n) {
  std::vector<uint8_t> bytes = Noise(n, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n && i < 3 * 256 * 3; ++i) {
    const size_t pixel = i / 3;
    const size_t place = i % 3;
    bytes[i] = pixel / 256 == place ? static_cast<uint8_t>(pixel % 256) : uint8_t{128};
  }
  return bytes;
}

TEST_P(VectorLevel, AdjustmentsGiveThePlainBytes) {
  auto tables = Tables();
  const size_t lengths[] = {1, 2, 3, 7, 33, 96, 97, 193, 3 * 256 * 3, 3 * 256 * 3 + 2, 2300};
  for (int withTable = 0; withTable < 2; ++withTable) {
    for (size_t t = 0; t < (withTable != 0 ? tables.size() : 1); ++t) {
      const uint8_t* table = withTable != 0 ? tables[t].data() : nullptr;
      for (bool grey : {false, true}) {
        for (size_t n : lengths) {
          // One byte of lead, so the vector loops start off alignment.
          const std::vector<uint8_t> input = EveryLevelThenNoise(n + 1);
          std::vector<uint8_t> fast = input, plain = input;
          std::vector<uint8_t> fastRaw(n + 1, 0), plainRaw(n + 1, 0);
          Fast().adjust(fast.data() + 1, fastRaw.data() + 1, n, table, grey);
          Plain().adjust(plain.data() + 1, plainRaw.data() + 1, n, table, grey);
          ASSERT_EQ(fast, plain) << "table " << withTable * (t + 1) << " grey " << grey << " n "
                                 << n;
          ASSERT_EQ(fastRaw, plainRaw) << "raw copy, n " << n;
          ASSERT_EQ(0, std::memcmp(fastRaw.data() + 1, input.data() + 1, n));
          // Without a copy the frame's bytes are the same.
          std::vector<uint8_t> uncopied = input;
          Fast().adjust(uncopied.data() + 1, nullptr, n, table, grey);
          ASSERT_EQ(uncopied, plain) << "n " << n;
        }
      }
    }
  }
}

// The plain loops' grey is the mean of the three adjusted bytes rounded
// down; the vector loops divide by a multiply, which must hold for every
// sum of three levels, the extremes included.
TEST_P(VectorLevel, GreyIsTheRoundedDownMeanForEverySum) {
  std::vector<uint8_t> frame;
  for (int sum = 0; sum <= 765; ++sum) {
    const int a = std::min(sum, 255);
    const int b = std::min(sum - a, 255);
    const int c = sum - a - b;
    frame.insert(frame.end(),
                 {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)});
  }
  Fast().adjust(frame.data(), nullptr, frame.size(), nullptr, true);
  for (int sum = 0; sum <= 765; ++sum) ASSERT_EQ(frame[3 * sum], sum / 3) << "sum " << sum;
}

TEST_P(VectorLevel, LearningComparingAndCountingGiveThePlainBytes) {
  const uint8_t levels[] = {0, 1, 42, 127, 128, 200, 254};
  for (size_t n : kLengths) {
    const std::vector<uint8_t> background = Noise(n + 1, 1 + static_cast<uint32_t>(n));
    std::vector<uint8_t> frame = Noise(n + 1, 2 + static_cast<uint32_t>(n));
    // Some bytes equal, some one apart, so every level meets its edge.
    for (size_t i = 0; i + 3 < frame.size(); i += 7) frame[i] = background[i];
    for (size_t i = 2; i + 3 < frame.size(); i += 11) frame[i] = background[i] ^ 1;

    std::vector<uint8_t> learnedFast = background, learnedPlain = background;
    Fast().learn(learnedFast.data() + 1, frame.data() + 1, n);
    Plain().learn(learnedPlain.data() + 1, frame.data() + 1, n);
    ASSERT_EQ(learnedFast, learnedPlain) << "learn, n " << n;

    for (uint8_t level : levels) {
      for (bool learn : {false, true}) {
        std::vector<uint8_t> bFast = background, bPlain = background;
        std::vector<uint8_t> maskFast(n + 1, 9), maskPlain(n + 1, 9);
        Fast().compare(bFast.data() + 1, frame.data() + 1, n, level, learn, maskFast.data() + 1);
        Plain().compare(bPlain.data() + 1, frame.data() + 1, n, level, learn, maskPlain.data() + 1);
        ASSERT_EQ(bFast, bPlain) << "compare's learning, n " << n;
        ASSERT_EQ(maskFast, maskPlain) << "mask, n " << n << " level " << int{level};

        for (bool first : {true, false}) {
          std::vector<uint8_t> countsFast(n + 1, 2), countsPlain(n + 1, 2);
          Fast().countPixels(countsFast.data() + 1, maskPlain.data() + 1, n, first);
          Plain().countPixels(countsPlain.data() + 1, maskPlain.data() + 1, n, first);
          ASSERT_EQ(countsFast, countsPlain) << "counts, n " << n << " first " << first;

          // Both steps in one: the same background and counts.
          std::vector<uint8_t> bFused = background, scratch(n + 1, 9);
          std::vector<uint8_t> countsFused(n + 1, 2);
          Fast().compareAndCount(bFused.data() + 1, frame.data() + 1, n, level, learn,
                                 scratch.data() + 1, countsFused.data() + 1, first);
          ASSERT_EQ(bFused, bPlain) << "fused learning, n " << n;
          ASSERT_EQ(countsFused, countsPlain) << "fused counts, n " << n << " first " << first;
        }
      }
    }
  }
}

TEST_P(VectorLevel, CellMarksGiveThePlainBytes) {
  const uint8_t thresholds[] = {0, 1, 12, 16, 17};
  for (size_t cells : {0, 1, 15, 16, 17, 31, 33, 158, 198, 478}) {
    // Counts of 0 to 4 changed rows at every byte, the pixels' first bytes
    // among them, with runs of 4 so that some cells reach 16.
    std::mt19937 random(static_cast<uint32_t>(cells));
    std::vector<uint8_t> counts(12 * cells + 1);
    for (size_t i = 0; i < counts.size(); ++i) {
      counts[i] = (i / 48) % 3 == 0 ? 4 : static_cast<uint8_t>(random() % 5);
    }
    for (uint8_t threshold : thresholds) {
      std::vector<uint8_t> fast(cells + 2, 7), plain(cells + 2, 7);
      Fast().markCells(counts.data() + 1, cells, threshold, fast.data() + 1);
      Plain().markCells(counts.data() + 1, cells, threshold, plain.data() + 1);
      ASSERT_EQ(fast, plain) << "cells " << cells << " threshold " << int{threshold};
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, VectorLevel, testing::ValuesIn(kVectorLevels), NameOf);

TEST(CpuLevel, ARequestIsHonouredOnlyWhenItIsALevelTheProcessorRuns) {
  struct Case {
    Level detected;
    const char* requested;
    Level chosen;
    bool warned;
  };
  const Case cases[] = {
      {Level::kAvx512, nullptr, Level::kAvx512, false},
      {Level::kAvx512, "", Level::kAvx512, false},
      {Level::kAvx512, "scalar", Level::kScalar, false},
      {Level::kAvx512, "SSE2", Level::kSse2, false},
      {Level::kAvx512, "avx2", Level::kAvx2, false},
      {Level::kAvx512, "avx512", Level::kAvx512, false},
      {Level::kAvx2, "avx512", Level::kAvx2, true},
      {Level::kSse2, "avx2", Level::kSse2, true},
      {Level::kAvx2, "fast", Level::kAvx2, true},
      {Level::kAvx2, "avx2 ", Level::kAvx2, true},
      {Level::kScalar, "sse2", Level::kScalar, true},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    const std::string requested = c.requested != nullptr ? c.requested : "(unset)";
    EXPECT_EQ(kp::cpu::ChooseLevel(c.detected, c.requested), c.chosen) << requested;
    EXPECT_EQ(!log.Lines().empty(), c.warned) << requested << ": " << log.Text();
    if (c.warned) EXPECT_NE(log.Text().find("KESTROVA_CPU"), std::string::npos) << log.Text();
  }
}

// Run as a child by the test below: tells the level this process chose at
// start-up. Skipped in an ordinary run.
TEST(CpuLevel, ChildTellsItsLevel) {
  if (std::getenv("KESTROVA_CPU_TELL") == nullptr) GTEST_SKIP() << "only as a child";
  std::printf("level=%s.\n", kp::cpu::LevelName(kp::cpu::ActiveLevel()));
}

TEST(CpuLevel, TheEnvironmentChoosesTheLevelAtStartUp) {
  const Level detected = kp::cpu::DetectedLevel();
  struct Case {
    const char* value;
    Level chosen;
    bool warned;
  };
  const Case cases[] = {
      {"scalar", Level::kScalar, false},
      {"SSE2", std::min(Level::kSse2, detected), detected < Level::kSse2},
      {"avx512", detected, detected < Level::kAvx512},
      {"turbo", detected, true},
  };
  for (const Case& c : cases) {
    int status = -1;
    const std::string output = test::RunCommand(
        "KESTROVA_CPU=" + std::string(c.value) + " KESTROVA_CPU_TELL=1 /proc/" +
            std::to_string(getpid()) + "/exe --gtest_filter=CpuLevel.ChildTellsItsLevel 2>&1",
        &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(std::string("level=") + kp::cpu::LevelName(c.chosen) + "."),
              std::string::npos)
        << c.value << ": " << output;
    EXPECT_EQ(output.find("KESTROVA_CPU=") != std::string::npos, c.warned)
        << c.value << ": " << output;
  }
}

TEST(CpuLevel, ForcingNeverGoesAboveTheProcessor) {
  const Level before = kp::cpu::ActiveLevel();
  EXPECT_EQ(kp::cpu::ForceLevel(Level::kAvx512), kp::cpu::DetectedLevel());
  EXPECT_EQ(kp::cpu::ActiveLevel(), kp::cpu::DetectedLevel());
  EXPECT_EQ(kp::cpu::ForceLevel(Level::kScalar), Level::kScalar);
  EXPECT_EQ(kp::cpu::ActiveLevel(), Level::kScalar);
  kp::cpu::ForceLevel(before);
}

}  // namespace
}  // namespace kestrova
