#include "platform/cpu/PixelKernels.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KP_HAVE_X86_PATHS 1
#endif

// The scalar level's loops are kept out of the vectoriser, so that it is the
// plain byte code it is named for; the baseline level is the same source
// left to the compiler.
#if defined(__clang__)
#define KP_SCALAR_LOOP _Pragma("clang loop vectorize(disable) interleave(disable)")
#else
#define KP_SCALAR_LOOP
#endif

namespace kp::cpu {
namespace {

uint8_t SaturatingSub(uint8_t a, uint8_t b) { return a > b ? static_cast<uint8_t>(a - b) : 0; }

// The halved nine-bit sum, rounded down, without leaving a byte: the bits
// both have, plus half the bits only one has.
uint8_t Average(uint8_t a, uint8_t b) { return static_cast<uint8_t>((a & b) + ((a ^ b) >> 1)); }

// (a + b + c) / 3 for three levels.
uint8_t Mean(uint32_t a, uint32_t b, uint32_t c) { return static_cast<uint8_t>((a + b + c) / 3u); }

// Of the two one-sided differences one is 0, so together they are the
// absolute one, and it exceeds the level exactly when subtracting the level
// leaves something.
uint8_t Changed(uint8_t b, uint8_t f, uint8_t level) {
  const uint8_t difference = SaturatingSub(b, f) | SaturatingSub(f, b);
  return std::min<uint8_t>(SaturatingSub(difference, level), 1);
}

// The plain loops. They also finish what the vector loops leave over, so
// each takes the offset to start at.

void AdjustFrom(uint8_t* frame, uint8_t* raw, size_t from, size_t n, const uint8_t* table,
                bool grey) {
  if (raw != nullptr) std::memcpy(raw + from, frame + from, n - from);
  if (grey) {
    size_t i = from;
    if (table != nullptr) {
      for (; i + 3 <= n; i += 3) {
        const uint8_t g = Mean(table[frame[i]], table[frame[i + 1]], table[frame[i + 2]]);
        frame[i] = frame[i + 1] = frame[i + 2] = g;
      }
      for (; i < n; ++i) frame[i] = table[frame[i]];
    } else {
      for (; i + 3 <= n; i += 3) {
        const uint8_t g = Mean(frame[i], frame[i + 1], frame[i + 2]);
        frame[i] = frame[i + 1] = frame[i + 2] = g;
      }
    }
  } else if (table != nullptr) {
    for (size_t i = from; i < n; ++i) frame[i] = table[frame[i]];
  }
}

template <bool kVectorise>
void LearnFrom(uint8_t* background, const uint8_t* frame, size_t from, size_t n) {
  if constexpr (kVectorise) {
    for (size_t i = from; i < n; ++i) background[i] = Average(background[i], frame[i]);
  } else {
    KP_SCALAR_LOOP
    for (size_t i = from; i < n; ++i) background[i] = Average(background[i], frame[i]);
  }
}

template <bool kVectorise>
void CompareFrom(uint8_t* background, const uint8_t* frame, size_t from, size_t n, uint8_t level,
                 bool learn, uint8_t* mask) {
  if (learn) LearnFrom<kVectorise>(background, frame, from, n);
  if constexpr (kVectorise) {
    for (size_t i = from; i < n; ++i) mask[i] = Changed(background[i], frame[i], level);
  } else {
    KP_SCALAR_LOOP
    for (size_t i = from; i < n; ++i) mask[i] = Changed(background[i], frame[i], level);
  }
}

template <bool kVectorise>
void CountFrom(uint8_t* counts, const uint8_t* mask, size_t from, size_t n, bool first) {
  if (first) {
    if constexpr (kVectorise) {
      for (size_t i = from; i + 2 < n; ++i) counts[i] = mask[i] | mask[i + 1] | mask[i + 2];
    } else {
      KP_SCALAR_LOOP
      for (size_t i = from; i + 2 < n; ++i) counts[i] = mask[i] | mask[i + 1] | mask[i + 2];
    }
  } else {
    if constexpr (kVectorise) {
      for (size_t i = from; i + 2 < n; ++i) counts[i] += mask[i] | mask[i + 1] | mask[i + 2];
    } else {
      KP_SCALAR_LOOP
      for (size_t i = from; i + 2 < n; ++i) counts[i] += mask[i] | mask[i + 1] | mask[i + 2];
    }
  }
}

void MarkCellsFrom(const uint8_t* counts, size_t from, size_t cells, uint8_t threshold,
                   uint8_t* marks) {
  for (size_t c = from; c < cells; ++c) {
    const uint8_t* p = counts + 12 * c;
    marks[c] = p[0] + p[3] + p[6] + p[9] >= threshold ? 1 : 0;
  }
}

void MarkCellsPlain(const uint8_t* counts, size_t cells, uint8_t threshold, uint8_t* marks) {
  MarkCellsFrom(counts, 0, cells, threshold, marks);
}

template <const PixelKernels& kKernels>
void CompareThenCount(uint8_t* background, const uint8_t* frame, size_t n, uint8_t level,
                      bool learn, uint8_t* mask, uint8_t* counts, bool first) {
  kKernels.compare(background, frame, n, level, learn, mask);
  kKernels.countPixels(counts, mask, n, first);
}

void AdjustPlain(uint8_t* frame, uint8_t* raw, size_t n, const uint8_t* table, bool grey) {
  AdjustFrom(frame, raw, 0, n, table, grey);
}

template <bool kVectorise>
void LearnPlain(uint8_t* background, const uint8_t* frame, size_t n) {
  LearnFrom<kVectorise>(background, frame, 0, n);
}

template <bool kVectorise>
void ComparePlain(uint8_t* background, const uint8_t* frame, size_t n, uint8_t level, bool learn,
                  uint8_t* mask) {
  CompareFrom<kVectorise>(background, frame, 0, n, level, learn, mask);
}

template <bool kVectorise>
void CountPlain(uint8_t* counts, const uint8_t* mask, size_t n, bool first) {
  CountFrom<kVectorise>(counts, mask, 0, n, first);
}

#if KP_HAVE_X86_PATHS

#define KP_AVX2 __attribute__((target("avx2")))
#define KP_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// ---- AVX2 -----------------------------------------------------------------

// The table as sixteen rows of sixteen, each in both 16-byte lanes.
struct Rows256 {
  __m256i row[16];
};

KP_AVX2 inline void LoadRows(const uint8_t* table, Rows256& rows) {
  for (int h = 0; h < 16; ++h) {
    rows.row[h] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * h)));
  }
}

