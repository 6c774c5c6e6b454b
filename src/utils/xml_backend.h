// What a DOM library supplies to the XML facade (XMLParser): documents,
// nodes and query results, and the few primitives the facade is built on.
// The facade (xml_parser.cc) holds the contract: its checks of handles and
// of the loaded document, the names it refuses, the one root element of a
// document, the log lines of every failure and the per-thread cache of
// compiled queries. A backend (xml_backend_pugixml.cc, xml_backend_msxml.cc)
// only parses, selects, reads and writes nodes and serialises, and is
// included by nothing but the facade.
//
// Every primitive may throw: LibraryError for a refusal of the library
// (logged as the operation's "com error" with its code), anything else for
// memory or another failure (logged as the operation's other line). The
// facade catches all of it; nothing leaves the facade.
#ifndef WEXA_UTILS_XML_BACKEND_H_
#define WEXA_UTILS_XML_BACKEND_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vosk::xml_internal {

// Defined by the backend. A NodeRef and a NodeListRef share ownership of
// their document, so handles outlive the parser that made them.
struct Document;
struct NodeRef;
struct NodeListRef;
struct CompiledQuery;

// A refusal of the library, with the code the failure lines show.
struct LibraryError {
  uint32_t code;
};

// The codes of the refusals that the facade makes itself, in the backend's
// own numbering (docs/utilities.md lists the Linux ones).
struct RefusalCodes {
  uint32_t nodeRejected;        // the node kind cannot take the change
  uint32_t invalidName;         // not an XML name
  uint32_t secondRootElement;   // the document has its root element already
  uint32_t noNode;              // an empty handle where a node is needed
};
[[nodiscard]] const RefusalCodes& refusalCodes();

// The operating system's last error, for the "system error" of the lines.
[[nodiscard]] int32_t lastSystemError();

// --- Documents -----------------------------------------------------------

// A new empty document; null when the library cannot make one, with its
// code in `code` (the "create instance" line).
[[nodiscard]] std::shared_ptr<Document> createDocument(int32_t& code);
// Parses `text` (no NUL in it, no document type declaration: the facade has
// seen to both) into `document`. False when it is no well-formed document of
// exactly one root element with no text beside it. A `secret` document
// leaves no conversion of the text behind once parsed, overwrites what it
// can of the texts it holds when it is destroyed, and reads its texts
// (textOf) without leaving intermediate copies.
[[nodiscard]] bool parse(Document& document, const std::u16string& text, bool secret);

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size) noexcept;
// The document element.
[[nodiscard]] std::shared_ptr<const NodeRef> rootOf(const std::shared_ptr<Document>& document);

// --- Queries -------------------------------------------------------------

// `xpath` is XPath 1.0 (predicates counted from 1). Throws LibraryError
// when the library refuses it.
[[nodiscard]] std::shared_ptr<const CompiledQuery> compile(const std::u16string& xpath);
// The first match in document order, or null.
[[nodiscard]] std::shared_ptr<const NodeRef> selectFirst(const std::shared_ptr<Document>& document,
                                                         const CompiledQuery& query);
// Every match, in document order.
[[nodiscard]] std::shared_ptr<const NodeListRef> selectAll(const std::shared_ptr<Document>& document,
                                                           const CompiledQuery& query);
[[nodiscard]] std::size_t sizeOf(const NodeListRef& list);
// Item `index` (below sizeOf) of the list.
[[nodiscard]] std::shared_ptr<const NodeRef> itemOf(const NodeListRef& list, std::size_t index);

// --- Reading nodes ---------------------------------------------------------

enum class NodeKind { kElement, kAttribute, kDocument, kOther };
[[nodiscard]] NodeKind kindOf(const NodeRef& node);
// Whether the node has an element among its children.
[[nodiscard]] bool hasElementChild(const NodeRef& node);
// The text content: all character data of the node and its descendants,
// CDATA included, in document order, nothing trimmed; an attribute's value.
[[nodiscard]] std::u16string textOf(const NodeRef& node);
// The tag or attribute name, or the DOM's fixed name of the node's kind.
[[nodiscard]] std::u16string nameOf(const NodeRef& node);
// The child nodes in order (none for an attribute).
[[nodiscard]] std::vector<std::shared_ptr<const NodeRef>> childrenOf(const NodeRef& node);
// The attributes (name, value) of an element, in order. False when the node
// has no attribute collection, with the library's code for it in `problem`.
[[nodiscard]] bool attributesOf(const NodeRef& node, std::vector<std::pair<std::u16string, std::u16string>>& out,
                                int32_t& problem);

// --- Writing -------------------------------------------------------------

// Appends an element `name` (an XML name) with `text` as its content as the
// last child of `parent` (an element or the document without a root).
[[nodiscard]] std::shared_ptr<const NodeRef> appendElement(const NodeRef& parent, const std::u16string& name,
                                                           const std::u16string& text);
// Appends a deep copy of `child`, which may belong to another document.
void appendCopy(const NodeRef& parent, const NodeRef& child);
// Replaces everything inside the element by one text (none when empty).
void replaceContent(const NodeRef& element, const std::u16string& text);
// Sets (or replaces) an attribute of the element.
void setAttribute(const NodeRef& element, const std::u16string& name, const std::u16string& value);

// --- Serialising -----------------------------------------------------------

// The markup of the node and its subtree, or of the whole document: no
// declaration, no indentation.
[[nodiscard]] std::u16string markupOf(const NodeRef& node);
[[nodiscard]] std::u16string markupOf(const Document& document);

}  // namespace vosk::xml_internal

#endif  // WEXA_UTILS_XML_BACKEND_H_
