// The common base of the library's objects. A handle handed to a caller is
// the address of its Object; the ObjectTable maps it back, checking the kind,
// so that a stale handle or one of the wrong kind is refused, not followed.
#pragma once

#include <cstdint>

namespace kp::gfx {

enum class Kind { Bitmap, Graphics, SolidFill, Pen, FontFamily, Font };

class Object {
 public:
  explicit Object(Kind kind) : kind_(kind) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Kind GetKind() const { return kind_; }
  // Unique over the process's life, unlike the address, which a later
  // object may reuse; a context names its bitmap by both.
  uint64_t Serial() const { return serial_; }

 private:
  friend class ObjectTable;
  const Kind kind_;
  uint64_t serial_ = 0;
};

}  // namespace kp::gfx
