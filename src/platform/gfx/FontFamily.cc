/*
 * Both factories pass a UTF-8 name to Resolve, which asks the shared FontLibrary for a match and
 * keeps only the resulting name, file and index.
 */
#include "platform/gfx/FontFamily.h"

#include "platform/com/Automation.h"
#include "platform/gfx/FontLibrary.h"

namespace kp::gfx {

FontFamily::FontFamily(std::u16string name, std::string file, int index)
    : Object(kKind), name_(std::move(name)), file_(std::move(file)), index_(index) {}

GpStatus FontFamily::Resolve(const std::string& name, bool anyMatch,
                             std::unique_ptr<FontFamily>& made) {
  FontMatch match;
  if (GpStatus status = FontLibrary::Instance().Match(name, anyMatch, match); status != Ok) {
    return status;
  }
  // Reached only on a match, so after a failure made still holds what the caller had in it.
  made.reset(new FontFamily(Utf8ToUtf16(match.family), std::move(match.file), match.index));
  return Ok;
}

GpStatus FontFamily::FromName(std::u16string_view name, std::unique_ptr<FontFamily>& made) {
  // No face is called nothing; fontconfig would answer its default face.
  if (name.empty()) return FontFamilyNotFound;
  return Resolve(Utf16ToUtf8(name), false, made);
}

GpStatus FontFamily::SansSerif(std::unique_ptr<FontFamily>& made) {
  // A generic alias is bound only weakly to real faces, so the strict test would refuse it.
  return Resolve("sans-serif", true, made);
}

}  // namespace kp::gfx
