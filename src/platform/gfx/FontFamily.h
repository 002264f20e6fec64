// A font family as the font configuration resolved it: the face's own name
// and where the face is. It holds no face; fonts open their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/gfx/Gdiplus.h"
#include "platform/gfx/Object.h"

namespace kp::gfx {

class FontFamily final : public Object {
 public:
  static constexpr Kind kKind = Kind::FontFamily;

  // FontFamilyNotFound unless the name resolves to a face of that name or
  // to one the configuration stands in for it.
  static GpStatus FromName(std::u16string_view name, std::unique_ptr<FontFamily>& made);
  static GpStatus SansSerif(std::unique_ptr<FontFamily>& made);

  const std::u16string& Name() const { return name_; }
  const std::string& File() const { return file_; }
  int Index() const { return index_; }

 private:
  FontFamily(std::u16string name, std::string file, int index);
  static GpStatus Resolve(const std::string& name, bool anyMatch,
                          std::unique_ptr<FontFamily>& made);

  const std::u16string name_;
  const std::string file_;
  const int index_;
};

}  // namespace kp::gfx
