// Every log line a page quotes is one the engine can write: each quoted
// line must match a constant text of the sources, read as a format (its
// %s, %d, %x and %llu stand for any value). A page quotes a log line
//
//   - in a table row with a level cell (10 to 60): the texts in backticks
//     after it; in a cell that begins with a level, each text in backticks
//     right after a level ("40 `...`, then 50 `...`");
//   - in a block line "LEVEL COMPONENT  TEXT";
//   - in prose, a text in backticks right after "level-NN line" or "line",
//     or right before "(level NN".
//
// In a quoted line PATH, REASON, VALUE, ACTION, NAMESPACE, ..., and
// <words in angle brackets> stand for a value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path sourceDir() {
  if (const char* env = std::getenv("WEXA_SOURCE_DIR"); env != nullptr && *env != 0) return env;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The UTF-16 literals of a source file, adjacent pieces joined, escapes of
// quotes and backslashes undone.
std::vector<std::string> wideLiterals(const std::string& source) {
  std::vector<std::string> out;
  std::string current;
  bool open = false;  // a literal was read and may go on
  std::size_t i = 0;
  while (i < source.size()) {
    if (source.compare(i, 2, "u\"") == 0 && (i == 0 || !std::isalnum(static_cast<unsigned char>(source[i - 1])))) {
      i += 2;
      std::string piece;
      while (i < source.size() && source[i] != '"') {
        if (source[i] == '\\' && i + 1 < source.size()) {
          piece += source[i + 1] == 'n' ? '\n' : source[i + 1];
          i += 2;
        } else {
          piece += source[i++];
        }
      }
      ++i;
      current += piece;
      open = true;
      continue;
    }
    if (open && !std::isspace(static_cast<unsigned char>(source[i]))) {
      out.push_back(current);
      current.clear();
      open = false;
    }
    ++i;
  }
  if (open) out.push_back(current);
  return out;
}

// Every constant text of the engine's sources, as a pattern that matches
// what it writes.
std::vector<std::regex> engineFormats() {
  std::set<std::string> texts;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(sourceDir() / "src")) {
    const std::string ext = e.path().extension().string();
    if (ext != ".cc" && ext != ".h") continue;
    for (std::string& t : wideLiterals(fileText(e.path()))) {
      if (t.find(' ') != std::string::npos) texts.insert(std::move(t));
    }
  }
  std::vector<std::regex> out;
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  for (const std::string& t : texts) {
    std::string pattern;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '%' && i + 1 < t.size()) {
        const std::string rest = t.substr(i + 1, 3);
        if (rest.rfind("llu", 0) == 0) {
          pattern += "[^]*";
          i += 3;
          continue;
        }
        if (rest[0] == 's' || rest[0] == 'd' || rest[0] == 'x') {
          pattern += "[^]*";
          ++i;
          continue;
        }
        if (rest[0] == '%') {
          pattern += '%';
          ++i;
          continue;
        }
      }
      pattern += std::regex_replace(std::string(1, t[i]), kSpecial, "\\$&");
    }
    out.emplace_back(pattern, std::regex::ECMAScript);
  }
  return out;
}

// A quoted line with its placeholders as one marker character each.
std::string withPlaceholders(std::string text) {
  static const std::regex kAngle("<[a-zA-Z ]+>");
  static const std::regex kWords(R"(\b(PATH|REASON|VALUE|ACTION|NAMESPACE|USERID|SENDER|NAME|N)\b|\.\.\.)");
  text = std::regex_replace(text, kAngle, "\x01");
  return std::regex_replace(text, kWords, "\x01");
}

struct Quote {
  std::string page;
  int line = 0;
  std::string text;
};

bool isLevel(const std::string& cell) {
  static const std::regex kLevel(R"(\s*(10|20|30|40|50|60)\s*)");
  return std::regex_match(cell, kLevel);
}

// The texts in backticks of `text` that hold a blank (a word alone is a
// name, not a line).
std::vector<std::string> spans(const std::string& text) {
  std::vector<std::string> out;
  static const std::regex kSpan("`([^`]+)`");
  for (std::sregex_iterator it(text.begin(), text.end(), kSpan), end; it != end; ++it) {
    const std::string s = (*it)[1];
    if (s.find(' ') != std::string::npos && s[0] != '<' && s[0] != '$') out.push_back(s);
  }
  return out;
}