// A 256-entry lookup by sixteen byte shuffles: for row h the index x - 16h
// lies in 0 .. 15 exactly for the bytes of that row; adding 0x70 with
// saturation keeps those below 0x80 with their low nibble and pushes every
// other byte to 0x80 or above, which the shuffle turns into 0.
KP_AVX2 inline __m256i Lookup(const Rows256& rows, __m256i x) {
  const __m256i bias = _mm256_set1_epi8(0x70);
  const __m256i step = _mm256_set1_epi8(16);
  __m256i result = _mm256_setzero_si256();
  for (int h = 0; h < 16; ++h) {
    result = _mm256_or_si256(result, _mm256_shuffle_epi8(rows.row[h], _mm256_adds_epu8(x, bias)));
    x = _mm256_sub_epi8(x, step);
  }
  return result;
}

// Sixteen shuffle indices in both lanes.
KP_AVX2 inline __m256i PickLanes(const int8_t* indices) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(indices)));
}

// The means of sixteen pixels in each lane: a, b and c hold the lane's 48
// bytes in order. Answers the means in the lane's first 16 bytes' order.
KP_AVX2 inline __m256i MeansOfLanes(__m256i a, __m256i b, __m256i c) {
  // Byte k of pixel p (p = 0 .. 15) is the lane's byte 3p + k: in a below 16,
  // in b below 32, in c above. -1 (0x80 and up) gives 0.
  alignas(32) static constexpr int8_t kPick[3][3][16] = {
      {{0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13}},
      {{1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14}},
      {{2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15}},
  };
  __m256i plane[3];
  for (int k = 0; k < 3; ++k) {
    const __m256i fromA = _mm256_shuffle_epi8(a, PickLanes(kPick[k][0]));
    const __m256i fromB = _mm256_shuffle_epi8(b, PickLanes(kPick[k][1]));
    const __m256i fromC = _mm256_shuffle_epi8(c, PickLanes(kPick[k][2]));
    plane[k] = _mm256_or_si256(_mm256_or_si256(fromA, fromB), fromC);
  }
  const __m256i zero = _mm256_setzero_si256();
  // x / 3 = (x * 43691) >> 17 for every sum of three levels (up to 765).
  const __m256i third = _mm256_set1_epi16(static_cast<int16_t>(43691));
  __m256i lo = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_unpacklo_epi8(plane[0], zero), _mm256_unpacklo_epi8(plane[1], zero)),
      _mm256_unpacklo_epi8(plane[2], zero));
  __m256i hi = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_unpackhi_epi8(plane[0], zero), _mm256_unpackhi_epi8(plane[1], zero)),
      _mm256_unpackhi_epi8(plane[2], zero));
  lo = _mm256_srli_epi16(_mm256_mulhi_epu16(lo, third), 1);
  hi = _mm256_srli_epi16(_mm256_mulhi_epu16(hi, third), 1);
  return _mm256_packus_epi16(lo, hi);
}

