#include "utils/xml_parser.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/xml_query.h"

namespace vosk {

namespace xml_internal {

struct Document {
  pugi::xml_document dom;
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

}  // namespace xml_internal

namespace {

using xml_internal::Document;
using xml_internal::NodeListRef;
using xml_internal::NodeRef;

constexpr char16_t kComponent[] = u"XMLParser";

// Codes logged as the library error ("com error:%x"). pugixml reports a
// status only for parsing: a parse that runs out of memory logs its
// xml_parse_status (a small number). The facade numbers the other refusals.
constexpr uint32_t kQueryRejected = 0x100;    // pugixml rejected the query text
constexpr uint32_t kNodeRejected = 0x200;     // the node kind cannot take the change
constexpr uint32_t kInvalidName = 0x201;      // not an XML name
constexpr uint32_t kSecondRootElement = 0x202;
constexpr uint32_t kNoNode = 0x203;           // an empty handle where a node is needed

// Thrown inside an operation when pugixml refuses it; turned into the
// operation's "com error" line.
struct LibraryError {
  uint32_t code;
};

struct Failure {
  bool library;
  uint32_t code;
  int32_t systemError;
};

// Logs a caught failure with the operation's two texts: one for an error of
// the XML library (its code and the system error), one for anything else.
void logFailure(const Failure& failure, int32_t libraryLevel, LogFormat<uint32_t, int32_t> libraryText,
                int32_t otherLevel, LogFormat<int32_t> otherText) {
  if (failure.library) {
    logUtils(libraryLevel, kComponent, libraryText, failure.code, failure.systemError);
  } else {
    logUtils(otherLevel, kComponent, otherText, failure.systemError);
  }
}

// Runs one operation body; any exception becomes a Failure that the caller
// logs with its own texts. Nothing escapes.
template <class F>
std::optional<Failure> attempt(F&& body) noexcept {
  try {
    body();
    return std::nullopt;
  } catch (const LibraryError& e) {
    return Failure{true, e.code, errno};
  } catch (const pugi::xpath_exception&) {
    return Failure{true, kQueryRejected, errno};
  } catch (...) {
    return Failure{false, 0, errno};
  }
}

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
std::string textContent(const pugi::xpath_node& n) {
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
  std::string out;
  pugi::xml_node cur = root.first_child();
  while (cur) {
    if (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata) out += cur.value();
    if (cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur != root && !cur.next_sibling()) cur = cur.parent();
    if (cur == root) break;
    cur = cur.next_sibling();
  }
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

}  // namespace

XmlNode XMLParser::wrap(std::shared_ptr<const NodeRef> ref) {
  XmlNode out;
  out.ref_ = std::move(ref);
  return out;
}

XmlNodeList XMLParser::wrap(std::shared_ptr<const NodeListRef> ref) {
  XmlNodeList out;
  out.ref_ = std::move(ref);
  return out;
}

namespace {

std::shared_ptr<const NodeRef> nodeRef(std::shared_ptr<Document> document, const pugi::xpath_node& n) {
  if (!n) return nullptr;
  return std::make_shared<const NodeRef>(NodeRef{std::move(document), n});
}

// At most this many compiled queries are kept per thread; a full cache
// starts again empty.
constexpr std::size_t kCachedQueries = 256;

// The compiled form of `query`. The engine asks the same few dozen queries
// of every document it reads, and compiling one costs more than running it,
// so each thread keeps what it compiled (no lock: a thread only ever reads
// its own). Throws on a query that pugixml rejects; a rejected query is not
// kept. The reference holds until this thread's next call.
const pugi::xpath_query& compiledQuery(const std::u16string& query) {
  thread_local std::unordered_map<std::u16string, std::unique_ptr<const pugi::xpath_query>> cache;
  if (const auto found = cache.find(query); found != cache.end()) return *found->second;
  auto compiled = std::make_unique<const pugi::xpath_query>(utf8(toXPath(query)).c_str());
  if (cache.size() >= kCachedQueries) cache.clear();
  return *cache.emplace(query, std::move(compiled)).first->second;
}

// The first match in document order, or an empty xpath_node. Throws on a
// query that pugixml rejects.
pugi::xpath_node firstMatch(const pugi::xml_document& dom, const std::u16string& query) {
  return compiledQuery(query).evaluate_node(dom);
}

}  // namespace

bool XmlNodeList::empty() const { return ref_ == nullptr || ref_->nodes.empty(); }
std::size_t XmlNodeList::size() const { return ref_ == nullptr ? 0 : ref_->nodes.size(); }

XMLParser::XMLParser() = default;
XMLParser::~XMLParser() = default;

bool XMLParser::initWithXMLString(const std::u16string& xml) {
  std::shared_ptr<Document> fresh;
  try {
    fresh = std::make_shared<Document>();
  } catch (...) {
    logUtils(40, kComponent, u"Failed in MSXML create instance error:%d", static_cast<int32_t>(errno));
    return false;
  }
  bool parsed = false;
  const auto failure = attempt([&] {
    if (declaresDocumentType(xml)) return;
    const std::string text = utf8(xml);  // up to the first NUL
    if (referencesNulCharacter(text)) return;
    const pugi::xml_parse_result result =
        fresh->dom.load_buffer(text.data(), text.size(), kParseFlags, pugi::encoding_utf8);
    if (result.status == pugi::status_out_of_memory || result.status == pugi::status_internal_error) {
      throw LibraryError{static_cast<uint32_t>(result.status)};
    }
    parsed = result.status == pugi::status_ok && hasSingleRoot(fresh->dom);
  });
  if (failure) {
    logFailure(*failure, 40, u"Caught exception in ... initWithXMLString. com error:%x  system error:%d",
               40, u"Caught exception in ... initWithXMLString. error:%d");
    return false;
  }
  // Text that does not parse is the caller's to report; the document held
  // so far stays in place.
  if (!parsed) return false;
  document_ = std::move(fresh);
  return true;
}

bool XMLParser::nodeExistsXQuery(const std::u16string& query) {
  if (!isLoaded()) return false;
  bool found = false;
  const auto failure = attempt([&] { found = static_cast<bool>(firstMatch(document_->dom, query)); });
  if (failure) {
    logFailure(*failure, 40, u"Caught exception in ... nodeExistsXQuery. com error:%x  system error:%d",
               40, u"Caught exception in ... nodeExistsXQuery. error:%d");
    return false;
  }
  return found;
}

bool XMLParser::stringValueForXQuery(const std::u16string& query, std::u16string& out) {
  if (!isLoaded()) {
    logUtils(20, kComponent, u"stringValueForXQuery ... XMLParser not Initialized ...");
    return false;
  }
  bool found = false;
  const auto failure = attempt([&] {
    const pugi::xpath_node match = firstMatch(document_->dom, query);
    if (!match) return;
    out = wide(textContent(match));
    found = true;
  });
  if (failure) {
    logFailure(*failure, 20, u"Caught exception in ... stringValueForXQuery. com error:%x  system error:%d",
               40, u"Caught exception in ... stringValueForXQuery. error:%d");
    return false;
  }
  return found;
}

XmlNode XMLParser::getNodeForXQuery(const std::u16string& query) {
  if (!isLoaded()) {
    logUtils(20, kComponent, u"getNodeForXQuery ... XMLParser not Initialized ...");
    return {};
  }
  XmlNode node;
  const auto failure = attempt([&] { node = wrap(nodeRef(document_, firstMatch(document_->dom, query))); });
  if (failure) {
    logFailure(*failure, 40, u"Caught exception in ... getNodeForXQuery. com error:%x  system error:%d",
               40, u"Caught exception in ... getNodeForXQuery. error:%d");
    return {};
  }
  return node;
}

XmlNodeList XMLParser::getNodeListForXQuery(const std::u16string& query, std::size_t* count) {
  if (count != nullptr) *count = 0;
  if (!isLoaded()) {
    logUtils(20, kComponent, u"getNodeListForXQuery ... XMLParser not Initialized ...");
    return {};
  }
  XmlNodeList list;
  const auto failure = attempt([&] {
    pugi::xpath_node_set matches = compiledQuery(query).evaluate_node_set(document_->dom);
    matches.sort();  // document order
    auto ref = std::make_shared<NodeListRef>();
    ref->document = document_;
    ref->nodes.assign(matches.begin(), matches.end());
    list = wrap(std::shared_ptr<const NodeListRef>(std::move(ref)));
  });
  if (failure) {
    logFailure(*failure, 40, u"Caught exception in ... getNodeListForXQuery. com error:%x  system error:%d",
               40, u"Caught exception in ... getNodeListForXQuery. error:%d");
    return {};
  }
  if (count != nullptr) *count = list.size();
  return list;
}

XmlNode XMLParser::getNodeAtIndexFromNodeList(const XmlNodeList& list, std::size_t index) {
  const NodeListRef* ref = refOf(list);
  if (ref == nullptr) {
    logUtils(20, kComponent, u"getNodeAtIndexFromNodeList ... NodeList is null.");
    return {};
  }
  if (!isLoaded()) {
    logUtils(20, kComponent, u"getNodeAtIndexFromNodeList ... XMLParser not Initialized ...");
    return {};
  }
  if (index >= ref->nodes.size()) return {};
  XmlNode node;
  const auto failure = attempt([&] { node = wrap(nodeRef(ref->document, ref->nodes[index])); });
  if (failure) {
    logFailure(*failure, 40, u"Caught exception in ... getNodeListForXQuery. com error:%x  system error:%d",
               40, u"Caught exception in ... getNodeListForXQuery. error:%d");
    return {};
  }
  return node;
}

StringMap XMLParser::getAttrsMapOfNode(const XmlNode& node) {
  const NodeRef* ref = refOf(node);
  if (ref == nullptr) {
    logUtils(20, kComponent, u"getAttrsMapOfNode ... Node is null.");
    return {};
  }
  if (!isLoaded()) {
    logUtils(20, kComponent, u"getAttrsMapOfNode ... XMLParser not Initialized ...");
    return {};
  }
  const pugi::xml_node element = ref->node.node();
  if (ref->node.attribute() || element.type() != pugi::node_element) {
    // Only elements carry an attribute collection.
    logUtils(20, kComponent, u"Failed to get Attributes from the Node :%d",
             static_cast<int32_t>(ref->node.attribute() ? pugi::node_null : element.type()));
    return {};
  }
  StringMap map;
  const auto failure = attempt([&] {
    for (const pugi::xml_attribute a : element.attributes()) map.emplace(wide(a.name()), wide(a.value()));
  });
  if (failure) {
    logFailure(*failure, 40, u"Caught exception in ... getAttrsMapOfNode. com error:%x  system error:%d",
               40, u"Caught exception in ... getAttrsMapOfNode. error:%d");
    return {};
  }
  return map;
}

StringMap XMLParser::getMapFromNode(const XmlNode& node) {
  const NodeRef* ref = refOf(node);
  if (ref == nullptr) {
    logUtils(20, kComponent, u"getMapFromNode ... Node is null.");
    return {};
  }
  if (!isLoaded()) {
    logUtils(20, kComponent, u"getMapFromNode ... XMLParser not Initialized ...");
    return {};
  }
  StringMap map;
  if (ref->node.attribute()) return map;
  const auto failure = attempt([&] {
    for (const pugi::xml_node child : ref->node.node().children()) {
      const pugi::xpath_node item(child);
      std::string text = textContent(item);
      if (!text.empty()) map.emplace(wide(nodeName(item)), wide(text));  // the first child of a name wins
    }
  });
  if (failure) {
    logFailure(*failure, 40, u"Caught exception in ... getMapFromNode. com error:%x  system error:%d",
               40, u"Caught exception in ... getMapFromNode. error:%d");
    return {};
  }
  return map;
}

StringMap XMLParser::getMapOfNode(const XmlNode& node) {
  const NodeRef* ref = refOf(node);
  if (ref == nullptr) {
    logUtils(20, kComponent, u"getMapOfNode ... Node is null.");
    return {};
  }
  if (!isLoaded()) {
    logUtils(20, kComponent, u"getMapOfNode ... XMLParser not Initialized ...");
    return {};
  }
  StringMap map;
  const auto failure = attempt([&] {
    std::string text = textContent(ref->node);
    if (!text.empty()) map.emplace(wide(nodeName(ref->node)), wide(text));
  });
  if (failure) {
    logFailure(*failure, 40, u"Caught exception in ... getMapOfNode. com error:%x  system error:%d",
               40, u"Caught exception in ... getMapOfNode. error:%d");
    return {};
  }
  return map;
}

bool XMLParser::getRootNode(XmlNode& out) {
  if (!isLoaded()) {
    logUtils(20, kComponent, u"getRootNode ... XMLParser not Initialized ...");
    return false;
  }
  // pugixml cannot fail here; only making the handle can (memory).
  XmlNode root;
  if (attempt([&] { root = wrap(nodeRef(document_, pugi::xpath_node(document_->dom.document_element()))); })) {
    return false;
  }
  out = std::move(root);
  return !out.empty();
}

namespace {

bool hasElementChild(const pugi::xml_node& node) {
  for (const pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

// Appends a new element; throws LibraryError when pugixml cannot take it.
pugi::xml_node appendElement(pugi::xml_node parent, const std::u16string& name, const std::u16string& text) {
  if (!isXmlName(name)) throw LibraryError{kInvalidName};
  if (parent.type() == pugi::node_document && hasElementChild(parent)) throw LibraryError{kSecondRootElement};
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

}  // namespace

bool XMLParser::addChildToNode(const std::u16string& name, const std::u16string& text, const XmlNode& parent,
                               XmlNode* newNode) {
  const NodeRef* ref = refOf(parent);
  if (ref == nullptr) {
    logUtils(20, kComponent, u"addChildToNode ... node is null!");
    return false;
  }
  if (!isLoaded()) {
    logUtils(20, kComponent, u"addChildToNode ... XMLParser not Initialized ...");
    return false;
  }
  const auto failure = attempt([&] {
    if (ref->node.attribute()) throw LibraryError{kNodeRejected};
    // The element lives in the parent's document, which the new handle keeps.
    const pugi::xml_node child = appendElement(ref->node.node(), name, text);
    if (newNode != nullptr) *newNode = wrap(nodeRef(ref->document, pugi::xpath_node(child)));
  });
  if (failure) {
    if (failure->library) {
      logUtils(40, kComponent, u"Caught exception in ... addChildToNode. com error:%x  system error:%d",
               failure->code, failure->systemError);
    } else if (newNode != nullptr) {
      logUtils(40, kComponent, u"Caught exception in ... addChildToNode error:%d", failure->systemError);
    } else {
      logUtils(40, kComponent, u"Caught exception in ... addChildToNode. error:%d", failure->systemError);
    }
    return false;
  }
  return true;
}

bool XMLParser::addChildToNode(const XmlNode& child, const XmlNode& parent) {
  const NodeRef* childRef = refOf(child);
  const NodeRef* parentRef = refOf(parent);
  if (childRef == nullptr || parentRef == nullptr) {
    logUtils(20, kComponent, u"addChildToNode ... newNode or node is null!");
    return false;
  }
  if (!isLoaded()) {
    logUtils(20, kComponent, u"addChildToNode ... XMLParser not Initialized ...");
    return false;
  }
  const auto failure = attempt([&] {
    if (childRef->node.attribute() || parentRef->node.attribute()) throw LibraryError{kNodeRejected};
    pugi::xml_node target = parentRef->node.node();
    const pugi::xml_node source = childRef->node.node();
    if (target.type() == pugi::node_document && source.type() == pugi::node_element && hasElementChild(target)) {
      throw LibraryError{kSecondRootElement};
    }
    // A copy, so the source document keeps its node and the target document
    // owns everything it holds. pugixml copies without recursion and also
    // when the source is an ancestor of the target.
    if (!target.append_copy(source)) throw LibraryError{kNodeRejected};
  });
  if (failure) {
    logFailure(*failure, 40, u"Caught exception in ... addChildToNode. com error:%x  system error:%d",
               40, u"Caught exception in ... addChildToNode. error:%d");
    return false;
  }
  return true;
}

bool XMLParser::replaceContentOfNode(const XmlNode& element, const std::u16string& text) {
  if (!isLoaded()) {
    logUtils(50, kComponent, u"xmldoc not initialized");
    return false;
  }
  const NodeRef* ref = refOf(element);
  const auto failure = attempt([&] {
    if (ref == nullptr) throw LibraryError{kNoNode};
    if (ref->node.attribute() || ref->node.node().type() != pugi::node_element) throw LibraryError{kNodeRejected};
    pugi::xml_node node = ref->node.node();
    while (pugi::xml_node child = node.first_child()) {
      if (!node.remove_child(child)) throw LibraryError{kNodeRejected};
    }
    if (text.empty()) return;
    pugi::xml_node content = node.append_child(pugi::node_pcdata);
    if (!content || !content.set_value(utf8(text).c_str())) throw std::bad_alloc();
  });
  if (failure) {
    logUtils(50, kComponent, u"Error Occured. com error:%x system error:%d\n", failure->library ? failure->code : 0u,
             failure->systemError);
    return false;
  }
  return true;
}

bool XMLParser::addAttributeToNode(const XmlNode& element, const std::u16string& name, const std::u16string& value) {
  if (!isLoaded()) {
    logUtils(50, kComponent, u"xmldoc not initialized");
    return false;
  }
  const NodeRef* ref = refOf(element);
  const auto failure = attempt([&] {
    if (ref == nullptr) throw LibraryError{kNoNode};
    if (ref->node.attribute() || ref->node.node().type() != pugi::node_element) throw LibraryError{kNodeRejected};
    if (!isXmlName(name)) throw LibraryError{kInvalidName};
    pugi::xml_node node = ref->node.node();
    const std::string key = utf8(name);
    pugi::xml_attribute attribute = node.attribute(key.c_str());
    if (!attribute) attribute = node.append_attribute(key.c_str());
    if (!attribute || !attribute.set_value(utf8(value).c_str())) throw std::bad_alloc();
  });
  if (failure) {
    // One line for every failure here; memory exhaustion shows as code 0.
    logUtils(50, kComponent, u"Error Occured. com error:%x system error:%d\n", failure->library ? failure->code : 0u,
             failure->systemError);
    return false;
  }
  return true;
}

bool XMLParser::getXMLStringOfNode(const XmlNode& node, std::u16string& out) {
  const NodeRef* ref = refOf(node);
  if (ref == nullptr) {
    logUtils(20, kComponent, u"getNodeXMLString ... node is null!");
    return false;
  }
  if (!isLoaded()) {
    logUtils(20, kComponent, u"getXMLStringOfNode ... XMLParser not Initialized ...");
    return false;
  }
  const auto failure = attempt([&] {
    if (ref->node.attribute()) {
      out = wide(attributeMarkup(ref->node.attribute()));
      return;
    }
    StringWriter writer;
    ref->node.node().print(writer, "", kPrintFlags, pugi::encoding_utf8);
    out = wide(writer.text);
  });
  if (failure) {
    logFailure(*failure, 40, u"Caught exception in ... getXMLStringOfNode. com error:%x  system error:%d",
               40, u"Caught exception in ... getXMLStringOfNode. error:%d");
    return false;
  }
  return true;
}

bool XMLParser::getXMLString(std::u16string& out) {
  if (!isLoaded()) {
    logUtils(20, kComponent, u"getXMLString ... XMLParser not Initialized ...");
    return false;
  }
  const auto failure = attempt([&] {
    StringWriter writer;
    document_->dom.save(writer, "", kPrintFlags, pugi::encoding_utf8);
    out = wide(writer.text);
  });
  if (failure) {
    logFailure(*failure, 40, u"Caught exception in ... getXMLString. com error:%x  system error:%d",
               40, u"Caught exception in ... getXMLString. error:%d");
    return false;
  }
  return true;
}

std::u16string XMLParser::textOf(const XmlNode& node) {
  const NodeRef* ref = refOf(node);
  if (ref == nullptr) return {};
  std::u16string out;
  (void)attempt([&] { out = wide(textContent(ref->node)); });
  return out;
}

std::u16string XMLParser::nameOf(const XmlNode& node) {
  const NodeRef* ref = refOf(node);
  if (ref == nullptr) return {};
  std::u16string out;
  (void)attempt([&] { out = wide(nodeName(ref->node)); });
  return out;
}

}  // namespace vosk
