// The XML facade, over whichever backend the build links
// (utils/xml_backend.h): the checks of handles and of the loaded document,
// the names and the second root element it refuses, the one attempt wrapper
// through which every library call goes, the log lines of each operation
// and the per-thread cache of compiled queries.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/log.h"
#include "utils/xml_backend.h"
#include "utils/xml_parser.h"
#include "utils/xml_query.h"

namespace vosk {

namespace {

using xml_internal::CompiledQuery;
using xml_internal::Document;
using xml_internal::LibraryError;
using xml_internal::NodeKind;
using xml_internal::NodeListRef;
using xml_internal::NodeRef;

constexpr char16_t kComponent[] = u"XMLParser";

struct Failure {
  bool library;
  uint32_t code;
  int32_t systemError;
};

// Runs one operation body; whatever it throws becomes a Failure that the
// caller logs with its own texts. Nothing escapes.
template <class F>
std::optional<Failure> attempt(F&& body) noexcept {
  try {
    body();
    return std::nullopt;
  } catch (const LibraryError& e) {
    return Failure{true, e.code, xml_internal::lastSystemError()};
  } catch (...) {
    return Failure{false, 0, xml_internal::lastSystemError()};
  }
}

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

// The lines of one operation: the one when its parser holds no document
// (level 20) and the two of a failure, of the library (at libraryLevel) and
// of anything else (level 40).
struct Operation {
  LogFormat<> notLoaded;
  LogFormat<uint32_t, int32_t> libraryFailure;
  LogFormat<int32_t> otherFailure;
  int32_t libraryLevel = 40;
};

// Runs `body` for `operation` once the parser holds a document; false, with
// the operation's line, when it holds none or the body failed.
template <class F>
bool run(bool loaded, const Operation& operation, F&& body) {
  if (!loaded) {
    logUtils(20, kComponent, operation.notLoaded);
    return false;
  }
  const auto failure = attempt(std::forward<F>(body));
  if (failure) {
    logFailure(*failure, operation.libraryLevel, operation.libraryFailure, 40, operation.otherFailure);
    return false;
  }
  return true;
}

// False, with the operation's line at level 20, when a handle it needs is
// empty.
bool present(const void* ref, LogFormat<> line) {
  if (ref != nullptr) return true;
  logUtils(20, kComponent, line);
  return false;
}

// A map read from a node by `fill`: empty, with the operation's line, when
// the handle is empty, the parser holds no document or the read failed.
template <class F>
StringMap readMap(const NodeRef* ref, bool loaded, LogFormat<> nullLine, const Operation& operation, F&& fill) {
  StringMap map;
  if (!present(ref, nullLine) || !run(loaded, operation, [&] { fill(*ref, map); })) return {};
  return map;
}

constexpr Operation kInit{u"", u"Caught exception in ... initWithXMLString. com error:%x  system error:%d",
                          u"Caught exception in ... initWithXMLString. error:%d"};
constexpr Operation kNodeExists{u"", u"Caught exception in ... nodeExistsXQuery. com error:%x  system error:%d",
                                u"Caught exception in ... nodeExistsXQuery. error:%d"};
constexpr Operation kStringValue{u"stringValueForXQuery ... XMLParser not Initialized ...",
                                 u"Caught exception in ... stringValueForXQuery. com error:%x  system error:%d",
                                 u"Caught exception in ... stringValueForXQuery. error:%d", 20};
constexpr Operation kNode{u"getNodeForXQuery ... XMLParser not Initialized ...",
                          u"Caught exception in ... getNodeForXQuery. com error:%x  system error:%d",
                          u"Caught exception in ... getNodeForXQuery. error:%d"};
constexpr Operation kNodeList{u"getNodeListForXQuery ... XMLParser not Initialized ...",
                              u"Caught exception in ... getNodeListForXQuery. com error:%x  system error:%d",
                              u"Caught exception in ... getNodeListForXQuery. error:%d"};
constexpr Operation kNodeAtIndex{u"getNodeAtIndexFromNodeList ... XMLParser not Initialized ...",
                                 kNodeList.libraryFailure, kNodeList.otherFailure};
constexpr Operation kAttrsMap{u"getAttrsMapOfNode ... XMLParser not Initialized ...",
                              u"Caught exception in ... getAttrsMapOfNode. com error:%x  system error:%d",
                              u"Caught exception in ... getAttrsMapOfNode. error:%d"};
constexpr Operation kMapFrom{u"getMapFromNode ... XMLParser not Initialized ...",
                             u"Caught exception in ... getMapFromNode. com error:%x  system error:%d",
                             u"Caught exception in ... getMapFromNode. error:%d"};
constexpr Operation kMapOf{u"getMapOfNode ... XMLParser not Initialized ...",
                           u"Caught exception in ... getMapOfNode. com error:%x  system error:%d",
                           u"Caught exception in ... getMapOfNode. error:%d"};
constexpr Operation kGraft{u"addChildToNode ... XMLParser not Initialized ...",
                           u"Caught exception in ... addChildToNode. com error:%x  system error:%d",
                           u"Caught exception in ... addChildToNode. error:%d"};
constexpr Operation kNodeMarkup{u"getXMLStringOfNode ... XMLParser not Initialized ...",
                                u"Caught exception in ... getXMLStringOfNode. com error:%x  system error:%d",
                                u"Caught exception in ... getXMLStringOfNode. error:%d"};
constexpr Operation kMarkup{u"getXMLString ... XMLParser not Initialized ...",
                            u"Caught exception in ... getXMLString. com error:%x  system error:%d",
                            u"Caught exception in ... getXMLString. error:%d"};

#if defined(_WIN32)
// The DLL may be unloaded while the host's threads live on, and a
// thread-local cache would then be destroyed by code that is gone when such
// a thread ends. MSXML takes the query as text, so each query is made where
// it is asked.
std::shared_ptr<const CompiledQuery> compiledQuery(const std::u16string& query) {
  return xml_internal::compile(toXPath(query));
}
#else
// At most this many compiled queries are kept per thread; a full cache
// starts again empty.
constexpr std::size_t kCachedQueries = 256;

// The compiled form of `query`. The engine asks the same few dozen queries
// of every document it reads, and compiling one costs more than running it,
// so each thread keeps what it compiled (no lock: a thread only ever reads
// its own). Throws when the library refuses the query; a refused query is
// not kept.
std::shared_ptr<const CompiledQuery> compiledQuery(const std::u16string& query) {
  thread_local std::unordered_map<std::u16string, std::shared_ptr<const CompiledQuery>> cache;
  if (const auto found = cache.find(query); found != cache.end()) return found->second;
  std::shared_ptr<const CompiledQuery> compiled = xml_internal::compile(toXPath(query));
  if (cache.size() >= kCachedQueries) cache.clear();
  cache.emplace(query, compiled);
  return compiled;
}
#endif

std::u16string upToNul(const std::u16string& text) { return text.substr(0, text.find(u'\0')); }

// Overwrites the string it is given (when not null) as it goes out of
// scope, also when the parse throws: the copy of a secret document's text.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::u16string* text) : text_(text) {}
  ~WipedOnExit() {
    if (text_ == nullptr) return;
    text_->resize(text_->capacity());
    xml_internal::wipe(text_->data(), text_->size() * sizeof(char16_t));
    text_->clear();
  }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  std::u16string* text_;
};

// A document takes one element: an element added under the document node
// of a document that has its root already is refused.
void refuseSecondRoot(const NodeRef& parent) {
  if (xml_internal::kindOf(parent) == NodeKind::kDocument && xml_internal::hasElementChild(parent)) {
    throw LibraryError{xml_internal::refusalCodes().secondRootElement};
  }
}

// Only an element takes children, attributes and new content.
void requireElement(const NodeRef& node) {
  if (xml_internal::kindOf(node) != NodeKind::kElement) throw LibraryError{xml_internal::refusalCodes().nodeRejected};
}

// A change of an element that is there (its content or an attribute), with
// the one line at level 50 of these operations for every failure; memory
// exhaustion shows as code 0.
template <class F>
bool changeElement(bool loaded, const NodeRef* ref, F&& change) {
  if (!loaded) {
    logUtils(50, kComponent, u"xmldoc not initialized");
    return false;
  }
  const auto failure = attempt([&] {
    if (ref == nullptr) throw LibraryError{xml_internal::refusalCodes().noNode};
    requireElement(*ref);
    change();
  });
  if (failure) {
    logUtils(50, kComponent, u"Error Occured. com error:%x system error:%d\n", failure->library ? failure->code : 0u,
             failure->systemError);
    return false;
  }
  return true;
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

bool XmlNodeList::empty() const { return size() == 0; }
std::size_t XmlNodeList::size() const { return ref_ == nullptr ? 0 : xml_internal::sizeOf(*ref_); }

XMLParser::XMLParser() = default;

// The documents and handles made here may outlive the parser (they hold
// their own references).
XMLParser::~XMLParser() = default;

bool XMLParser::initWithXMLString(const std::u16string& xml) { return init(xml, false); }

bool XMLParser::initWithSecretXMLString(const std::u16string& xml) { return init(xml, true); }

bool XMLParser::init(const std::u16string& xml, bool secret) {
  std::shared_ptr<Document> fresh;
  int32_t code = 0;
  try {
    fresh = xml_internal::createDocument(code);
  } catch (...) {
    code = xml_internal::lastSystemError();
  }
  if (fresh == nullptr) {
    logUtils(40, kComponent, u"Failed in MSXML create instance error:%d", code);
    return false;
  }
  bool parsed = false;
  const bool ran = run(true, kInit, [&] {
    std::u16string text = upToNul(xml);
    const WipedOnExit wiped(secret ? &text : nullptr);
    // No document type: none of the engine's formats has one, and its
    // internal subset could declare entities that a library would expand.
    if (declaresDocumentType(text)) return;
    parsed = xml_internal::parse(*fresh, text, secret);
  });
  // Text that does not parse is the caller's to report; the document held
  // so far stays in place.
  if (!ran || !parsed) return false;
  document_ = std::move(fresh);
  return true;
}

bool XMLParser::nodeExistsXQuery(const std::u16string& query) {
  bool found = false;
  return isLoaded() &&
         run(true, kNodeExists, [&] { found = xml_internal::selectFirst(document_, *compiledQuery(query)) != nullptr; }) &&
         found;
}

bool XMLParser::stringValueForXQuery(const std::u16string& query, std::u16string& out) {
  bool found = false;
  return run(isLoaded(), kStringValue, [&] {
           const std::shared_ptr<const NodeRef> match = xml_internal::selectFirst(document_, *compiledQuery(query));
           if (match == nullptr) return;
           out = xml_internal::textOf(*match);
           found = true;
         }) &&
         found;
}

XmlNode XMLParser::getNodeForXQuery(const std::u16string& query) {
  XmlNode node;
  if (!run(isLoaded(), kNode, [&] { node = wrap(xml_internal::selectFirst(document_, *compiledQuery(query))); })) {
    return {};
  }
  return node;
}

XmlNodeList XMLParser::getNodeListForXQuery(const std::u16string& query, std::size_t* count) {
  if (count != nullptr) *count = 0;
  XmlNodeList list;
  if (!run(isLoaded(), kNodeList, [&] { list = wrap(xml_internal::selectAll(document_, *compiledQuery(query))); })) {
    return {};
  }
  if (count != nullptr) *count = list.size();
  return list;
}

XmlNode XMLParser::getNodeAtIndexFromNodeList(const XmlNodeList& list, std::size_t index) {
  const NodeListRef* ref = refOf(list);
  XmlNode node;
  if (!present(ref, u"getNodeAtIndexFromNodeList ... NodeList is null.") ||
      !run(isLoaded(), kNodeAtIndex, [&] {
        if (index < xml_internal::sizeOf(*ref)) node = wrap(xml_internal::itemOf(*ref, index));
      })) {
    return {};
  }
  return node;
}

StringMap XMLParser::getAttrsMapOfNode(const XmlNode& node) {
  bool collection = true;
  int32_t problem = 0;
  StringMap map = readMap(refOf(node), isLoaded(), u"getAttrsMapOfNode ... Node is null.", kAttrsMap,
                          [&](const NodeRef& ref, StringMap& out) {
                            std::vector<std::pair<std::u16string, std::u16string>> attributes;
                            collection = xml_internal::attributesOf(ref, attributes, problem);
                            for (auto& [name, value] : attributes) out.emplace(std::move(name), std::move(value));
                          });
  if (!collection) {
    // Only elements carry an attribute collection.
    logUtils(20, kComponent, u"Failed to get Attributes from the Node :%d", problem);
    return {};
  }
  return map;
}

StringMap XMLParser::getMapFromNode(const XmlNode& node) {
  return readMap(refOf(node), isLoaded(), u"getMapFromNode ... Node is null.", kMapFrom,
                 [](const NodeRef& ref, StringMap& out) {
                   for (const std::shared_ptr<const NodeRef>& child : xml_internal::childrenOf(ref)) {
                     std::u16string text = xml_internal::textOf(*child);
                     // The first child of a name wins.
                     if (!text.empty()) out.emplace(xml_internal::nameOf(*child), std::move(text));
                   }
                 });
}

StringMap XMLParser::getMapOfNode(const XmlNode& node) {
  return readMap(refOf(node), isLoaded(), u"getMapOfNode ... Node is null.", kMapOf,
                 [](const NodeRef& ref, StringMap& out) {
                   std::u16string text = xml_internal::textOf(ref);
                   if (!text.empty()) out.emplace(xml_internal::nameOf(ref), std::move(text));
                 });
}

bool XMLParser::getRootNode(XmlNode& out) {
  if (!isLoaded()) {
    logUtils(20, kComponent, u"getRootNode ... XMLParser not Initialized ...");
    return false;
  }
  XmlNode root;
  if (attempt([&] { root = wrap(xml_internal::rootOf(document_)); })) return false;
  out = std::move(root);
  return !out.empty();
}

bool XMLParser::addChildToNode(const std::u16string& name, const std::u16string& text, const XmlNode& parent,
                               XmlNode* newNode) {
  const NodeRef* ref = refOf(parent);
  if (ref == nullptr) {
    logUtils(20, kComponent, u"addChildToNode ... node is null!");
    return false;
  }
  if (!isLoaded()) {
    logUtils(20, kComponent, kGraft.notLoaded);
    return false;
  }
  const auto failure = attempt([&] {
    if (xml_internal::kindOf(*ref) == NodeKind::kAttribute) throw LibraryError{xml_internal::refusalCodes().nodeRejected};
    // A library that writes any name it is given would write one that
    // breaks the markup.
    if (!isXmlName(name)) throw LibraryError{xml_internal::refusalCodes().invalidName};
    refuseSecondRoot(*ref);
    // The element lives in the parent's document, which the new handle keeps.
    std::shared_ptr<const NodeRef> added = xml_internal::appendElement(*ref, name, upToNul(text));
    if (newNode != nullptr) *newNode = wrap(std::move(added));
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
  return present(childRef == nullptr ? nullptr : parentRef, u"addChildToNode ... newNode or node is null!") &&
         run(isLoaded(), kGraft, [&] {
           if (xml_internal::kindOf(*childRef) == NodeKind::kAttribute ||
               xml_internal::kindOf(*parentRef) == NodeKind::kAttribute) {
             throw LibraryError{xml_internal::refusalCodes().nodeRejected};
           }
           if (xml_internal::kindOf(*childRef) == NodeKind::kElement) refuseSecondRoot(*parentRef);
           // A copy, so the source document keeps its node and the target
           // document owns everything it holds.
           xml_internal::appendCopy(*parentRef, *childRef);
         });
}

bool XMLParser::replaceContentOfNode(const XmlNode& element, const std::u16string& text) {
  const NodeRef* ref = refOf(element);
  return changeElement(isLoaded(), ref, [&] { xml_internal::replaceContent(*ref, upToNul(text)); });
}

bool XMLParser::addAttributeToNode(const XmlNode& element, const std::u16string& name, const std::u16string& value) {
  const NodeRef* ref = refOf(element);
  return changeElement(isLoaded(), ref, [&] {
    if (!isXmlName(name)) throw LibraryError{xml_internal::refusalCodes().invalidName};
    xml_internal::setAttribute(*ref, name, upToNul(value));
  });
}

bool XMLParser::getXMLStringOfNode(const XmlNode& node, std::u16string& out) {
  const NodeRef* ref = refOf(node);
  return present(ref, u"getNodeXMLString ... node is null!") &&
         run(isLoaded(), kNodeMarkup, [&] { out = xml_internal::markupOf(*ref); });
}

bool XMLParser::getXMLString(std::u16string& out) {
  return run(isLoaded(), kMarkup, [&] { out = xml_internal::markupOf(*document_); });
}

std::u16string XMLParser::textOf(const XmlNode& node) {
  const NodeRef* ref = refOf(node);
  if (ref == nullptr) return {};
  std::u16string out;
  (void)attempt([&] { out = xml_internal::textOf(*ref); });
  return out;
}

std::u16string XMLParser::nameOf(const XmlNode& node) {
  const NodeRef* ref = refOf(node);
  if (ref == nullptr) return {};
  std::u16string out;
  (void)attempt([&] { out = xml_internal::nameOf(*ref); });
  return out;
}

}  // namespace vosk
