/*
 * Holds the applet's identity, its host callbacks and its handler table, and routes messages in
 * both directions. onInitialize fills callbacks and identity; from then on onProcessMessage finds
 * the handler for a delivered name in handlers_. Outgoing messages are built by addressed,
 * completed with sender fields in sendMessage and handed to sendThroughHost. Messages to the
 * relative first need its name, which is asked of the core and cached. onFinalize empties all this
 * state again.
 */
#include "host/process_message_manager.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "host/host_components.h"
#include "platform/com.h"
#include "utils/log.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"ProcessMessageManager";
constexpr char16_t kAppletIdPath[] = u"//CommandLineArguments/appletID";
constexpr char16_t kAppletVersionPath[] = u"//CommandLineArguments/appletVersion";
constexpr char16_t kAppletInstanceIdPath[] = u"//CommandLineArguments/appletInstanceID";
constexpr char16_t kAppletDirPath[] = u"//CommandLineArguments/appletDIR";
constexpr char16_t kIsHighDpiPath[] = u"//CommandLineArguments/isHighDPI";
constexpr char16_t kLogLevelPath[] = u"//CommandLineArguments/logLevel";

// The lowest level the host records: a decimal number of at most three
// digits, blanks around it allowed; 0 (every line) for anything else.
int32_t lowestLevelFrom(const std::u16string& text) {
  const std::size_t begin = text.find_first_not_of(u" \t\r\n");
  if (begin == std::u16string::npos) return 0;
  // Cannot be npos here, since a non-blank character was found above; the + 1 makes end exclusive.
  const std::size_t end = text.find_last_not_of(u" \t\r\n") + 1;
  // The length is taken after trimming, so blanks do not count. Three digits limit the value to
  // 999, which keeps the sum below far from overflow.
  if (end - begin > 3) return 0;
  int32_t level = 0;
  for (std::size_t i = begin; i < end; ++i) {
    // One foreign character voids the whole text: "-5" and "1 0" both give 0, not a partial
    // number.
    if (text[i] < u'0' || text[i] > u'9') return 0;
    // For "120" level goes 1, 12, 120.
    level = level * 10 + (text[i] - u'0');
  }
  return level;
}

// Leaves the target name and version and the sender fields empty: callers set the target where one
// is needed, and sendMessage fills in the sender.
ContainerMessage addressed(const char16_t* targetType, const std::u16string& name, const std::u16string& data,
                           uint8_t oneWay) {
  ContainerMessage m;
  m.targetType = targetType;
  m.name = name;
  m.data = data;
  m.oneWay = oneWay;
  return m;
}

}  // namespace

int32_t ProcessMessageManager::lowestLogLevelOf(const std::u16string& arguments) {
  // Declared before the parser and therefore destroyed after it, so the apartment covers the
  // parser's whole life. Keep this order here and in the other methods that parse.
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  std::u16string level;
  // Arguments that do not parse and a missing logLevel both end in 0, the level that records every
  // line.
  if (!parser.initWithXMLString(arguments) || !parser.stringValueForXQuery(kLogLevelPath, level)) return 0;
  return lowestLevelFrom(level);
}

// The callbacks are copied before the XML is parsed, so malformed arguments still leave the applet
// able to send, only without an identity. The result is 1 in that case too.
int32_t ProcessMessageManager::onInitialize(const std::u16string& arguments, const HostInitRecord* init) {
  if (init != nullptr) {
    hostCallbacks_.sendMessage = init->sendMessage;
    hostCallbacks_.log = init->log;
    hostCallbacks_.word4 = init->word4;
    hostCallbacks_.word5 = init->word5;
    vosk::setLogHolder(vosk::LogModule::kUtils, init->log);
  }

  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  if (parser.initWithXMLString(arguments)) {
    (void)parser.stringValueForXQuery(kAppletIdPath, appletID_);
    (void)parser.stringValueForXQuery(kAppletVersionPath, appletVersion_);
    (void)parser.stringValueForXQuery(kAppletInstanceIdPath, appletInstanceID_);
    (void)parser.stringValueForXQuery(kAppletDirPath, appletDIR_);
    std::u16string highDpi;
    (void)parser.stringValueForXQuery(kIsHighDpiPath, highDpi);
    // Only the exact text "1" switches this on; a value such as "true" counts as false.
    isHighDPI_ = highDpi == u"1";
  }
  return 1;
}

int32_t ProcessMessageManager::onFinalize(const std::u16string& /*text*/) {
  handlers_.clear();
  // The table is emptied in place, so pointers from getHostCallbacks stay valid, and a later send
  // finds no callback and returns an empty reply.
  hostCallbacks_ = HostCallbacks{};
  isHighDPI_ = false;
  appletID_.clear();
  appletVersion_.clear();
  appletInstanceID_.clear();
  appletDIR_.clear();
  // Dropping the cached relative makes the next sendMessageToRelative ask the core again.
  relativeName_.clear();
  relativeVersion_.clear();
  // Stored last, so that code which reads false here finds the other members already cleared.
  initializationClaimed_.store(false);
  return 0;
}

