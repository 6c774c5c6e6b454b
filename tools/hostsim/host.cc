/*
 * Plays the host side of a plug-in: it loads the library, gives it a send and a log callback,
 * delivers messages to it, and records what it sends and logs so that a test can wait for or
 * search the records. The callbacks carry no context argument, so they find the State through a
 * process-wide pointer, which is why only one Host can exist at a time. A sent message passes
 * through sendCallback into State::answer, which picks a scripted reply, records the message,
 * wakes waiters and runs the observer before returning. Entry points must be loaded or attached
 * before initialize, deliver or finalize, which throw otherwise.
 */
#include "hostsim/host.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <stdlib.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "hostsim/text.h"

namespace hostsim {

// Shared between the Host and callbacks still running on plug-in threads. Each mutex guards the
// members declared after it, and the functions here release one before taking another. Code that
// runs under one of them, such as an observer, must not cause the same mutex to be taken again on
// its thread.
struct Host::State {
  struct Script {
    // Each queued reply is used once, oldest first, ahead of the responder and the standing reply.
    std::deque<ScriptedReply> queued;
    std::function<ScriptedReply(const SentMessage&)> responder;
    // Repeats without limit, but only while the queue is empty and no responder is set.
    std::optional<ScriptedReply> standing;
  };
  using Key = std::pair<std::u16string, std::u16string>;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Numbers messages and log lines together, so their relative order is known. It never goes back,
  // even when the records are cleared.
  uint64_t nextSequence = 0;
  std::vector<SentMessage> sent;
  std::vector<LogLine> logs;
  std::map<Key, Script> scripts;
  ScriptedReply defaultReply = ScriptedReply::constant(u"");
  // Nothing is erased from here: a constant answer comes with no release routine, so the host
  // cannot learn when the plug-in is done with the pointer.
  std::set<std::u16string> constants;  // node-based: the texts never move
  // Owned buffers handed out and not yet released, compared by address and not by text.
  std::set<const char16_t*> outstanding;
  // Counts releases of null, of a pointer the host did not hand out, and of one already released.
  std::size_t releaseFaults = 0;

  // Held while an observer runs, so observer calls never overlap. An observer must not call
  // setObserver, which would wait for this same mutex.
  std::mutex observerMu;
  std::function<void(const SentMessage&)> onSent;
  std::function<void(const LogLine&)> onLog;

  // Held only while the gate is copied, never while it runs, so setLogGate works even when a
  // thread is blocked in the gate.
  std::mutex gateMu;
  LogPredicate gatePredicate;
  std::function<void(const LogLine&)> gate;

  std::mutex pluginMu;
  void* handle = nullptr;
  EntryPoints entry;
  std::string loadError;
  bool initialized = false;
  bool shutDown = false;
  bool autoShutdown = true;

