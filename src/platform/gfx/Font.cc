#include "platform/gfx/Font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gfx/Bitmap.h"
#include "platform/gfx/FontFamily.h"
#include "platform/gfx/FontLibrary.h"

namespace kp::gfx {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Origins further out than this cannot put a pixel on any bitmap, yet keep
// the pixel arithmetic far from overflowing.
constexpr double kMaxOrigin = 1099511627776.0;  // 2^40

// The code point at text[i], advancing i past it. A surrogate without its
// partner stands for U+FFFD.
char32_t NextCodePoint(const WCHAR* text, size_t length, size_t& i) {
  const char32_t unit = text[i++];
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (i < length && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
      const char32_t low = text[i++];
      return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return kReplacement;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) return kReplacement;
  return unit;
}

// Rounds to the nearest whole pixel, halves up, clamped to where it cannot
// overflow later sums.
int64_t RoundPixel(double v) {
  return static_cast<int64_t>(std::floor(std::clamp(v, -kMaxOrigin, kMaxOrigin) + 0.5));
}

REAL FromFixed(FT_Pos v) { return static_cast<REAL>(v) / 64.0f; }

}  // namespace

Font::Font(FT_FaceRec_* face, REAL emSize) : Object(kKind), face_(face), emSize_(emSize) {}

Font::~Font() { FontLibrary::Instance().CloseFace(face_); }

GpStatus Font::Create(const FontFamily& family, REAL emSize, std::unique_ptr<Font>& made) {
  // The negated test also refuses a NaN.
  if (!(emSize > 0.0f && emSize <= kMaxEmSize)) return InvalidParameter;
  FT_Face face = nullptr;
  if (GpStatus status = FontLibrary::Instance().OpenFace(family.File(), family.Index(), face);
      status != Ok) {
    return status;
  }
  std::unique_ptr<Font> font;
  try {
    font.reset(new Font(face, emSize));
  } catch (...) {
    FontLibrary::Instance().CloseFace(face);
    throw;
  }
  // A whole em size is set as pixels; any other as 26.6 points at 72 dots
  // an inch, which is the same thing to a 64th of a pixel.
  FT_Error error;
  if (emSize == std::floor(emSize)) {
    error = FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(emSize));
  } else {
    const FT_F26Dot6 size = std::max<FT_F26Dot6>(1, std::lround(emSize * 64.0f));
    error = FT_Set_Char_Size(face, 0, size, 72, 72);
  }
  if (error != 0) return GenericError;
  font->ascender_ = FromFixed(face->size->metrics.ascender);
  font->lineSpacing_ = FromFixed(face->size->metrics.height);
  // Room for the glyphs beyond the table that a string typically brings,
  // so that the first of them do not rehash the map.
  font->others_.reserve(64);
  made = std::move(font);
  return Ok;
}

