/*
 * Checks the motion decision on hand-built pairs of frame buffers, without a pump. A table of
 * cases supplies buffer length, byte differences, level and expected answer; MakeFrames turns the
 * first two into buffers, which go straight to MeasureMotion. The separate tests at the end cover
 * missing or empty input and the exact bit pattern of a true answer.
 */
#include "pipeline/MeasureMotion.h"

#include <cstring>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova {
namespace {

// Two buffers of `length` bytes, identical but for the listed differences
// (offset, amount added to buffer 1), with both frames valid.
FrameBuffers MakeFrames(int32_t length, std::vector<std::pair<int32_t, int>> differences,
                        int32_t validCount = 2) {
  FrameBuffers frames;
  frames.buffer[0].reset(new uint8_t[length]());
  frames.buffer[1].reset(new uint8_t[length]());
  // Equal fill makes every byte not listed contribute a difference of zero. Starting at 50 leaves
  // room for the largest amount used, 200, since 250 still fits in a byte.
  std::memset(frames.buffer[0].get(), 50, length);
  std::memset(frames.buffer[1].get(), 50, length);
  for (auto [offset, amount] : differences) {
    frames.buffer[1][offset] = static_cast<uint8_t>(50 + amount);
  }
  // No pump fills these buffers, so the length and the valid count have to be set by hand to
  // describe them.
  frames.bufferLength = length;
  frames.validCount = validCount;
  return frames;
}

struct MotionCase {
  const char* name;
  int32_t length;
  std::vector<std::pair<int32_t, int>> differences;
  int32_t level;
  VARIANT_BOOL expected;

  // GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
  // messages instead of its raw bytes.
  friend void PrintTo(const MotionCase& c, std::ostream* os) { *os << c.name; }
};

class MeasureMotionCases : public testing::TestWithParam<MotionCase> {};

TEST_P(MeasureMotionCases, AnswersAsTheGroupRuleSays) {
  const MotionCase& c = GetParam();
  EXPECT_EQ(MeasureMotion(MakeFrames(c.length, c.differences), c.level), c.expected);
}

// The cases sit on both sides of each limit. In HugeLevel the four samples give 800 / 4 = 200, one
// short of level 201. The last argument makes the name part of the test's name, so names must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    GroupRules, MeasureMotionCases,
    testing::Values(
        // 160 / 4 = 40 reaches level 40; 159 / 4 = 39 does not.
        MotionCase{"Diff160AtLevel40", 1000, {{0, 160}}, 40, VARIANT_TRUE},
        MotionCase{"Diff159AtLevel40", 1000, {{0, 159}}, 40, VARIANT_FALSE},
        // Samples lie at multiples of 10 only.
        MotionCase{
            "OffsetsNotMultiplesOfTen", 1000, {{1, 200}, {15, 200}, {99, 200}}, 1, VARIANT_FALSE},
        MotionCase{"SecondGroupAlone", 1000, {{70, 200}}, 40, VARIANT_TRUE},
        // L = 50: samples 0..40, the fifth (offset 40) is never compared.
        MotionCase{"TailNeverCompared", 50, {{40, 200}}, 1, VARIANT_FALSE},
        MotionCase{"LastCompleteGroupCompared", 50, {{30, 200}}, 1, VARIANT_TRUE},
        // Offsets 30 and 40 fall in different groups: 25 each, not 50.
        MotionCase{"GroupsDoNotAddUp", 100, {{30, 100}, {40, 100}}, 40, VARIANT_FALSE},
        MotionCase{"FourSamplesOfOneGroupAddUp",
                   100,
                   {{0, 40}, {10, 40}, {20, 40}, {30, 40}},
                   40,
                   VARIANT_TRUE},
        // A negative difference counts by its size.
        MotionCase{"AbsoluteDifference", 100, {{0, -50}, {10, -110}}, 40, VARIANT_TRUE},
        // Level 0 makes every complete group motion, once L > 30.
        MotionCase{"LevelZeroIdentical", 31, {}, 0, VARIANT_TRUE},
        MotionCase{"LevelZeroTooShort", 30, {}, 0, VARIANT_FALSE},
        MotionCase{"NegativeLevelIdentical", 100, {}, -5, VARIANT_TRUE},
        MotionCase{"IdenticalLevelOne", 1000, {}, 1, VARIANT_FALSE},
        MotionCase{
            "HugeLevel", 1000, {{0, 200}, {10, 200}, {20, 200}, {30, 200}}, 201, VARIANT_FALSE}),
    [](const testing::TestParamInfo<MotionCase>& info) { return std::string(info.param.name); });

TEST(MeasureMotion, NeedsTwoFrames) {
  // The difference alone would be motion, 200 / 4 = 50 against level 1, so only the valid count
  // can make the answer false.
  for (int32_t valid : {0, 1}) {
    EXPECT_EQ(MeasureMotion(MakeFrames(1000, {{0, 200}}, valid), 1), VARIANT_FALSE) << valid;
  }
  FrameBuffers none;
  // Claiming two valid frames leaves the absent buffers as the reason for a false answer, even at
  // level 0.
  none.validCount = 2;
  EXPECT_EQ(MeasureMotion(none, 0), VARIANT_FALSE);
  FrameBuffers empty = MakeFrames(10, {}, 2);
  empty.bufferLength = 0;
  EXPECT_EQ(MeasureMotion(empty, 0), VARIANT_FALSE);
}

TEST(MeasureMotion, TrueIsAllBitsSet) {
  const VARIANT_BOOL result = MeasureMotion(MakeFrames(100, {{0, 200}}), 1);
  // VARIANT_TRUE is -1 in 16 bits; a plain 1 would fail here.
  EXPECT_EQ(static_cast<uint16_t>(result), 0xFFFF);
}

}  // namespace
}  // namespace kestrova
