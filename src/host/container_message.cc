/*
 * Converts messages between the owning form and the host's pointer record, and performs the send
 * itself. Inbound, a record has to pass isDeliverableRecord before fromRecord copies its texts.
 * Outbound, sendThroughHost lets toRecord point into the message, calls the host, copies the
 * answer and has HostAnswer give the original back.
 */
#include "host/container_message.h"

#include "crypt/secret_bytes.h"

namespace zendrel::NotificationEngine {

ContainerMessage ContainerMessage::fromRecord(const HostMessageRecord& record) {
  // Starts from the member defaults, so a version 1 record ends up with an empty extra and with
  // requestorFlag, flagE and flagF at 0.
  ContainerMessage m;
  m.targetType = record.targetType;
  m.targetName = record.targetName;
  m.targetVersion = record.targetVersion;
  m.targetInstanceId = record.targetInstanceId;
  m.sourceId = record.sourceId;
  m.sourceVersion = record.sourceVersion;
  m.sourceInstanceId = record.sourceInstanceId;
  m.name = record.name;
  m.data = record.data;
  m.oneWay = record.oneWay;
  m.flagB = record.flagB;
  m.flagC = record.flagC;
  // A record of an older layout ends before these fields: whatever lies
  // behind it belongs to the host and is never read.
  if (record.version > 1) {
    // isDeliverableRecord does not check extra, so it may be null here, and assigning a null
    // pointer to a string is undefined behaviour.
    if (record.extra != nullptr) m.extra = record.extra;
    m.requestorFlag = record.requestorFlag;
  }
  if (record.version > 2) {
    m.flagE = record.flagE;
    m.flagF = record.flagF;
  }
  return m;
}

HostMessageRecord ContainerMessage::toRecord() const {
  HostMessageRecord r{};
  r.version = kSentVersion;
  // c_str() is never null, so an empty member reaches the host as an empty text, not as a null
  // pointer.
  r.targetType = targetType.c_str();
  r.targetName = targetName.c_str();
  r.targetVersion = targetVersion.c_str();
  r.targetInstanceId = targetInstanceId.c_str();
  r.sourceId = sourceId.c_str();
  r.sourceVersion = sourceVersion.c_str();
  r.sourceInstanceId = sourceInstanceId.c_str();
  r.name = name.c_str();
  r.data = data.c_str();
  r.oneWay = oneWay;
  r.flagB = flagB;
  r.flagC = flagC;
  r.extra = extra.c_str();
  r.requestorFlag = requestorFlag;
  r.flagE = flagE;
  r.flagF = flagF;
  return r;
}

bool ContainerMessage::carriesSecret(const std::u16string& name) {
  return name == host_components::container_event::kProxyCredentialsUpdated;
}

void ContainerMessage::wipeData() { wipeText(data); }

bool isDeliverableRecord(const HostMessageRecord* record) {
  return record != nullptr && record->targetType != nullptr && record->targetName != nullptr &&
         record->targetVersion != nullptr && record->targetInstanceId != nullptr &&
         record->sourceId != nullptr && record->sourceVersion != nullptr &&
         record->sourceInstanceId != nullptr && record->name != nullptr && record->data != nullptr;
}

namespace {

// Calls the host's release routine once when the answer is done with, also
// when copying it fails.
class HostAnswer {
 public:
  HostAnswer(const char16_t* text, ReleaseTextFn release) : text_(text), release_(release) {}
  ~HostAnswer() {
    // A null answer is not released, even if the host filled the release slot.
    if (text_ != nullptr && release_ != nullptr) release_(text_);
  }
  HostAnswer(const HostAnswer&) = delete;
  HostAnswer& operator=(const HostAnswer&) = delete;

 private:
  const char16_t* text_;
  ReleaseTextFn release_;
};

}  // namespace

void sendThroughHost(const HostCallbacks* callbacks, const ContainerMessage& message, std::u16string& reply) {
  // Cleared before the early return, so the caller's old text never looks like an answer. For the
  // same reason reply must not be one of the message's own texts.
  reply.clear();
  if (callbacks == nullptr || callbacks->sendMessage == nullptr) return;
  const HostMessageRecord record = message.toRecord();
  ReleaseTextFn release = nullptr;
  const char16_t* answer = callbacks->sendMessage(&record, &release);
  // The destructor runs at the end of the function, after the copy below has read the host's text.
  const HostAnswer guard(answer, release);
  if (answer != nullptr) reply.assign(answer);
}

}  // namespace zendrel::NotificationEngine
