// Walking a pugixml tree in document order. Internal to the platform.
#pragma once

#include <cstring>

#include <pugixml.hpp>

namespace kp::media {

// Calls visit(element) for every element named `name` below `root`, at any
// depth, in document order; `root` itself is not visited.
template <class Visit>
void ForEachDescendant(const pugi::xml_node& root, const char* name, Visit&& visit) {
  pugi::xml_node node = root.first_child();
  while (node) {
    if (node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0) visit(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    if (node == root) break;
    node = node.next_sibling();
  }
}

}  // namespace kp::media
