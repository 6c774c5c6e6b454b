#include "state/configuration_manager.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/com.h"
#include "state/ne_global_data.h"
#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/xml_parser.h"

#ifndef WEXA_DEFAULT_SERVER_BASE_URL
#error "WEXA_DEFAULT_SERVER_BASE_URL must be set by the build"
#endif

namespace zendrel::NotificationEngine {
namespace {

constexpr std::string_view kBaseUrlSetting = WEXA_DEFAULT_SERVER_BASE_URL;
static_assert(kBaseUrlSetting.starts_with("https://") && kBaseUrlSetting.size() > 8,
              "WEXA_DEFAULT_SERVER_BASE_URL must be an https URL");
static_assert(!kBaseUrlSetting.ends_with("/"), "WEXA_DEFAULT_SERVER_BASE_URL must not end with '/'");

constexpr char16_t kComponent[] = u"ConfigurationHandler";
constexpr char16_t kServerUri[] = u"/wexa/v1/notifications";
constexpr char16_t kServerUriLongPoll[] = u"/wexa/v2/notifications/longpoll";
constexpr char16_t kConfigParamQuery[] = u"//notification-configuration/config-params/config-param";
constexpr char16_t kRootQuery[] = u"//notification-configuration";

struct IntDefault {
  const char16_t* name;
  int32_t value;
};

// In the order they are stored.
constexpr std::array<IntDefault, 11> kIntDefaults = {{
    {u"NEStorageLimit", 1000},
    {u"NEDispatchLimit", 100},
    {u"NEPollingInterval", 60},
    {u"NEFetchingInterval", 10},
    {u"NEPersistLimit", 1200},
    {u"NEDBPurgingTriggerLimit", 1500},
    {u"NEMaxLocalDbRecordsFetchLimit", 100},
    {u"NEPageSize", 10},
    {u"NEPayloadSize", 8192},
    {u"NELongPollEnabled", 1},
    {u"NELongPollTimeout", 900},
}};

bool equalsInfIgnoringCase(const std::u16string& text) {
  if (text.size() != 3) return false;
  const auto upper = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; };
  return upper(text[0]) == u'I' && upper(text[1]) == u'N' && upper(text[2]) == u'F';
}

std::u16string valueOr(const vosk::StringMap& map, const std::u16string& key) {
  const auto it = map.find(key);
  return it == map.end() ? std::u16string() : it->second;
}

}  // namespace

const std::u16string& defaultServerBaseUrl() {
  static const std::u16string kBaseUrl = vosk::toWide(kBaseUrlSetting);
  return kBaseUrl;
}

const std::u16string& defaultServerUrl() {
  static const std::u16string kUrl = defaultServerBaseUrl() + kServerUri;
  return kUrl;
}

