/*
 * Turns scenario text into steps and plays them against a plug-in through a simulated host,
 * writing a transcript. parseScenario builds the Step list; checkScenario and runScenario each
 * give it to a Runner of their own, which substitutes kept values into a copy of a step and hands
 * it to a handler chosen by keyword. Handlers share the last reply, the kept values and positions
 * in the host's record sequence, which decide what is still to be printed and where an expectation
 * starts looking. A dry pass goes through the same handlers but stops before they act, so syntax
 * checks must precede the checking_ test.
 */
#include "wexa-host/scenario.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <type_traits>

#include "hostsim/host.h"
#include "hostsim/text.h"

namespace wexahost {
namespace {

using namespace std::chrono_literals;
using hostsim::utf16;
using hostsim::utf8;

// ---------------------------------------------------------------- parsing

bool tokenize(const std::string& line, std::vector<Word>& words, std::string& error) {
  // Splits at blanks outside quotes. For data~="a b" the word gets key data, op ~=, value a b and
  // text data~=a b: text is the whole word without its quotes, for steps that take plain words. A
  // pair of quotes with nothing between them still yields a word, with empty text.
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    Word w;
    bool quoted = false;
    bool opFound = false;
    std::string current;  // key until the operator, then value
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      if (quoted && c == '\\' && i + 1 < line.size()) {
        const char e = line[i + 1];
        const char out = e == 'n' ? '\n' : e == 't' ? '\t' : e;
        current += out;
        w.text += out;
        i += 2;
        continue;
      }
      // Only the first unquoted = is the operator; later ones belong to the value, so
      // keep:ID=//a[@b='c'] splits after ID. A key that holds a = itself, such as an xml: path
      // with an attribute test, has to be quoted up to the operator.
      if (!quoted && !opFound && c == '=') {
        opFound = true;
        w.op = "=";
        // The ~ or > was already taken as the last character of the key when the = arrives, so it
        // is moved from there to the front of the operator: level>=40 first collects level>, then
        // becomes key level with op >=.
        if (!current.empty() && (current.back() == '~' || current.back() == '>')) {
          w.op.insert(w.op.begin(), current.back());
          current.pop_back();
        }
        w.key = current;
        current.clear();
        w.text += c;
        ++i;
        continue;
      }
      current += c;
      w.text += c;
      ++i;
    }
    // Reached at the end of the line, since blanks inside quotes do not end a word. A quote
    // therefore cannot span lines; longer texts need a block.
    if (quoted) {
      error = "unterminated quote";
      return false;
    }
    if (opFound) {
      w.value = current;
    } else {
      w.key = current;
    }
    words.push_back(std::move(w));
  }
  return true;
}

// Strips \r as well, so that scenarios with CRLF line ends parse like those with LF. A line of
// blanks alone gives an empty string, which parseScenario takes as a blank line.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// ---------------------------------------------------------------- printing

// One-line form of a text: quoted, control characters escaped, cut at 240
// characters unless `full`.
std::string shown(const std::u16string& text, bool full) {
  std::string s = utf8(text);
  std::string out = "\"";
  // Counts characters of the source text, not of the output: an escaped newline adds two
  // characters to out but one to n, so a cut text can be longer than 240.
  std::size_t n = 0;
  for (const char c : s) {
    if (!full && n >= 240) {
      out += "...";
      break;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"') {
      out += "\\\"";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += '?';
    } else {
      out += c;
    }
    ++n;
  }
  if (out.size() < 4 || out.compare(out.size() - 3, 3, "...") != 0) out += "\"";
  return out;
}

