// The shell-word reader as a lexer: what bash would make of a command's
// words, and paths as the glob patterns the fallback rule matches.
#include "tools/shell_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fw::shell_words {
namespace {

constexpr const char* kHome = "/h";

// Words as their text, operators as "<op>".
std::vector<std::string> read(const std::string& command) {
  std::vector<std::string> out;
  for (const auto& t : shell_tokens(command, kHome))
    out.push_back(t.op ? "<op>" : literal_text(t.word));
  return out;
}

TEST(ShellWords, QuotesEscapesHomeOperatorsAndComments) {
  struct Case {
    const char* command;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"cat ~/.corvane/config.tom?", {"cat", "~/.corvane/config.tom?"}},
      {"cat \"$HOME\"/.c'o'rv\\ane", {"cat", "/h/.corvane"}},
      {"echo '$HOME' \"${HOME}\" $HOMEX ${HOME}/x", {"echo", "$HOME", "/h", "$HOMEX", "/h/x"}},
      {"a;b|c&&d", {"a", "<op>", "b", "<op>", "c", "<op>", "<op>", "d"}},
      {"(x)<in >out `y`", {"<op>", "x", "<op>", "<op>", "in", "<op>", "out", "<op>", "y", "<op>"}},
      {"one\ntwo\tthree", {"one", "<op>", "two", "three"}},
      {"x # a comment ; y", {"x"}},
      {"a#b", {"a#b"}},
      {"spl\\\nit", {"split"}},
      {"\"a \\\"b\\\" \\$HOME\"", {"a \"b\" $HOME"}},
      {"'' x", {"", "x"}},
      {"'unclosed", {"unclosed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.command), c.words) << c.command;
}

TEST(ShellWords, PathsBecomeGlobPatternsPartByPart) {
  auto parts = [](const std::string& word) {
    const auto tokens = shell_tokens(word, kHome);
    return tokens.empty() ? std::vector<std::string>{}
                          : pattern_parts(with_tilde(tokens[0].word, kHome));
  };
  // A quoted glob character is escaped, an unquoted one is the shell's;
  // "." goes, ".." takes the part before it.
  EXPECT_EQ(parts("\"*\"x/'?'/[a]"), (std::vector<std::string>{"\\*x", "\\?", "[a]"}));
  EXPECT_EQ(parts("a/../b/./c//d"), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(parts("../x"), (std::vector<std::string>{"..", "x"}));
  // ~ is the home only unquoted and at the start, before a "/" or alone.
  EXPECT_EQ(parts("~/x"), (std::vector<std::string>{"h", "x"}));
  EXPECT_EQ(parts("~"), (std::vector<std::string>{"h"}));
  EXPECT_EQ(parts("'~'/x"), (std::vector<std::string>{"~", "x"}));
  EXPECT_EQ(parts("~user/x"), (std::vector<std::string>{"~user", "x"}));
  EXPECT_EQ(literal_parts("/h/.c*"), (std::vector<std::string>{"h", ".c\\*"}));

  // What follows an unquoted "=" or ":" is a path of its own.
  const auto word = shell_tokens("--db=~/x:~/y':~/z'", kHome)[0].word;
  std::vector<std::string> candidates;
  for (const auto& w : path_candidates(word, kHome)) candidates.push_back(literal_text(w));
  EXPECT_EQ(candidates, (std::vector<std::string>{"--db=~/x:~/y:~/z", "/h/x:~/y:~/z", "/h/y:~/z"}));
}

TEST(ShellWords, APatternReachesAFolderOrWhatIsInIt) {
  const std::vector<std::string> folder = literal_parts("/h/.corvane");
  struct Case {
    std::vector<std::string> pattern;
    bool dot_matching;
    bool reaches;
  };
  const Case cases[] = {
      {{"h", ".corvane", "config.toml"}, false, true},
      {{"h", ".corvane"}, false, true},
      {{"h"}, false, false},
      {{"h", ".c?rvane"}, false, true},
      {{"h", "*"}, false, false},  // a glob's * does not match a leading dot
      {{"h", "*"}, true, true},    // unless dotglob
      {{"h", ".*"}, false, true},
      {{"**", "events.db"}, false, true},
      {{"h", "\\.corvane"}, false, true},
      {{"h", "\\*"}, true, false},  // a quoted * is a star, not a glob
      {{"h", ".corvane-old"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reaches(c.pattern, folder, c.dot_matching), c.reaches)
        << ::testing::PrintToString(c.pattern) << " dotglob=" << c.dot_matching;
  }
}

}  // namespace
}  // namespace fw::shell_words