  ScriptedReply pickReply(const SentMessage& m);
  const char16_t* answer(SentMessage& m, ReleaseTextFn* slot);
  void recordLog(LogLine line);
};

namespace {

std::mutex g_currentMu;
// A shared pointer, so a callback that has fetched it can finish with a live State while the Host
// is being destroyed.
std::shared_ptr<Host::State> g_currentState;
Host* g_currentHost = nullptr;

std::shared_ptr<Host::State> currentState() {
  const std::lock_guard<std::mutex> lock(g_currentMu);
  return g_currentState;
}

// Null and empty both become an empty string; the bit set in nullTexts is what tells them apart
// later.
std::u16string textOf(const char16_t* p, uint16_t& nullTexts, TextField field) {
  if (p == nullptr) {
    nullTexts |= bit(field);
    return {};
  }
  return p;
}

// The release routine the plug-in receives with an owned reply. With no current host there is no
// set to check against, so the buffer is simply freed.
uint8_t releaseOwned(const char16_t* text) {
  const std::shared_ptr<Host::State> state = currentState();
  if (state == nullptr) {
    std::free(const_cast<char16_t*>(text));
    return 1;
  }
  const std::lock_guard<std::mutex> lock(state->mu);
  // The erase doubles as the check: a second release of the same address finds nothing, is
  // counted, and does not reach free, which would corrupt the heap.
  if (text == nullptr || state->outstanding.erase(text) == 0) {
    ++state->releaseFaults;
    return 1;
  }
  std::free(const_cast<char16_t*>(text));
  return 1;
}

// Put in the release slot before processMessage: the engine must clear it.
uint8_t notClearedSentinel(const char16_t*) { return 0; }

// Copies every text out of the plug-in's record, because the stored message is read long after
// this call has returned.
const char16_t* sendCallback(const HostMessageRecord* record, ReleaseTextFn* slot) {
  const std::shared_ptr<Host::State> state = currentState();
  if (state == nullptr || record == nullptr) return nullptr;
  SentMessage m;
  const HostMessageRecord& r = *record;
  m.version = r.version;
  m.targetType = textOf(r.targetType, m.nullTexts, TextField::kTargetType);
  m.targetName = textOf(r.targetName, m.nullTexts, TextField::kTargetName);
  m.targetVersion = textOf(r.targetVersion, m.nullTexts, TextField::kTargetVersion);
  m.targetInstanceId = textOf(r.targetInstanceId, m.nullTexts, TextField::kTargetInstanceId);
  m.sourceId = textOf(r.sourceId, m.nullTexts, TextField::kSourceId);
  m.sourceVersion = textOf(r.sourceVersion, m.nullTexts, TextField::kSourceVersion);
  m.sourceInstanceId = textOf(r.sourceInstanceId, m.nullTexts, TextField::kSourceInstanceId);
  m.name = textOf(r.name, m.nullTexts, TextField::kName);
  m.data = textOf(r.data, m.nullTexts, TextField::kData);
  m.oneWay = r.oneWay;
  m.flagB = r.flagB;
  m.flagC = r.flagC;
  m.padding0 = r.padding0;
  // Later fields are read only when the record's version has them. For version 1, extra and its
  // null bit are left alone, so a missing field is not reported as a null one.
  if (r.version > 1) {
    m.extra = textOf(r.extra, m.nullTexts, TextField::kExtra);
    m.requestorFlag = r.requestorFlag;
  }
  if (r.version > 2) {
    m.flagE = r.flagE;
    m.flagF = r.flagF;
    m.padding1 = r.padding1;
  }
  m.hadReleaseSlot = slot != nullptr;
  // True also when no slot was passed at all; hadReleaseSlot separates the two cases.
  m.releaseSlotWasNull = slot == nullptr || *slot == nullptr;
  m.thread = std::this_thread::get_id();
  return state->answer(m, slot);
}

void appendHex(std::u16string& out, uint32_t v) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%x", v);
  for (int i = 0; i < n; ++i) out += static_cast<char16_t>(buf[i]);
}

void appendDecimal(std::u16string& out, long long v) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%lld", v);
  for (int i = 0; i < n; ++i) out += static_cast<char16_t>(buf[i]);
}

void appendUnsigned(std::u16string& out, unsigned long long v) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%llu", v);
  for (int i = 0; i < n; ++i) out += static_cast<char16_t>(buf[i]);
}

// Expands %%, %s (UTF-16 text), %d, %x and %llu, and nothing else. For example, "n=%d %q" with the
// value 5 gives "n=5 %q" and sets error.
std::u16string formatV(const char16_t* format, va_list ap, bool& error) {
  std::u16string out;
  error = false;
  if (format == nullptr) {
    error = true;
    return out;
  }
  for (const char16_t* p = format; *p != 0; ++p) {
    if (*p != u'%') {
      out += *p;
      continue;
    }
    // For a % at the very end this reads the terminator, which matches no conversion and ends in
    // the error branch. The characters beyond are looked at only after an l, so the scan stays
    // inside the string.
    const char16_t c = p[1];
    if (c == u'%') {
      out += u'%';
      ++p;
    } else if (c == u's') {
      const char16_t* s = va_arg(ap, const char16_t*);
      out += s != nullptr ? s : u"(null)";
      ++p;
    } else if (c == u'd') {
      appendDecimal(out, va_arg(ap, int32_t));
      ++p;
    } else if (c == u'x') {
      appendHex(out, va_arg(ap, uint32_t));
      ++p;
    } else if (c == u'l' && p[2] == u'l' && p[3] == u'u') {
      appendUnsigned(out, va_arg(ap, unsigned long long));
      // Skips three of the four characters of %llu; the loop's own increment skips the last.
      p += 3;
    } else {
      // The values' types are unknown from here on: stop reading them.
      error = true;
      // Keeps the rest of the format unexpanded, from the % on, so the log line still shows what
      // was asked for.
      out += p;
      break;
    }
  }
  return out;
}