KP_AVX2 inline __m256i LoadLanes(const uint8_t* low, const uint8_t* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

KP_AVX2 inline void StoreLanes(uint8_t* low, uint8_t* high, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(low), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(high), _mm256_extracti128_si256(v, 1));
}

KP_AVX2 void AdjustAvx2(uint8_t* frame, uint8_t* raw, size_t n, const uint8_t* table, bool grey) {
  Rows256 rows;
  if (table != nullptr) LoadRows(table, rows);
  size_t i = 0;
  if (grey) {
    // Ninety-six bytes a step, one group of sixteen pixels in each lane.
    alignas(32) static constexpr int8_t kSpread[3][16] = {
        {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5},
        {5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10},
        {10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15}};
    for (; i + 96 <= n; i += 96) {
      uint8_t* p = frame + i;
      __m256i a = LoadLanes(p, p + 48);
      __m256i b = LoadLanes(p + 16, p + 64);
      __m256i c = LoadLanes(p + 32, p + 80);
      if (raw != nullptr) {
        for (int k = 0; k < 3; ++k) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(raw + i + 32 * k),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k)));
        }
      }
      if (table != nullptr) {
        a = Lookup(rows, a);
        b = Lookup(rows, b);
        c = Lookup(rows, c);
      }
      const __m256i means = MeansOfLanes(a, b, c);
      for (int k = 0; k < 3; ++k) {
        const __m256i spread = _mm256_shuffle_epi8(means, PickLanes(kSpread[k]));
        StoreLanes(p + 16 * k, p + 48 + 16 * k, spread);
      }
    }
  } else if (table != nullptr) {
    for (; i + 32 <= n; i += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + i));
      if (raw != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i*>(raw + i), x);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(frame + i), Lookup(rows, x));
    }
  }
  AdjustFrom(frame, raw, i, n, table, grey);
}

KP_AVX2 inline __m256i Average(__m256i a, __m256i b) {
  // The rounded-up average less the bit a rounded-up half added.
  const __m256i odd = _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1));
  return _mm256_sub_epi8(_mm256_avg_epu8(a, b), odd);
}

KP_AVX2 void LearnAvx2(uint8_t* background, const uint8_t* frame, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    auto* b = reinterpret_cast<__m256i*>(background + i);
    const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + i));
    _mm256_storeu_si256(b, Average(_mm256_loadu_si256(b), f));
  }
  LearnFrom<false>(background, frame, i, n);
}

