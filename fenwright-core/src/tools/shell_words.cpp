#include "tools/shell_words.h"

#include <fnmatch.h>

namespace fw::shell_words {

namespace {

constexpr std::string_view kHomeVariable = "HOME";
constexpr std::string_view kShellOperators = ";&|()<>`\n";
constexpr std::string_view kGlobstar = "**";

bool is_variable_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// $HOME or ${HOME} at `at` (which holds "$"): the length it takes, else 0.
std::size_t home_reference(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at + 1);
  if (rest.starts_with(kHomeVariable) &&
      (rest.size() == kHomeVariable.size() || !is_variable_char(rest[kHomeVariable.size()]))) {
    return 1 + kHomeVariable.size();
  }
  if (rest.starts_with("{") && rest.substr(1).starts_with(kHomeVariable) &&
      rest.substr(1 + kHomeVariable.size()).starts_with("}")) {
    return 3 + kHomeVariable.size();
  }
  return 0;
}

}  // namespace

std::vector<ShellToken> shell_tokens(std::string_view text, std::string_view home) {
  std::vector<ShellToken> tokens;
  ShellWord word;
  bool in_word = false;
  auto end_word = [&] {
    if (in_word) tokens.push_back({false, std::move(word)});
    word.clear();
    in_word = false;
  };
  auto add_home = [&] {
    for (char h : home) word.push_back({h, true});
    in_word = true;
  };
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word.push_back({c, true});
      }
      continue;
    }
    if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < text.size() &&
                 std::string_view("$`\"\\\n").find(text[i + 1]) != std::string_view::npos) {
        word.push_back({text[++i], true});
      } else if (std::size_t n = c == '$' ? home_reference(text, i) : 0; n > 0) {
        add_home();
        i += n - 1;
      } else {
        word.push_back({c, true});
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 < text.size() && text[i + 1] != '\n') word.push_back({text[i + 1], true});
      in_word = true;
      ++i;
    } else if (c == '#' && !in_word) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      end_word();
    } else if (kShellOperators.find(c) != std::string_view::npos) {
      end_word();
      tokens.push_back({true, {}});
    } else if (std::size_t n = c == '$' ? home_reference(text, i) : 0; n > 0) {
      add_home();
      i += n - 1;
    } else {
      word.push_back({c, false});
      in_word = true;
    }
  }
  end_word();
  return tokens;
}

std::string literal_text(const ShellWord& word) {
  std::string text;
  for (const auto& wc : word) text += wc.c;
  return text;
}

// A word (or the part of it after an "=" or ":") as the paths it may name:
// a leading unquoted ~ before a "/" or at the end is the home folder.
ShellWord with_tilde(ShellWord word, std::string_view home) {
  if (!word.empty() && word[0].c == '~' && !word[0].quoted &&
      (word.size() == 1 || word[1].c == '/')) {
    ShellWord expanded;
    for (char h : home) expanded.push_back({h, true});
    expanded.insert(expanded.end(), word.begin() + 1, word.end());
    return expanded;
  }
  return word;
}

// A path as a glob pattern cut into its parts ("." gone, ".." taking the part
// before it, or kept in front when there is none): quoted characters escaped
// for fnmatch, so only the shell's own glob characters match other names.
std::vector<std::string> pattern_parts(const ShellWord& word) {
  std::vector<std::string> parts;
  std::string part;
  auto close = [&] {
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (const auto& wc : word) {
    if (wc.c == '/') {
      close();
    } else {
      if (wc.quoted && std::string_view("*?[]\\").find(wc.c) != std::string_view::npos)
        part += '\\';
      part += wc.c;
    }
  }
  close();
  return parts;
}

std::vector<std::string> literal_parts(std::string_view path) {
  ShellWord word;
  for (char c : path) word.push_back({c, true});
  return pattern_parts(word);
}

bool part_matches(const std::string& pattern, std::string_view name, bool dot_matching) {
  return ::fnmatch(pattern.c_str(), std::string(name).c_str(), dot_matching ? 0 : FNM_PERIOD) == 0;
}

// The path pattern names `folder` or something in it.
bool reaches(const std::vector<std::string>& pattern, const std::vector<std::string>& folder,
             bool dot_matching) {
  for (std::size_t i = 0; i < folder.size(); ++i) {
    if (i >= pattern.size()) return false;
    if (pattern[i] == kGlobstar) return true;
    if (!part_matches(pattern[i], folder[i], dot_matching)) return false;
  }
  return true;
}

// The paths a word may name: itself and what follows each unquoted "=" or
// ":" (an assignment, an option's value, a search list).
std::vector<ShellWord> path_candidates(const ShellWord& word, std::string_view home) {
  std::vector<ShellWord> out{with_tilde(word, home)};
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (!word[i].quoted && (word[i].c == '=' || word[i].c == ':')) {
      out.push_back(with_tilde(
          ShellWord(word.begin() + static_cast<std::ptrdiff_t>(i) + 1, word.end()), home));
    }
  }
  return out;
}

}  // namespace fw::shell_words