// Keeps both the raw format and the expanded text, since predicates can match either. A null
// format gives two empty strings with formatError set.
void logCallback(int32_t level, const char16_t* module, const char16_t* component, const char16_t* reserved1,
                 const char16_t* reserved2, const char16_t* format, ...) {
  const std::shared_ptr<Host::State> state = currentState();
  if (state == nullptr) return;
  LogLine line;
  uint16_t ignored = 0;
  line.level = level;
  line.module = textOf(module, ignored, TextField::kName);
  line.component = textOf(component, ignored, TextField::kName);
  line.reserved1 = textOf(reserved1, ignored, TextField::kName);
  line.reserved2 = textOf(reserved2, ignored, TextField::kName);
  line.format = textOf(format, ignored, TextField::kName);
  va_list ap;
  va_start(ap, format);
  line.text = formatV(format, ap, line.formatError);
  va_end(ap);
  line.thread = std::this_thread::get_id();
  state->recordLog(std::move(line));
}

bool keyMatches(const std::u16string& pattern, const std::u16string& value) {
  return pattern == u"*" || pattern == value;
}

}  // namespace

// Looks for a script from the most specific key to the least: target and name, any target with
// this name, this target with any name, then any of both. With scripts for {"*", "A"} and {"T",
// "*"}, a message A to T takes the first.
ScriptedReply Host::State::pickReply(const SentMessage& m) {
  std::function<ScriptedReply(const SentMessage&)> responder;
  {
    const std::lock_guard<std::mutex> lock(mu);
    const Key keys[] = {{m.targetName, m.name}, {u"*", m.name}, {m.targetName, u"*"}, {u"*", u"*"}};
    Script* found = nullptr;
    for (const Key& key : keys) {
      const auto it = scripts.find(key);
      if (it == scripts.end()) continue;
      Script& s = it->second;
      // An entry whose queue has run dry and that has nothing else is passed over, so a wider
      // script or the default reply answers instead.
      if (!s.queued.empty() || s.responder || s.standing) {
        found = &s;
        break;
      }
    }
    if (found == nullptr) return defaultReply;
    if (!found->queued.empty()) {
      ScriptedReply r = std::move(found->queued.front());
      found->queued.pop_front();
      return r;
    }
    // The standing reply must exist here: the entry was chosen for having one of the three, and
    // the other two are ruled out.
    if (!found->responder) return *found->standing;
    responder = found->responder;
  }
  // Runs on a copy with mu released, so a responder may call back into the host, for instance to
  // read its messages, without deadlock.
  return responder(m);
}

// Runs on the thread that sends, which waits until the observer has returned. A responder is
// finished before the message is recorded, so it does not yet see its own message among the
// records.
const char16_t* Host::State::answer(SentMessage& m, ReleaseTextFn* slot) {
  ScriptedReply reply = pickReply(m);
  const char16_t* result = nullptr;
  ReleaseTextFn release = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mu);
    switch (reply.kind) {
      case ScriptedReply::Kind::kNull:
        break;
      case ScriptedReply::Kind::kConstant:
        result = constants.insert(reply.text).first->c_str();
        break;
      case ScriptedReply::Kind::kOwned:
        if (slot == nullptr) {
          // Nowhere to put the release routine: answer with the same text
          // as constant rather than leak it.
          result = constants.insert(reply.text).first->c_str();
          break;
        }
        {
          // The size counts the terminator: "ok" takes (2 + 1) * 2 = 6 bytes.
          const std::size_t bytes = (reply.text.size() + 1) * sizeof(char16_t);
          auto* buffer = static_cast<char16_t*>(std::malloc(bytes));
          // When memory runs out the answer is null with no release routine, and nothing is added
          // to outstanding.
          if (buffer == nullptr) break;
          std::memcpy(buffer, reply.text.c_str(), bytes);
          outstanding.insert(buffer);
          result = buffer;
          release = &releaseOwned;
        }
        break;
    }
    // The reply may be moved only now, after its text has been copied into the constant set or the
    // buffer.
    m.answer = std::move(reply);
    // The number is given under the same lock as the push, so records stay in sequence order.
    m.sequence = nextSequence++;
    sent.push_back(m);
  }
  cv.notify_all();
  {
    const std::lock_guard<std::mutex> lock(observerMu);
    if (onSent) onSent(m);
  }
  // Written for every kind of reply; null tells the plug-in that there is nothing to release.
  if (slot != nullptr) *slot = release;
  return result;
}

