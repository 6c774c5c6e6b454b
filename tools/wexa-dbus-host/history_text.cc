/*
 * Tests history payloads against a word search. Query and text go through the same folding and
 * splitting, so case and punctuation make no difference, and the query's words may match in any
 * order.
 */
#include "history_text.h"

#include <json/json.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace wexa_dbus {

std::vector<std::string> foldedWords(const std::string& text) {
  const icu::UnicodeString folded = icu::UnicodeString::fromUTF8(text).foldCase();
  std::vector<std::string> words;
  icu::UnicodeString word;
  const auto flush = [&] {
    if (word.isEmpty()) return;
    std::string utf8;
    word.toUTF8String(utf8);
    words.push_back(std::move(utf8));
    word.remove();
  };
  for (int32_t i = 0; i < folded.length();) {
    const UChar32 c = folded.char32At(i);
    const int8_t kind = u_charType(c);
    const bool inWord = u_isalnum(c) || kind == U_NON_SPACING_MARK || kind == U_COMBINING_SPACING_MARK ||
                        kind == U_ENCLOSING_MARK;
    if (inWord) {
      word.append(c);
    } else {
      flush();
    }
    // A character outside the basic plane takes two UTF-16 units, so the step is one or two.
    i += U16_LENGTH(c);
  }
  // Text that ends inside a word has no separator left to flush it.
  flush();
  return words;
}

bool textMatches(const std::string& payload, const std::string& query) {
  const std::vector<std::string> wanted = foldedWords(query);
  if (wanted.empty()) return true;
  std::string text = payload;
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // isMember needs an object, hence the order of the tests; a payload that fails one is searched
  // as raw text.
  if (reader->parse(payload.data(), payload.data() + payload.size(), &v, &errors) && v.isObject() &&
      v.isMember("summary")) {
    text = v["summary"].isString() ? v["summary"].asString() : std::string();
    // The newline keeps the summary's last word from joining the body's first.
    if (v["body"].isString()) text += "\n" + v["body"].asString();
  }
  const std::vector<std::string> words = foldedWords(text);
  for (const std::string& w : wanted) {
    bool found = false;
    for (const std::string& t : words) {
      // "invoice" matches "invoices" here, but "invoices" does not match "invoice".
      if (t.compare(0, w.size(), w) == 0) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace wexa_dbus
