// Xml: a parsed copy of a document the engine sent, for looking at its
// content with XPath 1.0 queries.
//
//   const hostsim::Xml doc = hostsim::Xml::parse(message.data);
//   EXPECT_TRUE(doc.ok());
//   EXPECT_EQ(doc.text("//notification/state"), u"NEW");
//   EXPECT_EQ(doc.count("/notifications/notification"), 2u);
//
// A value; copies share the document. One thread at a time.
#ifndef WEXA_TOOLS_HOSTSIM_XML_H_
#define WEXA_TOOLS_HOSTSIM_XML_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_document;
}  // namespace pugi

namespace hostsim {

class Xml {
 public:
  // A failed parse gives a document for which ok() is false and every
  // query finds nothing.
  [[nodiscard]] static Xml parse(std::u16string_view text);
  // Whether `xpath` is an XPath 1.0 expression; false with the reason in
  // `why` (may be null).
  [[nodiscard]] static bool validXPath(std::string_view xpath, std::string* why);

  [[nodiscard]] bool ok() const { return doc_ != nullptr; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::u16string rootName() const;

  // An invalid query finds nothing.
  [[nodiscard]] bool has(std::string_view xpath) const { return count(xpath) > 0; }
  [[nodiscard]] std::size_t count(std::string_view xpath) const;
  // String value of the first match (all text below it); empty when none.
  [[nodiscard]] std::u16string text(std::string_view xpath) const;
  [[nodiscard]] std::vector<std::u16string> texts(std::string_view xpath) const;

  // The document indented by two blanks per level, one element per line,
  // without an XML declaration; empty when !ok().
  [[nodiscard]] std::string pretty() const;

  // True when this document has the shape of `pattern`: the same elements
  // in the same order, the same attributes (in any order) and the same
  // texts, blanks around texts and between elements ignored. In the pattern
  // an attribute value or a text that is exactly "*" matches any value.
  // False with the first difference in `why` (may be null).
  [[nodiscard]] bool matches(const Xml& pattern, std::string* why) const;

 private:
  std::shared_ptr<const pugi::xml_document> doc_;
  std::string error_;
};

}  // namespace hostsim

#endif  // WEXA_TOOLS_HOSTSIM_XML_H_