std::vector<Quote> quotedLines(const fs::path& page) {
  std::vector<Quote> out;
  std::ifstream in(page);
  std::string line;
  int number = 0;
  bool inBlock = false;
  static const std::regex kBlockLine(R"(^(10|20|30|40|50|60) +[A-Za-z]+ +(.+)$)");
  static const std::regex kLevelCell(R"(^\s*(10|20|30|40|50|60) `)");
  static const std::regex kLevelSpan(R"(\b(10|20|30|40|50|60) `([^`]+)`)");
  static const std::regex kProse(R"((level-(10|20|30|40|50|60) line|\bline)( is| reads)?:?\s*$)");
  static const std::regex kBeforeLevel(R"(^\s*\(level (10|20|30|40|50|60))");
  const std::string name = page.filename().string();
  // Prose is read a paragraph at a time: a quote may follow its "line" on
  // the next line of the page.
  std::string paragraph;
  int paragraphLine = 0;
  const auto endParagraph = [&] {
    // Each text in backticks, with the prose between it and the one before
    // and after it.
    static const std::regex kSpan("`([^`]+)`");
    std::size_t before = 0;
    for (std::sregex_iterator it(paragraph.begin(), paragraph.end(), kSpan), end; it != end; ++it) {
      const std::string s = (*it)[1];
      const std::string lead = paragraph.substr(before, static_cast<std::size_t>(it->position()) - before);
      const std::size_t after = static_cast<std::size_t>(it->position() + it->length());
      std::string trail = paragraph.substr(after, 16);
      if (const std::size_t tick = trail.find('`'); tick != std::string::npos) trail.resize(tick);
      before = after;
      if (s.find(' ') == std::string::npos) continue;
      if (std::regex_search(lead, kProse) || std::regex_search(trail, kBeforeLevel)) {
        out.push_back({name, paragraphLine, s});
      }
    }
    paragraph.clear();
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      endParagraph();
      inBlock = !inBlock;
      continue;
    }
    std::smatch m;
    if (inBlock) {
      if (std::regex_match(line, m, kBlockLine)) out.push_back({name, number, m[2]});
      continue;
    }
    if (line.rfind("|", 0) == 0 || line.empty()) endParagraph();
    if (line.rfind("|", 0) == 0) {
      std::vector<std::string> cells;
      std::stringstream row(line.substr(1));
      std::string cell;
      while (std::getline(row, cell, '|')) cells.push_back(cell);
      bool afterLevel = false;
      for (const std::string& c : cells) {
        if (std::regex_search(c, kLevelCell)) {
          // Only the texts right after a level: the others are values.
          for (std::sregex_iterator it(c.begin(), c.end(), kLevelSpan), end; it != end; ++it) {
            out.push_back({name, number, (*it)[2]});
          }
        } else if (afterLevel) {
          for (const std::string& s : spans(c)) out.push_back({name, number, s});
        }
        if (isLevel(c)) afterLevel = true;
      }
      continue;
    }
    if (paragraph.empty()) paragraphLine = number;
    paragraph += line + " ";
  }
  endParagraph();
  return out;
}

TEST(QuotedLogLinesTest, EveryLineAPageQuotesIsOneTheEngineWrites) {
  const std::vector<std::regex> formats = engineFormats();
  ASSERT_GT(formats.size(), 100u);
  std::vector<fs::path> pages{sourceDir() / "README.md"};
  for (const fs::directory_entry& e : fs::directory_iterator(sourceDir() / "docs")) {
    if (e.path().extension() == ".md") pages.push_back(e.path());
  }
  std::size_t checked = 0;
  for (const fs::path& page : pages) {
    for (const Quote& q : quotedLines(page)) {
      ++checked;
      const std::string text = withPlaceholders(q.text);
      bool found = false;
      for (const std::regex& f : formats) {
        if (std::regex_match(text, f)) {
          found = true;
          break;
        }
      }
      EXPECT_TRUE(found) << q.page << ":" << q.line << ": no log line of the engine reads \"" << q.text << "\"";
    }
  }
  // The pages quote dozens of lines; finding none means the reading broke.
  EXPECT_GT(checked, 30u);
}

// The reading itself, on lines of the forms above.
TEST(QuotedLogLinesTest, ReadsTheFormsOfAQuote) {
  const fs::path page = fs::temp_directory_path() / ("wexa-quotes-" + std::to_string(::getpid()) + ".md");
  std::ofstream(page) << "| Situation | Level | Log line |\n"
                         "| a | 40 | `Invalid request with action: ...` |\n"
                         "| b | 40 `Mode is offline` (such as `a value`), then 50 `Not able to x` |\n"
                         "with the level-40 line\n`Observer list empty` and\n"
                         "`Refused host message <name> from sender: <sourceId>` (level 40, `X`)\n"
                         "```\n50 NEGlobalData   Failed to initialize the local data manager.\n```\n"
                         "`not a quote` of anything\n";
  std::vector<std::string> texts;
  for (const Quote& q : quotedLines(page)) texts.push_back(q.text);
  fs::remove(page);
  EXPECT_EQ(texts, (std::vector<std::string>{"Invalid request with action: ...", "Mode is offline", "Not able to x",
                                             "Observer list empty", "Refused host message <name> from sender: <sourceId>",
                                             "Failed to initialize the local data manager."}));
}

}  // namespace
