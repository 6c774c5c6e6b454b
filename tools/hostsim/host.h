// hostsim::Host: a desktop host in a test. It loads the real plug-in (or
// takes three entry points of the test's own), hands it the callback table,
// delivers messages, records every message the engine sends and every log
// line it writes, and answers sends from scripted replies.
//
//   hostsim::Host host;
//   ASSERT_TRUE(host.load()) << host.loadError();
//   host.initialize(hostsim::argumentsXml());
//   host.setReply(u"K4Container_BL", u"GetUserProfileXml", hostsim::ScriptedReply::owned(profileXml));
//   const hostsim::Reply r = host.deliver({.name = u"SignInComplete"});
//   EXPECT_EQ(r.text, u"Success");
//   auto sent = host.waitForMessage(hostsim::sentTo(u"UNCEngine", u"RegisterObservers"), 5s);
//   ASSERT_TRUE(sent);
//   EXPECT_EQ(sent->xml().text("//type"), u"chat");
//
// The host's callbacks are plain C functions, so there is one Host per
// process at a time (a second one throws std::logic_error). All members may
// be called from any thread; the engine calls back from its own threads.
#ifndef WEXA_TOOLS_HOSTSIM_HOST_H_
#define WEXA_TOOLS_HOSTSIM_HOST_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/xml.h"
#include "wexaclient/host.h"

namespace hostsim {

using namespace std::chrono_literals;

// The ten texts of a record, for Message::nullTexts and SentMessage::nullTexts.
enum class TextField : uint8_t {
  kTargetType,
  kTargetName,
  kTargetVersion,
  kTargetInstanceId,
  kSourceId,
  kSourceVersion,
  kSourceInstanceId,
  kName,
  kData,
  kExtra,
};
[[nodiscard]] constexpr uint16_t bit(TextField f) { return static_cast<uint16_t>(1u << static_cast<unsigned>(f)); }
[[nodiscard]] const char* fieldName(TextField f);

// A message in either direction, fields in record order. As a delivery:
// only the fields that the record's version holds are written; the rest of
// the record is filled with garbage (0xA5 bytes), as memory behind an older
// host's shorter record would be. Texts named in nullTexts go out as null
// pointers.
struct Message {
  int32_t version = 3;
  std::u16string targetType = u"Applet";
  std::u16string targetName{};
  std::u16string targetVersion{};
  std::u16string targetInstanceId{};
  std::u16string sourceId{};
  std::u16string sourceVersion{};
  std::u16string sourceInstanceId{};
  std::u16string name{};
  std::u16string data{};
  uint8_t oneWay = 0;
  uint8_t flagB = 1;
  uint8_t flagC = 0;
  std::u16string extra{};
  uint8_t requestorFlag = 0;
  uint8_t flagE = 0;
  uint8_t flagF = 0;
  uint16_t nullTexts = 0;

  // The data parsed as XML.
  [[nodiscard]] Xml xml() const { return Xml::parse(data); }
};

// The boundary record of a delivery, owning its texts; rebuilt by each
// call of record().
class DeliveryRecord {
 public:
  explicit DeliveryRecord(Message message);
  DeliveryRecord(const DeliveryRecord&) = delete;
  DeliveryRecord& operator=(const DeliveryRecord&) = delete;
  [[nodiscard]] const HostMessageRecord* record() const { return record_.get(); }

 private:
  Message message_;
  std::unique_ptr<HostMessageRecord> record_;
};

// What the host answers one send with: a null pointer, constant text that
// the host keeps, or a heap copy that comes with the host's release routine.
struct ScriptedReply {
  enum class Kind { kNull, kConstant, kOwned };
  Kind kind = Kind::kNull;
  std::u16string text;

