// The XML document service: a file parsed once into a tree of elements
// (XmlElement.h), for reading. Threads: one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media/XmlElement.h"

namespace kp {

class KP_API XmlDocument {
 public:
  // Parses the file at `path` (UTF-8). Nothing when the file is missing,
  // cannot be read or is not well-formed XML; then `why`, when given, says
  // what is wrong, starting with the line ("12: ...") where there is one.
  static std::optional<XmlDocument> Load(const std::string& path, std::string* why = nullptr);

  // The document's child element named `name`, or none.
  XmlElement RootElement(std::string_view name) const;
  // The document's one root element, whatever its name.
  XmlElement Root() const;

 private:
  explicit XmlDocument(std::shared_ptr<XmlDocumentData> data);
  std::shared_ptr<XmlDocumentData> data_;
};

}  // namespace kp