void Font::Render(char32_t codePoint, Glyph& glyph) {
  glyph.ready = true;
  FT_GlyphSlot slot = face_->glyph;
  const FT_UInt index = FT_Get_Char_Index(face_, codePoint);
  // A glyph FreeType cannot load or render draws nothing and takes no room;
  // it is remembered as such rather than tried again on every string.
  if (FT_Load_Glyph(face_, index, FT_LOAD_DEFAULT) != 0) return;
  glyph.advance = static_cast<int32_t>((slot->advance.x + 32) >> 6);
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return;
  const FT_Bitmap& bitmap = slot->bitmap;
  const int width = static_cast<int>(bitmap.width);
  const int rows = static_cast<int>(bitmap.rows);
  if (width <= 0 || rows <= 0 || bitmap.buffer == nullptr) return;
  const auto mode = bitmap.pixel_mode;
  if (mode != FT_PIXEL_MODE_GRAY && mode != FT_PIXEL_MODE_MONO && mode != FT_PIXEL_MODE_BGRA) {
    return;
  }
  glyph.coverage.assign(static_cast<size_t>(width) * rows, 0);
  // The pitch is negative for a bitmap stored bottom row first; row r of
  // the picture is at buffer + r x pitch either way once the start is
  // adjusted.
  const unsigned char* first =
      bitmap.pitch >= 0 ? bitmap.buffer
                        : bitmap.buffer - static_cast<ptrdiff_t>(rows - 1) * bitmap.pitch;
  for (int r = 0; r < rows; ++r) {
    const unsigned char* in = first + static_cast<ptrdiff_t>(r) * bitmap.pitch;
    uint8_t* out = glyph.coverage.data() + static_cast<size_t>(r) * width;
    if (mode == FT_PIXEL_MODE_GRAY) {
      // Eight-bit grey is coverage already, scaled to 0..255 when the face
      // uses fewer levels.
      const unsigned levels = bitmap.num_grays > 1 ? bitmap.num_grays - 1 : 255;
      for (int c = 0; c < width; ++c) {
        out[c] = levels == 255 ? in[c] : static_cast<uint8_t>((in[c] * 255u + levels / 2) / levels);
      }
    } else if (mode == FT_PIXEL_MODE_MONO) {
      for (int c = 0; c < width; ++c) out[c] = (in[c >> 3] & (0x80 >> (c & 7))) ? 255 : 0;
    } else {
      // A colour glyph counts by its alpha; it is drawn in the brush's colour.
      for (int c = 0; c < width; ++c) out[c] = in[c * 4 + 3];
    }
  }
  glyph.left = slot->bitmap_left;
  glyph.top = slot->bitmap_top;
  glyph.width = width;
  glyph.rows = rows;
}

GpStatus Font::GlyphFor(char32_t codePoint, const Glyph*& glyph) {
  Glyph* slot = nullptr;
  if (codePoint < kTableSize) {
    slot = &table_[codePoint];
  } else if (auto it = others_.find(codePoint); it != others_.end()) {
    slot = &it->second;
  } else {
    slot = &others_[codePoint];  // throws std::bad_alloc, caught at the API
  }
  if (!slot->ready) {
    try {
      Render(codePoint, *slot);
    } catch (...) {
      // Not ready, so the next string tries again.
      *slot = Glyph{};
      throw;
    }
  }
  glyph = slot;
  return Ok;
}

GpStatus Font::Measure(const WCHAR* text, size_t length, REAL& width, REAL& height) {
  if (length == 0) {
    width = height = 0.0f;
    return Ok;
  }
  int64_t advance = 0;
  for (size_t i = 0; i < length;) {
    const Glyph* glyph = nullptr;
    if (GpStatus status = GlyphFor(NextCodePoint(text, length, i), glyph); status != Ok) {
      return status;
    }
    advance += glyph->advance;
  }
  width = static_cast<REAL>(advance) + 2.0f * (emSize_ / 6.0f);
  height = lineSpacing_;
  return Ok;
}

GpStatus Font::Draw(Bitmap& target, const WCHAR* text, size_t length, REAL x, REAL y, ARGB colour) {
  if (!std::isfinite(x) || !std::isfinite(y)) return InvalidParameter;
  // Every glyph is rendered before the first is drawn, so that a string
  // that runs out of memory leaves the bitmap as it was.
  const Glyph* glyph = nullptr;
  for (size_t i = 0; i < length;) {
    if (GpStatus status = GlyphFor(NextCodePoint(text, length, i), glyph); status != Ok) {
      return status;
    }
  }
  const REAL padding = emSize_ / 6.0f;
  int64_t penX = RoundPixel(static_cast<double>(x) + padding);
  const int64_t baseline = RoundPixel(static_cast<double>(y) + ascender_);
  for (size_t i = 0; i < length;) {
    GlyphFor(NextCodePoint(text, length, i), glyph);
    if (!glyph->coverage.empty()) {
      target.Blend(penX + glyph->left, baseline - glyph->top, glyph->coverage.data(), glyph->width,
                   glyph->rows, colour);
    }
    penX += glyph->advance;
  }
  return Ok;
}

}  // namespace kp::gfx