// The data of a message as lines: XML indented, other text as one line.
std::vector<std::string> dataLines(const std::u16string& data, bool full) {
  if (data.empty()) return {"(no data)"};
  // Parsing decides the form: whatever does not parse as XML is shown as one quoted line. The
  // indented XML is not cut, whatever full says; full matters only for that one-line form.
  const hostsim::Xml doc = hostsim::Xml::parse(data);
  if (!doc.ok()) return {shown(data, full)};
  std::vector<std::string> lines;
  std::istringstream in(doc.pretty());
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Gives TYPE:NAME/VERSION #INSTANCE and leaves out the empty parts together with their separators,
// so a target with only a type prints as the bare type.
std::string address(const std::u16string& type, const std::u16string& name, const std::u16string& version,
                    const std::u16string& instance) {
  std::string s = utf8(type);
  if (!name.empty()) s += ":" + utf8(name);
  if (!version.empty()) s += "/" + utf8(version);
  if (!instance.empty()) s += " #" + utf8(instance);
  return s;
}

// Says (none) only when both id and version are empty; a version without an id still shows, as
// /VERSION.
std::string sender(const hostsim::Message& m) {
  if (m.sourceId.empty() && m.sourceVersion.empty()) return "(none)";
  std::string s = utf8(m.sourceId);
  if (!m.sourceVersion.empty()) s += "/" + utf8(m.sourceVersion);
  return s;
}

// Each flag brings its own leading blank, so that callers append the result directly and a message
// without flags adds nothing.
std::string flags(const hostsim::Message& m) {
  std::string s;
  if (m.oneWay != 0) s += " one-way";
  if (m.requestorFlag != 0) s += " requestor";
  if (m.nullTexts != 0) s += " (null texts)";
  return s;
}

// The block of one message: a head line with direction and name, then
// sender, receiver and data, indented by `indent` blanks under the head.
std::vector<std::string> messageBlock(const std::string& head, const hostsim::Message& m, bool full,
                                      std::size_t indent) {
  const std::string pad(indent, ' ');
  std::vector<std::string> out;
  // The name is printed with full set to true, so it is not cut even when the data below it is.
  out.push_back(head + " " + shown(m.name, true) + " v" + std::to_string(m.version) + flags(m));
  out.push_back(pad + "from " + sender(m));
  out.push_back(pad + "to   " + address(m.targetType, m.targetName, m.targetVersion, m.targetInstanceId));
  const std::vector<std::string> data = dataLines(m.data, full);
  // The label and the five blanks have the same width, which keeps the indentation of a multi-line
  // XML document intact under its first line.
  for (std::size_t i = 0; i < data.size(); ++i) out.push_back(pad + (i == 0 ? "data " : "     ") + data[i]);
  return out;
}

// The one-line form for the lists under a failure. Unlike messageBlock it does not lay XML out
// over several lines.
std::string describe(const hostsim::SentMessage& m, bool full) {
  std::ostringstream o;
  o << address(m.targetType, m.targetName, m.targetVersion, m.targetInstanceId) << " " << shown(m.name, true)
    << " from " << sender(m) << flags(m) << " data " << shown(m.data, full);
  return o.str();
}

// A log line; unless `full`, its text is cut after 240 characters.
std::string describe(const hostsim::LogLine& l, bool full = true) {
  std::ostringstream o;
  o << "log " << l.level << " " << utf8(l.module);
  if (!l.component.empty()) o << " " << utf8(l.component);
  std::string text = utf8(l.text);
  // The limit counts UTF-16 units, since the text is cut before it is converted to UTF-8.
  if (!full && l.text.size() > 240) text = utf8(l.text.substr(0, 240)) + "...";
  o << ": " << text;
  return o.str();
}

// A null answer carries no text, so none is printed; an empty text, in contrast, shows as a pair
// of quotes.
std::string answerText(const hostsim::ScriptedReply& a, bool full) {
  return std::string(hostsim::kindName(a.kind)) +
         (a.kind == hostsim::ScriptedReply::Kind::kNull ? "" : " " + shown(a.text, full));
}

// ---------------------------------------------------------------- conditions

struct Condition {
  // For a word without an operator, op and value are empty and key holds the whole word. What such
  // a bare word means is up to the matcher: the message name in messageMatches, a part of the text
  // in logMatches.
  std::string key;
  std::string op;
  std::string value;
};

bool compareText(const std::u16string& actual, const std::string& op, const std::string& expected) {
  // With ~= an empty expected text is found in every text, so data~= holds for a message without
  // data too.
  if (op == "~=") return actual.find(utf16(expected)) != std::u16string::npos;
  return actual == utf16(expected);
}

bool compareNumber(long long actual, const std::string& op, const std::string& expected) {
  char* end = nullptr;
  // Base 0 accepts the C notations: 0x10 is 16 and 010 is 8. An expected value that is not a
  // number as a whole leaves the condition unmet instead of raising an error.
  const long long want = std::strtoll(expected.c_str(), &end, 0);
  if (end == expected.c_str() || *end != 0) return false;
  return op == ">=" ? actual >= want : actual == want;
}

bool xmlCondition(const std::u16string& data, const Condition& c, bool& known) {
  // known tells the caller whether the key had one of the three prefixes. It is separate from the
  // result because false alone could also mean that a valid query did not hold.
  known = true;
  if (c.key.rfind("xml:", 0) == 0) {
    const hostsim::Xml doc = hostsim::Xml::parse(data);
    const std::string path = c.key.substr(4);
    // A missing node fails the condition whatever the operator, so xml:/a/b= holds only when the
    // node exists and its text is empty. Without an operator the existence of the node is enough.
    if (!doc.has(path)) return false;
    return c.op.empty() || compareText(doc.text(path), c.op, c.value);
  }
  if (c.key.rfind("has:", 0) == 0) return hostsim::Xml::parse(data).has(c.key.substr(4));
  if (c.key.rfind("count:", 0) == 0) {
    return compareNumber(static_cast<long long>(hostsim::Xml::parse(data).count(c.key.substr(6))),
                         c.op.empty() ? "=" : c.op, c.value);
  }
  known = false;
  return false;
}

// Texts of a message by field name.
const std::map<std::string, std::u16string hostsim::Message::*>& messageTexts() {
  // Maps scenario field names to members, with to and from as short forms of targetName and
  // sourceId. Conditions, keep: and deliver all look names up here, so a text field added to this
  // table becomes known to all three.
  static const std::map<std::string, std::u16string hostsim::Message::*> kFields = {
      {"targetType", &hostsim::Message::targetType},
      {"targetName", &hostsim::Message::targetName},
      {"to", &hostsim::Message::targetName},
      {"targetVersion", &hostsim::Message::targetVersion},
      {"targetInstanceId", &hostsim::Message::targetInstanceId},
      {"sourceId", &hostsim::Message::sourceId},
      {"from", &hostsim::Message::sourceId},
      {"sourceVersion", &hostsim::Message::sourceVersion},
      {"sourceInstanceId", &hostsim::Message::sourceInstanceId},
      {"name", &hostsim::Message::name},
      {"data", &hostsim::Message::data},
      {"extra", &hostsim::Message::extra},
  };
  return kFields;
}

// The counterpart of messageTexts for the byte-sized flags. They need a table of their own because
// the member type differs, and their values are read and compared as numbers.
const std::map<std::string, uint8_t hostsim::Message::*>& messageFlags() {
  static const std::map<std::string, uint8_t hostsim::Message::*> kFields = {
      {"oneWay", &hostsim::Message::oneWay},       {"flagB", &hostsim::Message::flagB},
      {"flagC", &hostsim::Message::flagC},         {"requestorFlag", &hostsim::Message::requestorFlag},
      {"flagE", &hostsim::Message::flagE},         {"flagF", &hostsim::Message::flagF},
  };
  return kFields;
}

// False with `error` when the condition names no field.
bool messageMatches(const hostsim::SentMessage& m, const Condition& c, std::string& error) {
  // These three prefixes may stand without an operator. Another bare word is taken as the message
  // name, so expect message Foo means name=Foo, and a bare field name such as data is looked for
  // as a name, not as a field.
  const bool xmlKey = c.key.rfind("xml:", 0) == 0 || c.key.rfind("has:", 0) == 0 || c.key.rfind("count:", 0) == 0;
  if (c.op.empty() && !xmlKey) return compareText(m.name, "=", c.key);  // bare word: the name
  if (const auto it = messageTexts().find(c.key); it != messageTexts().end()) {
    return compareText(m.*(it->second), c.op, c.value);
  }
  if (const auto it = messageFlags().find(c.key); it != messageFlags().end()) {
    return compareNumber(m.*(it->second), c.op, c.value);
  }
  if (c.key == "version") return compareNumber(m.version, c.op, c.value);
  if (c.key == "answer") return compareText(m.answer.text, c.op, c.value);
  if (c.key == "answerKind") return c.value == hostsim::kindName(m.answer.kind);
  bool known = false;
  // Reached only after the tables and the special keys have been tried, so a key xmlCondition does
  // not know either is an unknown field. error is left alone in the other cases, which lets
  // callers tell an unmet condition from a wrong one.
  const bool result = xmlCondition(m.data, c, known);
  if (!known) error = "unknown message field '" + c.key + "'";
  return result;
}

bool logMatches(const hostsim::LogLine& l, const Condition& c, std::string& error) {
  // A bare word is a part of the line's text here, where for messages it must equal the name:
  // expect log started matches any line that contains started.
  if (c.op.empty()) return compareText(l.text, "~=", c.key);  // bare word: text contains
  if (c.key == "level") return compareNumber(l.level, c.op, c.value);
  if (c.key == "module") return compareText(l.module, c.op, c.value);
  if (c.key == "component") return compareText(l.component, c.op, c.value);
  if (c.key == "format") return compareText(l.format, c.op, c.value);
  if (c.key == "text") return compareText(l.text, c.op, c.value);
  error = "unknown log field '" + c.key + "'";
  return false;
}

// The XPath of a condition on a message's document, or nullopt.
std::optional<std::string> xpathOf(const std::string& key) {
  // Returns what follows the prefix, which may be an empty string; nullopt means that the key is
  // no query at all. firstMismatch uses that difference to tell a bare word from a query without
  // an operator.
  for (const char* prefix : {"xml:", "has:", "count:"}) {
    const std::size_t n = std::strlen(prefix);
    if (key.compare(0, n, prefix) == 0) return key.substr(n);
  }
  return std::nullopt;
}

// A timeout= value: seconds, a non-negative decimal number with perhaps a
// fraction and nothing after it.
std::optional<std::chrono::milliseconds> timeoutValue(const std::string& text) {
  // Asking for a digit first rejects what strtod itself would accept: leading blanks, a sign, inf,
  // nan and the form .5, which has to be written 0.5.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != 0 || !std::isfinite(seconds) || seconds < 0 || seconds > 86400.0) {
    return std::nullopt;
  }
  // The upper limit above keeps the product well within long long. Fractions of a millisecond are
  // dropped: 0.5 gives 500 ms, 0.0004 gives 0 ms.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// What a record holds for a condition's key, as shown in a failure.
std::string shownValue(const hostsim::SentMessage& m, const Condition& c) {
  // The order of the cases follows messageMatches, so that the value reported is the one that was
  // compared. A key added there needs its case here as well, or it falls through to the XML part.
  if (c.op.empty() && !xpathOf(c.key)) return shown(m.name, false);  // a bare word: the name
  if (const auto it = messageTexts().find(c.key); it != messageTexts().end()) return shown(m.*(it->second), false);
  if (const auto it = messageFlags().find(c.key); it != messageFlags().end()) {
    return std::to_string(m.*(it->second));
  }
  if (c.key == "version") return std::to_string(m.version);
  if (c.key == "answer") return shown(m.answer.text, false);
  if (c.key == "answerKind") return hostsim::kindName(m.answer.kind);
  const hostsim::Xml doc = hostsim::Xml::parse(m.data);
  const std::string path = xpathOf(c.key).value_or(std::string());
  if (c.key.rfind("count:", 0) == 0) return std::to_string(doc.count(path));
  if (!doc.has(path)) return "nothing at " + path;
  return c.key.rfind("has:", 0) == 0 ? "it" : shown(doc.text(path), false);
}

std::string shownValue(const hostsim::LogLine& l, const Condition& c) {
  if (c.op.empty() || c.key == "text") return shown(l.text, false);
  if (c.key == "level") return std::to_string(l.level);
  if (c.key == "module") return shown(l.module, false);
  if (c.key == "component") return shown(l.component, false);
  if (c.key == "format") return shown(l.format, false);
  return std::string();
}

// The first condition a record does not meet, as "KEY: expected X, saw Y";
// nullopt when it meets them all.
template <typename Record>
std::optional<std::string> firstMismatch(const Record& r, const std::vector<Condition>& conditions) {
  // Serves messages and log lines alike; if constexpr picks the matcher at compile time. For
  // level>=40 and a line of level 30 the result is: level: expected at least 40, saw 30. Errors
  // from the matcher are dropped, as expectOrWait has rejected unknown fields before it asks for a
  // mismatch.
  for (const Condition& c : conditions) {
    std::string error;
    bool met = false;
    if constexpr (std::is_same_v<Record, hostsim::SentMessage>) {
      met = messageMatches(r, c, error);
    } else {
      met = logMatches(r, c, error);
    }
    if (met) continue;
    // A bare word has its expected text in key, not in value, so both parts of the report are
    // swapped in: the field name it stands for, then the word itself.
    const bool bare = c.op.empty() && xpathOf(c.key) == std::nullopt;
    const std::string key = bare ? (std::is_same_v<Record, hostsim::SentMessage> ? "name" : "text") : c.key;
    std::string expected = bare ? c.key : c.value;
    if (c.op == "~=" || (bare && !std::is_same_v<Record, hostsim::SentMessage>)) {
      expected = "one containing " + expected;
    } else if (c.op == ">=") {
      expected = "at least " + expected;
    } else if (c.op.empty() && !bare) {
      // Only a query without an operator gets here, where the node merely has to exist. The report
      // then reads: expected one, saw nothing at PATH.
      expected = "one";
    }
    return key + ": expected " + expected + ", saw " + shownValue(r, c);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- running

class Runner {
 public:
  Runner(const Options& options, std::ostream& out) : options_(options), out_(out) {}

  // Goes through every step as run() would, without loading the plug-in
  // or acting: the first malformed step ends it with `error`
  // ("line N: ..."). Values a step keeps count as kept for the later steps.
  bool check(const std::vector<Step>& steps, std::string& error) {
    checking_ = true;
    for (const Step& written : steps) {
      // Substitution rewrites the words, so it works on a copy. The caller's steps keep their
      // ${NAME} references and can be run after the check.
      Step step = written;
      std::string why;
      if (!substitute(step, why)) {
        (void)malformed(step, why);
      } else if (runStep(step) == 0) {
        continue;
      }
      // While checking, a handler returns non-zero only by way of malformed, which has put the
      // line number and the reason into checkError_.
      error = checkError_;
      return false;
    }
    return true;
  }

  int run(const std::vector<Step>& steps) {
    // Returns 0 when all steps went through, 1 when an expectation failed and 2 when the plug-in
    // could not be loaded or a step was malformed. The first step that does not return 0 ends the
    // run, but the summary is still printed.
    const std::string plugin = options_.plugin.empty() ? hostsim::defaultPluginPath() : options_.plugin;
    if (!host_.load(plugin)) {
      // An error of the run, not of the transcript: on stderr, as the
      // other errors.
      std::cerr << "wexa-host: cannot load the plug-in " << printable(plugin)
                << (options_.pluginFrom.empty() ? "" : " (from " + options_.pluginFrom + ")") << ": "
                << printable(host_.loadError()) << "\n";
      return 2;
    }
    int rc = 0;
    for (const Step& written : steps) {
      Step step = written;
      std::string error;
      // Done just before the step runs, not for all steps in advance, because the values come from
      // expectations that earlier steps have met.
      if (!substitute(step, error)) {
        rc = malformed(step, error);
        break;
      }
      heading(step);
      rc = runStep(step);
      flush();
      // A transcript read as it is written (through a pipe or a file)
      // shows each step as soon as it has run.
      out_.flush();
      if (rc != 0) break;
    }
    summary(rc);
    // Whatever the scenario left running stops when host_ goes, quietly.
    return rc;
  }

 private:
  void print(const std::string& line) {
    // Quiet mode drops everything printed through here. Errors, failures and the summary use
    // printAlways and stay visible.
    if (!options_.quiet) out_ << line << "\n";
  }
  void printAlways(const std::string& line) { out_ << line << "\n"; }
  void print(const std::vector<std::string>& lines, const std::string& indent = "") {
    for (const std::string& line : lines) print(indent + line);
  }

  // ${NAME} in words and block: a value kept by an earlier step.
  bool substituteText(std::string& text, std::string& error) const {
    // For id=${A} with A kept as x1, pos is 3 and end is 6: the four characters from 3 on are
    // replaced and the search goes on at 5. Resuming behind the inserted value means that a ${
    // inside it is not expanded again, so a value that names itself cannot loop.
    std::size_t pos = 0;
    while ((pos = text.find("${", pos)) != std::string::npos) {
      const std::size_t end = text.find('}', pos + 2);
      if (end == std::string::npos) {
        error = "unclosed ${ in '" + text + "'";
        return false;
      }
      const std::string name = text.substr(pos + 2, end - pos - 2);
      const auto it = kept_.find(name);
      if (it == kept_.end()) {
        error = "no value kept under the name '" + name + "'";
        return false;
      }
      text.replace(pos, end - pos + 1, it->second);
      pos += it->second.size();
    }
    return true;
  }

  bool substitute(Step& step, std::string& error) const {
    // Runs after tokenizing, so a value with blanks, quotes or = stays within its word and cannot
    // change the operator. The keyword and source are not substituted; messages that quote source
    // show the line as written.
    for (Word& w : step.words) {
      if (!substituteText(w.text, error) || !substituteText(w.key, error) || !substituteText(w.value, error)) {
        return false;
      }
    }
    return !step.block || substituteText(*step.block, error);
  }

  void heading(const Step& step) {
    if (step.notes.empty()) return;
    print("");
    // Notes are stored without their leading #, which is put back here.
    for (const std::string& note : step.notes) print("#" + note);
  }

  // Prints what the host recorded since the last flush and before `until`
  // (by default: everything so far), in the order it arrived: the engine's
  // sends and the log lines of the shown levels.
  void flush() { flush(host_.mark()); }
  void flush(uint64_t until) {
    // Merges two lists, each taken in sequence order. With sends at 4 and 7, log lines at 5 and 9
    // and until 8, it prints 4, 5 and 7; the line at 9 waits for the next flush, because printed_
    // becomes 8.
    std::vector<hostsim::SentMessage> sent = host_.messages(hostsim::anyMessage(), printed_);
    std::vector<hostsim::LogLine> logs = host_.logLines(hostsim::anyLog(), printed_);
    std::size_t m = 0;
    std::size_t l = 0;
    while (true) {
      const bool haveM = m < sent.size() && sent[m].sequence < until;
      const bool haveL = l < logs.size() && logs[l].sequence < until;
      if (!haveM && !haveL) break;
      if (haveM && (!haveL || sent[m].sequence < logs[l].sequence)) {
        const hostsim::SentMessage& s = sent[m++];
        ++sentCount_;
        print(messageBlock("   <= plug-in sends", s, options_.full, 8));
        print("        host answers " + answerText(s.answer, options_.full));
      } else {
        const hostsim::LogLine& line = logs[l++];
        // Lines below the shown level are counted too, which is how the summary can give both the
        // total and the number shown.
        ++logCount_;
        if (line.level >= options_.level) {
          ++logShown_;
          print("   " + describe(line, options_.full));
        }
      }
    }
    printed_ = until;
  }

  int malformed(const Step& step, const std::string& why) {
    // In the dry pass the message is only stored, for check to return; nothing is printed and the
    // host is not asked for records.
    if (checking_) {
      checkError_ = "line " + std::to_string(step.line) + ": " + printableLines(why);
      return 2;
    }
    flush();
    printAlways("ERROR line " + std::to_string(step.line) + ": " + printableLines(why));
    return 2;
  }

  int failed(const Step& step, const std::string& why) {
    // Prints what has arrived first, so that the failure stands below the messages and log lines
    // it is about. The result 1 is what summary reports as a failed expectation, in contrast to
    // the 2 of malformed.
    flush();
    printAlways("FAIL line " + std::to_string(step.line) + ": " + printableLines(why));
    return 1;
  }

  void held(const Step& step) {
    // The flush puts the records that met the expectation above its ok line.
    ++held_;
    flush();
    print("   ok " + step.source);
  }

  void summary(int rc) {
    std::ostringstream o;
    o << "summary: " << delivered_ << " message" << (delivered_ == 1 ? "" : "s") << " from the host to the plug-in, "
      << sentCount_ << " from the plug-in to the host, " << logCount_ << " log lines (" << logShown_
      << " shown, level " << options_.level << " and above); " << held_ << " expectation"
      << (held_ == 1 ? "" : "s") << " held";
    if (!kept_.empty()) o << ", " << kept_.size() << " value" << (kept_.size() == 1 ? "" : "s") << " kept";
    if (rc == 1) o << "; one failed";
    if (rc == 2) o << "; the scenario stopped at an error";
    printAlways("");
    printAlways(o.str());
  }

  void beginAction() {
    flush();
    // Moves the default starting point of later expectations. Initialize, deliver, shutdown and
    // finalize call this; expect, wait, reply and echo do not, so several expectations in a row
    // look at the same records since the last action. The flush comes first so that older records
    // are printed before the action's own heading.
    stepStart_ = host_.mark();
  }

  int runStep(const Step& step) {
    const std::string& k = step.keyword;
    if (k == "initialize") return initialize(step);
    if (k == "reply" || k == "reply-once") return script(step, k == "reply-once");
    if (k == "default-reply") return defaultReply(step);
    if (k == "deliver") return deliver(step);
    if (k == "expect" || k == "wait") return expectOrWait(step, k == "wait");
    // These steps have no arguments to check. The line must stay above their branches, which call
    // the host or move mark_ without testing checking_ themselves.
    if (checking_ && (k == "finalize" || k == "shutdown" || k == "mark" || k == "echo")) return 0;
    if (k == "finalize") {
      beginAction();
      // A block takes precedence over the first word; with neither, finalize gets an empty text.
      const std::u16string text = step.block ? utf16(*step.block) : step.words.empty() ? u"" : utf16(step.words[0].text);
      print("== finalize " + shown(text, options_.full));
      const int32_t rc = host_.finalize(text);
      flush(host_.mark());
      print("   returned " + std::to_string(rc));
      return 0;
    }
    if (k == "shutdown") {
      beginAction();
      print("-> host delivers \"ShuttingDown\", then calls finalize");
      // Shutdown delivers a message of its own, so it counts in the summary, and its reply becomes
      // the one that expect reply looks at.
      ++delivered_;
      const hostsim::Reply r = host_.shutdown();
      lastReply_ = r;
      flush(host_.mark());
      print("<- reply " + replyText(r));
      return 0;
    }
    if (k == "mark") {
      mark_ = host_.mark();
      return 0;
    }
    if (k == "echo") {
      std::string s;
      // Joins the words with single blanks: quotes are gone by now, and runs of blanks survive
      // only where they were quoted.
      for (const Word& w : step.words) s += (s.empty() ? "" : " ") + w.text;
      print("# " + s);
      return 0;
    }
    return malformed(step, "unknown step '" + k + "'");
  }

  int initialize(const Step& step) {
    // The host names the sender of its own messages, so that the engine
    // checks who speaks for the host.
    hostsim::Arguments args = hostsim::checkedHostArguments();
    hostsim::InitOptions init;
    const std::map<std::string, std::u16string hostsim::Arguments::*> fields = {
        {"appletID", &hostsim::Arguments::appletID},
        {"appletVersion", &hostsim::Arguments::appletVersion},
        {"appletInstanceID", &hostsim::Arguments::appletInstanceID},
        {"appletDIR", &hostsim::Arguments::appletDIR},
        {"isHighDPI", &hostsim::Arguments::isHighDPI},
    };
    for (const Word& w : step.words) {
      if (w.op != "=") return malformed(step, "initialize takes FIELD=VALUE words, not '" + w.text + "'");
      if (w.key == "send") {
        // Only the word off disables a callback; another value leaves it enabled.
        init.sendCallback = w.value != "off";
      } else if (w.key == "log") {
        init.logCallback = w.value != "off";
      } else if (w.key == "hostSenderIds") {
        // Empty: left out, and the engine accepts host messages from anyone.
        if (w.value.empty()) {
          args.hostSenderIds.reset();
        } else {
          args.hostSenderIds = utf16(w.value);
        }
      } else if (const auto it = fields.find(w.key); it != fields.end()) {
        args.*(it->second) = utf16(w.value);
      } else {
        return malformed(step, "unknown argument '" + w.key + "'");
      }
    }
    if (checking_) return 0;
    // A block is passed on as it stands and replaces the document built from args. Field words
    // beside it are still checked but have no effect on the document, whereas send= and log= work
    // either way, since they travel in init.
    const std::u16string document = step.block ? utf16(*step.block) : hostsim::argumentsXml(args);
    beginAction();
    print(std::string("== host calls initialize") + (init.sendCallback ? "" : " (no send callback)") +
          (init.logCallback ? "" : " (no log callback)"));
    const std::vector<std::string> data = dataLines(document, options_.full);
    for (std::size_t i = 0; i < data.size(); ++i) print((i == 0 ? "     arguments " : "               ") + data[i]);
    const int32_t rc = host_.initialize(document, init);
    flush();
    print("   returned " + std::to_string(rc));
    // The return code of the plug-in is printed, not judged: the step succeeds even when
    // initialize reports an error.
    return 0;
  }

  static std::optional<hostsim::ScriptedReply::Kind> kindOf(const std::string& word) {
    if (word == "constant") return hostsim::ScriptedReply::Kind::kConstant;
    if (word == "owned") return hostsim::ScriptedReply::Kind::kOwned;
    if (word == "null") return hostsim::ScriptedReply::Kind::kNull;
    return std::nullopt;
  }

  // KIND [TEXT | <<TAG] starting at words[first].
  bool scriptedReply(const Step& step, std::size_t first, hostsim::ScriptedReply& reply) {
    // The number of words must fit exactly: one from first on when there is a block, otherwise one
    // or two. For reply, first is 2, so TARGET NAME constant TEXT has four words and passes, while
    // a fifth word is refused.
    if (step.words.size() <= first) return false;
    const auto kind = kindOf(step.words[first].text);
    if (!kind) return false;
    reply.kind = *kind;
    if (step.block) {
      reply.text = utf16(*step.block);
      return step.words.size() == first + 1;
    }
    if (step.words.size() == first + 2) {
      reply.text = utf16(step.words[first + 1].text);
    } else if (step.words.size() != first + 1) {
      return false;
    }
    return true;
  }

  int script(const Step& step, bool once) {
    hostsim::ScriptedReply reply;
    if (step.words.size() < 3 || !scriptedReply(step, 2, reply)) {
      return malformed(step, "expected: reply TARGET NAME constant|owned|null [TEXT | <<TAG]");
    }
    if (checking_) return 0;
    const std::u16string target = utf16(step.words[0].text);
    const std::u16string name = utf16(step.words[1].text);
    if (once) {
      // reply-once goes to a queue, whereas reply sets a lasting answer. Neither starts a new
      // action, so expectations after it still look from the last one.
      host_.queueReply(target, name, reply);
    } else {
      host_.setReply(target, name, reply);
    }
    flush();
    print("== host will answer " + std::string(once ? "the next " : "every ") + "\"" + step.words[1].text +
          "\" to " + step.words[0].text + " with " + hostsim::kindName(reply.kind) + " " +
          shown(reply.text, options_.full));
    return 0;
  }

  int defaultReply(const Step& step) {
    hostsim::ScriptedReply reply;
    if (!scriptedReply(step, 0, reply)) return malformed(step, "expected: default-reply constant|owned|null [TEXT]");
    if (checking_) return 0;
    host_.setDefaultReply(reply);
    return 0;
  }

  static bool number(const std::string& text, long long& out) {
    char* end = nullptr;
    // Reads like compareNumber, with 0x and leading 0 prefixes. out is written even when the
    // result is false, so callers must test the result before they use it.
    out = std::strtoll(text.c_str(), &end, 0);
    return end != text.c_str() && *end == 0;
  }

  int deliver(const Step& step) {
    // The first word is the message name and must have no unquoted =, which catches a step that
    // starts with its fields. A name that contains = has to be quoted.
    if (step.words.empty() || !step.words[0].op.empty()) return malformed(step, "expected: deliver NAME [FIELD=VALUE...]");
    hostsim::Message m;
    m.name = utf16(step.words[0].text);
    // Set before the words are read, so a data= word overrides the block.
    if (step.block) m.data = utf16(*step.block);
    bool senderGiven = false;
    for (std::size_t i = 1; i < step.words.size(); ++i) {
      const Word& w = step.words[i];
      long long n = 0;
      if (w.op != "=") return malformed(step, "deliver takes FIELD=VALUE words, not '" + w.text + "'");
      if (const auto it = messageTexts().find(w.key); it != messageTexts().end()) {
        m.*(it->second) = utf16(w.value);
        // Compares the member, not the key, so from= and sourceId= both count. An explicit empty
        // value counts too: from= delivers a message without a sender instead of the default one.
        if (it->second == &hostsim::Message::sourceId) senderGiven = true;
      } else if (const auto f = messageFlags().find(w.key); f != messageFlags().end()) {
        if (!number(w.value, n)) return malformed(step, "not a number: " + w.text);
        m.*(f->second) = static_cast<uint8_t>(n);
      } else if (w.key == "version") {
        if (!number(w.value, n)) return malformed(step, "not a number: " + w.text);
        m.version = static_cast<int32_t>(n);
      } else if (w.key == "null") {
        std::stringstream names(w.value);
        std::string name;
        while (std::getline(names, name, ',')) {
          bool found = false;
          // Takes a comma-separated list, so null=data,extra sets two bits in nullTexts. The loop
          // finds names only up to kExtra and thus relies on that being the last value of the
          // enumeration.
          for (int f = 0; f <= static_cast<int>(hostsim::TextField::kExtra); ++f) {
            if (name == hostsim::fieldName(static_cast<hostsim::TextField>(f))) {
              m.nullTexts |= hostsim::bit(static_cast<hostsim::TextField>(f));
              found = true;
            }
          }
          if (!found) return malformed(step, "unknown text field '" + name + "'");
        }
      } else {
        return malformed(step, "unknown message field '" + w.key + "'");
      }
    }
    if (checking_) return 0;
    // A message that names no sender is the host's own: the notification
    // component's for the notifications of the server, the container's
    // otherwise.
    if (!senderGiven) m.sourceId = m.name == u"OnReceivingNotification" ? u"UNCEngine" : hostsim::kHostSenderId;
    beginAction();
    print(messageBlock("-> host delivers", m, options_.full, 5));
    ++delivered_;
    const hostsim::Reply r = host_.deliver(m);
    // What the worker sends after processMessage returned comes after the reply.
    const uint64_t returned = host_.mark();
    lastReply_ = r;
    // Prints only what was recorded up to the return of the call, then the reply. Later records
    // are left to the flush that run makes after the step, and so appear below the reply.
    flush(returned);
    print("<- reply " + replyText(r));
    // Checked after the reply has been printed, so the transcript shows which call left the slot
    // set.
    if (r.slotNotCleared) return failed(step, "processMessage did not clear the release slot");
    return 0;
  }

  std::string replyText(const hostsim::Reply& r) const {
    if (r.null) return "null";
    return std::string(r.owned ? "owned " : "constant ") + shown(r.text, options_.full);
  }

  int expectReply(const Step& step) {
    // lastReply_ stays empty during the dry pass, as nothing is delivered; without the test of
    // checking_, a correct scenario would be refused there.
    if (!checking_ && !lastReply_) return failed(step, "no message was delivered yet");
    std::size_t i = 1;
    std::optional<hostsim::ScriptedReply::Kind> kind;
    bool empty = false;
    // Quotes are gone from text, so the words empty, constant, owned and null are taken as
    // keywords even when quoted. To expect the text null, name the kind first: expect reply
    // constant null.
    if (i < step.words.size() && step.words[i].text == "empty") {
      empty = true;
      ++i;
    } else if (i < step.words.size() && kindOf(step.words[i].text)) {
      kind = kindOf(step.words[i].text);
      ++i;
    }
    std::optional<std::u16string> text;
    if (step.block) {
      text = utf16(*step.block);
    } else if (i < step.words.size()) {
      text = utf16(step.words[i].text);
      ++i;
    }
    // A word left over means too many arguments. The second half refuses a bare expect reply,
    // which would hold for any reply.
    if (i != step.words.size() || (!empty && !kind && !text)) {
      return malformed(step, "expected: expect reply [empty | constant|owned|null] [TEXT | <<TAG]");
    }
    if (checking_) return 0;
    const hostsim::Reply& r = *lastReply_;
    // null is tested first, so a null reply counts as null whatever its owned flag says.
    const hostsim::ScriptedReply::Kind actual = r.null    ? hostsim::ScriptedReply::Kind::kNull
                                                : r.owned ? hostsim::ScriptedReply::Kind::kOwned
                                                          : hostsim::ScriptedReply::Kind::kConstant;
    bool ok = true;
    // empty asks for more than an empty text: the reply has to be a constant one, so an owned
    // empty text and a null reply both fail.
    if (empty) ok = actual == hostsim::ScriptedReply::Kind::kConstant && r.text.empty();
    if (kind && *kind != actual) ok = false;
    if (text && r.text != *text) ok = false;
    if (!ok) return failed(step, step.source + ": the reply was " + replyText(r));
    held(step);
    return 0;
  }

  // keep:NAME=XPATH (or =FIELD): the value a matched message or line gives.
  struct Keep {
    std::string name;
    // A query when it starts with / or (, otherwise a field name. Other forms of XPath are taken
    // as field names and refused.
    std::string from;
  };

  bool keepFromMessage(const hostsim::SentMessage& m, const Keep& k, std::string& value) const {
    // False means that this message cannot supply the value. expectOrWait makes that part of the
    // match, so a message that fits otherwise but lacks the node is passed over in favour of a
    // later one.
    if (!k.from.empty() && (k.from[0] == '/' || k.from[0] == '(')) {
      const hostsim::Xml doc = hostsim::Xml::parse(m.data);
      if (!doc.has(k.from)) return false;
      value = utf8(doc.text(k.from));
      return true;
    }
    const auto it = messageTexts().find(k.from);
    if (it == messageTexts().end()) return false;
    value = utf8(m.*(it->second));
    return true;
  }

  static bool keepFromLog(const hostsim::LogLine& l, const Keep& k, std::string& value) {
    // Also serves as the test for known field names: expectOrWait calls it with an empty line and
    // looks only at the result.
    if (k.from == "text") value = utf8(l.text);
    else if (k.from == "format") value = utf8(l.format);
    else if (k.from == "component") value = utf8(l.component);
    else if (k.from == "module") value = utf8(l.module);
    else return false;
    return true;
  }

  void kept(const std::string& name, const std::string& value) {
    // Keeping a value under a name already in use replaces it, and steps from here on see the new
    // one.
    kept_[name] = value;
    print("   kept " + name + " = " + shown(utf16(value), options_.full));
  }

  int expectOrWait(const Step& step, bool wait) {
    // Works in three stages: sort the words into conditions, values to keep and options; refuse
    // what is malformed; then look for a record. The dry pass leaves after the second stage, so a
    // check added later than that is seen only in a real run.
    std::size_t i = 0;
    bool negated = false;
    // Only expect takes no; after wait the word falls through to the error below.
    if (!wait && i < step.words.size() && step.words[i].text == "no") {
      negated = true;
      ++i;
    }
    if (i >= step.words.size()) return malformed(step, "expected: " + step.keyword + " reply|message|log ...");
    const std::string what = step.words[i].text;
    ++i;
    if (what == "reply" && !wait && !negated) return expectReply(step);
    if (what != "message" && what != "log") return malformed(step, "expected 'reply', 'message' or 'log'");

    std::vector<Condition> conditions;
    std::vector<Keep> keeps;
    std::chrono::milliseconds timeout = 5s;
    uint64_t from = stepStart_;
    for (; i < step.words.size(); ++i) {
      const Word& w = step.words[i];
      if (w.key == "timeout" && w.op == "=") {
        const std::optional<std::chrono::milliseconds> seconds = timeoutValue(w.value);
        if (!seconds) return malformed(step, "timeout= takes a number of seconds, such as 5 or 0.5: '" + w.value + "'");
        timeout = *seconds;
      } else if (w.key == "since" && w.op == "=") {
        if (w.value == "step") {
          // This is also the default. The choices differ in how far back records count: from the
          // last action, from the last mark step or from the beginning.
          from = stepStart_;
        } else if (w.value == "mark") {
          from = mark_;
        } else if (w.value == "start") {
          from = 0;
        } else {
          return malformed(step, "since= takes step, mark or start");
        }
      } else if (w.key.rfind("keep:", 0) == 0) {
        // The size 5 is that of keep: alone, a word without a name. Refusing an empty value here
        // is what allows from[0] to be read below.
        if (w.op != "=" || w.key.size() == 5 || w.value.empty()) return malformed(step, "expected keep:NAME=XPATH");
        if (negated) return malformed(step, "nothing to keep from a message or line that must not come");
        keeps.push_back({w.key.substr(5), w.value});
      } else {
        conditions.push_back({w.key, w.op, w.value});
      }
    }
    // Hence timeout= has an effect only on wait; expect no does not wait either and judges the
    // records present when it runs.
    if (!wait && !negated) timeout = 0ms;  // expect looks at what has arrived

    // Unknown fields and queries that are no XPath are errors of the
    // scenario, found before any waiting.
    std::string error;
    // Running the matchers on an empty record finds unknown fields without any message having
    // arrived. Whether the condition holds is of no interest, only whether error was set.
    for (const Condition& c : conditions) {
      if (const std::optional<std::string> path = xpathOf(c.key); path && !hostsim::Xml::validXPath(*path, &error)) {
        return malformed(step, "'" + *path + "' is no XPath: " + error);
      }
      if (what == "message") {
        (void)messageMatches(hostsim::SentMessage{}, c, error);
      } else {
        (void)logMatches(hostsim::LogLine{}, c, error);
      }
      if (!error.empty()) return malformed(step, error);
    }
    for (const Keep& k : keeps) {
      if (what == "message" && (k.from[0] == '/' || k.from[0] == '(') && !hostsim::Xml::validXPath(k.from, &error)) {
        return malformed(step, "'" + k.from + "' is no XPath: " + error);
      }
      std::string ignored;
      const bool known = what == "message" ? (k.from[0] == '/' || k.from[0] == '(' || messageTexts().count(k.from) != 0)
                                           : keepFromLog(hostsim::LogLine{}, k, ignored);
      if (!known) return malformed(step, "nothing to keep under '" + k.from + "'");
    }
    // A block is the document the message's data must match.
    std::optional<hostsim::Xml> pattern;
    if (step.block) {
      if (what != "message" || negated) return malformed(step, "only expect/wait message takes a document block");
      pattern = hostsim::Xml::parse(utf16(*step.block));
      if (!pattern->ok()) return malformed(step, "the block is not XML: " + pattern->error());
    }
    if (checking_) {
      // What the step will keep is not known yet; a stand-in lets the
      // later steps that use it be checked.
      for (const Keep& k : keeps) kept_[k.name] = "0";
      return 0;
    }

    if (what == "message") {
      // The same predicate serves the wait and the search for unwanted records. It captures locals
      // by reference and must not outlive this call. The conditions come first, so that the block
      // is compared only with messages that pass them.
      auto predicate = [this, &conditions, &error, &pattern, &keeps](const hostsim::SentMessage& m) {
        for (const Condition& c : conditions) {
          if (!messageMatches(m, c, error)) return false;
        }
        if (pattern && !m.xml().matches(*pattern, nullptr)) return false;
        std::string value;
        for (const Keep& k : keeps) {
          if (!keepFromMessage(m, k, value)) return false;
        }
        return true;
      };
      const std::optional<hostsim::SentMessage> found =
          negated ? std::optional<hostsim::SentMessage>() : host_.waitForMessage(predicate, timeout, from);
      if (!error.empty()) return malformed(step, error);
      if (negated) {
        // For expect no, the first match is the failure; without one the step holds.
        const std::vector<hostsim::SentMessage> hits = host_.messages(predicate, from);
        if (!error.empty()) return malformed(step, error);
        if (!hits.empty()) return failed(step, step.source + ": sent " + describe(hits.front(), options_.full));
      } else if (!found) {
        std::string seen;
        // On a failure, lists the messages since the starting point with the first difference of
        // each. A message without a differs line met the conditions and the block, so it lacked a
        // value to keep or came too late.
        for (const hostsim::SentMessage& m : host_.messages(hostsim::anyMessage(), from)) {
          seen += "\n    seen: " + describe(m, options_.full);
          std::string why;
          if (const std::optional<std::string> mismatch = firstMismatch(m, conditions)) {
            seen += "\n      differs: " + *mismatch;
          } else if (pattern && !m.xml().matches(*pattern, &why)) {
            seen += "\n      differs: " + why;
          }
        }
        return failed(step, step.source + ": no such message" + (seen.empty() ? " (none sent)" : seen));
      }
      held(step);
      // The predicate has already read these values from the message it accepted, so reading them
      // again from found succeeds. They are stored only now, so a failed step changes nothing in
      // kept_.
      for (const Keep& k : keeps) {
        std::string value;
        (void)keepFromMessage(*found, k, value);
        kept(k.name, value);
      }
    } else {
      // Needs no test of the values to keep: a log field exists in every line, and unknown names
      // were refused above.
      auto predicate = [&conditions, &error](const hostsim::LogLine& l) {
        for (const Condition& c : conditions) {
          if (!logMatches(l, c, error)) return false;
        }
        return true;
      };
      const std::optional<hostsim::LogLine> found =
          negated ? std::optional<hostsim::LogLine>() : host_.waitForLog(predicate, timeout, from);
      if (!error.empty()) return malformed(step, error);
      if (negated) {
        const std::vector<hostsim::LogLine> hits = host_.logLines(predicate, from);
        if (!error.empty()) return malformed(step, error);
        if (!hits.empty()) return failed(step, step.source + ": " + describe(hits.front()));
      } else if (!found) {
        std::string seen;
        for (const hostsim::LogLine& l : host_.logLines(hostsim::anyLog(), from)) {
          // Log lines are described in full here, whatever the options say, so that a difference
          // beyond 240 characters can be seen.
          seen += "\n    seen: " + describe(l);
          if (const std::optional<std::string> mismatch = firstMismatch(l, conditions)) {
            seen += "\n      differs: " + *mismatch;
          }
        }
        return failed(step, step.source + ": no such log line" + (seen.empty() ? " (none written)" : seen));
      }
      held(step);
      for (const Keep& k : keeps) {
        std::string value;
        (void)keepFromLog(*found, k, value);
        kept(k.name, value);
      }
    }
    return 0;
  }

  const Options& options_;
  std::ostream& out_;
  hostsim::Host host_;
  // Empty until the first deliver or shutdown, then replaced by each of them.
  std::optional<hostsim::Reply> lastReply_;
  std::map<std::string, std::string> kept_;
  uint64_t stepStart_ = 0;
  // Stays 0 until a mark step runs, so since=mark then means the same as since=start.
  uint64_t mark_ = 0;
  uint64_t printed_ = 0;  // records before this sequence are printed
  std::size_t delivered_ = 0;
  std::size_t sentCount_ = 0;
  std::size_t logCount_ = 0;
  std::size_t logShown_ = 0;
  std::size_t held_ = 0;
  bool checking_ = false;
  std::string checkError_;
};

}  // namespace

// Appends to steps and does not clear it. On false, error names the line and steps holds those
// read before it. Keywords and arguments are not judged here; that is left to checkScenario.
bool parseScenario(std::istream& in, std::vector<Step>& steps, std::string& error) {
  std::string line;
  int number = 0;
  std::vector<std::string> notes;  // comment lines since the last blank line or step
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trim(line);
    if (t.empty()) {
      // A blank line separates a comment from the step below it, so only comments directly above a
      // step become its heading.
      notes.clear();
      continue;
    }
    if (t[0] == '#') {
      notes.push_back(t.substr(1));
      continue;
    }
    Step step;
    step.line = number;
    step.source = t;
    step.notes = std::move(notes);
    // A moved-from vector is valid but its content is unspecified, so it is cleared before the
    // next comment lines are collected.
    notes.clear();
    std::vector<Word> words;
    if (!tokenize(t, words, error)) {
      error = "line " + std::to_string(number) + ": " + error;
      return false;
    }
    // A last word <<TAG (not quoted) opens a block ending at a line TAG.
    if (!words.empty() && words.back().op.empty() && words.back().text.rfind("<<", 0) == 0 &&
        t.size() >= words.back().text.size() && t.compare(t.size() - words.back().text.size(), std::string::npos,
                                                          words.back().text) == 0) {
      // The tail of the line is compared with the word to recognise quotes: a line ending in
      // "<<END" has the word <<END but ends in a quote character, so the word stays an ordinary
      // argument.
      const std::string tag = words.back().text.substr(2);
      if (tag.empty()) {
        error = "line " + std::to_string(number) + ": << needs a tag, as in <<END";
        return false;
      }
      words.pop_back();
      std::string block;
      bool closed = false;
      bool first = true;
      while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Compared after trimming, so the closing tag may be indented. The block's own lines keep
        // their leading blanks and lose only a trailing \r.
        if (trim(line) == tag) {
          closed = true;
          break;
        }
        // The newline goes between lines, so the block has none at its end: lines a and b give
        // a\nb. The flag is needed because an empty block does not mean the first line: an empty
        // line followed by x has to give \nx.
        if (!first) block += '\n';
        block += line;
        first = false;
      }
      if (!closed) {
        // Names the line that opened the block, since number has reached the end of the input by
        // now.
        error = "line " + std::to_string(step.line) + ": block <<" + tag + " is not closed";
        return false;
      }
      step.block = block;
    }
    step.keyword = words.front().text;
    words.erase(words.begin());
    step.words = std::move(words);
    steps.push_back(std::move(step));
  }
  return true;
}

