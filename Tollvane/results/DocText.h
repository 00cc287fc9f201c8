#pragma once
// Small pieces for the documents the disk, the cloud and the invoicing component read: they are joined
// from fixed pieces and values without escaping and read back by plain tag search.
#include <pugixml.hpp>

#include <string>

#include "Common.h"

namespace doctext {

inline std::string Tag(const std::string& text, const char* name) { return GetTagValue(text, name, 0); }

inline std::string Element(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}

// The text of an element's own text children.
inline std::string OwnText(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  return out;
}

}  // namespace doctext
