#include "plugin_host.h"

#include <dlfcn.h>
#include <pugixml.hpp>
#include <pwd.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "log_sink.h"
#include "text.h"

namespace wexa_dbus {
namespace {

constexpr char16_t kEmpty[] = u"";
constexpr std::size_t kMaxWaitingSends = 100000;

// Names of the host's components and of the messages exchanged with them.
constexpr char16_t kApplet[] = u"Applet";
constexpr char16_t kCmdCtr[] = u"CmdCtr";
constexpr char16_t kGetUserProfileXml[] = u"GetUserProfileXml";
constexpr char16_t kRegisterMsg[] = u"ZAMP.CmdCntr.registerMsg";
constexpr char16_t kGetConfigParamRequest[] = u"zamp.app.GetConfigParamRequest";
constexpr char kServerUrlAnswerName[] = "zamp.notifications.GetConfigParamResponse";
constexpr char kServerConfigAnswerName[] = "zamp.notifications.GetServerConfigXml";
constexpr char16_t kUncEngine[] = u"UNCEngine";
constexpr char16_t kContainerObserver[] = u"K4Container_BL";
constexpr char16_t kSessionState[] = u"zamp.notifications.SessionState";
constexpr char16_t kAnalytics[] = u"Analytics_CoreExt";
constexpr char16_t kCore[] = u"Core";
constexpr char16_t kRequestMessageName[] = u"zamp.notifications";
constexpr char16_t kAppletId[] = u"WexaClient";

std::atomic<PluginHost*> g_host{nullptr};

std::u16string textOf(const char16_t* p) { return p != nullptr ? std::u16string(p) : std::u16string(); }

const char16_t* sendTrampoline(const HostMessageRecord* record, ReleaseTextFn* slot) {
  if (slot != nullptr) *slot = nullptr;
  PluginHost* host = g_host.load();
  if (host == nullptr || record == nullptr) return kEmpty;
  return host->onSend(*record);
}

// The engine's formats take %s (UTF-16), %d, %x, %llu and %%.
std::u16string formatEngineLine(const char16_t* format, va_list ap) {
  std::u16string out;
  if (format == nullptr) return out;
  char buf[32];
  const auto appendAscii = [&out](const char* s, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char16_t>(s[i]);
  };
  for (const char16_t* p = format; *p != 0; ++p) {
    if (*p != u'%') {
      out += *p;
      continue;
    }
    if (p[1] == u'%') {
      out += u'%';
      ++p;
    } else if (p[1] == u's') {
      const char16_t* s = va_arg(ap, const char16_t*);
      out += s != nullptr ? s : u"(null)";
      ++p;
    } else if (p[1] == u'd') {
      appendAscii(buf, std::snprintf(buf, sizeof buf, "%d", va_arg(ap, int32_t)));
      ++p;
    } else if (p[1] == u'x') {
      appendAscii(buf, std::snprintf(buf, sizeof buf, "%x", va_arg(ap, uint32_t)));
      ++p;
    } else if (p[1] == u'l' && p[2] == u'l' && p[3] == u'u') {
      appendAscii(buf, std::snprintf(buf, sizeof buf, "%llu", va_arg(ap, unsigned long long)));
      p += 3;
    } else {
      // The types of the values that follow are unknown: stop reading them.
      out += p;
      break;
    }
  }
  return out;
}

void logTrampoline(int32_t level, const char16_t* module, const char16_t* component, const char16_t*,
                   const char16_t*, const char16_t* format, ...) {
  LogSink& sink = LogSink::instance();
  if (!sink.enabled(level)) return;
  va_list ap;
  va_start(ap, format);
  const std::u16string text = formatEngineLine(format, ap);
  va_end(ap);
  sink.writeText(level, utf8(textOf(module)), utf8(textOf(component)), utf8(text));
}

std::u16string xmlText(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return utf16(out.str());
}

}  // namespace

PluginHost::User PluginHost::unixUser() {
  User user;
  const uid_t uid = ::getuid();
  user.id = std::to_string(uid);
  if (const passwd* pw = ::getpwuid(uid); pw != nullptr && pw->pw_name != nullptr) user.name = pw->pw_name;
  return user;
}

PluginHost::PluginHost(HostConfig config, User user) : config_(std::move(config)), user_(std::move(user)) {
  pugi::xml_document doc;
  pugi::xml_node profile = doc.append_child("profileData");
  profile.append_child("Name").text().set(user_.name.c_str());
  profile.append_child("Email");
  profile.append_child("UserID").text().set(user_.id.c_str());
  // No access token: there is no server to present one to.
  profile.append_child("AccessToken");
  profile.append_child("RVXGuid");
  profile_ = xmlText(doc);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PluginHost::~PluginHost() {
  shutdown();
  PluginHost* self = this;
  (void)g_host.compare_exchange_strong(self, nullptr);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  // The library stays loaded: the engine's process-wide objects go with the
  // process.
}

bool PluginHost::load(const std::string& path, std::string& error) {
  if (wakeFd_ < 0) {
    error = "eventfd: " + std::string(std::strerror(errno));
    return false;
  }
  PluginHost* expected = nullptr;
  if (!g_host.compare_exchange_strong(expected, this)) {
    error = "one plug-in host per process";
    return false;
  }
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error = why != nullptr ? why : "dlopen failed";
    return false;
  }
  initialize_ = reinterpret_cast<decltype(initialize_)>(::dlsym(handle_, "initialize"));
  processMessage_ = reinterpret_cast<decltype(processMessage_)>(::dlsym(handle_, "processMessage"));
  finalize_ = reinterpret_cast<decltype(finalize_)>(::dlsym(handle_, "finalize"));
  if (initialize_ == nullptr || processMessage_ == nullptr || finalize_ == nullptr) {
    error = path + ": not the plug-in (initialize, processMessage or finalize missing)";
    return false;
  }
  return true;
}

void PluginHost::start() {
  if (started_ || processMessage_ == nullptr) return;
  pugi::xml_document args;
  pugi::xml_node root = args.append_child("CommandLineArguments");
  root.append_child("appletID").text().set("WexaClient");
  root.append_child("appletVersion").text().set("1.0.0");
  root.append_child("appletInstanceID").text().set("{3E0D8B52-7C1A-4F6E-9A55-0D8B5D1B0001}");
  root.append_child("appletDIR");
  root.append_child("isHighDPI").text().set("0");
  // Container events and configuration answers come from this host alone:
  // the engine takes host messages from no other sender.
  root.append_child("hostSenderIds").text().set(utf8(kHostSourceId).c_str());
  // The engine writes, and builds, no line that the sink would drop.
  root.append_child("logLevel").text().set(LogSink::instance().minimumLevel());
  const HostInitRecord init = {0, &sendTrampoline, &logTrampoline, 0, 0};
  (void)initialize_(xmlText(args).c_str(), &init);
  started_ = true;
  (void)deliver(u"StartUp", u"");
  (void)deliver(u"SignInComplete", u"");
  // The sign-in asked for both configuration parameters: answer them before
  // any caller's request reaches the engine.
  deliverDeferred();
  LogSink::instance().write(30, "dbus-host", "PluginHost", "signed in Unix user %s", user_.id.c_str());
}

bool PluginHost::deliverRequest(const std::string& xml) {
  if (!started_ || stopped_) return false;
  return deliver(kRequestMessageName, utf16(xml)).empty();
}

void PluginHost::shutdown() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  (void)deliver(u"ShuttingDown", u"");
  (void)finalize_(u"wexa-dbus-host is stopping");
}

