#include "host/plugin_entry.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/container_message.h"
#include "platform/folders.h"
#include "utils/log.h"
#include "wexaclient/version.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kInvalidArguments[] = u"InvalidArguments";
constexpr char16_t kEmptyReply[] = u"";
// The release this plug-in is, as the first line of initialize names it.
constexpr const char16_t* kVersion = u"" WEXACLIENT_VERSION_STRING;

// A copy of `text` with its terminator on the C heap, or null when memory
// ran out.
char16_t* heapCopy(const std::u16string& text) {
  const std::size_t units = text.size() + 1;
  auto* buffer = static_cast<char16_t*>(std::malloc(units * sizeof(char16_t)));
  if (buffer != nullptr) std::memcpy(buffer, text.c_str(), units * sizeof(char16_t));
  return buffer;
}

// Wipes the data of a message that carries a secret when the message is
// dropped, also when its handling throws.
class SecretDataWiper {
 public:
  explicit SecretDataWiper(ContainerMessage& message)
      : message_(ContainerMessage::carriesSecret(message.name) ? &message : nullptr) {}
  ~SecretDataWiper() {
    if (message_ != nullptr) message_->wipeData();
  }
  SecretDataWiper(const SecretDataWiper&) = delete;
  SecretDataWiper& operator=(const SecretDataWiper&) = delete;

 private:
  ContainerMessage* message_;
};

}  // namespace

int32_t initializePlugin(AppletAccessor applet, const char16_t* arguments, const HostInitRecord* init) noexcept {
  if (arguments == nullptr || init == nullptr) return 0;
  try {
    ProcessMessageManager& target = applet();
    // A second initialisation would register everything again and start a
    // second worker thread; the callbacks and log holders also stay as the
    // first call set them, while engine threads may be reading them.
    if (!target.claimInitialization()) {
      vosk::logEngine(20, u"", u"Initialize called again; ignored");
      return 0;
    }
    vosk::setLogHolder(vosk::LogModule::kEngine, init->log);
    // The level the host records holds from the first line on, and is set
    // before the worker thread starts, like the log holders.
    vosk::setLowestLogLevel(ProcessMessageManager::lowestLogLevelOf(arguments));
    vosk::logEngine(20, u"", u"WexaClient version %s", kVersion);
    platform::readDataFolderOverride();
    vosk::logEngine(30, u"", u"Initialize called: %s", arguments);
    (void)target.onInitialize(arguments, init);
  } catch (...) {
    // Nothing may cross the boundary; the applet logs what it knows.
  }
  return 0;
}

const char16_t* processPluginMessage(AppletAccessor applet, const HostMessageRecord* record,
                                     ReleaseTextFn* releaseSlot) noexcept {
  if (releaseSlot != nullptr) *releaseSlot = nullptr;
  if (!isDeliverableRecord(record)) return kInvalidArguments;
  try {
    ContainerMessage message = ContainerMessage::fromRecord(*record);
    const SecretDataWiper wiper(message);
    HandlerReply reply;
    (void)applet().onProcessMessage(message.name, message.data, reply, message);
    if (reply.staticText != nullptr) return reply.staticText;
    // Without a slot the host could never give a buffer back: it gets the
    // constant empty text instead of a leak.
    if (reply.text.empty() || releaseSlot == nullptr) return kEmptyReply;
    char16_t* buffer = heapCopy(reply.text);
    if (buffer == nullptr) return kEmptyReply;
    *releaseSlot = &releaseReplyText;
    return buffer;
  } catch (...) {
    return kEmptyReply;
  }
}

int32_t finalizePlugin(AppletAccessor applet, const char16_t* text) noexcept {
  if (text == nullptr) return 0;
  try {
    vosk::logEngine(30, u"", u"Finalize called: %s", text);
    (void)applet().onFinalize(text);
  } catch (...) {
  }
  return 0;
}

uint8_t releaseReplyText(const char16_t* text) noexcept {
  std::free(const_cast<char16_t*>(text));
  return 1;
}

}  // namespace zendrel::NotificationEngine