bool checkScenario(const std::vector<Step>& steps, std::string& error) {
  const Options options;
  std::ostringstream ignored;
  Runner runner(options, ignored);
  return runner.check(steps, error);
}

std::string printableLines(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    // Splits at newlines because printable would turn them into \x0a. The lists of seen records in
    // a failure depend on them staying. The text a, tab, b, newline, c comes out as a\x09b and c
    // on two lines.
    const std::size_t end = text.find('\n', start);
    out += printable(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

std::string printable(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The length of a well-formed UTF-8 sequence starting here, or 0.
    std::size_t length = 0;
    if (c >= 0x20 && c < 0x7f) {
      length = 1;
    } else if (c >= 0xc2 && c <= 0xf4) {
      // The lead byte gives the length: below 0xe0 two bytes, below 0xf0 three, otherwise four.
      // The bytes that follow must have the form 10xxxxxx and lie within the text, so a sequence
      // cut off at the end is escaped and not read past it.
      const std::size_t want = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      length = want;
      for (std::size_t k = 1; k < want; ++k) {
        if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
          length = 0;
          break;
        }
      }
    }
    if (length == 0) {
      // Escapes one byte and goes on with the next, which is judged anew: 0xe9 followed by x gives
      // \xe9x, and the x is not lost.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

int runScenario(const std::vector<Step>& steps, const Options& options, std::ostream& out) {
  // The Runner, and with it the host, lives only for this call, so the engine has been let go
  // before the caller removes the data folder.
  Runner runner(options, out);
  return runner.run(steps);
}

}  // namespace wexahost
