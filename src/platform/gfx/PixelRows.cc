#include "platform/gfx/PixelRows.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KP_HAVE_SSSE3_PATH 1
#endif

namespace kp::gfx {
namespace {

void ExpandScalar(const uint8_t* src, uint8_t* dst, size_t count, uint8_t fourth) {
  for (size_t i = 0; i < count; ++i, src += 3, dst += 4) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = fourth;
  }
}

void PackScalar(const uint8_t* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i, src += 4, dst += 3) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
  }
}

void SetFourthScalar(const uint8_t* src, uint8_t* dst, size_t count, uint8_t fourth) {
  for (size_t i = 0; i < count; ++i, src += 4, dst += 4) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = fourth;
  }
}

#if KP_HAVE_SSSE3_PATH
// Four pixels a step: one 16-byte load of which 12 bytes are pixels, one
// shuffle, one store. The load reads 4 bytes past the step's pixels, so the
// vector loop stops while at least 6 pixels (18 bytes) are left.
__attribute__((target("ssse3"))) void ExpandSsse3(const uint8_t* src, uint8_t* dst, size_t count,
                                                  uint8_t fourth) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i top = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(fourth) << 24));
  size_t i = 0;
  for (; i + 18 <= count; i += 16) {
    const uint8_t* s = src + i * 3;
    uint8_t* d = dst + i * 4;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 24));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 36));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(_mm_shuffle_epi8(a, spread), top));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                     _mm_or_si128(_mm_shuffle_epi8(b, spread), top));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32),
                     _mm_or_si128(_mm_shuffle_epi8(c, spread), top));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48),
                     _mm_or_si128(_mm_shuffle_epi8(e, spread), top));
  }
  for (; i + 6 <= count; i += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4),
                     _mm_or_si128(_mm_shuffle_epi8(a, spread), top));
  }
  ExpandScalar(src + i * 3, dst + i * 4, count - i, fourth);
}

// The reverse: the store writes 16 bytes of which 12 are pixels, so it also
// stops while 6 pixels are left, the 4 extra bytes being rewritten by the
// next step.
__attribute__((target("ssse3"))) void PackSsse3(const uint8_t* src, uint8_t* dst, size_t count) {
  const __m128i gather = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 6 <= count; i += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 3), _mm_shuffle_epi8(a, gather));
  }
  PackScalar(src + i * 4, dst + i * 3, count - i);
}

bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

}  // namespace

void ConvertRow(const uint8_t* src, int srcBytes, uint8_t* dst, int dstBytes, size_t count,
                int fourth) {
  if (srcBytes == dstBytes && (srcBytes == 3 || fourth == kKeepFourth)) {
    std::memcpy(dst, src, count * static_cast<size_t>(srcBytes));
    return;
  }
  if (srcBytes == 3) {
    const uint8_t value = fourth == kKeepFourth ? 255 : static_cast<uint8_t>(fourth);
#if KP_HAVE_SSSE3_PATH
    if (HasSsse3()) return ExpandSsse3(src, dst, count, value);
#endif
    return ExpandScalar(src, dst, count, value);
  }
  if (dstBytes == 3) {
#if KP_HAVE_SSSE3_PATH
    if (HasSsse3()) return PackSsse3(src, dst, count);
#endif
    return PackScalar(src, dst, count);
  }
  // 4 to 4 with a fixed fourth byte. An OR would do for 255 and an AND for
  // 0, but neither path is hot enough to be worth more code.
  SetFourthScalar(src, dst, count, static_cast<uint8_t>(fourth));
}

}  // namespace kp::gfx
