// The XML facade's backend on MSXML 3.0 through COM, the Windows build's.
// Documents are made from the ProgID "Msxml2.DOMDocument.3.0", load
// synchronously, answer XPath queries (SelectionLanguage XPath), keep the
// white space of their texts exactly and never read a DTD or an external
// resource. Library failures are thrown as their HRESULT. The facade
// (xml_parser.cc) makes every check and writes every log line.
#include <windows.h>
#include <msxml2.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "utils/xml_backend.h"

namespace vosk::xml_internal {
namespace {

// Owns one reference of a COM interface.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* raw) : p_(raw) {}
  Com(const Com& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  Com& operator=(Com other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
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
  explicit Bstr(const std::u16string& text)
      : b_(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()))) {
    if (b_ == nullptr) throw std::bad_alloc();
  }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  BSTR get() const { return b_; }
  BSTR* out() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  std::u16string text() const {
    return b_ == nullptr ? std::u16string() : std::u16string(reinterpret_cast<const char16_t*>(b_), SysStringLen(b_));
  }
  // Overwrites the characters before the string is freed.
  void wipe() {
    if (b_ != nullptr) SecureZeroMemory(b_, SysStringByteLen(b_));
  }

 private:
  BSTR b_ = nullptr;
};


}  // namespace

// A secret document's text is copied into a string of the system's
// allocator for loadXML, and that copy is overwritten once parsed. What
// MSXML keeps of the text in its own DOM, in memory of its own allocator,
// the engine cannot reach: no interface overwrites a node's text where it
// lies (setting a node's value stores a new string and frees the old one
// as it is), so that memory goes back to MSXML as it is when the document
// is released. Nor can it reach the strings MSXML hands out for a node's
// text (freed into the system's string cache).
struct Document {
  Com<IXMLDOMDocument2> dom;
  bool secret = false;
};

struct NodeRef {
  std::shared_ptr<Document> document;
  Com<IXMLDOMNode> node;
};

struct NodeListRef {
  std::shared_ptr<Document> document;
  std::vector<Com<IXMLDOMNode>> nodes;
};

// The query as MSXML takes it.
struct CompiledQuery {
  explicit CompiledQuery(const std::u16string& xpath) : text(xpath) {}
  Bstr text;
};

namespace {

constexpr wchar_t kProgId[] = L"Msxml2.DOMDocument.3.0";
// IXMLDOMDocument2, which the toolchain's import libraries do not define.
constexpr IID kDocument2Interface = {0x2933bf95, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};

void check(HRESULT hr) {
  if (FAILED(hr)) throw LibraryError{static_cast<uint32_t>(hr)};
}

struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v); }
};

void setProperty(IXMLDOMDocument2* dom, const wchar_t* name, const wchar_t* value) {
  Bstr key(reinterpret_cast<const char16_t*>(name));
  Variant text;
  text.v.vt = VT_BSTR;
  text.v.bstrVal = SysAllocString(value);
  if (text.v.bstrVal == nullptr) throw std::bad_alloc();
  check(dom->setProperty(key.get(), text.v));
}

// A second-level property that takes a VT_BOOL; the library's answer is
// returned, not thrown.
HRESULT setBoolProperty(IXMLDOMDocument2* dom, const wchar_t* name, bool value) {
  Bstr key(reinterpret_cast<const char16_t*>(name));
  Variant flag;
  flag.v.vt = VT_BOOL;
  flag.v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return dom->setProperty(key.get(), flag.v);
}

std::u16string nameOfNode(IXMLDOMNode* node) {
  Bstr name;
  check(node->get_nodeName(name.out()));
  return name.text();
}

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

std::u16string valueOf(IXMLDOMNode* node) {
  Variant value;
  check(node->get_nodeValue(&value.v));
  if (value.v.vt != VT_BSTR || value.v.bstrVal == nullptr) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(value.v.bstrVal), SysStringLen(value.v.bstrVal));
}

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
      out += hasChildren ? u">" : u"/>";
      break;
    }
    case NODE_TEXT:
      appendEscaped(out, valueOf(node), false);
      break;
    case NODE_CDATA_SECTION:
      out += u"<![CDATA[" + valueOf(node) + u"]]>";
      break;
    case NODE_COMMENT:
      out += u"<!--" + valueOf(node) + u"-->";
      break;
    case NODE_PROCESSING_INSTRUCTION: {
      const std::u16string target = nameOfNode(node);
      if (target == u"xml") break;  // the declaration is left out
      const std::u16string data = valueOf(node);
      out += u"<?" + target + (data.empty() ? u"" : u" " + data) + u"?>";
      break;
    }
    case NODE_ATTRIBUTE:
      out += nameOfNode(node) + u"=\"";
      appendEscaped(out, valueOf(node), true);
      out += u'"';
      break;
    default:
      break;
  }
}

