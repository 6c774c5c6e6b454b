#include "utils/xml_query.h"

#include <string_view>

namespace vosk {
namespace {

// Adds one to a run of decimal digits ("9" -> "10"), without overflow.
std::u16string plusOne(std::u16string digits) {
  std::size_t i = digits.size();
  while (i > 0) {
    --i;
    if (digits[i] != u'9') {
      ++digits[i];
      return digits;
    }
    digits[i] = u'0';
  }
  return u"1" + digits;
}

bool isXPathBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

bool isNameStart(char32_t c) {
  return c == U':' || c == U'_' || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c) {
  return isNameStart(c) || c == U'-' || c == U'.' || (c >= U'0' && c <= U'9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool startsWith(std::u16string_view text, std::size_t pos, std::u16string_view prefix) {
  return text.compare(pos, prefix.size(), prefix) == 0;
}

}  // namespace

bool declaresDocumentType(const std::u16string& xml) {
  // A view, not a copy: the document may carry a secret.
  const std::u16string_view text = std::u16string_view(xml).substr(0, xml.find(u'\0'));
  std::size_t pos = !text.empty() && text[0] == u'\uFEFF' ? 1 : 0;
  while (pos < text.size()) {
    if (isXPathBlank(text[pos])) {
      ++pos;
    } else if (startsWith(text, pos, u"<?")) {
      const std::size_t close = text.find(u"?>", pos + 2);
      if (close == std::u16string_view::npos) return false;
      pos = close + 2;
    } else if (startsWith(text, pos, u"<!--")) {
      const std::size_t close = text.find(u"-->", pos + 4);
      if (close == std::u16string_view::npos) return false;
      pos = close + 3;
    } else {
      return startsWith(text, pos, u"<!DOCTYPE");
    }
  }
  return false;
}

bool isXmlName(const std::u16string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
    if (!(i == 0 ? isNameStart(c) : isNameChar(c))) return false;
  }
  return true;
}

std::u16string toXPath(const std::u16string& query) {
  const std::u16string q = query.substr(0, query.find(u'\0'));
  std::u16string out;
  out.reserve(q.size() + 4);
  char16_t quote = 0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char16_t c = q[i];
    if (quote != 0) {
      out.push_back(c);
      if (c == quote) quote = 0;
      continue;
    }
    if (c == u'\'' || c == u'"') {
      quote = c;
    } else if (c == u'[') {
      std::size_t j = i + 1;
      while (j < q.size() && isXPathBlank(q[j])) ++j;
      const std::size_t digitsBegin = j;
      while (j < q.size() && q[j] >= u'0' && q[j] <= u'9') ++j;
      const std::size_t digitsEnd = j;
      while (j < q.size() && isXPathBlank(q[j])) ++j;
      if (digitsEnd > digitsBegin && j < q.size() && q[j] == u']') {
        out.push_back(u'[');
        out += plusOne(q.substr(digitsBegin, digitsEnd - digitsBegin));
        out.push_back(u']');
        i = j;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace vosk
