#include "tools/risk.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "tools/internal.h"

namespace fw {

namespace {

constexpr std::array<std::string_view, 10> kSecretSuffixes{
    ".env", ".envrc", ".pem", ".key", ".p12", ".pfx", ".crt", ".cer", ".keystore", ".jks",
};
constexpr std::array<std::string_view, 3> kSecretFragments{
    "id_rsa",
    "id_ed25519",
    ".env",
};
constexpr std::array<std::string_view, 3> kSecretFolders{
    ".ssh",
    ".gnupg",
    ".aws",
};
// A process's environment, the program's included (it holds CORVANE_KEY):
// a text that names the process folder and one of these as a whole path
// part (/proc/self/environ, /proc/<pid>/task/<tid>/environ, "cd /proc/1 &&
// cat environ").
constexpr std::string_view kProcessFolder = "/proc";
constexpr std::array<std::string_view, 1> kProcessSecretFiles{
    "environ",
};
constexpr std::array<std::string_view, 33> kDangerousFragments{
    "rm ",
    "rm -",
    "rmdir",
    "del ",
    "del/",
    "erase",
    "format ",
    "mkfs",
    "> /dev/",
    "dd if=",
    "git push --force",
    "git push -f",
    "git reset --hard",
    "git clean -f",
    "curl -X POST",
    "curl -T ",
    "scp ",
    "rsync ",
    "kill -9",
    "taskkill",
    "reg add",
    "reg delete",
    "chmod 777",
    "chown",
    "npm publish",
    "pnpm publish",
    "yarn publish",
    "pip upload",
    "cargo publish",
    "deploy",
    "kubectl delete",
    "docker rm",
    "docker rmi",
};
constexpr std::array<std::string_view, 32> kIrreversibleWords{
    "删除",         "删掉",     "清空",     "格式化",     "覆盖",
    "rm ",          "del ",     "rmdir",    "erase",      "git reset --hard",
    "git clean -f", "支付",     "付款",     "转账",       "下单",
    "购买",         "开通付费", "提交订单", "确认付款",   "发起退款",
    "充值",         "续费",     "群发",     "批量发",     "发布到",
    "上架",         "部署上线", "推到线上", "发送给客户", "send_email",
    "send_message", "publish",
};
constexpr std::array<std::string_view, 71> kAllowlistedPrefixes{
    "ls",
    "dir",
    "cat",
    "head",
    "tail",
    "type",
    "pwd",
    "echo",
    "whoami",
    "date",
    "hostname",
    "find",
    "tree",
    "wc",
    "grep",
    "rg",
    "sort",
    "uniq",
    "file",
    "stat",
    "du",
    "df",
    "mkdir",
    "npm install",
    "npm i",
    "npm ci",
    "npm run",
    "npm test",
    "npm ls",
    "npm list",
    "npx ",
    "pnpm install",
    "pnpm i",
    "pnpm add",
    "pnpm run",
    "pnpm test",
    "pnpm list",
    "pnpm ls",
    "yarn install",
    "yarn add",
    "yarn run",
    "yarn test",
    "yarn list",
    "tsc ",
    "cargo build",
    "cargo check",
    "cargo test",
    "cargo clippy",
    "python ",
    "python3 ",
    "pip ",
    "node ",
    "git add",
    "git commit",
    "git status",
    "git log",
    "git diff",
    "git branch",
    "git show",
    "git remote",
    "git stash list",
    "Get-ChildItem",
    "Get-Content",
    "Get-Location",
    "Get-Item",
    "Get-Date",
    "Write-Output",
    "Select-Object",
    "Where-Object",
    "Test-Path",
    "Measure-Object",
};

// Shell syntax that chains, substitutes or redirects: a command holding any
// of these is more than the allow-listed prefix it starts with.
constexpr std::array<std::string_view, 9> kCompoundMarkers{
    ";", "|", "&", "`", "$(", ">", "<", "\n", "\r",
};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The string member `key` of parsed arguments, else the empty text.
std::string string_member(const json& args, const char* key) {
  return text_argument(args, key).value_or("");
}

// The file a path tool opens: the path as the tool resolves it, a relative
// one under the process's folder, with "." and ".." folded away. A relative
// ".ssh/id" names a secret folder only once it is joined.
std::string opened_path(std::string_view path, std::optional<std::string_view> work_dir) {
  std::filesystem::path p(resolve_tool_path(path, work_dir));
  if (p.is_relative()) {
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    if (!ec) p = here / p;
  }
  return p.lexically_normal().string();
}

// A character that can be part of a file name's word: what keeps
// "environment" or "environ.md" from being "environ".
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// `word` somewhere in `text` with no name character right before or after it.
bool contains_whole_part(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    const bool open_before = at == 0 || !is_name_char(text[at - 1]);
    const bool open_after = end == text.size() || !is_name_char(text[end]);
    if (open_before && open_after) return true;
  }
  return false;
}

// The program's key files in its folder, written with either separator
// (".corvane/config.toml", ".corvane\\custom_providers.json"); tested
// anywhere in the lower-cased path or command, so the kept copies count too.
const std::vector<std::string>& program_key_file_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (auto file : tools_detail::kProgramKeyFiles) {
      for (char sep : {'/', '\\'}) {
        out.push_back(fmt::format(".{}{}{}", tools_detail::kProgramName, sep, file));
      }
    }
    return out;
  }();
  return texts;
}

}  // namespace

