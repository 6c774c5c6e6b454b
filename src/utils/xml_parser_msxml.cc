// The XML facade on MSXML 3.0 through COM, the Windows build's backend.
// Documents are made from the ProgID "Msxml2.DOMDocument.3.0", load
// synchronously, answer XPath queries (SelectionLanguage XPath), keep the
// white space of their texts exactly and never read a DTD or an external
// resource. Library failures are logged with their HRESULT.
#include <windows.h>
#include <msxml2.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "utils/log.h"
#include "utils/xml_parser.h"
#include "utils/xml_query.h"

namespace vosk {
namespace {

// Owns one reference of a COM interface.
template <class T>
class Com {
 public:
  // An empty pointer, which the walks below use as their end marker: a call that finds no child or
  // sibling leaves it null.
  Com() = default;
  // Takes over the reference the caller already owns and adds none. A pointer that is only
  // borrowed needs its own AddRef beside the construction, as markupOf and dropLayoutWhiteSpace do
  // for their root; without it the destructor would release a reference that belongs to someone
  // else.
  explicit Com(T* raw) : p_(raw) {}
  Com(const Com& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  // Takes its argument by value and swaps, so the previous pointer is released when `other` goes
  // out of scope. Assigning an object to itself works too, because the copy has added its
  // reference before anything is released.
  Com& operator=(Com other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // The address for a COM out parameter. Whatever was held is released first, so one object can be
  // filled repeatedly without leaking, and it stays null when the call writes nothing.
  T** out() {
    *this = Com();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Owns one BSTR.
class Bstr {
 public:
  Bstr() = default;
  // The length goes with the text, so a NUL inside it does not cut the BSTR short. The cast holds
  // because OLECHAR and char16_t are both 16 bits wide on Windows. An allocation that fails
  // becomes bad_alloc, which attempt() reports as a failure that is not the library's.
  explicit Bstr(const std::u16string& text)
      : b_(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()))) {
    if (b_ == nullptr) throw std::bad_alloc();
  }
  // A copy would free the same BSTR twice.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  BSTR get() const { return b_; }
  // For out parameters: the old string is freed and the pointer cleared first, so a call that
  // fails without writing leaves an empty string and not a dangling one.
  BSTR* out() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  // A null BSTR reads as the empty string. The length comes from the BSTR itself and not from a
  // search for a terminator.
  std::u16string text() const {
    return b_ == nullptr ? std::u16string() : std::u16string(reinterpret_cast<const char16_t*>(b_), SysStringLen(b_));
  }

 private:
  BSTR b_ = nullptr;
};

}  // namespace

namespace xml_internal {

// Shared by the parser that loaded it and by the handles made from it. The DOM object is released
// when the last of them lets go.
struct Document {
  Com<IXMLDOMDocument2> dom;
};

// Members are destroyed in reverse order, so the node is released before the reference to its
// document. Keep `document` first.
struct NodeRef {
  std::shared_ptr<Document> document;
  Com<IXMLDOMNode> node;
};

// The matches of one query, copied out of the library's list in its order. A query without matches
// still has a NodeListRef, with no nodes in it; only a failed query or an unloaded parser gives a
// handle without one.
struct NodeListRef {
  std::shared_ptr<Document> document;
  std::vector<Com<IXMLDOMNode>> nodes;
};

}  // namespace xml_internal

namespace {

using xml_internal::Document;
using xml_internal::NodeListRef;
using xml_internal::NodeRef;

constexpr char16_t kComponent[] = u"XMLParser";
constexpr wchar_t kProgId[] = L"Msxml2.DOMDocument.3.0";
// IXMLDOMDocument2, which the toolchain's import libraries do not define.
constexpr IID kDocument2Interface = {0x2933bf95, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};

// An HRESULT of MSXML (or of COM), thrown inside an operation and logged as
// its "com error".
struct LibraryError {
  // A failure code, either returned by the library through check() or chosen by the facade when it
  // refuses something itself, such as E_FAIL for a name that is not valid.
  HRESULT code;
};

// What attempt() caught. `code` has a meaning only when `library` is true and is 0 otherwise;
// `systemError` is the thread's last error as read in the handler.
struct Failure {
  bool library;
  uint32_t code;
  int32_t systemError;
};

// Throws on failure codes only. S_FALSE is a success code and passes, and MSXML uses it for "there
// is none", so callers must still test the pointer they got back.
void check(HRESULT hr) {
  if (FAILED(hr)) throw LibraryError{hr};
}

void logFailure(const Failure& failure, int32_t libraryLevel, LogFormat<uint32_t, int32_t> libraryText,
                int32_t otherLevel, LogFormat<int32_t> otherText) {
  if (failure.library) {
    logUtils(libraryLevel, kComponent, libraryText, failure.code, failure.systemError);
  } else {
    logUtils(otherLevel, kComponent, otherText, failure.systemError);
  }
}

// Bodies report failure by throwing, and this is where it ends: the result is empty on success and
// a Failure otherwise. Objects such as Com, Bstr and Variant inside the body are released during
// unwinding, before the handler reads the last error.
template <class F>
std::optional<Failure> attempt(F&& body) noexcept {
  try {
    body();
    return std::nullopt;
  } catch (const LibraryError& e) {
    // The unsigned cast suits the %x of the log texts: E_FAIL is logged as 80004005.
    return Failure{true, static_cast<uint32_t>(e.code), static_cast<int32_t>(GetLastError())};
  } catch (...) {
    return Failure{false, 0, static_cast<int32_t>(GetLastError())};
  }
}

// A VARIANT that owns what it holds.
struct Variant {
  VARIANT v;
  // VariantInit marks the value as empty, so the VariantClear of the destructor is valid even when
  // nothing was ever stored.
  Variant() { VariantInit(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v); }
};

// Sets a string-valued second-level property of the document and throws when the library refuses
// it. The argument is an input, so the VARIANT stays owned here and is freed on return.
void setProperty(IXMLDOMDocument2* dom, const wchar_t* name, const wchar_t* value) {
  Bstr key(reinterpret_cast<const char16_t*>(name));
  Variant text;
  text.v.vt = VT_BSTR;
  text.v.bstrVal = SysAllocString(value);
  // The type was set before the allocation, so on this path the destructor clears a VT_BSTR
  // holding null, which is a valid empty BSTR to free.
  if (text.v.bstrVal == nullptr) throw std::bad_alloc();
  check(dom->setProperty(key.get(), text.v));
}

// A second-level property that takes a VT_BOOL; the library's answer is
// returned, not thrown.
HRESULT setBoolProperty(IXMLDOMDocument2* dom, const wchar_t* name, bool value) {
  Bstr key(reinterpret_cast<const char16_t*>(name));
  Variant flag;
  flag.v.vt = VT_BOOL;
  // A VARIANT_BOOL is true as -1 and not as 1, hence the named constants.
  flag.v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return dom->setProperty(key.get(), flag.v);
}

// Nodes that have no name of their own answer with the fixed DOM names, such as #text for a text
// node or #comment for a comment. Maps keyed by this name can therefore contain such keys.
std::u16string nameOfNode(IXMLDOMNode* node) {
  Bstr name;
  check(node->get_nodeName(name.out()));
  return name.text();
}

// The ampersand and the less-than sign are escaped everywhere. The double quote is escaped only in
// attributes, since it would end the value that appendOpening puts between double quotes. The
// greater-than sign is escaped only in text, where two closing brackets followed by it are not
// allowed to appear literally.
void appendEscaped(std::u16string& out, const std::u16string& text, bool attribute) {
  for (const char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>':
        if (attribute) {
          out += c;
        } else {
          out += u"&gt;";
        }
        break;
      case u'"':
        if (attribute) {
          out += u"&quot;";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
}

// Elements and documents have no value of their own; the library answers with a VARIANT that is
// not a string, which becomes the empty string here.
std::u16string valueOf(IXMLDOMNode* node) {
  Variant value;
  check(node->get_nodeValue(&value.v));
  if (value.v.vt != VT_BSTR || value.v.bstrVal == nullptr) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(value.v.bstrVal), SysStringLen(value.v.bstrVal));
}

// Returns an empty pointer when there is no child: the library reports that with S_FALSE, which
// check() lets through.
Com<IXMLDOMNode> firstChildOf(IXMLDOMNode* node) {
  Com<IXMLDOMNode> child;
  check(node->get_firstChild(child.out()));
  return child;
}

Com<IXMLDOMNode> nextSiblingOf(IXMLDOMNode* node) {
  Com<IXMLDOMNode> sibling;
  check(node->get_nextSibling(sibling.out()));
  return sibling;
}

std::u16string nameOfNode(IXMLDOMNode* node);
// Declared ahead because the markup functions use it before its definition further down.
DOMNodeType typeOf(IXMLDOMNode* node);

// The start of a node's markup, and for an element with children the end
// that follows them.
void appendOpening(std::u16string& out, IXMLDOMNode* node, bool hasChildren) {
  switch (typeOf(node)) {
    case NODE_ELEMENT: {
      out += u'<';
      out += nameOfNode(node);
      Com<IXMLDOMNamedNodeMap> attributes;
      check(node->get_attributes(attributes.out()));
      // Stays 0 when the node gives no attribute collection, so the loop is skipped and the null
      // pointer is never used.
      long length = 0;
      if (attributes) check(attributes->get_length(&length));
      for (long i = 0; i < length; ++i) {
        Com<IXMLDOMNode> attribute;
        check(attributes->get_item(i, attribute.out()));
        out += u' ';
        out += nameOfNode(attribute.get());
        out += u"=\"";
        appendEscaped(out, valueOf(attribute.get()), true);
        out += u'"';
      }
      // An element without children is closed here at once. appendClosing must then not run for
      // it, which markupOf ensures by closing only the nodes it comes back to from their children.
      out += hasChildren ? u">" : u"/>";
      break;
    }
    case NODE_TEXT:
      appendEscaped(out, valueOf(node), false);
      break;
    case NODE_CDATA_SECTION:
      // Written as it stands, since escapes are not interpreted inside a CDATA section and would
      // become part of the text.
      out += u"<![CDATA[" + valueOf(node) + u"]]>";
      break;
    case NODE_COMMENT:
      out += u"<!--" + valueOf(node) + u"-->";
      break;
    case NODE_PROCESSING_INSTRUCTION: {
      const std::u16string target = nameOfNode(node);
      if (target == u"xml") break;  // the declaration is left out
      const std::u16string data = valueOf(node);
      // A separating space is written only when there is data, so a bare target is followed
      // directly by the end mark.
      out += u"<?" + target + (data.empty() ? u"" : u" " + data) + u"?>";
      break;
    }
    // Reached only when an attribute is itself the node whose markup is asked for: the attributes
    // of an element are written with its opening and are not among its children. No leading space
    // is written here.
    case NODE_ATTRIBUTE:
      out += nameOfNode(node) + u"=\"";
      appendEscaped(out, valueOf(node), true);
      out += u'"';
      break;
    // Other kinds, the document node among them, add nothing of their own.
    default:
      break;
  }
}

// A document takes one element; not every version of the library refuses
// a second one, the facade does (with the library's code for it).
void refuseSecondRoot(IXMLDOMNode* parent, bool addingElement) {
  // Only an element put directly under the document node is restricted. Comments and processing
  // instructions may be added there, and elements may have any number of element children.
  if (!addingElement || typeOf(parent) != NODE_DOCUMENT) return;
  for (Com<IXMLDOMNode> child = firstChildOf(parent); child; child = nextSiblingOf(child.get())) {
    if (typeOf(child.get()) == NODE_ELEMENT) throw LibraryError{E_FAIL};
  }
}

// markupOf calls this for each node it has finished with children, and the type test keeps it to
// elements.
void appendClosing(std::u16string& out, IXMLDOMNode* node) {
  if (typeOf(node) == NODE_ELEMENT) out += u"</" + nameOfNode(node) + u">";
}

// The markup of a node and its subtree, written here rather than by the
// library: unindented, without a declaration, in one form whatever the
// library's version does with white space. The walk keeps its own stack,
// so deep documents cannot exhaust the thread's.
std::u16string markupOf(IXMLDOMNode* root) {
  std::u16string out;
  // A document node has no markup of its own, so below neither an opening nor an end is written
  // for it; only its children show.
  const bool rootIsDocument = typeOf(root) == NODE_DOCUMENT;
  std::vector<Com<IXMLDOMNode>> open;
  // `current` takes the pointer without adding a reference, so the AddRef on the next line must
  // stay with it to balance the later Release.
  Com<IXMLDOMNode> current(root);
  root->AddRef();
  while (current) {
    // An attribute also has text nodes as children, but appendOpening has written its whole value
    // already; walking into them would write the value twice.
    Com<IXMLDOMNode> child = typeOf(current.get()) == NODE_ATTRIBUTE ? Com<IXMLDOMNode>() : firstChildOf(current.get());
    if (!(rootIsDocument && current.get() == root)) appendOpening(out, current.get(), static_cast<bool>(child));
    if (child) {
      // `open` holds the ancestors of `current` that still need their end, innermost last. For an
      // element a with an empty element b and then the text x: a is opened and pushed, b is
      // written closed, x follows as its sibling, and a is popped and closed.
      open.push_back(current);
      current = child;
      continue;
    }
    // Up until a node with a next sibling, closing what is left behind.
    while (true) {
      // Tested before looking for a sibling, so the markup of an inner node does not run on into
      // the nodes after it. The pointers can be compared directly because the stack gives back the
      // very pointer that was pushed.
      if (current.get() == root) return out;
      Com<IXMLDOMNode> next = nextSiblingOf(current.get());
      if (next) {
        current = next;
        break;
      }
      // The stack cannot be empty here: `current` is not the root, so its parent was pushed on the
      // way down.
      current = open.back();
      open.pop_back();
      if (!(rootIsDocument && current.get() == root)) appendClosing(out, current.get());
    }
  }
  return out;
}

// Only the four white space characters of XML count, so a text with a no-break space is not blank.
// An empty text is.
bool isBlank(const std::u16string& text) {
  for (const char16_t c : text) {
    if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') return false;
  }
  return true;
}

// The character data of a node: for an element or the document, that of all
// its text and CDATA descendants in document order, read node by node so
// that nothing is trimmed or normalised; for any other node its value.
std::u16string textOfNode(IXMLDOMNode* node) {
  // Elements and the document are walked below. Text and CDATA are read by value, and the
  // remaining kinds, such as attributes and comments, through the library's own text property.
  const DOMNodeType type = typeOf(node);
  if (type != NODE_ELEMENT && type != NODE_DOCUMENT) {
    if (type == NODE_TEXT || type == NODE_CDATA_SECTION) return valueOf(node);
    Bstr text;
    check(node->get_text(text.out()));
    return text.text();
  }
  std::u16string out;
  std::vector<Com<IXMLDOMNode>> pending;  // the next siblings still to visit, innermost last
  // The loop ends when the current chain of siblings has run out and none is pending. For an
  // element holding the text x, an element with the text y, and the text z: x is added, z is
  // pushed on entering the inner element, y is added, then z is popped, giving xyz.
  for (Com<IXMLDOMNode> child = firstChildOf(node); child || !pending.empty();) {
    if (!child) {
      child = pending.back();
      pending.pop_back();
      continue;
    }
    const DOMNodeType childType = typeOf(child.get());
    // Comments and processing instructions add nothing to the text of the element around them.
    if (childType == NODE_TEXT || childType == NODE_CDATA_SECTION) out += valueOf(child.get());
    Com<IXMLDOMNode> next = nextSiblingOf(child.get());
    if (childType == NODE_ELEMENT) {
      // Pushed before descending, as `child` is about to be overwritten and the rest of this level
      // would be lost. Empty pointers are not pushed, so a popped entry is always a node.
      if (next) pending.push_back(next);
      child = firstChildOf(child.get());
    } else {
      child = next;
    }
  }
  return out;
}

// The parser keeps every text with preserveWhiteSpace, also the white space
// that only lays the markup out between elements. Drops each text of white
// space only that stands beside another node, as the other backend does: a
// text of white space only that is its element's whole content stays.
void dropLayoutWhiteSpace(IXMLDOMNode* root) {
  std::vector<Com<IXMLDOMNode>> elements;
  // The Com made on the next line takes over a reference, and this call provides it; the caller
  // keeps its own.
  root->AddRef();
  elements.emplace_back(root);
  while (!elements.empty()) {
    const Com<IXMLDOMNode> element = elements.back();
    elements.pop_back();
    // The children are collected before any is removed. A removed node has no next sibling to go
    // on from, and the count must be that of the untouched element: removing blanks from a live
    // count could leave the last one looking like sole content.
    std::vector<Com<IXMLDOMNode>> children;
    for (Com<IXMLDOMNode> child = firstChildOf(element.get()); child; child = nextSiblingOf(child.get())) {
      children.push_back(child);
    }
    for (const Com<IXMLDOMNode>& child : children) {
      const DOMNodeType type = typeOf(child.get());
      if (type == NODE_ELEMENT) {
        // Elements are worked off from this list instead of by recursion, so nesting depth costs
        // heap and not stack. Their order does not matter, since each element is judged by its own
        // children only.
        elements.push_back(child);
      } else if (type == NODE_TEXT && children.size() > 1 && isBlank(valueOf(child.get()))) {
        Com<IXMLDOMNode> removed;
        check(element->removeChild(child.get(), removed.out()));
      }
    }
  }
}

DOMNodeType typeOf(IXMLDOMNode* node) {
  DOMNodeType type = NODE_INVALID;
  check(node->get_nodeType(&type));
  return type;
}

// An empty node gives a null reference, which wrap() turns into an empty handle. A node that was
// not found thus needs no special case in the callers.
std::shared_ptr<const NodeRef> nodeRef(std::shared_ptr<Document> document, Com<IXMLDOMNode> node) {
  if (!node) return nullptr;
  return std::make_shared<const NodeRef>(NodeRef{std::move(document), std::move(node)});
}

// Shared by the three queries that want one node. No match is an empty result and not a failure; a
// query the library refuses throws.
Com<IXMLDOMNode> firstMatch(IXMLDOMDocument2* dom, const std::u16string& query) {
  const Bstr xpath(toXPath(query));
  Com<IXMLDOMNode> node;
  check(dom->selectSingleNode(xpath.get(), node.out()));  // S_FALSE: no match
  return node;
}

}  // namespace

// The handles let only XMLParser set their reference, so the free functions above build the
// reference and this member puts it into a handle.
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

// Covers both forms of an empty list: a handle without a reference and one whose query matched
// nothing. getNodeAtIndexFromNodeList tells them apart and logs only the first.
bool XmlNodeList::empty() const { return ref_ == nullptr || ref_->nodes.empty(); }
std::size_t XmlNodeList::size() const { return ref_ == nullptr ? 0 : ref_->nodes.size(); }

XMLParser::XMLParser() = default;

// The documents and handles made here may outlive the parser (they hold
// their own references); COM stays initialised on the thread as long as
// the apartment guard of the caller, or the worker thread, keeps it.
XMLParser::~XMLParser() = default;

// Everything is done on `fresh`, and document_ changes only in the last step. Whatever fails on
// the way, the parser keeps its earlier document.
bool XMLParser::initWithXMLString(const std::u16string& xml) {
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(kProgId, &clsid);
  auto fresh = std::make_shared<Document>();
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, kDocument2Interface,
                          reinterpret_cast<void**>(fresh->dom.out()));
  }
  if (hr == CO_E_NOTINITIALIZED) {
    // A thread without COM: initialise it for this thread (its apartment
    // lives on; the thread's later parsers find it) and try once more.
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
      // Both steps are repeated, because either may have reported the missing initialisation, and
      // `clsid` is filled only when the lookup succeeded. If COM could not be initialised, `hr`
      // keeps the first error and that is what is logged.
      hr = CLSIDFromProgID(kProgId, &clsid);
      if (SUCCEEDED(hr)) {
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, kDocument2Interface,
                              reinterpret_cast<void**>(fresh->dom.out()));
      }
    }
  }
  if (FAILED(hr) || !fresh->dom) {
    logUtils(40, kComponent, u"Failed in MSXML create instance error:%d", static_cast<int32_t>(hr));
    return false;
  }
  bool parsed = false;
  const auto failure = attempt([&] {
    IXMLDOMDocument2* dom = fresh->dom.get();
    // All settings are made before loadXML, since they govern how the text is parsed. With loading
    // synchronous, the document is complete when loadXML returns.
    check(dom->put_async(VARIANT_FALSE));
    // No DTD and nothing from outside: no validation, no external entities
    // or schemas, and a document whose type declaration declares anything
    // itself is refused.
    check(dom->put_validateOnParse(VARIANT_FALSE));
    check(dom->put_resolveExternals(VARIANT_FALSE));
    // Without this the library would drop white space by its own rules, including a text of blanks
    // that is an element's whole content. The white space between elements is removed afterwards
    // by dropLayoutWhiteSpace.
    check(dom->put_preserveWhiteSpace(VARIANT_TRUE));
    // MSXML 3.0 otherwise reads queries in its older pattern language, in which positions count
    // differently from XPath.
    setProperty(dom, L"SelectionLanguage", L"XPath");
    // A document type declaration refuses the whole document, so no entity
    // it declares is ever expanded. A library that does not know the
    // property leaves the check below, which refuses the same documents
    // from their text.
    (void)setBoolProperty(dom, L"ProhibitDTD", true);
    // A BSTR carries its length, so a NUL would reach the library as part of the text. When there
    // is none, find gives npos and the whole string is taken.
    const std::u16string text = xml.substr(0, xml.find(u'\0'));
    // Leaves `parsed` false without a Failure, so the caller gets false and no line is logged, the
    // same as for text that is not well formed.
    if (declaresDocumentType(text)) return;
    const Bstr source(text);
    VARIANT_BOOL ok = VARIANT_FALSE;
    const HRESULT loaded = dom->loadXML(source.get(), &ok);
    // Exhausted memory says nothing about the text, so it is thrown and logged. Any other result
    // but S_OK counts as text that does not parse.
    if (loaded == E_OUTOFMEMORY) throw LibraryError{loaded};
    parsed = loaded == S_OK && ok == VARIANT_TRUE;
    if (parsed) {
      Com<IXMLDOMElement> root;
      parsed = dom->get_documentElement(root.out()) == S_OK && root;
    }
    // Runs before the document is handed over, so no query or handle ever sees the layout texts.
    // If it throws, the new document is discarded.
    if (parsed) dropLayoutWhiteSpace(dom);
  });
  if (failure) {
    logFailure(*failure, 40, u"Caught exception in ... initWithXMLString. com error:%x  system error:%d",
               40, u"Caught exception in ... initWithXMLString. error:%d");
    return false;
  }
  if (!parsed) return false;
  // Handles made from the previous document hold their own reference to it and go on working.
  document_ = std::move(fresh);
  return true;
}