std::u16string PluginHost::deliver(const std::u16string& name, const std::u16string& data) {
  HostMessageRecord r;
  std::memset(&r, 0, sizeof r);
  r.version = 3;
  r.targetType = kApplet;
  r.targetName = kAppletId;
  r.targetVersion = kEmpty;
  r.targetInstanceId = kEmpty;
  r.sourceId = kHostSourceId;
  r.sourceVersion = kHostSourceVersion;
  r.sourceInstanceId = kEmpty;
  r.name = name.c_str();
  r.data = data.c_str();
  r.flagB = 1;
  r.extra = kEmpty;
  ReleaseTextFn release = nullptr;
  const char16_t* reply = processMessage_(&r, &release);
  std::u16string text = textOf(reply);
  if (release != nullptr && reply != nullptr) (void)release(reply);
  return text;
}

const char16_t* PluginHost::onSend(const HostMessageRecord& r) {
  const std::u16string targetType = textOf(r.targetType);
  const std::u16string targetName = textOf(r.targetName);
  const std::u16string name = textOf(r.name);
  LogSink& log = LogSink::instance();

  if (name == kGetUserProfileXml) return profile_.c_str();
  if (targetName == kContainerObserver && name == kSessionState) {
    // Where the engine's session stands: a sign-in that failed is worth a
    // line above the engine's own.
    pugi::xml_document doc;
    if (doc.load_string(utf8(textOf(r.data)).c_str())) {
      const std::string state = doc.select_node("/session-state/state").node().text().as_string();
      const std::string reason = doc.select_node("/session-state/reason").node().text().as_string();
      if (state == "sign-in-failed") {
        log.write(40, "dbus-host", "PluginHost", "the engine could not sign the user in: %s", reason.c_str());
      } else {
        log.write(30, "dbus-host", "PluginHost", "session: %s", state.c_str());
      }
    }
    return kEmpty;
  }
  if (targetType == kCmdCtr && name == kRegisterMsg) return kEmpty;
  if (targetType == kCmdCtr && name == kGetConfigParamRequest) {
    pugi::xml_document doc;
    if (!doc.load_string(utf8(textOf(r.data)).c_str())) return kEmpty;
    const std::string key = doc.select_node("//request/key").node().text().as_string();
    const std::string answerName = doc.select_node("//request/responseMessageName").node().text().as_string();
    // Only the two answers the host knows are ever delivered, whatever name
    // the request asks for.
    Deferred d;
    if (key == "NEServerURL" && answerName == kServerUrlAnswerName) {
      d = {utf16(answerName), utf16(config_.serverUrlAnswer())};
    } else if (key == "NEServerConfigXML" && answerName == kServerConfigAnswerName) {
      d = {utf16(answerName), utf16(config_.serverConfigAnswer())};
    } else {
      log.write(40, "dbus-host", "PluginHost", "configuration request for an unknown parameter: %s", key.c_str());
      return kEmpty;
    }
    {
      const std::lock_guard<std::mutex> lock(mu_);
      deferred_.push_back(std::move(d));
    }
    wake();
    return kEmpty;
  }
  if (targetName == kUncEngine) {
    // No server stands behind this host: what the engine tells the
    // notification component is accepted and dropped.
    log.write(10, "dbus-host", "PluginHost", "UNCEngine: %s accepted and dropped", utf8(name).c_str());
    return kEmpty;
  }
  if (targetName == kAnalytics || targetType == kCore) return kEmpty;

  // An observer's message: signal, list, error or acknowledgement.
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (sends_.size() >= kMaxWaitingSends) {
      if (!sendsOverflowed_) log.write(40, "dbus-host", "PluginHost", "too many waiting messages: dropping");
      sendsOverflowed_ = true;
      return kEmpty;
    }
    sends_.push_back({utf8(name), utf8(textOf(r.data))});
  }
  wake();
  return kEmpty;
}

void PluginHost::wake() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void PluginHost::deliverDeferred() {
  std::deque<Deferred> deferred;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    deferred.swap(deferred_);
  }
  // Delivered here, never from inside the send callback, so that the engine
  // is not re-entered while it sends.
  if (stopped_) return;
  for (const Deferred& d : deferred) (void)deliver(d.name, d.data);
}

std::vector<EngineSend> PluginHost::takeSends() {
  uint64_t count = 0;
  (void)!::read(wakeFd_, &count, sizeof count);
  deliverDeferred();
  std::vector<EngineSend> sends;
  const std::lock_guard<std::mutex> lock(mu_);
  sends.assign(std::make_move_iterator(sends_.begin()), std::make_move_iterator(sends_.end()));
  sends_.clear();
  sendsOverflowed_ = false;
  return sends;
}

}  // namespace wexa_dbus
