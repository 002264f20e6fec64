/*
 * Copies or resamples a picture into a clipped rectangle of another. Draw clips and, when the
 * sizes match, passes each row to ConvertRow; otherwise Scale makes a tap for each visible column
 * and PlanBlocks turns the leading taps into shuffle and weight tables. For each target row,
 * Interpolated supplies two horizontally blended source rows, which are then blended vertically.
 * These steps share the scaler's members, so columns_ and values_ must be set before PlanBlocks,
 * and all three before a draw's first Interpolated. Vector routines take whole groups of values
 * and the scalar code finishes the rest with the same rounding.
 */
#include "platform/gfx/ImageScaler.h"

#include <algorithm>

#include "platform/gfx/PixelRows.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KP_HAVE_SSSE3_PATH 1
#endif

namespace kp::gfx {
namespace {

// A channel value between two source bytes: a x (256 - w) + b x w, kept
// with 7 bits below the level (so it fits 16 signed bits), rounded.
int16_t Horizontal(uint32_t a, uint32_t b, uint32_t w) {
  // The largest result is (255 x 256 + 1) >> 1 = 32640, below the int16_t limit of 32767. With a =
  // 100, b = 200 and w = 64 the sum is 32000, giving 16000, which is level 125 times 128.
  return static_cast<int16_t>((a * (256 - w) + b * w + 1) >> 1);
}

// Between two interpolated rows with the lower row's weight w (0 .. 255):
// h0 + (h1 - h0) x w / 256, rounded as the vector instruction rounds, then
// back to a level, rounded to nearest.
uint8_t Vertical(int32_t h0, int32_t h1, int32_t w) {
  // The product stays within 32640 x 32640 + 16384, so 32 bits suffice. With h0 = 12800, h1 =
  // 25600 and w = 64 the step is 3200, v is 16000 and the level is 125.
  const int32_t v = h0 + (((h1 - h0) * (w << 7) + 16384) >> 15);
  return static_cast<uint8_t>(std::clamp((v + 64) >> 7, 0, 255));
}

#if KP_HAVE_SSSE3_PATH
// Guards the functions compiled with a target attribute: they may run only after the matching
// check, since the rest of the file is built without assuming these instructions. The static keeps
// the answer after the first call.
bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Does the runs from `from` up to plan.runs, the earlier ones being done already. Each shuffle
// lays out four (first, second) byte pairs as 16-bit numbers, and the multiply-add turns each pair
// into first x (256 - weight) + second x weight. The unaligned 16-byte load relies on PlanBlocks
// having kept the window inside the row.
__attribute__((target("ssse3"))) void InterpolateRuns(const uint8_t* line,
                                                      const ImageScaler::Plan& plan, size_t from,
                                                      int16_t* out) {
  const __m128i one = _mm_set1_epi32(1);
  for (size_t i = from; i < plan.runs; ++i) {
    const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + plan.base[i]));
    const auto* pick0 = reinterpret_cast<const __m128i*>(plan.pick[0].data() + i * 16);
    const auto* pick1 = reinterpret_cast<const __m128i*>(plan.pick[1].data() + i * 16);
    const auto* weight0 = reinterpret_cast<const __m128i*>(plan.weights[0].data() + i * 8);
    const auto* weight1 = reinterpret_cast<const __m128i*>(plan.weights[1].data() + i * 8);
    __m128i lo =
        _mm_madd_epi16(_mm_shuffle_epi8(window, _mm_loadu_si128(pick0)), _mm_loadu_si128(weight0));
    __m128i hi =
        _mm_madd_epi16(_mm_shuffle_epi8(window, _mm_loadu_si128(pick1)), _mm_loadu_si128(weight1));
    // Adding one and halving is the rounding of Horizontal. The results are at most 32640, so the
    // signed pack below does not saturate.
    lo = _mm_srli_epi32(_mm_add_epi32(lo, one), 1);
    hi = _mm_srli_epi32(_mm_add_epi32(hi, one), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 8), _mm_packs_epi32(lo, hi));
  }
}

