// Scenario files of wexa-host: parsing and running. The format is in
// docs/wexa-host.md.
#ifndef WEXA_TOOLS_WEXA_HOST_SCENARIO_H_
#define WEXA_TOOLS_WEXA_HOST_SCENARIO_H_

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace wexahost {

// One word of a step. A word of the form KEY=VALUE, KEY~=VALUE or
// KEY>=VALUE (the operator outside quotes) is split; quotes are removed.
struct Word {
  std::string text;  // the whole word, unquoted
  std::string key;
  std::string op;  // "", "=", "~=" or ">="
  std::string value;
};

struct Step {
  int line = 0;
  std::string source;  // the step's line as written
  std::string keyword;
  std::vector<Word> words;
  std::optional<std::string> block;  // the text of a <<TAG block
  // The comment lines right above the step (no blank line between), without
  // their '#': the transcript prints them as the step's heading.
  std::vector<std::string> notes;
};

// False with `error` ("line N: ...") when the text is not a scenario.
[[nodiscard]] bool parseScenario(std::istream& in, std::vector<Step>& steps, std::string& error);

struct Options {
  int level = 30;       // log lines below this level are not shown
  bool full = false;    // show one-line texts in full rather than cut
  bool quiet = false;   // print only failures and the summary
  std::string plugin;   // empty: hostsim's default plug-in
  std::string pluginFrom;  // where `plugin` came from, for an error line ("WEXA_PLUGIN"); may be empty
};

// Checks every step as runScenario would before it acts (known steps,
// fields and forms, documents that parse, ${NAME} kept by an earlier
// step), without loading the plug-in. False with `error` ("line N: ...")
// at the first malformed step.
[[nodiscard]] bool checkScenario(const std::vector<Step>& steps, std::string& error);

// `text` with every byte that is not printable UTF-8 (control characters,
// broken sequences) written as \xNN, for error lines about outside input.
[[nodiscard]] std::string printable(const std::string& text);
// printable() of each line of `text`, the line breaks kept.
[[nodiscard]] std::string printableLines(const std::string& text);

// Runs the steps against the plug-in, printing the transcript: one block
// per step with the messages and log lines that came while it ran, then a
// summary. Returns 0 when every expectation held, 1 at the first failed
// one, 2 when the plug-in could not be loaded or a step is malformed.
//
// Words and blocks may name values kept by earlier steps as ${NAME}
// (`keep:NAME=XPATH` on an expect or wait for a message).
int runScenario(const std::vector<Step>& steps, const Options& options, std::ostream& out);

}  // namespace wexahost

#endif  // WEXA_TOOLS_WEXA_HOST_SCENARIO_H_