// A document takes one element; not every version of the library refuses
// a second one, the facade does (with the library's code for it).

void appendClosing(std::u16string& out, IXMLDOMNode* node) {
  if (typeOf(node) == NODE_ELEMENT) out += u"</" + nameOfNode(node) + u">";
}

// The markup of a node and its subtree, written here rather than by the
// library: unindented, without a declaration, in one form whatever the
// library's version does with white space. The walk keeps its own stack,
// so deep documents cannot exhaust the thread's.
std::u16string markupOfNode(IXMLDOMNode* root) {
  std::u16string out;
  const bool rootIsDocument = typeOf(root) == NODE_DOCUMENT;
  std::vector<Com<IXMLDOMNode>> open;
  Com<IXMLDOMNode> current(root);
  root->AddRef();
  while (current) {
    Com<IXMLDOMNode> child = typeOf(current.get()) == NODE_ATTRIBUTE ? Com<IXMLDOMNode>() : firstChildOf(current.get());
    if (!(rootIsDocument && current.get() == root)) appendOpening(out, current.get(), static_cast<bool>(child));
    if (child) {
      open.push_back(current);
      current = child;
      continue;
    }
    // Up until a node with a next sibling, closing what is left behind.
    while (true) {
      if (current.get() == root) return out;
      Com<IXMLDOMNode> next = nextSiblingOf(current.get());
      if (next) {
        current = next;
        break;
      }
      current = open.back();
      open.pop_back();
      if (!(rootIsDocument && current.get() == root)) appendClosing(out, current.get());
    }
  }
  return out;
}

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
  const DOMNodeType type = typeOf(node);
  if (type != NODE_ELEMENT && type != NODE_DOCUMENT) {
    if (type == NODE_TEXT || type == NODE_CDATA_SECTION) return valueOf(node);
    Bstr text;
    check(node->get_text(text.out()));
    return text.text();
  }
  std::u16string out;
  std::vector<Com<IXMLDOMNode>> pending;  // the next siblings still to visit, innermost last
  for (Com<IXMLDOMNode> child = firstChildOf(node); child || !pending.empty();) {
    if (!child) {
      child = pending.back();
      pending.pop_back();
      continue;
    }
    const DOMNodeType childType = typeOf(child.get());
    if (childType == NODE_TEXT || childType == NODE_CDATA_SECTION) out += valueOf(child.get());
    Com<IXMLDOMNode> next = nextSiblingOf(child.get());
    if (childType == NODE_ELEMENT) {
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
  root->AddRef();
  elements.emplace_back(root);
  while (!elements.empty()) {
    const Com<IXMLDOMNode> element = elements.back();
    elements.pop_back();
    std::vector<Com<IXMLDOMNode>> children;
    for (Com<IXMLDOMNode> child = firstChildOf(element.get()); child; child = nextSiblingOf(child.get())) {
      children.push_back(child);
    }
    for (const Com<IXMLDOMNode>& child : children) {
      const DOMNodeType type = typeOf(child.get());
      if (type == NODE_ELEMENT) {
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

std::shared_ptr<const NodeRef> nodeRef(std::shared_ptr<Document> document, Com<IXMLDOMNode> node) {
  if (!node) return nullptr;
  return std::make_shared<const NodeRef>(NodeRef{std::move(document), std::move(node)});
}


HRESULT createInstance(Com<IXMLDOMDocument2>& out) {
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(kProgId, &clsid);
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, kDocument2Interface, reinterpret_cast<void**>(out.out()));
  }
  return hr;
}

}  // namespace

const RefusalCodes& refusalCodes() {
  // MSXML's own codes for the refusals, as MSXML 3.0 gives them (Wine's
  // does not refuse every one of them itself).
  static const RefusalCodes kCodes{static_cast<uint32_t>(E_INVALIDARG), static_cast<uint32_t>(E_FAIL),
                                   static_cast<uint32_t>(E_FAIL), static_cast<uint32_t>(E_POINTER)};
  return kCodes;
}

int32_t lastSystemError() { return static_cast<int32_t>(GetLastError()); }

std::shared_ptr<Document> createDocument(int32_t& code) {
  auto fresh = std::make_shared<Document>();
  HRESULT hr = createInstance(fresh->dom);
  if (hr == CO_E_NOTINITIALIZED) {
    // A thread without COM: initialise it for this thread (its apartment
    // lives on; the thread's later parsers find it, and node handles that
    // outlive their parser need it for their release) and try once more.
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) hr = createInstance(fresh->dom);
  }
  if (FAILED(hr) || !fresh->dom) {
    code = static_cast<int32_t>(hr);
    return nullptr;
  }
  return fresh;
}

void wipe(void* data, std::size_t size) noexcept {
  if (size != 0) SecureZeroMemory(data, size);
}

bool parse(Document& document, const std::u16string& text, bool secret) {
  IXMLDOMDocument2* dom = document.dom.get();
  check(dom->put_async(VARIANT_FALSE));
  // No DTD and nothing from outside: no validation, no external entities
  // or schemas, and a document type declaration refuses the document (the
  // facade has refused those it sees already; a library that does not know
  // the property leaves that check alone).
  check(dom->put_validateOnParse(VARIANT_FALSE));
  check(dom->put_resolveExternals(VARIANT_FALSE));
  check(dom->put_preserveWhiteSpace(VARIANT_TRUE));
  setProperty(dom, L"SelectionLanguage", L"XPath");
  (void)setBoolProperty(dom, L"ProhibitDTD", true);
  document.secret = secret;
  Bstr source(text);
  VARIANT_BOOL ok = VARIANT_FALSE;
  const HRESULT loaded = dom->loadXML(source.get(), &ok);
  if (secret) source.wipe();
  if (loaded == E_OUTOFMEMORY) throw LibraryError{static_cast<uint32_t>(loaded)};
  if (loaded != S_OK || ok != VARIANT_TRUE) return false;
  Com<IXMLDOMElement> root;
  if (dom->get_documentElement(root.out()) != S_OK || !root) return false;
  dropLayoutWhiteSpace(dom);
  return true;
}

std::shared_ptr<const NodeRef> rootOf(const std::shared_ptr<Document>& document) {
  Com<IXMLDOMElement> element;
  check(document->dom->get_documentElement(element.out()));
  if (!element) return nullptr;
  Com<IXMLDOMNode> node;
  check(element->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(node.out())));
  return nodeRef(document, std::move(node));
}