bool tools_detail::is_secret_target(std::string_view target) {
  const std::string lower = utf8::to_lower(target);
  for (auto suffix : kSecretSuffixes) {
    if (std::string_view(lower).ends_with(suffix)) return true;
  }
  for (auto fragment : kSecretFragments) {
    if (contains(lower, fragment)) return true;
  }
  for (auto folder : kSecretFolders) {
    for (char sep : {'/', '\\'}) {
      std::string form;
      form += sep;
      form += folder;
      form += sep;
      if (contains(lower, form)) return true;
    }
  }
  for (const auto& file : program_key_file_texts()) {
    if (contains(lower, file)) return true;
  }
  if (contains(lower, kProcessFolder)) {
    for (auto file : kProcessSecretFiles) {
      if (contains_whole_part(lower, file)) return true;
    }
  }
  return false;
}

namespace {

bool is_dangerous_command(std::string_view command) {
  const std::string lower = utf8::to_lower(command);
  for (auto fragment : kDangerousFragments) {
    // Entries are ASCII; some carry capitals ("curl -X POST") and match in any case.
    std::string entry(fragment);
    for (char& c : entry) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (contains(lower, entry)) return true;
  }
  return false;
}

bool has_irreversible_word(std::string_view text) {
  const std::string lower = utf8::to_lower(text);
  for (auto word : kIrreversibleWords) {
    if (contains(lower, word)) return true;
  }
  return false;
}

// The decoded keys and string values at any depth: a word written with JSON
// escapes ("\u5220\u9664") means what it decodes to.
bool has_irreversible_string(const json& value) {
  if (value.is_string()) return has_irreversible_word(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (has_irreversible_word(it.key()) || has_irreversible_string(it.value())) return true;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (has_irreversible_string(item)) return true;
    }
  }
  return false;
}

bool has_irreversible_intent(std::string_view arguments, const json& args) {
  return has_irreversible_word(arguments) || has_irreversible_string(args);
}

// The fallback rule for a shell without its sandbox: the command read the
// way the shell reads it, word by word.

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

constexpr std::string_view kHomeVariable = "HOME";
constexpr std::string_view kShellOperators = ";&|()<>`\n";
// Shell options under which a glob's * and ? also match a leading dot.
constexpr std::array<std::string_view, 2> kDotMatchingOptions{"dotglob", "GLOBIGNORE"};
constexpr std::string_view kProcessFolderName = "proc";
constexpr std::string_view kEnvironmentFile = "environ";
constexpr std::string_view kGlobstar = "**";
constexpr std::array<std::string_view, 2> kFolderChanges{"cd", "pushd"};
constexpr std::string_view kProcessList = "ps";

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

// The command's words and operators: quotes removed (single quotes keep
// everything, double quotes all but $HOME, a backslash quotes the next
// character), $HOME and ${HOME} replaced by the home folder, comments left out.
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