// Records, wakes waiters, runs the observer, and only then enters the gate. A test can therefore
// see a line with waitForLog while the thread that logged it is still held in the gate.
void Host::State::recordLog(LogLine line) {
  {
    const std::lock_guard<std::mutex> lock(mu);
    line.sequence = nextSequence++;
    logs.push_back(line);
  }
  cv.notify_all();
  {
    const std::lock_guard<std::mutex> lock(observerMu);
    if (onLog) onLog(line);
  }
  LogPredicate predicate;
  std::function<void(const LogLine&)> hold;
  {
    const std::lock_guard<std::mutex> lock(gateMu);
    predicate = gatePredicate;
    hold = gate;
  }
  if (predicate && hold && predicate(line)) hold(line);
}

// The names must stay in the order of the TextField values, which index the table without a range
// check.
const char* fieldName(TextField f) {
  static constexpr const char* kNames[] = {"targetType",  "targetName",    "targetVersion",    "targetInstanceId",
                                           "sourceId",    "sourceVersion", "sourceInstanceId", "name",
                                           "data",        "extra"};
  return kNames[static_cast<unsigned>(f)];
}

const char* kindName(ScriptedReply::Kind kind) {
  switch (kind) {
    case ScriptedReply::Kind::kNull: return "null";
    case ScriptedReply::Kind::kConstant: return "constant";
    case ScriptedReply::Kind::kOwned: return "owned";
  }
  return "?";
}

// The record points into message_, the object's own copy, so it is valid only as long as this
// object lives.
DeliveryRecord::DeliveryRecord(Message message)
    : message_(std::move(message)), record_(std::make_unique<HostMessageRecord>()) {
  HostMessageRecord& r = *record_;
  // Fills fields that the given version lacks with a nonzero pattern, so a plug-in that reads them
  // sees junk instead of a harmless zero.
  std::memset(&r, 0xA5, sizeof r);
  const Message& m = message_;
  // The null bit wins over the text, so a test can send null where an empty string would otherwise
  // go.
  auto text = [&m](const std::u16string& s, TextField f) -> const char16_t* {
    return (m.nullTexts & bit(f)) != 0 ? nullptr : s.c_str();
  };
  r.version = m.version;
  r.targetType = text(m.targetType, TextField::kTargetType);
  r.targetName = text(m.targetName, TextField::kTargetName);
  r.targetVersion = text(m.targetVersion, TextField::kTargetVersion);
  r.targetInstanceId = text(m.targetInstanceId, TextField::kTargetInstanceId);
  r.sourceId = text(m.sourceId, TextField::kSourceId);
  r.sourceVersion = text(m.sourceVersion, TextField::kSourceVersion);
  r.sourceInstanceId = text(m.sourceInstanceId, TextField::kSourceInstanceId);
  r.name = text(m.name, TextField::kName);
  r.data = text(m.data, TextField::kData);
  r.oneWay = m.oneWay;
  r.flagB = m.flagB;
  r.flagC = m.flagC;
  r.padding0 = 0;
  if (m.version > 1) {
    r.extra = text(m.extra, TextField::kExtra);
    r.requestorFlag = m.requestorFlag;
  }
  if (m.version > 2) {
    r.flagE = m.flagE;
    r.flagF = m.flagF;
    r.padding1 = 0;
  }
}

// An unset optional writes no element, while one set to an empty string writes an empty element; a
// plug-in can tell the two apart.
std::u16string argumentsXml(const Arguments& a) {
  std::u16string xml = u"<CommandLineArguments>";
  auto add = [&xml](const char16_t* name, const std::u16string& value) {
    xml += u"<";
    xml += name;
    xml += u">";
    xml += xmlEscape(value);
    xml += u"</";
    xml += name;
    xml += u">";
  };
  add(u"appletID", a.appletID);
  add(u"appletVersion", a.appletVersion);
  add(u"appletInstanceID", a.appletInstanceID);
  add(u"appletDIR", a.appletDIR);
  add(u"isHighDPI", a.isHighDPI);
  if (a.hostSenderIds.has_value()) add(u"hostSenderIds", *a.hostSenderIds);
  if (a.logLevel.has_value()) add(u"logLevel", *a.logLevel);
  xml += u"</CommandLineArguments>";
  return xml;
}

