#include "requests/payload_log.h"

#include <cstddef>
#include <string>
#include <optional>
#include <string_view>
#include <utility>

#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kHiddenText[] = u"...";

// The position of the '>' that ends the tag whose name ends at `from`,
// stepping over quoted attribute values ('>' and "/>" may stand in them);
// npos when the tag does not end.
std::size_t tagEnd(const std::u16string& xml, std::size_t from) {
  char16_t quote = 0;
  for (std::size_t i = from; i < xml.size(); ++i) {
    const char16_t c = xml[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == u'"' || c == u'\'') {
      quote = c;
    } else if (c == u'>') {
      return i;
    }
  }
  return std::u16string::npos;
}

// The text of a document with every payload element's content replaced,
// through the parsed document: what a parser takes for a payload is what
// is hidden, whatever stands in attributes, CDATA sections or comments.
std::optional<std::u16string> maskParsed(const std::u16string& xml) {
  vosk::XMLParser parser;
  if (!parser.initWithXMLString(xml)) return std::nullopt;
  std::size_t count = 0;
  // The outermost payloads only: hiding one removes every element inside
  // it, a payload included, and a removed element cannot be touched again.
  const vosk::XmlNodeList payloads = parser.getNodeListForXQuery(u"//payload[not(ancestor::payload)]", &count);
  for (std::size_t i = 0; i < count; ++i) {
    const vosk::XmlNode payload = parser.getNodeAtIndexFromNodeList(payloads, i);
    std::u16string markup;
    // An empty payload shows as it is.
    if (!parser.getXMLStringOfNode(payload, markup)) return std::nullopt;
    if (markup.size() >= 2 && markup.compare(markup.size() - 2, 2, u"/>") == 0) continue;
    if (!parser.replaceContentOfNode(payload, kHiddenText)) return std::nullopt;
  }
  std::u16string out;
  if (!parser.getXMLString(out)) return std::nullopt;
  return out;
}

// Text that is no document, masked by its markup alone.
std::u16string maskLexically(const std::u16string& xml) {
  constexpr std::u16string_view kOpen = u"<payload";
  constexpr std::u16string_view kClose = u"</payload>";
  constexpr std::u16string_view kCdataOpen = u"<![CDATA[";
  constexpr std::u16string_view kCdataClose = u"]]>";
  constexpr std::u16string_view kHidden = kHiddenText;
  const std::size_t npos = std::u16string::npos;

  std::u16string out;
  std::size_t pos = 0;
  // The first CDATA section at or after `from`. Positions only move on, so
  // the text is searched for sections once in all, not once per payload.
  std::size_t nextCdata = xml.find(kCdataOpen);
  const auto cdataFrom = [&](std::size_t from) {
    if (nextCdata != npos && nextCdata < from) nextCdata = xml.find(kCdataOpen, from);
    return nextCdata;
  };
  while (pos < xml.size()) {
    const std::size_t open = xml.find(kOpen, pos);
    if (open == npos) break;
    const std::size_t afterName = open + kOpen.size();
    const char16_t next = afterName < xml.size() ? xml[afterName] : u'\0';
    const bool isPayloadTag = next == u'>' || next == u'/' || next == u' ' || next == u'\t' || next == u'\r' ||
                              next == u'\n';
    if (!isPayloadTag) {  // another element whose name starts with "payload"
      out.append(xml, pos, afterName - pos);
      pos = afterName;
      continue;
    }
    const std::size_t end = tagEnd(xml, afterName);
    if (end == npos) {
      // An open tag that never ends: whatever follows may be its content.
      out.append(xml, pos, afterName - pos);
      out += kHidden;
      return out;
    }
    out.append(xml, pos, end + 1 - pos);
    pos = end + 1;
    if (xml[end - 1] == u'/') continue;  // <payload/>

    // The closing tag, stepping over CDATA sections, which may hold "</payload>".
    std::size_t scan = pos;
    std::size_t close = npos;
    while (true) {
      close = xml.find(kClose, scan);
      const std::size_t cdata = cdataFrom(scan);
      if (cdata == npos || close == npos || cdata > close) break;
      const std::size_t cdataEnd = xml.find(kCdataClose, cdata + kCdataOpen.size());
      if (cdataEnd == npos) {
        close = npos;
        break;
      }
      scan = cdataEnd + kCdataClose.size();
    }
    out += kHidden;
    if (close == npos) return out;  // unterminated: hide the rest
    pos = close;
  }
  if (pos < xml.size()) out.append(xml, pos);
  return out;
}

}  // namespace

std::u16string withoutPayloads(const std::u16string& xml) {
  if (std::optional<std::u16string> masked = maskParsed(xml)) return *std::move(masked);
  return maskLexically(xml);
}

void logRequestXml(const char16_t* component, const std::u16string& xml) {
  if (!vosk::logWanted(vosk::LogModule::kEngine, 10)) return;
  vosk::logEngine(10, component, u"Request XML: %s", withoutPayloads(xml));
}

std::u16string payloadSummary(const std::u16string& payload) {
  return u"(" + vosk::toWide(std::to_string(payload.size())) + u" characters)";
}

}  // namespace zendrel::NotificationEngine