// Looks the name up by exact, case-sensitive match. For an unknown name it returns false and
// leaves reply untouched.
bool ProcessMessageManager::onProcessMessage(const std::u16string& name, const std::u16string& data,
                                             HandlerReply& reply, const ContainerMessage& /*message*/) {
  const auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    vosk::logEngine(20, kComponent, u"WARN: %s message is not defined", name);
    return false;
  }
  // The handler fills a separate answer, so reply keeps its old content if the handler throws.
  HandlerReply answer = it->second(data);
  reply.text = std::move(answer.text);
  // Only the pointer is copied, and processPluginMessage returns it to the host without a release
  // routine. A handler must therefore point it at text that outlives the call, such as a constant.
  reply.staticText = answer.staticText;
  return true;
}

// The address is that of a member and stays the same for the manager's life. A sender that keeps
// it sees what onInitialize writes later.
const HostCallbacks* ProcessMessageManager::getHostCallbacks() const { return &hostCallbacks_; }

// Takes the message by value, so filling in the sender does not change the caller's copy. Each
// sender field is filled separately and only when empty: a message with its own sourceId but no
// version goes out with that id and appletVersion_.
void ProcessMessageManager::sendMessage(std::u16string& reply, ContainerMessage message) {
  if (message.sourceId.empty()) message.sourceId = appletID_;
  if (message.sourceVersion.empty()) message.sourceVersion = appletVersion_;
  if (message.sourceInstanceId.empty()) message.sourceInstanceId = appletInstanceID_;
  sendThroughHost(getHostCallbacks(), message, reply);
}

void ProcessMessageManager::sendToCore(std::u16string& reply, const std::u16string& name,
                                       const std::u16string& data) {
  sendMessage(reply, addressed(host_components::target_type::kCore, name, data, 0));
}

// Differs from sendToCore only in the oneWay flag of 1; whatever the host still answers is put in
// reply.
void ProcessMessageManager::sendToCoreOneWay(std::u16string& reply, const std::u16string& name,
                                             const std::u16string& data) {
  sendMessage(reply, addressed(host_components::target_type::kCore, name, data, 1));
}

void ProcessMessageManager::sendToContainer(std::u16string& reply, const std::u16string& name,
                                            const std::u16string& data) {
  sendMessage(reply, addressed(host_components::target_type::kContainer, name, data, 0));
}

void ProcessMessageManager::sendToContainerOneWay(std::u16string& reply, const std::u16string& name,
                                                  const std::u16string& data) {
  sendMessage(reply, addressed(host_components::target_type::kContainer, name, data, 1));
}

void ProcessMessageManager::sendToApplet(std::u16string& reply, const std::u16string& targetName,
                                         const std::u16string& targetVersion, const std::u16string& name,
                                         const std::u16string& data) {
  ContainerMessage m = addressed(host_components::target_type::kApplet, name, data, 0);
  m.targetName = targetName;
  m.targetVersion = targetVersion;
  sendMessage(reply, std::move(m));
}

void ProcessMessageManager::sendToAppletOneWay(std::u16string& reply, const std::u16string& targetName,
                                               const std::u16string& targetVersion, const std::u16string& name,
                                               const std::u16string& data) {
  ContainerMessage m = addressed(host_components::target_type::kApplet, name, data, 1);
  m.targetName = targetName;
  m.targetVersion = targetVersion;
  sendMessage(reply, std::move(m));
}

// The target stays open here because sendMessageToRelative sets it.
void ProcessMessageManager::sendToRelative(std::u16string& reply, const std::u16string& name,
                                           const std::u16string& data, uint8_t oneWay) {
  sendMessageToRelative(reply, addressed(host_components::target_type::kApplet, name, data, oneWay));
}

// Asks the core for the relative on the first call and reuses the answer afterwards. Only a
// non-empty name counts as known, so while relativeName_ is empty each call repeats the question.
void ProcessMessageManager::sendMessageToRelative(std::u16string& reply, ContainerMessage message) {
  if (relativeName_.empty()) {
    std::u16string relation;
    // Goes out through sendMessage with the core as target, so it does not come back into this
    // method. It is a two-way request because the answer is parsed below.
    sendToCore(relation, host_components::core::kGetAppletRelation, u"");
    [[maybe_unused]] const platform::ScopedComApartment apartment;
    vosk::XMLParser parser;
    vosk::XmlNode root;
    if (!relation.empty() && parser.initWithXMLString(relation) && parser.getRootNode(root)) {
      const vosk::StringMap children = parser.getMapFromNode(root);
      if (const auto it = children.find(host_components::core::kRelativeName); it != children.end()) {
        relativeName_ = it->second;
      }
      if (const auto it = children.find(host_components::core::kRelativeVersion); it != children.end()) {
        relativeVersion_ = it->second;
      }
    }
  }
  // Overwrites any target the caller had set. If the core gave no usable answer, the message is
  // still sent, with the name left empty.
  message.targetName = relativeName_;
  message.targetVersion = relativeVersion_;
  sendMessage(reply, std::move(message));
}

void ProcessMessageManager::registerHandler(const std::u16string& name, MessageHandler handler) {
  // A second registration under the same name replaces the first handler, so one name has at most
  // one handler.
  handlers_.insert_or_assign(name, std::move(handler));
}

}  // namespace zendrel::NotificationEngine