// Names as host sender the same id that shutdown uses as the source of its message.
Arguments checkedHostArguments() {
  Arguments arguments;
  arguments.hostSenderIds = kHostSenderId;
  return arguments;
}

// The environment comes first, with an empty value counting as unset, then the path fixed at build
// time, then a bare file name.
std::string defaultPluginPath() {
  if (const char* env = std::getenv("WEXA_PLUGIN"); env != nullptr && *env != 0) return env;
#ifdef WEXA_PLUGIN_PATH
  return WEXA_PLUGIN_PATH;
#else
  return "libwexaclient.so";
#endif
}

// Expands a format exactly as logCallback does, so a test can build the text it expects to find in
// a log line.
std::u16string formatLogText(bool* formatError, const char16_t* format, ...) {
  bool error = false;
  va_list ap;
  va_start(ap, format);
  std::u16string out = formatV(format, ap, error);
  va_end(ap);
  if (formatError != nullptr) *formatError = error;
  return out;
}

// If this throws, the existing Host stays current and untouched.
Host::Host() : state_(std::make_shared<State>()) {
  const std::lock_guard<std::mutex> lock(g_currentMu);
  if (g_currentState != nullptr) throw std::logic_error("hostsim: only one Host per process at a time");
  g_currentState = state_;
  g_currentHost = this;
}

Host::~Host() {
  bool stop = false;
  {
    const std::lock_guard<std::mutex> lock(state_->pluginMu);
    // The flags are read under pluginMu, but shutdown runs after the lock is released because it
    // takes the same mutex.
    stop = state_->autoShutdown && state_->initialized && !state_->shutDown && state_->entry.processMessage;
  }
  if (stop) (void)shutdown();
  // Owned replies still out stay allocated: a send in flight may be copying
  // one, and its release, arriving without a host, frees it.
  const std::lock_guard<std::mutex> lock(g_currentMu);
  // From here on a plug-in that still sends gets null and its log lines are dropped. The library
  // itself is not unloaded, so its threads keep valid code.
  g_currentState.reset();
  g_currentHost = nullptr;
}

Host* Host::current() {
  const std::lock_guard<std::mutex> lock(g_currentMu);
  return g_currentHost;
}

