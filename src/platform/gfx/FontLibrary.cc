#include "platform/gfx/FontLibrary.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <memory>

namespace kp::gfx {
namespace {

struct DestroyPattern {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, DestroyPattern>;

const FcChar8* Chars(const std::string& text) {
  return reinterpret_cast<const FcChar8*>(text.c_str());
}

// Family names compare as fontconfig compares them: ASCII case and blanks
// do not count, so "liberation sans" and "LiberationSans" are the same name.
bool SameFamily(const FcChar8* a, const FcChar8* b) {
  for (;;) {
    while (*a == ' ') ++a;
    while (*b == ' ') ++b;
    if (*a == 0 || *b == 0) return *a == *b;
    const auto lower = [](FcChar8 c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    if (lower(*a) != lower(*b)) return false;
    ++a;
    ++b;
  }
}

// Whether one of the font's family names is one the substituted pattern
// holds with a strong binding: the name itself, or a stand-in the
// configuration bound to it.
bool BoundToName(FcPattern* substituted, FcPattern* font) {
  FcValue wanted;
  FcValueBinding binding;
  for (int i = 0;
       FcPatternGetWithBinding(substituted, FC_FAMILY, i, &wanted, &binding) == FcResultMatch;
       ++i) {
    if (binding == FcValueBindingWeak || wanted.type != FcTypeString) continue;
    FcChar8* family = nullptr;
    for (int j = 0; FcPatternGetString(font, FC_FAMILY, j, &family) == FcResultMatch; ++j) {
      if (SameFamily(wanted.u.s, family)) return true;
    }
  }
  return false;
}

}  // namespace

FontLibrary& FontLibrary::Instance() {
  // Never destroyed: fonts may be deleted while the process exits.
  static auto* library = new FontLibrary;
  return *library;
}

GpStatus FontLibrary::Match(const std::string& family, bool anyMatch, FontMatch& match) {
  MutexLock lock(mutex_);
  Pattern pattern(FcPatternCreate());
  if (!pattern) return OutOfMemory;
  if (!FcPatternAddString(pattern.get(), FC_FAMILY, Chars(family))) return OutOfMemory;
  if (!FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern)) return OutOfMemory;
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  Pattern font(FcFontMatch(nullptr, pattern.get(), &result));
  if (!font) return FontFamilyNotFound;
  if (!anyMatch && !BoundToName(pattern.get(), font.get())) return FontFamilyNotFound;
  FcChar8* name = nullptr;
  FcChar8* file = nullptr;
  int index = 0;
  if (FcPatternGetString(font.get(), FC_FAMILY, 0, &name) != FcResultMatch ||
      FcPatternGetString(font.get(), FC_FILE, 0, &file) != FcResultMatch) {
    return FontFamilyNotFound;
  }
  if (FcPatternGetInteger(font.get(), FC_INDEX, 0, &index) != FcResultMatch) index = 0;
  match.family = reinterpret_cast<const char*>(name);
  match.file = reinterpret_cast<const char*>(file);
  match.index = index;
  return Ok;
}

GpStatus FontLibrary::OpenFace(const std::string& file, int index, FT_FaceRec_*& face) {
  MutexLock lock(mutex_);
  if (library_ == nullptr && FT_Init_FreeType(&library_) != 0) {
    library_ = nullptr;
    return GenericError;
  }
  face = nullptr;
  const FT_Error error = FT_New_Face(library_, file.c_str(), index, &face);
  if (error == FT_Err_Out_Of_Memory) return OutOfMemory;
  if (error != 0) return FileNotFound;
  return Ok;
}

void FontLibrary::CloseFace(FT_FaceRec_* face) {
  if (face == nullptr) return;
  MutexLock lock(mutex_);
  FT_Done_Face(face);
}

}  // namespace kp::gfx