std::shared_ptr<const CompiledQuery> compile(const std::u16string& xpath) {
  return std::make_shared<const CompiledQuery>(xpath);
}

std::shared_ptr<const NodeRef> selectFirst(const std::shared_ptr<Document>& document, const CompiledQuery& query) {
  Com<IXMLDOMNode> node;
  check(document->dom->selectSingleNode(query.text.get(), node.out()));  // S_FALSE: no match
  return nodeRef(document, std::move(node));
}

std::shared_ptr<const NodeListRef> selectAll(const std::shared_ptr<Document>& document, const CompiledQuery& query) {
  Com<IXMLDOMNodeList> matches;
  check(document->dom->selectNodes(query.text.get(), matches.out()));
  long length = 0;
  check(matches->get_length(&length));
  auto ref = std::make_shared<NodeListRef>();
  ref->document = document;
  ref->nodes.reserve(static_cast<std::size_t>(length));
  for (long i = 0; i < length; ++i) {
    Com<IXMLDOMNode> item;
    check(matches->get_item(i, item.out()));
    ref->nodes.push_back(std::move(item));
  }
  return ref;
}

std::size_t sizeOf(const NodeListRef& list) { return list.nodes.size(); }

std::shared_ptr<const NodeRef> itemOf(const NodeListRef& list, std::size_t index) {
  return nodeRef(list.document, list.nodes[index]);
}

