// The parsed tree behind XmlDocument and XmlElement. Internal to the
// platform.
#pragma once

#include <cstddef>
#include <vector>

#include <pugixml.hpp>

namespace kp {

struct XmlDocumentData {
  pugi::xml_document document;
  // Where each line of the parsed text begins, for the line of a node.
  std::vector<size_t> lineStarts;
  // The line (from 1) of the byte at `offset`.
  int LineOf(ptrdiff_t offset) const;
};

}  // namespace kp
