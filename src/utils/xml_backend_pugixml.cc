// The XML facade's backend on pugixml, the Linux build's: documents parsed
// from UTF-8 with the white space of texts kept exactly, compiled XPath
// queries, and markup printed raw without a declaration. The facade
// (xml_parser.cc) makes every check and writes every log line.
#include <pugixml.hpp>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/string_utils.h"
#include "utils/xml_backend.h"

namespace vosk::xml_internal {

// A secret document is parsed in place from its own UTF-8 buffer, so that
// every name and text pugixml keeps points into that buffer (pugixml's own
// pages hold only the tree): overwriting the buffer when the document goes
// overwrites every text it held, and no copy made by the parse is left.
struct Document {
  ~Document() {
    if (!secret) return;
    dom.reset();
    wipe(buffer.data(), buffer.size());
  }
  pugi::xml_document dom;
  bool secret = false;
  std::string buffer;  // a secret document's text, parsed in place
};

// One node of a document: an element or other node, or an attribute with
// the element that carries it (pugixml's xpath_node holds either).
struct NodeRef {
  std::shared_ptr<Document> document;
  pugi::xpath_node node;
};

struct NodeListRef {
  std::shared_ptr<Document> document;
  std::vector<pugi::xpath_node> nodes;
};

struct CompiledQuery {
  explicit CompiledQuery(const char* text) : query(text) {}
  pugi::xpath_query query;
};

namespace {

// Codes logged as the library error ("com error:%x"). pugixml reports a
// status only for parsing: a parse that runs out of memory logs its
// xml_parse_status (a small number). The facade numbers the other refusals.
constexpr uint32_t kQueryRejected = 0x100;    // pugixml rejected the query text
constexpr uint32_t kNodeRejected = 0x200;     // the node kind cannot take the change
constexpr uint32_t kInvalidName = 0x201;      // not an XML name
constexpr uint32_t kSecondRootElement = 0x202;
constexpr uint32_t kNoNode = 0x203;           // an empty handle where a node is needed

std::string utf8(const std::u16string& text) {
  std::string out;
  if (!toUtf8(text, out)) throw std::bad_alloc();
  return out;
}

std::u16string wide(std::string_view text) {
  std::u16string out;
  if (!toWide(text, out)) throw std::bad_alloc();
  return out;
}

// The DOM's name of a node: the tag or attribute name, or the fixed name
// of its kind.
std::string_view nodeName(const pugi::xpath_node& n) {
  if (n.attribute()) return n.attribute().name();
  switch (n.node().type()) {
    case pugi::node_element:
    case pugi::node_pi:
      return n.node().name();
    case pugi::node_pcdata:
      return "#text";
    case pugi::node_cdata:
      return "#cdata-section";
    case pugi::node_comment:
      return "#comment";
    case pugi::node_document:
      return "#document";
    default:
      return {};
  }
}

// Concatenated character data of the node and all its descendants, CDATA
// included, in document order. Walks the tree without recursion so that
// deeply nested documents cannot exhaust the stack.
// A secret document's text is measured first, so that the string never
// grows and leaves a copy of part of it behind.
std::string textContent(const pugi::xpath_node& n, bool secret) {
  if (n.attribute()) return n.attribute().value();
  const pugi::xml_node root = n.node();
  switch (root.type()) {
    case pugi::node_element:
    case pugi::node_document:
      break;
    case pugi::node_null:
      return {};
    default:
      return root.value();
  }
  const auto eachText = [&root](auto&& take) {
    pugi::xml_node cur = root.first_child();
    while (cur) {
      if (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata) take(cur.value());
      if (cur.first_child()) {
        cur = cur.first_child();
        continue;
      }
      while (cur != root && !cur.next_sibling()) cur = cur.parent();
      if (cur == root) break;
      cur = cur.next_sibling();
    }
  };
  std::string out;
  if (secret) {
    std::size_t size = 0;
    eachText([&size](const char* value) { size += std::char_traits<char>::length(value); });
    out.reserve(size);
  }
  eachText([&out](const char* value) { out += value; });
  return out;
}

struct StringWriter final : pugi::xml_writer {
  std::string text;
  void write(const void* data, std::size_t size) override { text.append(static_cast<const char*>(data), size); }
};

constexpr unsigned kPrintFlags = pugi::format_raw | pugi::format_no_declaration;
// A fragment, so that stray text beside the root stays visible to
// hasSingleRoot. White space is kept exactly: leading and trailing white
// space of a text always, and a text of white space only where it is the
// whole content of its element (a payload of " " is a payload), not between
// elements, where it only lays the markup out.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_fragment | pugi::parse_ws_pcdata_single;

// The end of the markup section that starts at `pos` with `open`, when it
// does: comments, CDATA sections, processing instructions and the document
// type declaration hold no character references that the parser decodes.
std::size_t endOfSection(const std::string& text, std::size_t pos) {
  static constexpr struct {
    std::string_view open;
    std::string_view close;
  } kSections[] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
  for (const auto& section : kSections) {
    if (text.compare(pos, section.open.size(), section.open) != 0) continue;
    const std::size_t close = text.find(section.close, pos + section.open.size());
    return close == std::string::npos ? text.size() : close + section.close.size();
  }
  if (text.compare(pos, 9, "<!DOCTYPE") == 0) {
    // Up to its '>', stepping over an internal subset in brackets.
    int depth = 0;
    for (std::size_t i = pos + 9; i < text.size(); ++i) {
      if (text[i] == '[') ++depth;
      if (text[i] == ']' && depth > 0) --depth;
      if (text[i] == '>' && depth == 0) return i + 1;
    }
    return text.size();
  }
  return pos;
}

// Whether the text holds a character reference to U+0000 where the parser
// decodes references: in character data and attribute values. Leading
// zeros count ("&#000;", "&#x0000;").
bool referencesNulCharacter(const std::string& text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == '<') {
      const std::size_t end = endOfSection(text, pos);
      pos = end > pos ? end : pos + 1;
      continue;
    }
    if (text[pos] != '&' || pos + 1 >= text.size() || text[pos + 1] != '#') {
      ++pos;
      continue;
    }
    std::size_t i = pos + 2;
    const bool hex = i < text.size() && text[i] == 'x';
    if (hex) ++i;
    const std::size_t digitsFrom = i;
    bool zero = true;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      const bool digit = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      if (!digit) break;
      if (c != '0') zero = false;
    }
    if (i > digitsFrom && i < text.size() && text[i] == ';' && zero) return true;
    pos = i;
  }
  return false;
}

