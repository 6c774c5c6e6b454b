/*
 * Wraps pugixml so that a caller can query a UTF-16 document by XPath and compare it with a
 * pattern document. Parsing converts the text to UTF-8 and leaves either a held document or an
 * error; the queries check for the document first and give empty or zero results without one. Text
 * results are converted back to UTF-16, while reasons and the indented form stay UTF-8. The
 * comparison walks both trees together and stops at the first difference.
 */
#include "hostsim/xml.h"

#include <pugixml.hpp>

#include <iterator>
#include <sstream>

#include "hostsim/text.h"

namespace hostsim {

Xml Xml::parse(std::u16string_view text) {
  Xml xml;
  auto doc = std::make_shared<pugi::xml_document>();
  const std::string bytes = utf8(text);
  const pugi::xml_parse_result result = doc->load_buffer(bytes.data(), bytes.size(), pugi::parse_default,
                                                         pugi::encoding_utf8);
  // The document is stored only past this check, so the partial tree that pugixml can keep after
  // an error is never queried.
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

// Tells a bad expression from one that matches nothing, which count and texts answer alike. The
// reason is written only when the expression is rejected.
bool Xml::validXPath(std::string_view xpath, std::string* why) {
  try {
    const pugi::xpath_query query(std::string(xpath).c_str());
    if (query) return true;
    if (why != nullptr) *why = query.result().description();
  } catch (const pugi::xpath_exception& e) {
    if (why != nullptr) *why = e.result().description();
  }
  return false;
}

std::size_t Xml::count(std::string_view xpath) const {
  if (!ok()) return 0;
  try {
    // An expression that yields a number, such as count(//a), is valid XPath but no node set;
    // pugixml throws for it and the result is 0.
    return doc_->select_nodes(std::string(xpath).c_str()).size();
  } catch (const pugi::xpath_exception&) {
    return 0;
  }
}

// An empty result can mean no match or a match with empty text; count tells them apart.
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
        // The string value of an element joins the text of all its descendants: x followed by a
        // child holding y gives xy.
        out.push_back(utf16(pugi::xpath_query(".").evaluate_string(node)));
      }
    }
  } catch (const pugi::xpath_exception&) {
    out.clear();
  }
  return out;
}

std::string Xml::pretty() const {
  if (!ok()) return {};
  std::ostringstream out;
  doc_->save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  std::string text = out.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

namespace {

std::string trimmed(const char* text) {
  std::string s = text;
  // Without this early return, text of whitespace alone would pass npos to substr, which throws.
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The text of an element: its character data children joined, trimmed.
std::string ownText(const pugi::xml_node& node) {
  // Pieces on either side of a child element are joined with nothing between them, so a comparison
  // does not see where the text stood among the children.
  std::string text;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return trimmed(text.c_str());
}

std::vector<pugi::xml_node> elements(const pugi::xml_node& node) {
  std::vector<pugi::xml_node> out;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element) out.push_back(child);
  }
  return out;
}

// Checks name, attributes, own text and then children, depth first. Child elements must come in
// the pattern's order, while attributes may come in any. The path grows with each level, so the
// reason names the place of the first difference.
bool sameShape(const pugi::xml_node& actual, const pugi::xml_node& pattern, const std::string& path,
               std::string& why) {
  const std::string here = path + "/" + pattern.name();
  if (std::string(actual.name()) != pattern.name()) {
    why = here + ": found <" + actual.name() + ">";
    return false;
  }
  std::size_t attributes = 0;
  for (const pugi::xml_attribute& a : pattern.attributes()) {
    const pugi::xml_attribute found = actual.attribute(a.name());
    if (!found) {
      why = here + ": no attribute " + a.name();
      return false;
    }
    if (std::string(a.value()) != "*" && std::string(a.value()) != found.value()) {
      why = here + "/@" + a.name() + ": \"" + found.value() + "\", not \"" + a.value() + "\"";
      return false;
    }
    ++attributes;
  }
  // Each pattern attribute was found above, so a higher count here means extra ones: a pattern
  // with id against an element with id and type compares 1 with 2.
  if (attributes != static_cast<std::size_t>(std::distance(actual.attributes_begin(), actual.attributes_end()))) {
    why = here + ": attributes the pattern does not have";
    return false;
  }
  const std::string wanted = ownText(pattern);
  const std::string text = ownText(actual);
  if (wanted != "*" && wanted != text) {
    why = here + ": text \"" + text + "\", not \"" + wanted + "\"";
    return false;
  }
  const std::vector<pugi::xml_node> have = elements(actual);
  const std::vector<pugi::xml_node> want = elements(pattern);
  // When the pattern has child elements as well, "*" frees only the text and the children are
  // still compared.
  if (wanted == "*" && want.empty()) return true;  // "*" also stands for any content
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (i >= have.size()) {
      why = here + ": no <" + want[i].name() + "> at position " + std::to_string(i + 1);
      return false;
    }
    if (!sameShape(have[i], want[i], here, why)) return false;
  }
  // The loop has matched every wanted child, so the first surplus one sits at index want.size():
  // with two wanted and three found, the third is named.
  if (have.size() > want.size()) {
    why = here + ": <" + have[want.size()].name() + "> that the pattern does not have";
    return false;
  }
  return true;
}

}  // namespace

// A side that failed to parse counts as a mismatch. On success the reason is set to empty, which
// clears one left by an earlier call.
bool Xml::matches(const Xml& pattern, std::string* why) const {
  std::string reason;
  bool result = false;
  if (!ok()) {
    reason = "the data is not XML";
  } else if (!pattern.ok()) {
    reason = "the pattern is not XML: " + pattern.error();
  } else {
    result = sameShape(doc_->document_element(), pattern.doc_->document_element(), "", reason);
  }
  if (why != nullptr) *why = reason;
  return result;
}

}  // namespace hostsim
