// Test helper: the shape of an XML text as one line, independent of how
// empty elements and white space are written:
//   <data><a k="v">t</a><b/></data>  ->  data{a[k=v]"t" b}
// "<unparsable>" when the text is not well-formed.
#ifndef WEXA_TESTS_SUPPORT_XML_SHAPE_H_
#define WEXA_TESTS_SUPPORT_XML_SHAPE_H_

#include <pugixml.hpp>

#include <string>

#include "utils/string_utils.h"

namespace zendrel::NotificationEngine::testing {

inline void appendShape(const pugi::xml_node& node, std::string& out) {
  out += node.name();
  bool firstAttr = true;
  for (const pugi::xml_attribute& a : node.attributes()) {
    out += firstAttr ? "[" : ",";
    out += std::string(a.name()) + "=" + a.value();
    firstAttr = false;
  }
  if (!firstAttr) out += "]";
  std::string text;
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  }
  if (!text.empty()) out += "\"" + text + "\"";
  bool firstChild = true;
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    out += firstChild ? "{" : " ";
    appendShape(c, out);
    firstChild = false;
  }
  if (!firstChild) out += "}";
}

inline std::string xmlShape(const std::u16string& xml) {
  pugi::xml_document doc;
  const std::string utf8 = vosk::toUtf8(xml);
  if (!doc.load_buffer(utf8.data(), utf8.size()) || !doc.document_element()) return "<unparsable>";
  std::string out;
  appendShape(doc.document_element(), out);
  return out;
}

}  // namespace zendrel::NotificationEngine::testing

#endif  // WEXA_TESTS_SUPPORT_XML_SHAPE_H_
