// Query texts and names of the XML facade, shared by its backends.
#ifndef WEXA_UTILS_XML_QUERY_H_
#define WEXA_UTILS_XML_QUERY_H_

#include <string>

namespace vosk {

// The engine counts positional predicates from 0, XPath from 1: every
// predicate that is only a decimal number is raised by one ("a[0]" ->
// "a[1]"). String literals are copied untouched; the text ends at its
// first NUL.
[[nodiscard]] std::u16string toXPath(const std::u16string& query);

// Whether `name` is an XML name (UTF-16, surrogate pairs read as one
// character). A DOM that writes any name it is given would otherwise write
// a name with a blank or a '<' and make the document unreadable.
[[nodiscard]] bool isXmlName(const std::u16string& name);

// Whether the text's prolog (before its first element) holds a document
// type declaration. The facade refuses such a document on every backend:
// none of the engine's formats has one, and an internal subset could
// declare entities that a DOM library would expand. A "<!DOCTYPE" inside a
// comment, a processing instruction or the root element is none.
[[nodiscard]] bool declaresDocumentType(const std::u16string& xml);

}  // namespace vosk

#endif  // WEXA_UTILS_XML_QUERY_H_