  [[nodiscard]] static ScriptedReply null() { return {}; }
  [[nodiscard]] static ScriptedReply constant(std::u16string text) { return {Kind::kConstant, std::move(text)}; }
  [[nodiscard]] static ScriptedReply owned(std::u16string text) { return {Kind::kOwned, std::move(text)}; }
};
[[nodiscard]] const char* kindName(ScriptedReply::Kind kind);

// One message the engine handed to the send callback, decoded.
struct SentMessage : Message {
  uint64_t sequence = 0;  // shared with LogLine: orders sends and log lines
  uint8_t padding0 = 0;
  uint8_t padding1 = 0;
  bool releaseSlotWasNull = true;  // the engine cleared the slot before the call
  bool hadReleaseSlot = true;      // the engine passed a slot at all
  ScriptedReply answer;            // what the host answered
  std::thread::id thread;
};

// One call of the logging callback.
struct LogLine {
  uint64_t sequence = 0;
  int32_t level = 0;
  std::u16string module;
  std::u16string component;
  std::u16string reserved1;
  std::u16string reserved2;
  std::u16string format;
  std::u16string text;        // the format with its values filled in
  bool formatError = false;   // an unknown conversion; text ends there
  std::thread::id thread;
};

// The answer of one processMessage call. For an owned reply the host has
// copied the text and called the release routine once (releaseResult).
struct Reply {
  bool null = false;
  std::u16string text;
  bool owned = false;
  const char16_t* pointer = nullptr;  // as returned; dangling once an owned reply is released
  uint8_t releaseResult = 0;
  // processMessage returned with the release slot as the host had filled it
  // before the call: the engine did not clear it.
  bool slotNotCleared = false;
};

// The arguments document of initialize.
struct Arguments {
  std::u16string appletID = u"WexaClient";
  std::u16string appletVersion = u"1.0.0";
  std::u16string appletInstanceID = u"{6A1C4B1E-0000-4000-8000-000000000001}";
  std::u16string appletDIR = u"/opt/wexaclient";
  std::u16string isHighDPI = u"0";
  // The senders the engine accepts host messages from; left out of the
  // document when unset (the engine then accepts any sender).
  std::optional<std::u16string> hostSenderIds{};
  // The lowest log level the host records; left out when unset (the engine
  // then writes every line).
  std::optional<std::u16string> logLevel{};
};

// The sender id with which a host built on hostsim sends the container's
// events and the command centre's answers, and the accepted host senders
// that name it.
inline constexpr char16_t kHostSenderId[] = u"K4Container";
// Arguments whose hostSenderIds name kHostSenderId.
[[nodiscard]] Arguments checkedHostArguments();
[[nodiscard]] std::u16string argumentsXml(const Arguments& arguments = {});

// Which callbacks initialize hands over, and the words the engine ignores.
struct InitOptions {
  bool sendCallback = true;
  bool logCallback = true;
  uintptr_t word1 = 0x1111;
  uintptr_t word4 = 0x4444;
  uintptr_t word5 = 0x5555;
};

// The three exports, from the plug-in or from the test itself.
struct EntryPoints {
  int32_t (*initialize)(const char16_t*, const HostInitRecord*) = nullptr;
  const char16_t* (*processMessage)(const HostMessageRecord*, ReleaseTextFn*) = nullptr;
  int32_t (*finalize)(const char16_t*) = nullptr;
};

// $WEXA_PLUGIN when set, else the plug-in of this build.
[[nodiscard]] std::string defaultPluginPath();

using MessagePredicate = std::function<bool(const SentMessage&)>;
using LogPredicate = std::function<bool(const LogLine&)>;

class Host {
 public:
  Host();
  // Delivers "ShuttingDown" and calls finalize when the plug-in was
  // initialised and not shut down (see setAutoShutdown). The library stays
  // loaded: it is unloaded with the process.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The Host of this process, or null.
  [[nodiscard]] static Host* current();

  // dlopen (RTLD_NOW | RTLD_LOCAL) of a private copy of the file and look up
  // the three exports, so that every Host of a process starts with the
  // plug-in's process-wide objects new, as a new host process would. False
  // with loadError() set on failure.
  [[nodiscard]] bool load(const std::string& path = defaultPluginPath());
  // Uses entry points of the test's own instead of a plug-in.
  void attach(const EntryPoints& entryPoints);
  [[nodiscard]] bool loaded() const;
  [[nodiscard]] const std::string& loadError() const;

  // The exports. The Raw forms pass their arguments through unchanged.
  int32_t initialize(const std::u16string& arguments, const InitOptions& options = {});
  int32_t initializeRaw(const char16_t* arguments, const HostInitRecord* init);
  Reply deliver(const Message& message);
  const char16_t* processRaw(const HostMessageRecord* record, ReleaseTextFn* releaseSlot);
  int32_t finalize(const std::u16string& text = u"");
  int32_t finalizeRaw(const char16_t* text);
  // Delivers "ShuttingDown", then finalize. Returns the reply.
  Reply shutdown();
  void setAutoShutdown(bool on);

