// The font libraries the platform stands on: fontconfig, which resolves a
// family name to a font file, and FreeType, which opens faces. Creating and
// destroying faces through one FreeType library must not run on two threads
// at once, and name resolution is rare, so both go through one lock. Using a
// face once it is open needs no lock: each font has a face of its own.
#pragma once

#include <string>

#include "platform/gfx/Gdiplus.h"
#include "platform/sync/Mutex.h"

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace kp::gfx {

// What a family name resolved to: the face's own family name (UTF-8) and
// where the face is.
struct FontMatch {
  std::string family;
  std::string file;
  int index = 0;
};

class FontLibrary {
 public:
  static FontLibrary& Instance();

  // Resolves a family name (UTF-8). The best match is accepted only when one
  // of its family names is the name asked for or a family the font
  // configuration binds strongly to it, as the metric-compatible stand-ins
  // are bound ("Arial" to "Liberation Sans"); the weakly bound fallbacks
  // every name receives do not count, so an unknown name is
  // FontFamilyNotFound. With anyMatch the best match is taken as it is,
  // which is what a generic name like "sans-serif" asks for.
  GpStatus Match(const std::string& family, bool anyMatch, FontMatch& match) EXCLUDES(mutex_);

  GpStatus OpenFace(const std::string& file, int index, FT_FaceRec_*& face) EXCLUDES(mutex_);
  void CloseFace(FT_FaceRec_* face) EXCLUDES(mutex_);

 private:
  Mutex mutex_{kFontLibraryLockLevel};
  // Made on the first face and kept for the process's life, since fonts may
  // outlive every startup.
  FT_LibraryRec_* library_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace kp::gfx