// Two runs at a time, one in each 16-byte lane: the lanes' windows are the
// two runs' own, and the lane-wise pack puts the values back in order.
// Returns the runs it did.
__attribute__((target("avx2"))) size_t InterpolateRunPairs(const uint8_t* line,
                                                           const ImageScaler::Plan& plan,
                                                           int16_t* out) {
  const __m256i one = _mm256_set1_epi32(1);
  size_t i = 0;
  // Stops at the last full pair; with an odd number of runs the final one is left to
  // InterpolateRuns, which starts at the returned count.
  for (; i + 2 <= plan.runs; i += 2) {
    const __m256i window = _mm256_inserti128_si256(
        _mm256_castsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + plan.base[i]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + plan.base[i + 1])), 1);
    const auto* pick0 = reinterpret_cast<const __m256i*>(plan.pick[0].data() + i * 16);
    const auto* pick1 = reinterpret_cast<const __m256i*>(plan.pick[1].data() + i * 16);
    const auto* weight0 = reinterpret_cast<const __m256i*>(plan.weights[0].data() + i * 8);
    const auto* weight1 = reinterpret_cast<const __m256i*>(plan.weights[1].data() + i * 8);
    __m256i lo = _mm256_madd_epi16(_mm256_shuffle_epi8(window, _mm256_loadu_si256(pick0)),
                                   _mm256_loadu_si256(weight0));
    __m256i hi = _mm256_madd_epi16(_mm256_shuffle_epi8(window, _mm256_loadu_si256(pick1)),
                                   _mm256_loadu_si256(weight1));
    lo = _mm256_srli_epi32(_mm256_add_epi32(lo, one), 1);
    hi = _mm256_srli_epi32(_mm256_add_epi32(hi, one), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 8), _mm256_packs_epi32(lo, hi));
  }
  return i;
}

// The vector form of Vertical, 32 values a step; returns how many it did, a multiple of 32. The
// row differences lie within -32640 to 32640 and so fit 16 signed bits.
__attribute__((target("avx2"))) size_t VerticalVectorWide(const int16_t* a, const int16_t* b,
                                                          size_t values, int32_t w, uint8_t* out) {
  // The largest weight, 255, becomes 32640, still positive as a signed 16-bit number. The multiply
  // instruction adds 16384 and shifts right by 15, exactly as Vertical does.
  const __m256i weight = _mm256_set1_epi16(static_cast<int16_t>(w << 7));
  const __m256i half = _mm256_set1_epi16(64);
  size_t i = 0;
  for (; i + 32 <= values; i += 32) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 16));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 16));
    __m256i v0 = _mm256_add_epi16(a0, _mm256_mulhrs_epi16(_mm256_sub_epi16(b0, a0), weight));
    __m256i v1 = _mm256_add_epi16(a1, _mm256_mulhrs_epi16(_mm256_sub_epi16(b1, a1), weight));
    v0 = _mm256_srai_epi16(_mm256_add_epi16(v0, half), 7);
    v1 = _mm256_srai_epi16(_mm256_add_epi16(v1, half), 7);
    // The pack works lane by lane; the permute restores the order.
    const __m256i packed = _mm256_packus_epi16(v0, v1);
    // The pack leaves the 8-byte quarters as v0 low, v1 low, v0 high, v1 high; 0xD8 picks quarters
    // 0, 2, 1, 3, so both halves of v0 come first.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return i;
}

// Returns how many values it did (a multiple of 16).
__attribute__((target("ssse3"))) size_t VerticalVector(const int16_t* a, const int16_t* b,
                                                       size_t values, int32_t w, uint8_t* out) {
  const __m128i weight = _mm_set1_epi16(static_cast<int16_t>(w << 7));
  const __m128i half = _mm_set1_epi16(64);
  size_t i = 0;
  for (; i + 16 <= values; i += 16) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 8));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 8));
    __m128i v0 = _mm_add_epi16(a0, _mm_mulhrs_epi16(_mm_sub_epi16(b0, a0), weight));
    __m128i v1 = _mm_add_epi16(a1, _mm_mulhrs_epi16(_mm_sub_epi16(b1, a1), weight));
    v0 = _mm_srai_epi16(_mm_add_epi16(v0, half), 7);
    v1 = _mm_srai_epi16(_mm_add_epi16(v1, half), 7);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(v0, v1));
  }
  return i;
}
#endif

}  // namespace

// Each thread gets its own instance, whose buffers live until the thread ends. The reference must
// not be handed to another thread, because draws change the tables without locking.
ImageScaler& ImageScaler::ForThisThread() {
  thread_local ImageScaler scaler;
  return scaler;
}