KP_AVX2 void CompareAvx2(uint8_t* background, const uint8_t* frame, size_t n, uint8_t level,
                         bool learn, uint8_t* mask) {
  const __m256i lv = _mm256_set1_epi8(static_cast<char>(level));
  const __m256i one = _mm256_set1_epi8(1);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    auto* bp = reinterpret_cast<__m256i*>(background + i);
    const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + i));
    __m256i b = _mm256_loadu_si256(bp);
    if (learn) {
      b = Average(b, f);
      _mm256_storeu_si256(bp, b);
    }
    const __m256i d = _mm256_or_si256(_mm256_subs_epu8(b, f), _mm256_subs_epu8(f, b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask + i),
                        _mm256_min_epu8(_mm256_subs_epu8(d, lv), one));
  }
  CompareFrom<false>(background, frame, i, n, level, learn, mask);
}

KP_AVX2 void CountAvx2(uint8_t* counts, const uint8_t* mask, size_t n, bool first) {
  size_t i = 0;
  for (; i + 34 <= n; i += 32) {
    const __m256i v = _mm256_or_si256(
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + i)),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + i + 1))),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + i + 2)));
    auto* c = reinterpret_cast<__m256i*>(counts + i);
    _mm256_storeu_si256(c, first ? v : _mm256_add_epi8(_mm256_loadu_si256(c), v));
  }
  CountFrom<false>(counts, mask, i, n, first);
}

// ---- AVX-512 with VBMI ----------------------------------------------------

// The table in four registers; two 128-entry permutes and a blend on the
// top bit look up 64 bytes.
struct Table512 {
  __m512i q0, q1, q2, q3;
};

KP_AVX512 inline Table512 LoadTable(const uint8_t* table) {
  return Table512{_mm512_loadu_si512(table), _mm512_loadu_si512(table + 64),
                  _mm512_loadu_si512(table + 128), _mm512_loadu_si512(table + 192)};
}

KP_AVX512 inline __m512i Lookup(const Table512& t, __m512i x) {
  const __m512i low = _mm512_permutex2var_epi8(t.q0, x, t.q1);
  const __m512i high = _mm512_permutex2var_epi8(t.q2, x, t.q3);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
}

// The byte indices the grey pass permutes with, for 64 pixels (192 bytes in
// three registers): for colour byte k, the pixel's byte 3p + k within the
// first two registers (low seven bits) and within the third; and for each
// output register, the pixel each of its bytes belongs to.
struct GreyIndices {
  alignas(64) uint8_t firstTwo[3][64];
  alignas(64) uint8_t third[3][64];
  uint64_t fromThird[3];
  alignas(64) uint8_t spread[3][64];
};

constexpr GreyIndices MakeGreyIndices() {
  GreyIndices g{};
  for (int k = 0; k < 3; ++k) {
    g.fromThird[k] = 0;
    for (int p = 0; p < 64; ++p) {
      const int at = 3 * p + k;
      g.firstTwo[k][p] = static_cast<uint8_t>(at & 127);
      g.third[k][p] = static_cast<uint8_t>(at >= 128 ? at - 128 : 0);
      if (at >= 128) g.fromThird[k] |= uint64_t{1} << p;
    }
    for (int j = 0; j < 64; ++j) g.spread[k][j] = static_cast<uint8_t>((64 * k + j) / 3);
  }
  return g;
}

constexpr GreyIndices kGrey = MakeGreyIndices();

