// What every command-line tool of the project offers alike: --version with
// the project's version, a man page and a bash completion that know every
// option the tool's --help lists, and completions that really complete.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim/host.h"
#include "wexaclient/version.h"

namespace {

namespace fs = std::filesystem;

// A non-empty WEXA_SOURCE_DIR wins; an empty one counts as unset. Otherwise three parent steps
// climb from this file through tests/tools and tests to the project's root, so moving the file to
// another depth means changing their number.
fs::path sourceDir() {
  if (const char* env = std::getenv("WEXA_SOURCE_DIR"); env != nullptr && *env != 0) return env;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// Swaps the plug-in's folder for its sibling bin: a plug-in at /b/lib/p.so gives /b/bin.
fs::path binDir() { return fs::path(hostsim::defaultPluginPath()).parent_path().parent_path() / "bin"; }

// A file that cannot be opened reads as an empty string, which the callers' checks for empty text
// turn into a failure.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// stdout of a shell command line, and its exit status.
std::string output(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // The status stays untouched here, so a caller that starts it at -1 does not mistake this for
  // success.
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose waits for the command to end and returns its wait status; a command ended by a signal
  // is reported as -1.
  const int rc = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The long options named in a text.
std::set<std::string> longOptions(const std::string& text) {
  std::set<std::string> found;
  // A match ends at the first character that is neither a lower-case letter nor a hyphen, so
  // "--limit=5" yields "--limit". Short options such as -h are not collected.
  const std::regex option("--[a-z][a-z-]*");
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) found.insert(it->str());
  return found;
}

struct Tool {
  const char* name;
  // Each entry is appended unquoted to the command line, so "list --help" reaches the tool as two
  // arguments.
  std::vector<std::string> helps;  // argument lists whose --help output lists options
};

const Tool kTools[] = {
    {"wexa-host", {"--help"}},
    {"wexa-store", {"--help", "list --help", "show --help"}},
    {"wexa-dbus-host", {"--help"}},
    {"wexa-history", {"--help", "list --help", "show --help", "mark-read --help", "delete --help"}},
};

TEST(ToolConventionsTest, EveryToolHasVersionManPageAndCompletionForEachOption) {
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    const fs::path program = binDir() / tool.name;
    if (!fs::exists(program)) {
      // A missing program fails the test but lets the loop go on to the remaining tools.
      ADD_FAILURE() << program << " was not built";
      continue;
    }
    int status = -1;
    EXPECT_EQ(output("'" + program.string() + "' --version", &status),
              std::string(tool.name) + " " + WEXACLIENT_VERSION_STRING + "\n");
    EXPECT_EQ(status, 0);

    const std::string page = fileText(sourceDir() / "docs" / "man" / (std::string(tool.name) + ".1.scd"));
    const std::string completion = fileText(sourceDir() / "tools" / "completion" / (std::string(tool.name) + ".bash"));
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(completion.empty());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(page.rfind(std::string(tool.name) + "(1)\n", 0), 0u) << "the first line of a scdoc page";
    std::set<std::string> options;
    for (const std::string& help : tool.helps) {
      const std::set<std::string> listed = longOptions(output("'" + program.string() + "' " + help));
      // With nothing listed, the loop over the options would have nothing to check and would pass
      // silently.
      EXPECT_FALSE(listed.empty()) << help;
      options.insert(listed.begin(), listed.end());
    }
    for (const std::string& option : options) {
      // The asterisks are scdoc's bold marks. The closing one keeps a longer name from standing in
      // for a shorter one: "*--log-level*" does not satisfy a search for "*--log*".
      EXPECT_NE(page.find("*" + option + "*"), std::string::npos) << option << " is not in the man page";
      EXPECT_NE(completion.find(option), std::string::npos) << option << " is not in the completion";
    }
  }
}

// The completion scripts, sourced into bash and asked as bash-completion
// would ask them.
TEST(ToolConventionsTest, CompletionsComplete) {
  // Several candidates are expected as one line joined by blanks, in the order the script offers
  // them, as in "LOCAL SERVER".
  const struct {
    const char* tool;
    std::string function;
    std::string line;  // the words typed so far; the last one is completed
    std::string expected;
  } kCases[] = {
      {"wexa-store", "_wexa_store", "wexa-store li", "list"},
      {"wexa-store", "_wexa_store", "wexa-store --db x.db ch", "check"},
      {"wexa-store", "_wexa_store", "wexa-store list --or", "--origin"},
      {"wexa-store", "_wexa_store", "wexa-store list --origin ", "LOCAL SERVER"},
      {"wexa-store", "_wexa_store", "wexa-store show --pay", "--payload"},
      {"wexa-store", "_wexa_store", "wexa-store check --js", "--json"},
      {"wexa-host", "_wexa_host", "wexa-host --keep", "--keep-data"},
      {"wexa-host", "_wexa_host", "wexa-host --log-level 6", "60"},
      {"wexa-dbus-host", "_wexa_dbus_host", "wexa-dbus-host --log j", "journal"},
      {"wexa-dbus-host", "_wexa_dbus_host", "wexa-dbus-host --mon", "--monitor"},
      {"wexa-history", "_wexa_history", "wexa-history mark", "mark-read"},
      {"wexa-history", "_wexa_history", "wexa-history list --urgency c", "critical"},
      {"wexa-history", "_wexa_history", "wexa-history clear --y", "--yes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const fs::path script = sourceDir() / "tools" / "completion" / (std::string(c.tool) + ".bash");
    // COMP_WORDS as bash would split the line; an ending blank starts an
    // empty word.
    std::string words = c.line;
    // For "wexa-store list --origin " the added "" makes four words and COMP_CWORD 3, the empty
    // one. Without it there would be three, and the index would point at --origin itself.
    const bool emptyLast = !words.empty() && words.back() == ' ';
    // The outer single quotes keep the shell that popen starts from expanding ${#COMP_WORDS[@]}
    // and ${COMPREPLY[*]}; only the inner bash, where the arrays exist, expands them.
    const std::string command = "bash -c '. \"" + script.string() + "\"; COMP_WORDS=(" + words +
                                (emptyLast ? "\"\"" : "") + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " +
                                c.function + "; echo \"${COMPREPLY[*]}\"'";
    int status = -1;
    EXPECT_EQ(output(command, &status), c.expected + "\n");
    // This is the status of the final echo, so it shows that bash reached the end of the line, not
    // what the completion function returned.
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