  // The callback table that initialize hands over.
  [[nodiscard]] HostInitRecord initRecord(const InitOptions& options = {}) const;

  // Scripted replies, keyed by (target name, message name); "*" matches any.
  // Lookup: one-shot replies in the order queued, then a responder, then a
  // standing reply; exact keys before (*, name), (target, *) and (*, *);
  // the default reply (constant empty text at first) when nothing matches.
  void setReply(const std::u16string& targetName, const std::u16string& name, ScriptedReply reply);
  void queueReply(const std::u16string& targetName, const std::u16string& name, ScriptedReply reply);
  // Called outside the host's lock on the sending thread.
  void setResponder(const std::u16string& targetName, const std::u16string& name,
                    std::function<ScriptedReply(const SentMessage&)> responder);
  void setDefaultReply(ScriptedReply reply);
  void clearReplies();

  // Records, in the order they arrived.
  [[nodiscard]] std::vector<SentMessage> messages() const;
  [[nodiscard]] std::vector<LogLine> logLines() const;
  [[nodiscard]] std::vector<SentMessage> messages(const MessagePredicate& predicate, uint64_t from = 0) const;
  [[nodiscard]] std::vector<LogLine> logLines(const LogPredicate& predicate, uint64_t from = 0) const;
  // The sequence number the next record will get: pass it as `from` to see
  // only what comes after this point.
  [[nodiscard]] uint64_t mark() const;
  void clearRecords();

  // The first record with sequence >= from that matches, waiting at most
  // `timeout` for it to arrive. Predicates run under the host's lock and
  // must not call the host.
  std::optional<SentMessage> waitForMessage(const MessagePredicate& predicate,
                                            std::chrono::milliseconds timeout = 5s, uint64_t from = 0);
  std::optional<LogLine> waitForLog(const LogPredicate& predicate, std::chrono::milliseconds timeout = 5s,
                                    uint64_t from = 0);
  // Waits until `count` matching messages have arrived; false on timeout.
  bool waitForMessageCount(const MessagePredicate& predicate, std::size_t count,
                           std::chrono::milliseconds timeout = 5s, uint64_t from = 0);

  // Owned replies of the host that the engine has not released yet.
  [[nodiscard]] std::size_t outstandingOwnedReplies() const;
  // Releases of a pointer the host did not hand out, or handed out and got
  // back already.
  [[nodiscard]] std::size_t releaseFaults() const;

  // Called for every record right after it is recorded, on the thread of the
  // callback, one at a time.
  void setObserver(std::function<void(const SentMessage&)> onSent, std::function<void(const LogLine&)> onLog);
  // Called for every log line that matches `predicate`, after it is
  // recorded, on the logging thread and outside every lock of the host, so
  // that a test can hold that thread at a point it logs while other threads
  // go on (calling the host included). Replaces the previous gate; an empty
  // predicate removes it.
  void setLogGate(LogPredicate predicate, std::function<void(const LogLine&)> gate);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Predicates.
[[nodiscard]] MessagePredicate named(std::u16string name);
[[nodiscard]] MessagePredicate sentTo(std::u16string targetName, std::u16string name);
[[nodiscard]] MessagePredicate anyMessage();
// A line whose format is exactly `format` (the engine's own constant text).
[[nodiscard]] LogPredicate logFormat(std::u16string format);
// A line whose filled-in text contains `needle`.
[[nodiscard]] LogPredicate logContaining(std::u16string needle);
[[nodiscard]] LogPredicate anyLog();

// Formats a log line the way the logging callback does; exposed for tests
// of the formatter. Conversions: %s (const char16_t*), %d (int32_t), %x
// (uint32_t, lower-case hex), %llu (unsigned long long), %%.
// `formatError` may be null.
[[nodiscard]] std::u16string formatLogText(bool* formatError, const char16_t* format, ...);

}  // namespace hostsim

#endif  // WEXA_TOOLS_HOSTSIM_HOST_H_