KP_AVX512 void AdjustAvx512(uint8_t* frame, uint8_t* raw, size_t n, const uint8_t* table,
                            bool grey) {
  Table512 t{};
  if (table != nullptr) t = LoadTable(table);
  size_t i = 0;
  if (grey) {
    __m512i firstTwo[3], third[3], spread[3];
    for (int k = 0; k < 3; ++k) {
      firstTwo[k] = _mm512_load_si512(kGrey.firstTwo[k]);
      third[k] = _mm512_load_si512(kGrey.third[k]);
      spread[k] = _mm512_load_si512(kGrey.spread[k]);
    }
    // x / 3 = (x * 43691) >> 17 for every sum of three levels (up to 765).
    const __m512i thirdOf = _mm512_set1_epi16(static_cast<int16_t>(43691));
    for (; i + 192 <= n; i += 192) {
      uint8_t* p = frame + i;
      __m512i v[3];
      for (int k = 0; k < 3; ++k) {
        v[k] = _mm512_loadu_si512(p + 64 * k);
        if (raw != nullptr) _mm512_storeu_si512(raw + i + 64 * k, v[k]);
        if (table != nullptr) v[k] = Lookup(t, v[k]);
      }
      __m512i plane[3];
      for (int k = 0; k < 3; ++k) {
        const __m512i early = _mm512_permutex2var_epi8(v[0], firstTwo[k], v[1]);
        plane[k] = _mm512_mask_permutexvar_epi8(early, kGrey.fromThird[k], third[k], v[2]);
      }
      __m512i sums[2];
      for (int half = 0; half < 2; ++half) {
        __m512i sum = _mm512_setzero_si512();
        for (int k = 0; k < 3; ++k) {
          const __m256i part =
              half == 0 ? _mm512_castsi512_si256(plane[k]) : _mm512_extracti64x4_epi64(plane[k], 1);
          sum = _mm512_add_epi16(sum, _mm512_cvtepu8_epi16(part));
        }
        sums[half] = _mm512_srli_epi16(_mm512_mulhi_epu16(sum, thirdOf), 1);
      }
      const __m512i means = _mm512_inserti64x4(
          _mm512_castsi256_si512(_mm512_cvtepi16_epi8(sums[0])), _mm512_cvtepi16_epi8(sums[1]), 1);
      for (int k = 0; k < 3; ++k) {
        _mm512_storeu_si512(p + 64 * k, _mm512_permutexvar_epi8(spread[k], means));
      }
    }
  } else if (table != nullptr) {
    for (; i + 64 <= n; i += 64) {
      const __m512i x = _mm512_loadu_si512(frame + i);
      if (raw != nullptr) _mm512_storeu_si512(raw + i, x);
      _mm512_storeu_si512(frame + i, Lookup(t, x));
    }
  }
  AdjustFrom(frame, raw, i, n, table, grey);
}

KP_AVX512 inline __m512i Average(__m512i a, __m512i b) {
  const __m512i odd = _mm512_and_si512(_mm512_xor_si512(a, b), _mm512_set1_epi8(1));
  return _mm512_sub_epi8(_mm512_avg_epu8(a, b), odd);
}

// The first `count` bytes (below 64) of a register: the tails of the
// AVX-512 loops are done by masked loads and stores, which never touch the
// bytes outside the mask, rather than by the scalar loops, since the
// detector calls these kernels for every pixel row.
KP_AVX512 inline __mmask64 FirstBytes(size_t count) {
  return count >= 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
}

KP_AVX512 inline void LearnBlock(uint8_t* background, const uint8_t* frame, __mmask64 k) {
  const __m512i f = _mm512_maskz_loadu_epi8(k, frame);
  _mm512_mask_storeu_epi8(background, k, Average(_mm512_maskz_loadu_epi8(k, background), f));
}

KP_AVX512 void LearnAvx512(uint8_t* background, const uint8_t* frame, size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i f = _mm512_loadu_si512(frame + i);
    _mm512_storeu_si512(background + i, Average(_mm512_loadu_si512(background + i), f));
  }
  if (i < n) LearnBlock(background + i, frame + i, FirstBytes(n - i));
}

