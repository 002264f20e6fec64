// A font: a FreeType face of its own at one pixel size, and the glyphs it has
// rendered. Measuring and drawing follow the rules in Gdiplus.h. A glyph is
// rendered the first time a string needs it and kept, so a string of glyphs
// seen before is measured and drawn without allocating.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/gfx/Gdiplus.h"
#include "platform/gfx/Object.h"

struct FT_FaceRec_;

namespace kp::gfx {

class Bitmap;
class FontFamily;

class Font final : public Object {
 public:
  static constexpr Kind kKind = Kind::Font;
  // Larger sizes are refused: a few glyphs at such a size would hold
  // megabytes of cached coverage.
  static constexpr REAL kMaxEmSize = 2048.0f;

  static GpStatus Create(const FontFamily& family, REAL emSize, std::unique_ptr<Font>& made);
  ~Font() override;

  // The box of a string: its width and height in pixels.
  GpStatus Measure(const WCHAR* text, size_t length, REAL& width, REAL& height);
  GpStatus Draw(Bitmap& target, const WCHAR* text, size_t length, REAL x, REAL y, ARGB colour);

 private:
  struct Glyph {
    bool ready = false;
    int32_t advance = 0;  // whole pixels
    int32_t left = 0;     // from the origin to the coverage's left column
    int32_t top = 0;      // from the baseline up to the coverage's top row
    int32_t width = 0;
    int32_t rows = 0;
    std::vector<uint8_t> coverage;  // rows x width, top row first
  };

  // The code points below this have a slot each from the start; the rest
  // are kept in a map as they come.
  static constexpr char32_t kTableSize = 256;

  Font(FT_FaceRec_* face, REAL emSize);
  GpStatus GlyphFor(char32_t codePoint, const Glyph*& glyph);
  void Render(char32_t codePoint, Glyph& glyph);

  FT_FaceRec_* const face_;
  const REAL emSize_;
  REAL ascender_ = 0;
  REAL lineSpacing_ = 0;
  std::array<Glyph, kTableSize> table_;
  std::unordered_map<char32_t, Glyph> others_;
};

}  // namespace kp::gfx