namespace {

#if defined(_WIN32)
// LoadLibrary of a private copy of the file at `path`, for the same reason
// as on Linux (objects of its own for every Host). A loaded DLL cannot be
// deleted: the copy stays in the temporary folder (marked for removal at
// the next restart where the system allows it).
void* openPrivateCopy(const std::string& path) {
  // Together with the process id this gives each copy its own name, both within a process and
  // between processes running at once.
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return nullptr;
  const std::filesystem::path copy =
      folder / ("hostsim-plugin-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++) + ".dll");
  if (!std::filesystem::copy_file(std::filesystem::u8path(path), copy, std::filesystem::copy_options::overwrite_existing,
                                  ec) ||
      ec) {
    return nullptr;
  }
  HMODULE module = LoadLibraryW(copy.c_str());
  if (module == nullptr) {
    std::filesystem::remove(copy, ec);
    return nullptr;
  }
  (void)MoveFileExW(copy.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  return reinterpret_cast<void*>(module);
}

void* openLibrary(const std::string& path) {
  return reinterpret_cast<void*>(LoadLibraryW(std::filesystem::u8path(path).c_str()));
}

// Reads the thread's last error, so it has to follow the failed call before other system calls
// replace it.
std::string openError() { return "LoadLibrary failed: error " + std::to_string(GetLastError()); }

void* entryPoint(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void closeLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
// dlopen of a private copy of the file at `path`: a plug-in that an earlier
// Host of this process loaded stays loaded, with its process-wide objects
// (stopped by that host's "ShuttingDown"); a copy is a new library with
// objects of its own, as in a new host process. The copy's file is removed
// once it is mapped.
void* openPrivateCopy(const std::string& path) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X characters in place, which is why it gets the string's own writable
  // buffer.
  std::string folder = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/hostsim-plugin-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return nullptr;
  // A folder of its own lets the copy keep the original file name.
  const std::filesystem::path copy = std::filesystem::path(folder) / std::filesystem::path(path).filename();
  std::error_code ec;
  void* handle = nullptr;
  // RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL keeps one
  // copy's symbols from being used to resolve another's.
  if (std::filesystem::copy_file(path, copy, ec) && !ec) handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Runs after failure too. A mapped library stays usable once its file is gone.
  std::filesystem::remove_all(folder, ec);
  return handle;
}

void* openLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

std::string openError() {
  const char* e = dlerror();
  return e != nullptr ? e : "dlopen failed";
}

void* entryPoint(void* handle, const char* name) { return dlsym(handle, name); }

void closeLibrary(void* handle) { dlclose(handle); }
#endif

}  // namespace

// The handle and entry points change only on success; after a failure, those from an earlier load
// or attach remain.
bool Host::load(const std::string& path) {
  const std::lock_guard<std::mutex> lock(state_->pluginMu);
  void* handle = openPrivateCopy(path);
  // The file itself when no copy can be made (or it will not load).
  if (handle == nullptr) handle = openLibrary(path);
  // Only the second attempt's error is reported. For a bare file name that attempt is also the one
  // that uses the loader's search path.
  if (handle == nullptr) {
    state_->loadError = openError();
    return false;
  }
  EntryPoints entry;
  entry.initialize = reinterpret_cast<decltype(entry.initialize)>(entryPoint(handle, "initialize"));
  entry.processMessage = reinterpret_cast<decltype(entry.processMessage)>(entryPoint(handle, "processMessage"));
  entry.finalize = reinterpret_cast<decltype(entry.finalize)>(entryPoint(handle, "finalize"));
  if (!entry.initialize || !entry.processMessage || !entry.finalize) {
    state_->loadError = path + ": initialize, processMessage or finalize is not exported";
    closeLibrary(handle);
    return false;
  }
  state_->handle = handle;
  state_->entry = entry;
  state_->loadError.clear();
  return true;
}

// Lets functions in the test's own process stand as the plug-in, with no library. Null members are
// accepted here and throw only when called.
void Host::attach(const EntryPoints& entryPoints) {
  const std::lock_guard<std::mutex> lock(state_->pluginMu);
  state_->entry = entryPoints;
}

bool Host::loaded() const {
  const std::lock_guard<std::mutex> lock(state_->pluginMu);
  return state_->entry.processMessage != nullptr;
}

const std::string& Host::loadError() const { return state_->loadError; }

// A callback switched off in the options is passed as null, to exercise a plug-in that gets no way
// to send or log.
HostInitRecord Host::initRecord(const InitOptions& options) const {
  HostInitRecord init{};
  init.word1 = options.word1;
  init.sendMessage = options.sendCallback ? &sendCallback : nullptr;
  init.log = options.logCallback ? &logCallback : nullptr;
  init.word4 = options.word4;
  init.word5 = options.word5;
  return init;
}

int32_t Host::initialize(const std::u16string& arguments, const InitOptions& options) {
  // A local that is gone once initialize returns, so a plug-in must copy the callbacks it wants to
  // keep.
  const HostInitRecord init = initRecord(options);
  return initializeRaw(arguments.c_str(), &init);
}

int32_t Host::initializeRaw(const char16_t* arguments, const HostInitRecord* init) {
  EntryPoints entry;
  {
    const std::lock_guard<std::mutex> lock(state_->pluginMu);
    entry = state_->entry;
    // Set before the call and whatever it returns, so the destructor also shuts down a plug-in
    // that reported failure. A call with a null argument does not count.
    if (arguments != nullptr && init != nullptr) state_->initialized = true;
  }
  if (entry.initialize == nullptr) throw std::logic_error("hostsim: no plug-in loaded");
  return entry.initialize(arguments, init);
}

// Copies the entry points and releases the lock before the call, so deliveries can overlap and
// callbacks can use the host.
const char16_t* Host::processRaw(const HostMessageRecord* record, ReleaseTextFn* releaseSlot) {
  EntryPoints entry;
  {
    const std::lock_guard<std::mutex> lock(state_->pluginMu);
    entry = state_->entry;
  }
  if (entry.processMessage == nullptr) throw std::logic_error("hostsim: no plug-in loaded");
  return entry.processMessage(record, releaseSlot);
}

// Sends one message and settles its reply. The slot starts with a sentinel, which leaves three
// outcomes: untouched is reported as slotNotCleared, null means constant text, and anything else
// is the routine that releases an owned text.
Reply Host::deliver(const Message& message) {
  const DeliveryRecord record(message);
  ReleaseTextFn slot = &notClearedSentinel;
  const char16_t* text = processRaw(record.record(), &slot);
  Reply reply;
  reply.pointer = text;
  if (slot == &notClearedSentinel) {
    reply.slotNotCleared = true;
    // The sentinel is no real release routine, so the text is then treated as constant and not
    // released.
    slot = nullptr;
  }
  if (text == nullptr) {
    // Returns before the release step, so a routine left in the slot is not called with a null
    // text.
    reply.null = true;
    return reply;
  }
  // The copy must come before the release, which may free the text.
  reply.text = text;
  if (slot != nullptr) {
    reply.owned = true;
    reply.releaseResult = slot(text);
  }
  return reply;
}

int32_t Host::finalize(const std::u16string& text) { return finalizeRaw(text.c_str()); }

int32_t Host::finalizeRaw(const char16_t* text) {
  EntryPoints entry;
  {
    const std::lock_guard<std::mutex> lock(state_->pluginMu);
    entry = state_->entry;
  }
  if (entry.finalize == nullptr) throw std::logic_error("hostsim: no plug-in loaded");
  return entry.finalize(text);
}

// Sends ShuttingDown first and finalizes after it. The reply is that of the message; the result of
// finalize is dropped.
Reply Host::shutdown() {
  {
    const std::lock_guard<std::mutex> lock(state_->pluginMu);
    // Set before the message goes out, so the destructor does not shut down a second time.
    state_->shutDown = true;
  }
  Message m;
  m.sourceId = kHostSenderId;
  m.name = u"ShuttingDown";
  Reply reply = deliver(m);
  (void)finalize(u"");
  return reply;
}

void Host::setAutoShutdown(bool on) {
  const std::lock_guard<std::mutex> lock(state_->pluginMu);
  state_->autoShutdown = on;
}

void Host::setReply(const std::u16string& targetName, const std::u16string& name, ScriptedReply reply) {
  const std::lock_guard<std::mutex> lock(state_->mu);
  State::Script& s = state_->scripts[{targetName, name}];
  s.standing = std::move(reply);
  // Without this an earlier responder would go on answering, since pickReply prefers it. Queued
  // replies stay and are still used first.
  s.responder = nullptr;
}

void Host::queueReply(const std::u16string& targetName, const std::u16string& name, ScriptedReply reply) {
  const std::lock_guard<std::mutex> lock(state_->mu);
  state_->scripts[{targetName, name}].queued.push_back(std::move(reply));
}

// Leaves the standing reply in place, so passing an empty function later brings it back.
void Host::setResponder(const std::u16string& targetName, const std::u16string& name,
                        std::function<ScriptedReply(const SentMessage&)> responder) {
  const std::lock_guard<std::mutex> lock(state_->mu);
  state_->scripts[{targetName, name}].responder = std::move(responder);
}

void Host::setDefaultReply(ScriptedReply reply) {
  const std::lock_guard<std::mutex> lock(state_->mu);
  state_->defaultReply = std::move(reply);
}

// Drops queued replies, responders and standing replies together, and restores the empty constant
// as the default.
void Host::clearReplies() {
  const std::lock_guard<std::mutex> lock(state_->mu);
  state_->scripts.clear();
  state_->defaultReply = ScriptedReply::constant(u"");
}

std::vector<SentMessage> Host::messages() const {
  const std::lock_guard<std::mutex> lock(state_->mu);
  return state_->sent;
}

std::vector<LogLine> Host::logLines() const {
  const std::lock_guard<std::mutex> lock(state_->mu);
  return state_->logs;
}

// The predicate runs on a copy, without the lock, so unlike in the wait functions it may call the
// host.
std::vector<SentMessage> Host::messages(const MessagePredicate& predicate, uint64_t from) const {
  std::vector<SentMessage> out;
  for (SentMessage& m : messages()) {
    if (m.sequence >= from && predicate(m)) out.push_back(std::move(m));
  }
  return out;
}

std::vector<LogLine> Host::logLines(const LogPredicate& predicate, uint64_t from) const {
  std::vector<LogLine> out;
  for (LogLine& l : logLines()) {
    if (l.sequence >= from && predicate(l)) out.push_back(std::move(l));
  }
  return out;
}

// The number the next record will get. After records 0 to 4 it returns 5; passed as from, it skips
// those five and includes the next.
uint64_t Host::mark() const {
  const std::lock_guard<std::mutex> lock(state_->mu);
  return state_->nextSequence;
}

void Host::clearRecords() {
  const std::lock_guard<std::mutex> lock(state_->mu);
  state_->sent.clear();
  state_->logs.clear();
}

namespace {

// Scans records that arrived since the last look, so that each wait pass
// costs only the new ones. The predicate runs under the host's lock; it
// must not call back into the host.
template <class Record, class Predicate>
std::optional<Record> waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                              const std::vector<Record>& records, const Predicate& predicate,
                              std::chrono::milliseconds timeout, uint64_t from) {
  // One deadline for the whole wait, so wake-ups for other records do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t scanned = 0;
  while (true) {
    // Goes by index because the vector may reallocate while the wait has the lock released.
    for (; scanned < records.size(); ++scanned) {
      const Record& r = records[scanned];
      if (r.sequence >= from && predicate(r)) return r;
    }
    if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A last look: a record may have been added between the timeout and getting the lock back.
      for (; scanned < records.size(); ++scanned) {
        const Record& r = records[scanned];
        if (r.sequence >= from && predicate(r)) return r;
      }
      return std::nullopt;
    }
  }
}

}  // namespace