KP_AVX512 inline void CompareBlock(uint8_t* background, const uint8_t* frame, __m512i lv,
                                   bool learn, uint8_t* mask, __mmask64 k) {
  const __m512i f = _mm512_maskz_loadu_epi8(k, frame);
  __m512i b = _mm512_maskz_loadu_epi8(k, background);
  if (learn) {
    b = Average(b, f);
    _mm512_mask_storeu_epi8(background, k, b);
  }
  const __m512i d = _mm512_or_si512(_mm512_subs_epu8(b, f), _mm512_subs_epu8(f, b));
  _mm512_mask_storeu_epi8(mask, k, _mm512_min_epu8(_mm512_subs_epu8(d, lv), _mm512_set1_epi8(1)));
}

KP_AVX512 void CompareAvx512(uint8_t* background, const uint8_t* frame, size_t n, uint8_t level,
                             bool learn, uint8_t* mask) {
  const __m512i lv = _mm512_set1_epi8(static_cast<char>(level));
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    CompareBlock(background + i, frame + i, lv, learn, mask + i, ~__mmask64{0});
  }
  if (i < n) CompareBlock(background + i, frame + i, lv, learn, mask + i, FirstBytes(n - i));
}

KP_AVX512 void CountAvx512(uint8_t* counts, const uint8_t* mask, size_t n, bool first) {
  if (n < 3) return;
  const size_t last = n - 2;  // counts[i] for i below this
  for (size_t i = 0; i < last; i += 64) {
    // Each load stops at the mask's end: i + 2 + the byte within is below n.
    const __mmask64 k0 = FirstBytes(last - i);
    const __mmask64 k1 = FirstBytes(n - 1 - i);
    const __mmask64 k2 = FirstBytes(n - i);
    const __m512i v = _mm512_or_si512(_mm512_or_si512(_mm512_maskz_loadu_epi8(k2, mask + i),
                                                      _mm512_maskz_loadu_epi8(k1, mask + i + 1)),
                                      _mm512_maskz_loadu_epi8(k0, mask + i + 2));
    const __m512i sum = first ? v : _mm512_add_epi8(_mm512_maskz_loadu_epi8(k0, counts + i), v);
    _mm512_mask_storeu_epi8(counts + i, k0, sum);
  }
}

// The mask stays in registers: each block's count needs the next block's
// first two mask bytes, which two permutes over the pair bring in.
KP_AVX512 void CompareAndCountAvx512(uint8_t* background, const uint8_t* frame, size_t n,
                                     uint8_t level, bool learn, uint8_t* mask, uint8_t* counts,
                                     bool first) {
  if (n < 3) {
    CompareAvx512(background, frame, n, level, learn, mask);
    return;
  }
  alignas(64) static constexpr auto kShifts = [] {
    std::array<std::array<uint8_t, 64>, 2> shifts{};
    for (int k = 0; k < 64; ++k) {
      shifts[0][k] = static_cast<uint8_t>(k + 1);
      shifts[1][k] = static_cast<uint8_t>(k + 2);
    }
    return shifts;
  }();
  const __m512i byOne = _mm512_load_si512(kShifts[0].data());
  const __m512i byTwo = _mm512_load_si512(kShifts[1].data());
  const __m512i lv = _mm512_set1_epi8(static_cast<char>(level));
  const __m512i one = _mm512_set1_epi8(1);
  // One block's mask, learning it first; bytes past n give 0.
  const auto block = [&](size_t i) KP_AVX512 {
    const __mmask64 k = FirstBytes(n - i);
    const __m512i f = _mm512_maskz_loadu_epi8(k, frame + i);
    __m512i b = _mm512_maskz_loadu_epi8(k, background + i);
    if (learn) {
      b = Average(b, f);
      _mm512_mask_storeu_epi8(background + i, k, b);
    }
    const __m512i d = _mm512_or_si512(_mm512_subs_epu8(b, f), _mm512_subs_epu8(f, b));
    return _mm512_min_epu8(_mm512_subs_epu8(d, lv), one);
  };
  const size_t last = n - 2;  // counts[i] for i below this
  __m512i current = block(0);
  for (size_t i = 0; i < last; i += 64) {
    const __m512i next = i + 64 < n ? block(i + 64) : _mm512_setzero_si512();
    const __m512i any =
        _mm512_or_si512(_mm512_or_si512(current, _mm512_permutex2var_epi8(current, byOne, next)),
                        _mm512_permutex2var_epi8(current, byTwo, next));
    const __mmask64 k = FirstBytes(last - i);
    const __m512i sum = first ? any : _mm512_add_epi8(_mm512_maskz_loadu_epi8(k, counts + i), any);
    _mm512_mask_storeu_epi8(counts + i, k, sum);
    current = next;
  }
}