ImageScaler::Tap ImageScaler::MakeTap(int64_t offset, int64_t dstSize, int64_t srcSize,
                                      size_t unit) {
  // The source position of the destination pixel's centre, in 1/256 of a
  // pixel and rounded to nearest: ((2 offset + 1) srcSize / (2 dstSize) -
  // 1/2) x 256. The products need 128 bits for a far-off rectangle.
  const __int128 numerator = (static_cast<__int128>(offset) * 2 + 1) * srcSize * 256 + dstSize;
  // Adding dstSize to the numerator makes this division round to nearest, and 128 is the half
  // pixel. Enlarging 2 pixels to 4, offset 1 gives 1540 / 8 = 192, less 128 = 64: source pixel 0
  // with a quarter of pixel 1. Offset 0 gives -64 and takes the edge.
  const auto position = static_cast<int64_t>(numerator / (dstSize * 2)) - 128;
  if (position <= 0) return Tap{0, 0, 0};
  const int64_t index = position >> 8;
  // At or past the last centre there is no right neighbour, so both taps name the last pixel and
  // no read goes beyond the row. A source one pixel wide ends here or in the test above.
  if (index >= srcSize - 1) {
    const size_t last = static_cast<size_t>(srcSize - 1) * unit;
    return Tap{last, last, 0};
  }
  const auto weight = static_cast<uint32_t>(position & 255);
  const size_t first = static_cast<size_t>(index) * unit;
  // With weight 0 the second tap repeats the first, which spares Interpolated a source row that
  // would not count and keeps the byte window narrow.
  return Tap{first, weight != 0 ? first + unit : first, weight};
}

void ImageScaler::PlanBlocks(size_t rowBytes, int bytes) {
  // Resetting the count first matters: when the function returns early, zero runs send every value
  // to the scalar path. Clearing the vectors keeps their capacity for the next draw.
  plan_.runs = 0;
  for (auto& v : plan_.pick) v.clear();
  for (auto& v : plan_.weights) v.clear();
  plan_.base.clear();
#if KP_HAVE_SSSE3_PATH
  if (!HasSsse3()) return;
  const auto unit = static_cast<size_t>(bytes);
  // Runs count channel values, not pixels, so with 3-byte pixels a run may start inside one: value
  // 8 is channel 2 of pixel 2. Fewer than eight values left over form no run.
  for (size_t v0 = 0; v0 + 8 <= values_; v0 += 8) {
    size_t low = SIZE_MAX;
    size_t high = 0;
    for (size_t v = v0; v < v0 + 8; ++v) {
      const Tap& t = columns_[v / unit];
      low = std::min(low, t.first + v % unit);
      high = std::max(high, t.second + v % unit);
    }
    // The window must hold every byte of the run and lie inside the row;
    // the first run that cannot ends the vector part.
    if (high - low >= 16 || low + 16 > rowBytes) break;
    // Stopping at the first unfit run, rather than skipping it, keeps the planned runs contiguous
    // from value 0, so that runs x 8 is where the scalar path resumes. A row of five 3-byte pixels
    // has 15 bytes and gets no run at all.
    plan_.base.push_back(low);
    for (size_t v = v0; v < v0 + 8; ++v) {
      const Tap& t = columns_[v / unit];
      const size_t half = (v - v0) / 4;
      // A zero high byte (0x80 picks nothing) makes each pick a 16-bit value.
      plan_.pick[half].push_back(static_cast<uint8_t>(t.first + v % unit - low));
      plan_.pick[half].push_back(0x80);
      plan_.pick[half].push_back(static_cast<uint8_t>(t.second + v % unit - low));
      plan_.pick[half].push_back(0x80);
      // The weights follow the order of the picks: a tap of weight 64 stores 192 for the first
      // byte and 64 for the second.
      plan_.weights[half].push_back(static_cast<int16_t>(256 - t.weight));
      plan_.weights[half].push_back(static_cast<int16_t>(t.weight));
    }
    ++plan_.runs;
  }
#else
  (void)rowBytes;
  (void)bytes;
#endif
}

void ImageScaler::InterpolateScalar(const uint8_t* line, int bytes, size_t fromValue,
                                    int16_t* out) const {
  const auto unit = static_cast<size_t>(bytes);
  for (size_t v = fromValue; v < values_; ++v) {
    const Tap& t = columns_[v / unit];
    const size_t c = v % unit;
    out[v] = Horizontal(line[t.first + c], line[t.second + c], t.weight);
  }
}

// Returns the slot of the wanted row. Going down an enlarged picture, the former second row often
// becomes the first and is found by its tag, so just one new row has to be computed. A keep of -1
// protects neither slot and a miss then fills slot 0.
int ImageScaler::Interpolated(const SourcePixels& src, size_t row, int keep) {
  for (int i = 0; i < 2; ++i) {
    if (rowTags_[i] == static_cast<int64_t>(row)) return i;
  }
  // The buffer that does not hold the other row of the same output row.
  const int slot = keep == 0 ? 1 : 0;
  rows_[slot].resize(values_);
  int16_t* out = rows_[slot].data();
  const uint8_t* line = src.scan0 + static_cast<ptrdiff_t>(row) * src.stride;
  size_t done = 0;
#if KP_HAVE_SSSE3_PATH
  if (plan_.runs > 0) {
    const size_t paired = HasAvx2() ? InterpolateRunPairs(line, plan_, out) : 0;
    InterpolateRuns(line, plan_, paired, out);
    // InterpolateRuns has finished whatever the paired version left, so all planned runs are done
    // here whichever instructions were used.
    done = plan_.runs * 8;
  }
#endif
  InterpolateScalar(line, src.bytes, done, out);
  rowTags_[slot] = static_cast<int64_t>(row);
  return slot;
}