// The path pattern names a process's environment: /proc/…/environ.
bool names_environment(const std::vector<std::string>& pattern) {
  if (pattern.size() < 2 || !part_matches(pattern[0], kProcessFolderName, false)) return false;
  for (std::size_t i = 1; i < pattern.size(); ++i) {
    if (part_matches(pattern[i], kEnvironmentFile, false)) return true;
  }
  return false;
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

// Whether `ps` is asked for the environment: a BSD-style option word (letters
// without a dash) holding "e", as in "ps e" or "ps eww".
bool lists_environments(const std::vector<ShellToken>& tokens) {
  bool in_ps = false;
  for (const auto& t : tokens) {
    if (t.op) {
      in_ps = false;
      continue;
    }
    const std::string text = literal_text(t.word);
    // Named bare or by a path ("/bin/ps"). Compared in place: GCC 12 at -O3
    // takes the "/" + name built here for an overlapping copy (-Wrestrict).
    if (text.ends_with(kProcessList) && (text.size() == kProcessList.size() ||
                                         text[text.size() - kProcessList.size() - 1] == '/')) {
      in_ps = true;
      continue;
    }
    if (!in_ps || text.empty()) continue;
    const bool letters = std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (letters && text.find('e') != std::string::npos) return true;
  }
  return false;
}

bool names_unconfined_secret(std::string_view command, const UnconfinedShell& shell,
                             std::optional<std::string_view> work_dir) {
  const auto tokens = shell_tokens(command, shell.home);
  if (lists_environments(tokens)) return true;
  bool dot_matching = false;
  for (auto option : kDotMatchingOptions) dot_matching = dot_matching || contains(command, option);

  std::vector<std::vector<std::string>> folders;
  for (const auto& f : shell.program_folders) folders.push_back(literal_parts(f));

  // Where a relative word is looked up: the working folder (the process's
  // without one) and every folder the command changes into.
  std::string here;
  if (work_dir) {
    here = std::string(*work_dir);
  } else {
    std::error_code ec;
    here = std::filesystem::current_path(ec).string();
  }
  std::vector<std::vector<std::string>> bases{literal_parts(here)};
  auto absolute = [&](const ShellWord& w, const std::vector<std::string>& base) {
    auto parts = pattern_parts(w);
    // ".." above the root stays at the root.
    auto joined = !w.empty() && w[0].c == '/' ? std::vector<std::string>{} : base;
    for (auto& p : parts) {
      if (p == "..") {
        if (!joined.empty()) joined.pop_back();
      } else {
        joined.push_back(std::move(p));
      }
    }
    return joined;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (t.op || std::find(kFolderChanges.begin(), kFolderChanges.end(), literal_text(t.word)) ==
                    kFolderChanges.end()) {
      continue;
    }
    ShellWord target;
    for (char h : shell.home) target.push_back({h, true});  // a bare cd goes home
    for (std::size_t k = i + 1; k < tokens.size() && !tokens[k].op; ++k) {
      if (!tokens[k].word.empty() && tokens[k].word[0].c == '-' && !tokens[k].word[0].quoted) {
        continue;
      }
      target = with_tilde(tokens[k].word, shell.home);
      break;
    }
    bases.push_back(absolute(target, bases.front()));
  }

  for (const auto& t : tokens) {
    if (t.op) continue;
    for (const auto& candidate : path_candidates(t.word, shell.home)) {
      const bool relative = candidate.empty() || candidate[0].c != '/';
      for (const auto& base : bases) {
        const auto path = absolute(candidate, base);
        if (names_environment(path)) return true;
        for (const auto& folder : folders) {
          if (!folder.empty() && reaches(path, folder, dot_matching)) return true;
        }
        if (!relative) break;
      }
    }
  }
  return false;
}

}  // namespace

PermissionMode permission_mode_from_text(std::string_view mode) {
  if (mode == "ask") return PermissionMode::Ask;
  if (mode == "plan") return PermissionMode::Plan;
  return PermissionMode::Auto;
}

std::string_view permission_mode_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Ask:
      return "Ask";
    case PermissionMode::Plan:
      return "Plan";
    case PermissionMode::Auto:
      break;
  }
  return "Auto";
}

std::string command_argument(std::string_view arguments) {
  return string_member(tools_detail::parse_tool_arguments(arguments), "command");
}

bool is_allowlisted_command(std::string_view command) {
  const std::string_view trimmed = utf8::trim(command);
  if (trimmed.empty()) return false;
  for (auto marker : kCompoundMarkers) {
    if (contains(trimmed, marker)) return false;
  }
  for (auto entry : kAllowlistedPrefixes) {
    if (trimmed.starts_with(entry)) return true;
    if (trimmed == utf8::trim_end(entry)) return true;
  }
  return false;
}

RiskVerdict classify_tool_risk(PermissionMode mode, std::string_view tool_name,
                               std::string_view arguments, std::optional<std::string_view> work_dir,
                               const UnconfinedShell* unconfined) {
  const json args = tools_detail::parse_tool_arguments(arguments);
  const bool is_bash = tool_name == "bash";
  const std::string command = is_bash ? string_member(args, "command") : std::string();
  // ocr uploads the file it names, so its path is screened like read's. Past
  // the text, the file the tool would open or write is judged as the tool
  // itself judges it (links, "..", /proc and /dev/fd followed), so such a
  // call is refused here with the secret refusal; the tool judges again at
  // the open, for a path that changes in between.
  if (tool_name == "read" || tool_name == "edit" || tool_name == "write" || tool_name == "ocr") {
    const std::string path = string_member(args, "path");
    if (!path.empty() &&
        (tools_detail::is_secret_target(path) ||
         tools_detail::is_secret_target(opened_path(path, work_dir)) ||
         tools_detail::opens_secret_file(tool_name, resolve_tool_path(path, work_dir)))) {
      return RiskVerdict::Deny;
    }
  } else if (is_bash && !command.empty() &&
             (tools_detail::is_secret_target(command) ||
              (unconfined && names_unconfined_secret(command, *unconfined, work_dir)))) {
    return RiskVerdict::Deny;
  }

  if (is_bash && is_dangerous_command(command)) return RiskVerdict::Confirm;
  if (has_irreversible_intent(arguments, args)) return RiskVerdict::Confirm;

  if (mode == PermissionMode::Auto) return RiskVerdict::Allow;
  if (tool_name == "read" || tool_name == "ocr" || tool_name == "webfetch") {
    return RiskVerdict::Allow;
  }
  if (is_bash && is_allowlisted_command(command)) return RiskVerdict::Allow;
  return mode == PermissionMode::Ask ? RiskVerdict::Confirm : RiskVerdict::Deny;
}

}  // namespace fw