bool XMLParser::nodeExistsXQuery(const std::u16string& query) {
  // Unlike the other queries, this one logs nothing when no document is loaded.
  if (!isLoaded()) return false;
  bool found = false;
  const auto failure = attempt([&] { found = static_cast<bool>(firstMatch(document_->dom.get(), query)); });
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
    const Com<IXMLDOMNode> match = firstMatch(document_->dom.get(), query);
    if (!match) return;
    // Assigned only once the whole text has been read, so `out` keeps its value both when nothing
    // matches and when reading throws.
    out = textOfNode(match.get());
    found = true;
  });
  if (failure) {
    // A refused query is logged at level 20 here, while the other query operations use 40 for it.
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
  const auto failure = attempt([&] { node = wrap(nodeRef(document_, firstMatch(document_->dom.get(), query))); });
  if (failure) {
    logFailure(*failure, 40, u"Caught exception in ... getNodeForXQuery. com error:%x  system error:%d",
               40, u"Caught exception in ... getNodeForXQuery. error:%d");
    return {};
  }
  return node;
}

XmlNodeList XMLParser::getNodeListForXQuery(const std::u16string& query, std::size_t* count) {
  // Set first, so the caller reads 0 on each path that returns without a list.
  if (count != nullptr) *count = 0;
  if (!isLoaded()) {
    logUtils(20, kComponent, u"getNodeListForXQuery ... XMLParser not Initialized ...");
    return {};
  }
  XmlNodeList list;
  const auto failure = attempt([&] {
    const Bstr xpath(toXPath(query));
    Com<IXMLDOMNodeList> matches;
    check(document_->dom->selectNodes(xpath.get(), matches.out()));
    long length = 0;
    check(matches->get_length(&length));
    // Made non-const to be filled; it becomes const only when wrapped, after which the handles
    // share it unchanged.
    auto ref = std::make_shared<NodeListRef>();
    ref->document = document_;
    ref->nodes.reserve(static_cast<std::size_t>(length));
    for (long i = 0; i < length; ++i) {
      Com<IXMLDOMNode> item;
      check(matches->get_item(i, item.out()));
      // Each node is copied out with its own reference, so later changes to the document do not
      // alter the length or order of this list.
      ref->nodes.push_back(std::move(item));
    }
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
  // The parser has to hold a document, though not necessarily the one the handle came from. The
  // same test guards the other operations on handles, apart from textOf and nameOf.
  if (!isLoaded()) {
    logUtils(20, kComponent, u"getNodeAtIndexFromNodeList ... XMLParser not Initialized ...");
    return {};
  }
  // An index past the end is an ordinary answer, an empty node without a log line, so callers may
  // count up until they get one.
  if (index >= ref->nodes.size()) return {};
  XmlNode node;
  // Bound to the list's document and not to document_, which may have been replaced since the
  // query or belong to another parser.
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
  StringMap map;
  Com<IXMLDOMNamedNodeMap> attributes;
  // Called outside attempt() because its result is examined here: for a node that is not an
  // element the library answers S_FALSE with no collection, which check() would let pass.
  const HRESULT hr = ref->node->get_attributes(attributes.out());
  if (hr != S_OK || !attributes) {
    // Only elements carry an attribute collection.
    logUtils(20, kComponent, u"Failed to get Attributes from the Node :%d", static_cast<int32_t>(hr));
    return {};
  }
  const auto failure = attempt([&] {
    long length = 0;
    check(attributes->get_length(&length));
    for (long i = 0; i < length; ++i) {
      Com<IXMLDOMNode> attribute;
      check(attributes->get_item(i, attribute.out()));
      if (attribute) map.emplace(nameOfNode(attribute.get()), textOfNode(attribute.get()));
    }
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
  const auto failure = attempt([&] {
    // An attribute has text nodes below it, which would otherwise show up in the map; it gives an
    // empty map instead.
    if (typeOf(ref->node.get()) == NODE_ATTRIBUTE) return;
    Com<IXMLDOMNodeList> children;
    check(ref->node->get_childNodes(children.out()));
    long length = 0;
    check(children->get_length(&length));
    for (long i = 0; i < length; ++i) {
      Com<IXMLDOMNode> child;
      check(children->get_item(i, child.out()));
      std::u16string text = textOfNode(child.get());
      // Children without text are skipped before their name is taken. With three children of one
      // name holding nothing, "a" and "b" in that order, the map gets "a".
      if (!text.empty()) map.emplace(nameOfNode(child.get()), std::move(text));  // the first child of a name wins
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
    std::u16string text = textOfNode(ref->node.get());
    // The map has one entry, or none when the node has no text. A missing key therefore does not
    // tell an empty node from a failed read.
    if (!text.empty()) map.emplace(nameOfNode(ref->node.get()), std::move(text));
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
  XmlNode root;
  const auto failure = attempt([&] {
    Com<IXMLDOMElement> element;
    check(document_->dom->get_documentElement(element.out()));
    // Returns with `root` still empty; the caller then gets false and an empty handle.
    if (!element) return;
    Com<IXMLDOMNode> node;
    // Asks for the node interface so that the handle owns a reference of its own; `element`
    // releases its one at the end of the body.
    check(element->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(node.out())));
    root = wrap(nodeRef(document_, std::move(node)));
  });
  // No line is logged for this failure, and `out` is left as it was.
  if (failure) return false;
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
    logUtils(20, kComponent, u"addChildToNode ... XMLParser not Initialized ...");
    return false;
  }
  const auto failure = attempt([&] {
    // The element is made by the parent's document, which the new handle
    // keeps.
    // Not every version of the library refuses a name that would break the
    // markup; the facade does, with the library's own code for it.
    if (!isXmlName(name)) throw LibraryError{E_FAIL};
    // Checked before the element is created, so a refused call leaves the document untouched.
    refuseSecondRoot(ref->node.get(), true);
    const Bstr tag(name);
    Com<IXMLDOMElement> element;
    check(ref->document->dom->createElement(tag.get(), element.out()));
    // Without text no text node is made, and the element is later written in its self-closed form.
    if (!text.empty()) {
      const Bstr content(text);
      // The text is taken as characters and not parsed as markup; appendEscaped escapes it when
      // the document is written.
      check(element->put_text(content.get()));
    }
    Com<IXMLDOMNode> added;
    check(ref->node->appendChild(element.get(), added.out()));
    // Set only after the element is in place, so on failure the caller's handle keeps what it
    // held.
    if (newNode != nullptr) *newNode = wrap(nodeRef(ref->document, std::move(added)));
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
    // Attributes do not belong in a list of children, neither as the node added nor as the place
    // to add to.
    if (typeOf(childRef->node.get()) == NODE_ATTRIBUTE || typeOf(parentRef->node.get()) == NODE_ATTRIBUTE) {
      throw LibraryError{E_INVALIDARG};
    }
    refuseSecondRoot(parentRef->node.get(), typeOf(childRef->node.get()) == NODE_ELEMENT);
    // A deep copy, so the source document keeps its node.
    Com<IXMLDOMNode> copy;
    // The copy is complete before it is appended. A node can therefore be grafted below itself or
    // one of its descendants without forming a cycle.
    check(childRef->node->cloneNode(VARIANT_TRUE, copy.out()));
    Com<IXMLDOMNode> added;
    check(parentRef->node->appendChild(copy.get(), added.out()));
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
    // An empty handle is treated as a library failure, so it is logged with the code of E_POINTER
    // at level 50 like the other failures of this operation.
    if (ref == nullptr) throw LibraryError{E_POINTER};
    if (typeOf(ref->node.get()) != NODE_ELEMENT) throw LibraryError{E_INVALIDARG};
    IXMLDOMNode* node = ref->node.get();
    // Asks for the first child again after each removal, since a removed node no longer leads to
    // its former siblings. The loop ends when the element is empty.
    for (Com<IXMLDOMNode> child = firstChildOf(node); child; child = firstChildOf(node)) {
      Com<IXMLDOMNode> removed;
      check(node->removeChild(child.get(), removed.out()));
    }
    // Empty text leaves the element without children, as the element form of addChildToNode does.
    if (text.empty()) return;
    const Bstr content(text);
    Com<IXMLDOMText> textNode;
    check(ref->document->dom->createTextNode(content.get(), textNode.out()));
    Com<IXMLDOMNode> added;
    check(node->appendChild(textNode.get(), added.out()));
  });
  if (failure) {
    // Failures that are not the library's, such as bad_alloc, are logged with code 0.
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
    if (ref == nullptr) throw LibraryError{E_POINTER};
    Com<IXMLDOMElement> target;
    // Doubles as the check of the node's kind: one that is not an element does not offer this
    // interface, and the failing HRESULT is thrown and logged.
    check(ref->node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(target.out())));
    if (!isXmlName(name)) throw LibraryError{E_FAIL};
    const Bstr key(name);
    Variant text;
    text.v.vt = VT_BSTR;
    text.v.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(value.data()), static_cast<UINT>(value.size()));
    if (text.v.bstrVal == nullptr) throw std::bad_alloc();
    // An attribute of this name that is there already gets the new value, so no element ends up
    // with two of one name.
    check(target->setAttribute(key.get(), text.v));
  });
  if (failure) {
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
    // The markup is built in full before the assignment, so `out` is unchanged when the walk
    // throws.
    out = markupOf(ref->node.get());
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
    // Starting from the document node, this also includes comments and processing instructions
    // that stand outside the root element.
    out = markupOf(document_->dom.get());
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
  // Needs no loaded parser: the handle keeps its document alive. A failed read gives the same
  // empty string as a node without text and is not logged.
  if (ref == nullptr) return {};
  std::u16string out;
  (void)attempt([&] { out = textOfNode(ref->node.get()); });
  return out;
}

std::u16string XMLParser::nameOf(const XmlNode& node) {
  const NodeRef* ref = refOf(node);
  // Here too an empty result stands for an empty handle or a failed read, without a log line.
  if (ref == nullptr) return {};
  std::u16string out;
  (void)attempt([&] { out = nameOfNode(ref->node.get()); });
  return out;
}

}  // namespace vosk