void ImageScaler::Draw(const SourcePixels& src, const TargetPixels& dst, int64_t x, int64_t y,
                       int64_t width, int64_t height, int fourth) {
  // The clipped edges are in target coordinates. For x = -10, width = 100 and a target 50 wide,
  // left is 0 and right is 50; an empty overlap returns before any pixel is touched.
  const int64_t left = std::max<int64_t>(x, 0);
  const int64_t top = std::max<int64_t>(y, 0);
  const int64_t right = std::min<int64_t>(x + width, dst.width);
  const int64_t bottom = std::min<int64_t>(y + height, dst.height);
  if (left >= right || top >= bottom) return;
  // Compares the whole rectangle, not its visible part, so clipping alone does not cause scaling.
  if (width != src.width || height != src.height) {
    Scale(src, dst, x, y, width, height, fourth);
    return;
  }
  const size_t count = static_cast<size_t>(right - left);
  for (int64_t row = top; row < bottom; ++row) {
    // Subtracting y and x skips the source rows and pixels that were clipped away. The signed
    // products let a negative stride walk upwards in memory.
    const uint8_t* from = src.scan0 + (row - y) * src.stride + (left - x) * src.bytes;
    uint8_t* to = dst.scan0 + row * dst.stride + left * dst.bytes;
    ConvertRow(from, src.bytes, to, dst.bytes, count, fourth);
  }
}

// Relies on Draw having rejected an empty overlap, since count is cast to an unsigned size.
void ImageScaler::Scale(const SourcePixels& src, const TargetPixels& dst, int64_t x, int64_t y,
                        int64_t width, int64_t height, int fourth) {
  const int64_t left = std::max<int64_t>(x, 0);
  const int64_t top = std::max<int64_t>(y, 0);
  const int64_t right = std::min<int64_t>(x + width, dst.width);
  const int64_t bottom = std::min<int64_t>(y + height, dst.height);
  const size_t count = static_cast<size_t>(right - left);
  const auto unit = static_cast<size_t>(src.bytes);
  columns_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    // Offsets count from the unclipped left edge, so a partly hidden picture shows the same pixels
    // as a fully visible one.
    columns_[i] = MakeTap(left - x + static_cast<int64_t>(i), width, src.width, unit);
  }
  values_ = count * unit;
  PlanBlocks(static_cast<size_t>(src.width) * unit, src.bytes);
  // The tables describe this draw's columns; rows interpolated for another
  // draw are not reused.
  rowTags_[0] = rowTags_[1] = -1;
  // Straight into the target when the layouts agree, else through one row.
  const bool direct = src.bytes == dst.bytes && (src.bytes == 3 || fourth == kKeepFourth);
  // The vertical pass works on plain channel values in the source's layout, so this row needs
  // values_ bytes; ConvertRow then changes it to the target's layout.
  if (!direct) out_.resize(values_);
  for (int64_t row = top; row < bottom; ++row) {
    // A unit of 1 makes the taps row numbers instead of byte offsets.
    const Tap tap = MakeTap(row - y, height, src.height, 1);
    const int first = Interpolated(src, tap.first, -1);
    // Passing first as keep stops this call from overwriting the row just obtained. If both taps
    // name one row, the same slot comes back and the blend leaves it unchanged.
    const int second = Interpolated(src, tap.second, first);
    const int16_t* a = rows_[first].data();
    const int16_t* b = rows_[second].data();
    uint8_t* target = dst.scan0 + row * dst.stride + left * dst.bytes;
    uint8_t* out = direct ? target : out_.data();
    const auto w = static_cast<int32_t>(tap.weight);
    size_t i = 0;
#if KP_HAVE_SSSE3_PATH
    // Each stage continues where the last stopped: of 120 values AVX2 does 96, SSSE3 the next 16
    // and the scalar loop the final 8.
    if (HasAvx2()) i = VerticalVectorWide(a, b, values_, w, out);
    if (HasSsse3()) i += VerticalVector(a + i, b + i, values_ - i, w, out + i);
#endif
    for (; i < values_; ++i) out[i] = Vertical(a[i], b[i], w);
    if (!direct) ConvertRow(out, src.bytes, target, dst.bytes, count, fourth);
  }
}

}  // namespace kp::gfx