NodeKind kindOf(const NodeRef& node) {
  switch (typeOf(node.node.get())) {
    case NODE_ELEMENT:
      return NodeKind::kElement;
    case NODE_ATTRIBUTE:
      return NodeKind::kAttribute;
    case NODE_DOCUMENT:
      return NodeKind::kDocument;
    default:
      return NodeKind::kOther;
  }
}

bool hasElementChild(const NodeRef& node) {
  if (typeOf(node.node.get()) == NODE_ATTRIBUTE) return false;
  for (Com<IXMLDOMNode> child = firstChildOf(node.node.get()); child; child = nextSiblingOf(child.get())) {
    if (typeOf(child.get()) == NODE_ELEMENT) return true;
  }
  return false;
}

std::u16string textOf(const NodeRef& node) { return textOfNode(node.node.get()); }

std::u16string nameOf(const NodeRef& node) { return nameOfNode(node.node.get()); }

std::vector<std::shared_ptr<const NodeRef>> childrenOf(const NodeRef& node) {
  std::vector<std::shared_ptr<const NodeRef>> children;
  if (typeOf(node.node.get()) == NODE_ATTRIBUTE) return children;
  for (Com<IXMLDOMNode> child = firstChildOf(node.node.get()); child; child = nextSiblingOf(child.get())) {
    children.push_back(nodeRef(node.document, child));
  }
  return children;
}

bool attributesOf(const NodeRef& node, std::vector<std::pair<std::u16string, std::u16string>>& out,
                  int32_t& problem) {
  Com<IXMLDOMNamedNodeMap> attributes;
  const HRESULT hr = node.node->get_attributes(attributes.out());
  if (hr != S_OK || !attributes) {
    problem = static_cast<int32_t>(hr);
    return false;
  }
  long length = 0;
  check(attributes->get_length(&length));
  for (long i = 0; i < length; ++i) {
    Com<IXMLDOMNode> attribute;
    check(attributes->get_item(i, attribute.out()));
    if (attribute) out.emplace_back(nameOfNode(attribute.get()), textOfNode(attribute.get()));
  }
  return true;
}

std::shared_ptr<const NodeRef> appendElement(const NodeRef& parent, const std::u16string& name,
                                             const std::u16string& text) {
  const Bstr tag(name);
  Com<IXMLDOMElement> element;
  check(parent.document->dom->createElement(tag.get(), element.out()));
  if (!text.empty()) {
    const Bstr content(text);
    check(element->put_text(content.get()));
  }
  Com<IXMLDOMNode> added;
  check(parent.node->appendChild(element.get(), added.out()));
  return nodeRef(parent.document, std::move(added));
}

void appendCopy(const NodeRef& parent, const NodeRef& child) {
  Com<IXMLDOMNode> copy;
  check(child.node->cloneNode(VARIANT_TRUE, copy.out()));
  Com<IXMLDOMNode> added;
  check(parent.node->appendChild(copy.get(), added.out()));
}

void replaceContent(const NodeRef& element, const std::u16string& text) {
  IXMLDOMNode* node = element.node.get();
  for (Com<IXMLDOMNode> child = firstChildOf(node); child; child = firstChildOf(node)) {
    Com<IXMLDOMNode> removed;
    check(node->removeChild(child.get(), removed.out()));
  }
  if (text.empty()) return;
  const Bstr content(text);
  Com<IXMLDOMText> textNode;
  check(element.document->dom->createTextNode(content.get(), textNode.out()));
  Com<IXMLDOMNode> added;
  check(node->appendChild(textNode.get(), added.out()));
}

void setAttribute(const NodeRef& element, const std::u16string& name, const std::u16string& value) {
  Com<IXMLDOMElement> target;
  check(element.node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(target.out())));
  const Bstr key(name);
  Variant text;
  text.v.vt = VT_BSTR;
  text.v.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(value.data()), static_cast<UINT>(value.size()));
  if (text.v.bstrVal == nullptr) throw std::bad_alloc();
  check(target->setAttribute(key.get(), text.v));
}

std::u16string markupOf(const NodeRef& node) { return markupOfNode(node.node.get()); }

std::u16string markupOf(const Document& document) { return markupOfNode(document.dom.get()); }

}  // namespace vosk::xml_internal