// Sixteen cells (192 counts) a step: the pixels' first bytes gathered by
// the grey pass's permutes, then summed in fours by two multiply-adds.
KP_AVX512 void MarkCellsAvx512(const uint8_t* counts, size_t cells, uint8_t threshold,
                               uint8_t* marks) {
  const __m512i firstTwo = _mm512_load_si512(kGrey.firstTwo[0]);
  const __m512i third = _mm512_load_si512(kGrey.third[0]);
  const __m512i ones8 = _mm512_set1_epi8(1);
  const __m512i ones16 = _mm512_set1_epi16(1);
  const __m512i limit = _mm512_set1_epi32(threshold);
  size_t c = 0;
  for (; c + 16 <= cells; c += 16) {
    const uint8_t* p = counts + 12 * c;
    const __m512i early =
        _mm512_permutex2var_epi8(_mm512_loadu_si512(p), firstTwo, _mm512_loadu_si512(p + 64));
    const __m512i pixels =
        _mm512_mask_permutexvar_epi8(early, kGrey.fromThird[0], third, _mm512_loadu_si512(p + 128));
    const __m512i sums = _mm512_madd_epi16(_mm512_maddubs_epi16(pixels, ones8), ones16);
    const __mmask16 set = _mm512_cmpge_epi32_mask(sums, limit);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(marks + c),
                     _mm512_cvtepi32_epi8(_mm512_maskz_set1_epi32(set, 1)));
  }
  MarkCellsFrom(counts, c, cells, threshold, marks);
}

#endif  // KP_HAVE_X86_PATHS

extern const PixelKernels kScalarKernels;
extern const PixelKernels kBaselineKernels;
constexpr PixelKernels kScalarKernels{AdjustPlain,
                                      LearnPlain<false>,
                                      ComparePlain<false>,
                                      CountPlain<false>,
                                      CompareThenCount<kScalarKernels>,
                                      MarkCellsPlain};
constexpr PixelKernels kBaselineKernels{AdjustPlain,
                                        LearnPlain<true>,
                                        ComparePlain<true>,
                                        CountPlain<true>,
                                        CompareThenCount<kBaselineKernels>,
                                        MarkCellsPlain};
#if KP_HAVE_X86_PATHS
extern const PixelKernels kAvx2Kernels;
constexpr PixelKernels kAvx2Kernels{
    AdjustAvx2, LearnAvx2, CompareAvx2, CountAvx2, CompareThenCount<kAvx2Kernels>, MarkCellsPlain};
constexpr PixelKernels kAvx512Kernels{AdjustAvx512, LearnAvx512,           CompareAvx512,
                                      CountAvx512,  CompareAndCountAvx512, MarkCellsAvx512};
#endif

}  // namespace

const PixelKernels& KernelsFor(Level level) {
  // Never a set the processor cannot run.
  if (level > DetectedLevel()) level = DetectedLevel();
  switch (level) {
    case Level::kScalar: return kScalarKernels;
    case Level::kSse2: return kBaselineKernels;
#if KP_HAVE_X86_PATHS
    case Level::kAvx2: return kAvx2Kernels;
    case Level::kAvx512: return kAvx512Kernels;
#endif
    default: return kBaselineKernels;
  }
}

}  // namespace kp::cpu
