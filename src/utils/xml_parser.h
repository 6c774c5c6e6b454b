// XMLParser: the only way the engine reads or builds XML.
//
// A parser is a value that a function makes on its stack, uses on one
// thread and destroys. Node and node-list handles share ownership of their
// document and stay usable after the parser is gone. Queries always run
// against the whole document; the supported shapes are absolute child paths
// ("/NEMessage/type"), descendant paths ("//notification/payload") and one
// positional predicate counted from 0 ("/NEMessage/Observers/Observer[1]/type").
//
//   XMLParser p;
//   if (!p.initWithXMLString(u"<notification-ids/>")) return false;
//   XmlNode root;
//   p.getRootNode(root);
//   p.addChildToNode(u"notification-id", id, root);
//   std::u16string xml;
//   p.getXMLString(xml);
//
// Failures are results (false, an empty handle, an empty map) and are
// logged through the utility library's sink; nothing throws.
#ifndef WEXA_UTILS_XML_PARSER_H_
#define WEXA_UTILS_XML_PARSER_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace vosk {

namespace xml_internal {
struct Document;
struct NodeRef;
struct NodeListRef;
}  // namespace xml_internal

// An ordered map whose first insertion of a key wins (use insert/emplace).
using StringMap = std::map<std::u16string, std::u16string>;

// A node of a document, or empty. Copies share the node and its document.
class XmlNode {
 public:
  XmlNode() = default;
  [[nodiscard]] bool empty() const { return ref_ == nullptr; }
  explicit operator bool() const { return !empty(); }

 private:
  friend class XMLParser;
  std::shared_ptr<const xml_internal::NodeRef> ref_;
};

// The ordered result of one query, or empty.
class XmlNodeList {
 public:
  XmlNodeList() = default;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] std::size_t size() const;

 private:
  friend class XMLParser;
  std::shared_ptr<const xml_internal::NodeListRef> ref_;
};

class XMLParser {
 public:
  XMLParser();
  ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // Parses text up to its first NUL. On failure the document held before,
  // if any, stays in place. A character reference to U+0000 ("&#0;",
  // "&#x00;" ...) outside CDATA sections and comments makes the text no
  // well-formed document: XML has no such character, and taken as the end of
  // the text it would cut the value short.
  [[nodiscard]] bool initWithXMLString(const std::u16string& xml);
  // The same for a document that carries a secret (a password, a token):
  // the copies of its text made to parse it are overwritten once parsed,
  // and the document overwrites the texts it holds when it is destroyed
  // (with its last handle). The caller wipes its own `xml` and what it
  // reads. Only the read operations are meant for such a document.
  [[nodiscard]] bool initWithSecretXMLString(const std::u16string& xml);
  [[nodiscard]] bool isLoaded() const { return document_ != nullptr; }

  [[nodiscard]] bool nodeExistsXQuery(const std::u16string& query);
  // Text content (all character data below the first match, CDATA included).
  // Leaves `out` unchanged when nothing matches.
  [[nodiscard]] bool stringValueForXQuery(const std::u16string& query, std::u16string& out);
  [[nodiscard]] XmlNode getNodeForXQuery(const std::u16string& query);
  XmlNodeList getNodeListForXQuery(const std::u16string& query, std::size_t* count = nullptr);
  [[nodiscard]] XmlNode getNodeAtIndexFromNodeList(const XmlNodeList& list, std::size_t index);

  [[nodiscard]] StringMap getAttrsMapOfNode(const XmlNode& node);
  [[nodiscard]] StringMap getMapFromNode(const XmlNode& node);
  [[nodiscard]] StringMap getMapOfNode(const XmlNode& node);

  bool getRootNode(XmlNode& out);
  // Element form: appends <name>text</name> as the last child of parent.
  bool addChildToNode(const std::u16string& name, const std::u16string& text, const XmlNode& parent,
                      XmlNode* newNode = nullptr);
  // Graft form: appends a copy of child (which may belong to another
  // parser's document) as the last child of parent.
  bool addChildToNode(const XmlNode& child, const XmlNode& parent);
  bool addAttributeToNode(const XmlNode& element, const std::u16string& name, const std::u16string& value);
  // Replaces everything inside `element` (text, CDATA, child elements) by
  // one text node holding `text`; its attributes stay.
  bool replaceContentOfNode(const XmlNode& element, const std::u16string& text);

  // Markup without an XML declaration.
  [[nodiscard]] bool getXMLStringOfNode(const XmlNode& node, std::u16string& out);
  [[nodiscard]] bool getXMLString(std::u16string& out);

  // Text content of a node handle (empty for an empty handle).
  [[nodiscard]] static std::u16string textOf(const XmlNode& node);
  // Element or attribute name of a node handle (empty for an empty handle).
  [[nodiscard]] static std::u16string nameOf(const XmlNode& node);

 private:
  bool init(const std::u16string& xml, bool secret);
  static XmlNode wrap(std::shared_ptr<const xml_internal::NodeRef> ref);
  static XmlNodeList wrap(std::shared_ptr<const xml_internal::NodeListRef> ref);
  static const xml_internal::NodeRef* refOf(const XmlNode& node) { return node.ref_.get(); }
  static const xml_internal::NodeListRef* refOf(const XmlNodeList& list) { return list.ref_.get(); }

  std::shared_ptr<xml_internal::Document> document_;
};

}  // namespace vosk

#endif  // WEXA_UTILS_XML_PARSER_H_
