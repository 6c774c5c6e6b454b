#include "requests/payload_log.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {

std::u16string withoutPayloads(const std::u16string& xml) {
  constexpr std::u16string_view kOpen = u"<payload";
  constexpr std::u16string_view kClose = u"</payload>";
  constexpr std::u16string_view kCdataOpen = u"<![CDATA[";
  constexpr std::u16string_view kCdataClose = u"]]>";
  constexpr std::u16string_view kHidden = u"...";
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
    const std::size_t tagEnd = xml.find(u'>', afterName);
    if (tagEnd == npos) break;
    out.append(xml, pos, tagEnd + 1 - pos);
    pos = tagEnd + 1;
    if (xml[tagEnd - 1] == u'/') continue;  // <payload/>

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

std::u16string payloadSummary(const std::u16string& payload) {
  return u"(" + vosk::toWide(std::to_string(payload.size())) + u" characters)";
}

}  // namespace zendrel::NotificationEngine