// Records already present count too, so a match from the past returns at once. To wait for the
// effect of an action, take a mark before it and pass that as from.
std::optional<SentMessage> Host::waitForMessage(const MessagePredicate& predicate, std::chrono::milliseconds timeout,
                                                uint64_t from) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return waitFor(lock, state_->cv, state_->sent, predicate, timeout, from);
}

std::optional<LogLine> Host::waitForLog(const LogPredicate& predicate, std::chrono::milliseconds timeout,
                                        uint64_t from) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return waitFor(lock, state_->cv, state_->logs, predicate, timeout, from);
}

bool Host::waitForMessageCount(const MessagePredicate& predicate, std::size_t count,
                               std::chrono::milliseconds timeout, uint64_t from) {
  std::unique_lock<std::mutex> lock(state_->mu);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto enough = [&] {
    std::size_t n = 0;
    for (const SentMessage& m : state_->sent) {
      if (m.sequence >= from && predicate(m)) ++n;
    }
    return n >= count;
  };
  // Checks before it first waits, so a count already reached, or a count of 0, returns true
  // without delay.
  return state_->cv.wait_until(lock, deadline, enough);
}

std::size_t Host::outstandingOwnedReplies() const {
  const std::lock_guard<std::mutex> lock(state_->mu);
  return state_->outstanding.size();
}

