// The notification document (NotificationObject's XML form), as observers
// post it and the notification component delivers it: read, written back
// as observers receive it, and that document read again, which must work;
// then split by application id and its metadata entries read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "notifications/notification_object.h"
#include "support/fuzz_text.h"
#include "support/user_store.h"

namespace ne = zendrel::NotificationEngine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  (void)wexa_fuzz::UserStore::instance();
  const std::u16string xml = wexa_fuzz::textFromBytes(data, size);

  ne::NotificationObject notification;
  if (notification.fromXml(xml)) {
    ne::NotificationFieldMap fields;
    notification.toFieldMap(fields);
    std::u16string out;
    notification.toXml(out);
    ne::NotificationObject again;
    if (!again.fromXml(out)) {
      std::fprintf(stderr, "the engine's own notification document does not read back\n");
      std::abort();
    }
  }

  ne::NotificationsByAppId groups;
  (void)ne::NotificationObject::expandByAppId(xml, groups);
  ne::NotificationFieldMap metadata;
  ne::NotificationObject::parseMetadataEntries(xml, metadata);
  return 0;
}
