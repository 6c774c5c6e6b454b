#include "hostsim/xml.h"

#include <pugixml.hpp>

#include "hostsim/text.h"

namespace hostsim {

Xml Xml::parse(std::u16string_view text) {
  Xml xml;
  auto doc = std::make_shared<pugi::xml_document>();
  const std::string bytes = utf8(text);
  const pugi::xml_parse_result result = doc->load_buffer(bytes.data(), bytes.size(), pugi::parse_default,
                                                         pugi::encoding_utf8);
  if (!result || doc->document_element().empty()) {
    xml.error_ = result ? "no document element" : result.description();
    return xml;
  }
  xml.doc_ = std::move(doc);
  return xml;
}

std::u16string Xml::rootName() const {
  return ok() ? utf16(doc_->document_element().name()) : std::u16string();
}

std::size_t Xml::count(std::string_view xpath) const {
  if (!ok()) return 0;
  try {
    return doc_->select_nodes(std::string(xpath).c_str()).size();
  } catch (const pugi::xpath_exception&) {
    return 0;
  }
}

std::u16string Xml::text(std::string_view xpath) const {
  const std::vector<std::u16string> all = texts(xpath);
  return all.empty() ? std::u16string() : all.front();
}

std::vector<std::u16string> Xml::texts(std::string_view xpath) const {
  std::vector<std::u16string> out;
  if (!ok()) return out;
  try {
    for (const pugi::xpath_node& node : doc_->select_nodes(std::string(xpath).c_str())) {
      if (node.attribute()) {
        out.push_back(utf16(node.attribute().value()));
      } else {
        out.push_back(utf16(pugi::xpath_query(".").evaluate_string(node)));
      }
    }
  } catch (const pugi::xpath_exception&) {
    out.clear();
  }
  return out;
}

}  // namespace hostsim
