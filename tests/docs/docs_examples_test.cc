// Every example in docs/ (and the README) runs, so none can go stale:
//
//   ```scn       the scenario blocks of a page, in order, make one scenario
//                that wexa-host plays against the real plug-in;
//   ```console   "$ COMMAND" lines run in a scratch folder that holds build/bin
//                (this build's tools) and examples/; the lines up to the next
//                "$ " are the command's output, exactly, except that a line
//                ending in "..." stands for any line that starts the same;
//   ```xml       a document: it parses, and an NEMessage request names an
//                action of the engine's action table;
//   ```cmake     a piece of tests/install/consumer/CMakeLists.txt, the build
//                that the install test makes against the installed package;
//   NAME.dot     a diagram source: graphviz renders it, and NAME.png, the
//                rendered image the page shows, lies beside it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim/host.h"
#include "hostsim/text.h"
#include "hostsim/xml.h"
#include "requests/ne_request.h"

namespace {

namespace fs = std::filesystem;

// Checks the documentation by running or parsing what its pages show. The list of pages goes
// through a splitter that yields fenced blocks; the scenario, console, XML and CMake tests each
// pick their kind by the fence word, while the diagram test walks the docs folder itself. External
// tools run through one shell helper, and files they need or write go to the fixture's scratch
// folder. Each test ends by requiring that it found something, so a renamed fence word or a broken
// reader fails instead of passing with nothing checked. The source tree comes from a non-empty
// WEXA_SOURCE_DIR, else from this file's compiled-in path.
fs::path sourceDir() {
  if (const char* env = std::getenv("WEXA_SOURCE_DIR"); env != nullptr && *env != 0) return env;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// Goes two levels up from the plug-in, then into bin: a plug-in at build/lib/P gives build/bin.
fs::path binDir() { return fs::path(hostsim::defaultPluginPath()).parent_path().parent_path() / "bin"; }

struct Block {
  std::string kind;  // the word after ```
  int line = 0;      // of the opening fence
  std::string text;
};

// A line that starts with a fence toggles between inside and outside, so an indented fence is not
// seen and an unclosed block runs to the end of the page.
std::vector<Block> blocks(const fs::path& page) {
  std::vector<Block> out;
  std::ifstream in(page);
  std::string line;
  int number = 0;
  Block* open = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      if (open == nullptr) {
        // The kind is everything after the fence, compared whole by the tests: a trailing blank
        // would make the block match none of them.
        out.push_back({line.substr(3), number, ""});
        // The pointer into the vector stays valid because nothing is pushed while a block is open.
        open = &out.back();
      } else {
        open = nullptr;
      }
    } else if (open != nullptr) {
      open->text += line + "\n";
    }
  }
  return out;
}

std::vector<fs::path> pages() {
  std::vector<fs::path> out{sourceDir() / "README.md"};
  for (const fs::directory_entry& e : fs::directory_iterator(sourceDir() / "docs")) {
    if (e.path().extension() == ".md") out.push_back(e.path());
  }
  return out;
}

struct ShellRun {
  int status = -1;
  std::string out;
};

// Captures standard output only, so callers that want error text in the result add 2>&1
// themselves. The pipe is read to its end before pclose collects the status.
ShellRun shell(const std::string& command) {
  ShellRun r;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  const int status = pclose(pipe);
  // An exit with code 3 gives 3; a shell ended by a signal gives -1, which no expected status
  // equals.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class DocsExamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    scratch_ = fs::temp_directory_path() / ("wexa-docs-" + std::to_string(::getpid()));
    fs::create_directories(scratch_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code form does not throw when removal fails. Symbolic links are removed, not
    // followed, so the linked build tools and examples survive.
    fs::remove_all(scratch_, ignored);
  }
  fs::path scratch_;
};

TEST_F(DocsExamplesTest, ScenarioBlocksOfEachPageRun) {
  int pagesWithScenarios = 0;
  for (const fs::path& page : pages()) {
    std::string scenario;
    for (const Block& b : blocks(page)) {
      if (b.kind == "scn") scenario += b.text + "\n";
    }
    if (scenario.empty()) continue;
    ++pagesWithScenarios;
    const fs::path file = scratch_ / (page.stem().string() + ".scn");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // wexa-host opens it.
    std::ofstream(file) << scenario;
    const ShellRun r = shell(quoted(binDir() / "wexa-host") + " " + quoted(file) + " 2>&1");
    EXPECT_EQ(r.status, 0) << page << "\n" << r.out;
  }
  EXPECT_GT(pagesWithScenarios, 0);
}

// "$ " lines and the output under them.
struct Command {
  std::string line;
  std::vector<std::string> output;
};

