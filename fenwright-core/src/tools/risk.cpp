#include "tools/risk.h"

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
#include "config/config.h"
#include "tools/internal.h"
#include "tools/shell_words.h"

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
    for (auto file : kProgramKeyFiles) {
      for (char sep : {'/', '\\'}) {
        out.push_back(fmt::format(".{}{}{}", kProgramName, sep, file));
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

using namespace shell_words;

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

// Shell options under which a glob's * and ? also match a leading dot.
constexpr std::array<std::string_view, 2> kDotMatchingOptions{"dotglob", "GLOBIGNORE"};
constexpr std::string_view kProcessFolderName = "proc";
constexpr std::string_view kEnvironmentFile = "environ";
constexpr std::array<std::string_view, 2> kFolderChanges{"cd", "pushd"};
constexpr std::string_view kProcessList = "ps";

// The path pattern names a process's environment: /proc/…/environ.
bool names_environment(const std::vector<std::string>& pattern) {
  if (pattern.size() < 2 || !part_matches(pattern[0], kProcessFolderName, false)) return false;
  for (std::size_t i = 1; i < pattern.size(); ++i) {
    if (part_matches(pattern[i], kEnvironmentFile, false)) return true;
  }
  return false;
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

// What a command names, read as the shell reads it: a process's
// environment (/proc/…/environ, `ps e`), else the first of the folders it
// names (or something in them).
struct NamedSecret {
  bool environment = false;
  std::optional<std::string> folder;
};

NamedSecret names_in_command(std::string_view command, const UnconfinedShell& shell,
                             std::optional<std::string_view> work_dir) {
  const auto tokens = shell_tokens(command, shell.home);
  if (lists_environments(tokens)) return {.environment = true};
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
        if (names_environment(path)) return {.environment = true};
        for (std::size_t f = 0; f < folders.size(); ++f) {
          if (!folders[f].empty() && reaches(path, folders[f], dot_matching)) {
            return {.folder = shell.program_folders[f]};
          }
        }
        if (!relative) break;
      }
    }
  }
  return {};
}

bool names_unconfined_secret(std::string_view command, const UnconfinedShell& shell,
                             std::optional<std::string_view> work_dir) {
  const NamedSecret named = names_in_command(command, shell, work_dir);
  return named.environment || named.folder.has_value();
}

}  // namespace

std::string hidden_folder_line(std::string_view folder) {
  std::string line(1, '\n');
  line += fmt::format(kHiddenFolderNote, folder);
  return line;
}

std::optional<std::string> named_program_folder(std::string_view command,
                                                const UnconfinedShell& folders,
                                                std::optional<std::string_view> work_dir) {
  return names_in_command(command, folders, work_dir).folder;
}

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