std::size_t Host::releaseFaults() const {
  const std::lock_guard<std::mutex> lock(state_->mu);
  return state_->releaseFaults;
}

// The gate runs on the thread that logged the line, so one that blocks holds the plug-in at that
// point. An empty predicate or gate turns this off, but a call already under way goes on with its
// copy.
void Host::setLogGate(LogPredicate predicate, std::function<void(const LogLine&)> gate) {
  const std::lock_guard<std::mutex> lock(state_->gateMu);
  state_->gatePredicate = std::move(predicate);
  state_->gate = std::move(gate);
}

// Replaces both observers, and an empty one is not called. It waits for a running observer to end,
// so afterwards the old one's captures are no longer used.
void Host::setObserver(std::function<void(const SentMessage&)> onSent, std::function<void(const LogLine&)> onLog) {
  const std::lock_guard<std::mutex> lock(state_->observerMu);
  state_->onSent = std::move(onSent);
  state_->onLog = std::move(onLog);
}

// Compares exactly; here "*" is an ordinary name, while sentTo takes it as a match for anything.
MessagePredicate named(std::u16string name) {
  return [name = std::move(name)](const SentMessage& m) { return m.name == name; };
}

MessagePredicate sentTo(std::u16string targetName, std::u16string name) {
  return [targetName = std::move(targetName), name = std::move(name)](const SentMessage& m) {
    return keyMatches(targetName, m.targetName) && keyMatches(name, m.name);
  };
}

MessagePredicate anyMessage() {
  return [](const SentMessage&) { return true; };
}

// Compares the unexpanded format, so it matches whatever values the line carries.
LogPredicate logFormat(std::u16string format) {
  return [format = std::move(format)](const LogLine& l) { return l.format == format; };
}

// Searches the expanded text, values included; an empty needle matches every line.
LogPredicate logContaining(std::u16string needle) {
  return [needle = std::move(needle)](const LogLine& l) { return l.text.find(needle) != std::u16string::npos; };
}

LogPredicate anyLog() {
  return [](const LogLine&) { return true; };
}

}  // namespace hostsim