int32_t parseConfigInt(const std::u16string& text) {
  // Base 10 only: white space, a sign, digits up to the first other
  // character; out-of-range text saturates, as a 64-bit reading does.
  const std::string utf8 = vosk::toUtf8(text);
  const int64_t value = std::strtoll(utf8.c_str(), nullptr, 10);
  // The low 32 bits, as the engine has always read its limits.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

ConfigurationManager::ConfigurationManager() : serverUrl_(defaultServerUrl()) {}

void ConfigurationManager::setParameterLocked(const std::u16string& name, std::u16string value) {
  parameters_[name] = std::move(value);
}

bool ConfigurationManager::setDefaultConfiguration() {
  platform::CriticalSectionLock guard(lock_);
  setDefaultsLocked();
  return true;
}

bool ConfigurationManager::setDefaultConfigurationIfPending() {
  platform::CriticalSectionLock guard(lock_);
  // Tested under the lock that applyServerConfigurationXml clears the flag
  // under: a reset never undoes a server document that is being applied.
  if (!NEGlobalData::instance().configurationPending.load()) return false;
  setDefaultsLocked();
  return true;
}

void ConfigurationManager::setDefaultsLocked() {
  parameters_.clear();
  for (const IntDefault& d : kIntDefaults) {
    setParameterLocked(d.name, vosk::toWide(std::to_string(d.value)));
  }
  NEGlobalData::instance().setLongPollEnabledLocal(true);
  setParameterLocked(u"NEMaxNotificationFetchCountLimit", u"INF");
  setParameterLocked(u"NEServerURL", serverUrl_);
  setParameterLocked(u"version", u"1");
  setParameterLocked(u"NEServerBaseURL", defaultServerBaseUrl());
  setParameterLocked(u"NEServerURI", kServerUri);
  setParameterLocked(u"NEServerURILongPoll", kServerUriLongPoll);

  vosk::logEngine(10, kComponent, u"Setting default Configuration Parameters");
  for (const auto& [name, value] : parameters_) {
    vosk::logEngine(10, kComponent, u"Parameter \"%s\" = \"%s\"", name, value);
  }
}

bool ConfigurationManager::applyConfigurationXml(const std::u16string& xml) { return apply(xml, false); }

bool ConfigurationManager::applyServerConfigurationXml(const std::u16string& xml) { return apply(xml, true); }

bool ConfigurationManager::apply(const std::u16string& xml, bool fromServer) {
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  if (!parser.initWithXMLString(xml)) {
    vosk::logEngine(50, kComponent, u"Could not create the xml from the arguments xml data");
    return false;
  }

  NEGlobalData& global = NEGlobalData::instance();
  platform::CriticalSectionLock guard(lock_);
  size_t count = 0;
  const vosk::XmlNodeList params = parser.getNodeListForXQuery(kConfigParamQuery, &count);
  // Once the host's server configuration has been applied, later documents
  // (the copy stored with the user, for one) no longer change parameters.
  if (global.configurationPending.load()) {
    for (size_t i = 0; i < count; ++i) {
      const vosk::XmlNode node = parser.getNodeAtIndexFromNodeList(params, i);
      if (node.empty()) {
        vosk::logEngine(40, kComponent, u"getNodeAtIndexFromNodeList returns null");
        continue;
      }
      const std::u16string name = valueOr(parser.getAttrsMapOfNode(node), u"key");
      const std::u16string value = valueOr(parser.getMapOfNode(node), u"config-param");
      const auto it = parameters_.find(name);
      if (it == parameters_.end()) {
        parameters_.emplace(name, value);
      } else {
        if (name == u"NELongPollEnabled" && value == u"1") global.setLongPollEnabledLocal(true);
        it->second = value;
      }
      vosk::logEngine(30, kComponent, u"Parameter \"%s\" = \"%s\"", name, value);
    }
  }

  const vosk::XmlNode root = parser.getNodeForXQuery(kRootQuery);
  if (root.empty()) {
    vosk::logEngine(50, kComponent, u"getAttrsMapOfNode: returns null while parsing ConfigVersion");
    return false;
  }
  const std::u16string version = valueOr(parser.getAttrsMapOfNode(root), u"version");
  setParameterLocked(u"version", version);
  vosk::logEngine(30, kComponent, u"Parameter \"%s\" = \"%s\"", std::u16string(u"version"), version);
  if (fromServer) global.configurationPending.store(false);
  return true;
}

int32_t ConfigurationManager::getIntValue(const std::u16string& name) {
  std::u16string value;
  {
    platform::CriticalSectionLock guard(lock_);
    value = parameters_.try_emplace(name).first->second;
  }
  if (equalsInfIgnoringCase(value)) return kUnlimited;
  return parseConfigInt(value);
}

void ConfigurationManager::resetForRestart() {
  platform::CriticalSectionLock guard(lock_);
  parameters_.clear();
  serverUrl_ = defaultServerUrl();
}

void ConfigurationManager::setServerUrl(const std::u16string& url) {
  platform::CriticalSectionLock guard(lock_);
  vosk::logEngine(10, kComponent, u"redirecting server url to: %s", url);
  serverUrl_ = url;
  setParameterLocked(u"NEServerURL", url);
}

std::optional<std::u16string> ConfigurationManager::stringValue(const std::u16string& name) const {
  platform::CriticalSectionLock guard(lock_);
  const auto it = parameters_.find(name);
  if (it == parameters_.end()) return std::nullopt;
  return it->second;
}

std::u16string ConfigurationManager::serverUrl() const {
  platform::CriticalSectionLock guard(lock_);
  return serverUrl_;
}

std::map<std::u16string, std::u16string> ConfigurationManager::parameters() const {
  platform::CriticalSectionLock guard(lock_);
  return parameters_;
}

}  // namespace zendrel::NotificationEngine
