// The parsed tree behind XmlDocument and XmlElement. Internal to the
// platform.
#pragma once

#include <pugixml.hpp>

namespace kp {

struct XmlDocumentData {
  pugi::xml_document document;
};

}  // namespace kp
