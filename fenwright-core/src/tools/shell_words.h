// A command text read as bash reads its words, for the action-safety
// classifier's rule where the shell runs without its sandbox: quotes and
// backslashes removed (what they quote is literal, never a glob
// character), $HOME and ${HOME} expanded, comments dropped, the operators
// between commands kept as tokens; and paths as glob patterns cut into their
// parts, matched part by part with fnmatch. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fw::shell_words {

// One character of a word after quote removal; a quoted one (or one an
// expansion made) is literal, never a glob character.
struct WordChar {
  char c;
  bool quoted;
};
using ShellWord = std::vector<WordChar>;

// A word, or the operator between commands (; & | ( ) < > ` and line ends).
struct ShellToken {
  bool op = false;
  ShellWord word;
};

// The command's words and operators: quotes removed (single quotes keep
// everything, double quotes all but $HOME, a backslash quotes the next
// character), $HOME and ${HOME} replaced by `home`, comments left out.
std::vector<ShellToken> shell_tokens(std::string_view text, std::string_view home);

// The word's characters, quoted or not.
std::string literal_text(const ShellWord& word);

// A word (or the part of it after an "=" or ":") as the paths it may name:
// a leading unquoted ~ before a "/" or at the end is the home folder.
ShellWord with_tilde(ShellWord word, std::string_view home);

// A path as a glob pattern cut into its parts ("." gone, ".." taking the part
// before it, or kept in front when there is none): quoted characters escaped
// for fnmatch, so only the shell's own glob characters match other names.
std::vector<std::string> pattern_parts(const ShellWord& word);

// A path of the program's own (nothing in it a glob character) cut the same way.
std::vector<std::string> literal_parts(std::string_view path);

// One pattern part against one name; a leading dot is matched only by a
// dot unless `dot_matching` (dotglob).
bool part_matches(const std::string& pattern, std::string_view name, bool dot_matching);

// The path pattern names `folder` or something in it.
bool reaches(const std::vector<std::string>& pattern, const std::vector<std::string>& folder,
             bool dot_matching);

// The paths a word may name: itself and what follows each unquoted "=" or
// ":" (an assignment, an option's value, a search list).
std::vector<ShellWord> path_candidates(const ShellWord& word, std::string_view home);

}  // namespace fw::shell_words