// Lines before the first "$ " belong to no command and are dropped.
std::vector<Command> commands(const std::string& block) {
  std::vector<Command> out;
  std::istringstream in(block);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("$ ", 0) == 0) {
      out.push_back({line.substr(2), {}});
    } else if (!out.empty()) {
      out.back().output.push_back(line);
    }
  }
  return out;
}

// "Loaded 3..." accepts "Loaded 31 rows", and "..." alone accepts any one line, but never several.
bool lineMatches(const std::string& actual, const std::string& expected) {
  if (expected.size() >= 3 && expected.compare(expected.size() - 3, 3, "...") == 0) {
    return actual.rfind(expected.substr(0, expected.size() - 3), 0) == 0;
  }
  return actual == expected;
}

TEST_F(DocsExamplesTest, ConsoleBlocksPrintWhatTheyShow) {
  fs::create_directories(scratch_ / "build");
  fs::create_symlink(binDir(), scratch_ / "build" / "bin");
  fs::create_symlink(sourceDir() / "examples", scratch_ / "examples");
  int count = 0;
  for (const fs::path& page : pages()) {
    for (const Block& b : blocks(page)) {
      if (b.kind != "console") continue;
      for (const Command& c : commands(b.text)) {
        ++count;
        // Each command gets a new shell, so a cd or a variable does not reach the next one, while
        // files left in the scratch folder do, even across pages.
        const ShellRun r = shell("cd " + quoted(scratch_) + " && " + c.line + " 2>&1");
        EXPECT_EQ(r.status, 0) << page << ":" << b.line << ": " << c.line << "\n" << r.out;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        // Equal line counts are settled first; the loop stops on a mismatch, so it never indexes
        // past the expected output.
        bool same = lines.size() == c.output.size();
        for (std::size_t i = 0; same && i < lines.size(); ++i) same = lineMatches(lines[i], c.output[i]);
        EXPECT_TRUE(same) << page << ":" << b.line << ": " << c.line << " printed\n" << r.out;
      }
    }
  }
  EXPECT_GT(count, 0);
}

TEST_F(DocsExamplesTest, DocumentBlocksParse) {
  int count = 0;
  const zendrel::NotificationEngine::NErequest table;
  for (const fs::path& page : pages()) {
    for (const Block& b : blocks(page)) {
      if (b.kind != "xml") continue;
      ++count;
      const hostsim::Xml doc = hostsim::Xml::parse(hostsim::utf16(b.text));
      ASSERT_TRUE(doc.ok()) << page << ":" << b.line << ": " << doc.error() << "\n" << b.text;
      // Documents with another root, or without an action, only have to parse.
      if (doc.rootName() == u"NEMessage" && doc.has("/NEMessage/@action")) {
        EXPECT_NE(table.getActionId(doc.text("/NEMessage/@action")), 0)
            << page << ":" << b.line << ": no such action " << hostsim::utf8(doc.text("/NEMessage/@action"));
      }
    }
  }
  EXPECT_GT(count, 0);
}

TEST_F(DocsExamplesTest, CMakeBlocksAreFromTheInstallTest) {
  std::ifstream in(sourceDir() / "tests" / "install" / "consumer" / "CMakeLists.txt");
  const std::string consumer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unreadable file gives an empty string; stopping here avoids blaming every block for it.
  ASSERT_FALSE(consumer.empty());
  int count = 0;
  for (const fs::path& page : pages()) {
    for (const Block& b : blocks(page)) {
      if (b.kind != "cmake") continue;
      ++count;
      // The block must occur as one unbroken run, with the same indentation and line ends.
      EXPECT_NE(consumer.find(b.text), std::string::npos)
          << page << ":" << b.line << ": not in tests/install/consumer/CMakeLists.txt\n" << b.text;
    }
  }
  EXPECT_GT(count, 0);
}

TEST_F(DocsExamplesTest, DiagramsRenderAndTheirImagesAreKept) {
  if (shell("command -v dot >/dev/null").status != 0) GTEST_SKIP() << "graphviz is not installed";
  int count = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(sourceDir() / "docs")) {
    if (e.path().extension() != ".dot") continue;
    ++count;
    fs::path image = e.path();
    image.replace_extension(".png");
    EXPECT_TRUE(fs::exists(image)) << image << " is missing: render it with dot -Tpng";
    // Rendering into the scratch folder leaves the kept image untouched; that image is checked for
    // existence, not compared.
    const fs::path out = scratch_ / image.filename();
    const ShellRun r = shell("dot -Tpng " + quoted(e.path()) + " -o " + quoted(out) + " 2>&1");
    EXPECT_EQ(r.status, 0) << e.path() << "\n" << r.out;
    // The existence check comes first because file_size throws for a missing file; an output of
    // 1000 bytes or less fails.
    EXPECT_GT(fs::exists(out) ? fs::file_size(out) : 0u, 1000u);
  }
  EXPECT_GT(count, 0);
}

}  // namespace
