// One element of an XmlDocument: its attributes, the elements below it and
// its XML text. An element keeps its document alive. Text is UTF-8.
// Threads: an element and its document are used on one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Types.h"

namespace kp {

struct XmlDocumentData;

class KP_API XmlElement {
 public:
  // No element.
  XmlElement() = default;
  XmlElement(std::shared_ptr<const XmlDocumentData> document, void* node);

  explicit operator bool() const { return node_ != nullptr; }
  std::string Name() const;
  // The attribute's text; nothing when the element has no such attribute
  // (an attribute written as name="" answers an empty text).
  std::optional<std::string> Attribute(std::string_view name) const;
  // Every element named `tag` below this one, at any depth, in document
  // order.
  std::vector<XmlElement> ElementsByTagName(std::string_view tag) const;
  // The element serialised back to XML text, without added white space.
  std::string Xml() const;
  // The line (from 1) of the file where the element begins; 0 when not
  // known.
  int Line() const;

 private:
  std::shared_ptr<const XmlDocumentData> document_;
  void* node_ = nullptr;
};

}  // namespace kp