// pugixml prints no lone attribute; this is the DOM's markup for one.
std::string attributeMarkup(const pugi::xml_attribute& a) {
  std::string out = a.name();
  out += "=\"";
  for (const char* p = a.value(); *p != 0; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(*p);
    }
  }
  out.push_back('"');
  return out;
}

// A document is well formed for the engine when it has exactly one root
// element and no character data beside it. pugixml (parsing a fragment so
// that stray text stays visible) does not check either.
bool hasSingleRoot(const pugi::xml_document& dom) {
  int elements = 0;
  for (const pugi::xml_node child : dom.children()) {
    switch (child.type()) {
      case pugi::node_element: ++elements; break;
      case pugi::node_pcdata:
      case pugi::node_cdata: return false;
      default: break;
    }
  }
  return elements == 1;
}

bool hasElementChild(const pugi::xml_node& node) {
  for (const pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

// Appends a new element; throws LibraryError when pugixml cannot take it.
pugi::xml_node appendElement(pugi::xml_node parent, const std::u16string& name, const std::u16string& text) {
  pugi::xml_node child = parent.append_child(utf8(name).c_str());
  if (!child) throw LibraryError{kNodeRejected};
  if (!text.empty()) {
    bool set = false;
    try {
      set = child.text().set(utf8(text).c_str());
    } catch (...) {
      parent.remove_child(child);
      throw;
    }
    if (!set) {
      parent.remove_child(child);
      throw std::bad_alloc();
    }
  }
  return child;
}

std::shared_ptr<const NodeRef> nodeRef(std::shared_ptr<Document> document, const pugi::xpath_node& n) {
  if (!n) return nullptr;
  return std::make_shared<const NodeRef>(NodeRef{std::move(document), n});
}

}  // namespace

const RefusalCodes& refusalCodes() {
  static constexpr RefusalCodes kCodes{kNodeRejected, kInvalidName, kSecondRootElement, kNoNode};
  return kCodes;
}

int32_t lastSystemError() { return errno; }

std::shared_ptr<Document> createDocument(int32_t& /*code*/) { return std::make_shared<Document>(); }

void wipe(void* data, std::size_t size) noexcept {
  // Through a volatile pointer: stores the compiler may not drop as dead.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

bool parse(Document& document, const std::u16string& text, bool secret) {
  pugi::xml_parse_result result;
  if (secret) {
    // The conversion is the buffer the document is parsed in, overwritten
    // with the document.
    document.secret = true;
    document.buffer = utf8(text);
    if (referencesNulCharacter(document.buffer)) return false;
    result = document.dom.load_buffer_inplace(document.buffer.data(), document.buffer.size(), kParseFlags,
                                              pugi::encoding_utf8);
  } else {
    const std::string utf8Text = utf8(text);
    if (referencesNulCharacter(utf8Text)) return false;
    result = document.dom.load_buffer(utf8Text.data(), utf8Text.size(), kParseFlags, pugi::encoding_utf8);
  }
  if (result.status == pugi::status_out_of_memory || result.status == pugi::status_internal_error) {
    throw LibraryError{static_cast<uint32_t>(result.status)};
  }
  return result.status == pugi::status_ok && hasSingleRoot(document.dom);
}

std::shared_ptr<const NodeRef> rootOf(const std::shared_ptr<Document>& document) {
  return nodeRef(document, pugi::xpath_node(document->dom.document_element()));
}

std::shared_ptr<const CompiledQuery> compile(const std::u16string& xpath) {
  try {
    return std::make_shared<const CompiledQuery>(utf8(xpath).c_str());
  } catch (const pugi::xpath_exception&) {
    throw LibraryError{kQueryRejected};
  }
}

std::shared_ptr<const NodeRef> selectFirst(const std::shared_ptr<Document>& document, const CompiledQuery& query) {
  try {
    return nodeRef(document, query.query.evaluate_node(document->dom));
  } catch (const pugi::xpath_exception&) {
    throw LibraryError{kQueryRejected};  // a query that selects no nodes
  }
}

std::shared_ptr<const NodeListRef> selectAll(const std::shared_ptr<Document>& document, const CompiledQuery& query) {
  pugi::xpath_node_set matches;
  try {
    matches = query.query.evaluate_node_set(document->dom);
  } catch (const pugi::xpath_exception&) {
    throw LibraryError{kQueryRejected};
  }
  matches.sort();  // document order
  auto ref = std::make_shared<NodeListRef>();
  ref->document = document;
  ref->nodes.assign(matches.begin(), matches.end());
  return ref;
}

std::size_t sizeOf(const NodeListRef& list) { return list.nodes.size(); }

std::shared_ptr<const NodeRef> itemOf(const NodeListRef& list, std::size_t index) {
  return nodeRef(list.document, list.nodes[index]);
}

NodeKind kindOf(const NodeRef& node) {
  if (node.node.attribute()) return NodeKind::kAttribute;
  switch (node.node.node().type()) {
    case pugi::node_element:
      return NodeKind::kElement;
    case pugi::node_document:
      return NodeKind::kDocument;
    default:
      return NodeKind::kOther;
  }
}

bool hasElementChild(const NodeRef& node) { return !node.node.attribute() && hasElementChild(node.node.node()); }

std::u16string textOf(const NodeRef& node) {
  if (!node.document->secret) return wide(textContent(node.node, false));
  std::string text = textContent(node.node, true);
  std::u16string out;
  const bool converted = toWide(text, out);
  wipe(text.data(), text.size());
  if (!converted) throw std::bad_alloc();
  return out;
}

std::u16string nameOf(const NodeRef& node) { return wide(nodeName(node.node)); }

std::vector<std::shared_ptr<const NodeRef>> childrenOf(const NodeRef& node) {
  std::vector<std::shared_ptr<const NodeRef>> children;
  if (node.node.attribute()) return children;
  for (const pugi::xml_node child : node.node.node().children()) {
    children.push_back(nodeRef(node.document, pugi::xpath_node(child)));
  }
  return children;
}

bool attributesOf(const NodeRef& node, std::vector<std::pair<std::u16string, std::u16string>>& out,
                  int32_t& problem) {
  const pugi::xml_node element = node.node.node();
  if (node.node.attribute() || element.type() != pugi::node_element) {
    problem = static_cast<int32_t>(node.node.attribute() ? pugi::node_null : element.type());
    return false;
  }
  for (const pugi::xml_attribute a : element.attributes()) out.emplace_back(wide(a.name()), wide(a.value()));
  return true;
}

std::shared_ptr<const NodeRef> appendElement(const NodeRef& parent, const std::u16string& name,
                                             const std::u16string& text) {
  return nodeRef(parent.document, pugi::xpath_node(appendElement(parent.node.node(), name, text)));
}

void appendCopy(const NodeRef& parent, const NodeRef& child) {
  // pugixml copies without recursion and also when the source is an
  // ancestor of the target.
  if (!parent.node.node().append_copy(child.node.node())) throw LibraryError{kNodeRejected};
}

void replaceContent(const NodeRef& element, const std::u16string& text) {
  pugi::xml_node node = element.node.node();
  while (pugi::xml_node child = node.first_child()) {
    if (!node.remove_child(child)) throw LibraryError{kNodeRejected};
  }
  if (text.empty()) return;
  pugi::xml_node content = node.append_child(pugi::node_pcdata);
  if (!content || !content.set_value(utf8(text).c_str())) throw std::bad_alloc();
}

void setAttribute(const NodeRef& element, const std::u16string& name, const std::u16string& value) {
  pugi::xml_node node = element.node.node();
  const std::string key = utf8(name);
  pugi::xml_attribute attribute = node.attribute(key.c_str());
  if (!attribute) attribute = node.append_attribute(key.c_str());
  if (!attribute || !attribute.set_value(utf8(value).c_str())) throw std::bad_alloc();
}

std::u16string markupOf(const NodeRef& node) {
  if (node.node.attribute()) return wide(attributeMarkup(node.node.attribute()));
  StringWriter writer;
  node.node.node().print(writer, "", kPrintFlags, pugi::encoding_utf8);
  return wide(writer.text);
}

std::u16string markupOf(const Document& document) {
  StringWriter writer;
  document.dom.save(writer, "", kPrintFlags, pugi::encoding_utf8);
  return wide(writer.text);
}

}  // namespace vosk::xml_internal
