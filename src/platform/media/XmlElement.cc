#include "platform/media/XmlElement.h"

#include "platform/media/XmlDocumentData.h"
#include "platform/media/XmlWalk.h"

namespace kp {
namespace {

pugi::xml_node NodeOf(void* node) {
  return pugi::xml_node(static_cast<pugi::xml_node_struct*>(node));
}

}  // namespace

XmlElement::XmlElement(std::shared_ptr<const XmlDocumentData> document, void* node)
    : document_(std::move(document)), node_(node) {}

std::string XmlElement::Name() const { return node_ ? NodeOf(node_).name() : ""; }

std::optional<std::string> XmlElement::Attribute(std::string_view name) const {
  if (node_ == nullptr) return std::nullopt;
  // The first match wins if a name is repeated; an attribute present with an empty value still
  // answers a string, not nothing.
  for (pugi::xml_attribute attribute : NodeOf(node_).attributes()) {
    if (name == attribute.name()) return std::string(attribute.value());
  }
  return std::nullopt;
}

std::vector<XmlElement> XmlElement::ElementsByTagName(std::string_view tag) const {
  std::vector<XmlElement> found;
  if (node_ == nullptr) return found;
  // A string_view need not end in a null, which c_str() guarantees.
  const std::string name(tag);
  media::ForEachDescendant(NodeOf(node_), name.c_str(), [&](const pugi::xml_node& node) {
    found.emplace_back(document_, node.internal_object());
  });
  return found;
}

std::string XmlElement::Xml() const {
  if (node_ == nullptr) return {};
  struct Collect : pugi::xml_writer {
    std::string text;
    // pugixml hands over its output in chunks, so each is appended.
    void write(const void* data, size_t size) override {
      text.append(static_cast<const char*>(data), size);
    }
  } writer;
  NodeOf(node_).print(writer, "", pugi::format_raw);
  return std::move(writer.text);
}

int XmlElement::Line() const {
  if (node_ == nullptr || document_ == nullptr) return 0;
  const pugi::xml_node node(static_cast<pugi::xml_node_struct*>(node_));
  return document_->LineOf(node.offset_debug());
}

}  // namespace kp
