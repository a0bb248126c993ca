#include "config/config.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "base/value_kind.h"

namespace fw {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A problem found while reading the document into the records, with the
// position of the value (or table) it concerns.
struct ReadError {
  std::string what;
  toml::source_position where;
};

template <typename T>
using Read = std::expected<T, ReadError>;

ReadError error_at(const toml::node& node, std::string what) {
  return ReadError{std::move(what), node.source().begin};
}

std::string format_error(const std::string& what, toml::source_position pos) {
  // Positions are 1-based; an unknown one (the root of an empty document) is
  // reported as the start of the text.
  auto line = pos.line == 0 ? 1u : pos.line;
  auto column = pos.column == 0 ? 1u : pos.column;
  return fmt::format("{} at line {} column {}", what, line, column);
}

// What the reader found, for "invalid type" texts. The value is shown as
// the TOML reader gives it: a string quoted but not escaped, a float in
// fmt's shortest form ("2", not "2.0"); dates and times have words of their own.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return value_kind_text(ValueKind::String, fmt::format("\"{}\"", *node.value<std::string>()));
    case toml::node_type::integer:
      return value_kind_text(ValueKind::Integer, fmt::format("{}", *node.value<std::int64_t>()));
    case toml::node_type::floating_point:
      return value_kind_text(ValueKind::Float, fmt::format("{}", *node.value<double>()));
    case toml::node_type::boolean:
      return value_kind_text(ValueKind::Boolean, *node.value<bool>() ? "true" : "false");
    case toml::node_type::date:
      return "local date";
    case toml::node_type::time:
      return "local time";
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::array:
      return value_kind_text(ValueKind::Sequence);
    case toml::node_type::table:
      return value_kind_text(ValueKind::Map);
    default:
      return "unknown value";
  }
}

ReadError invalid_type(const toml::node& node, std::string_view expected) {
  return error_at(node, invalid_type_text(describe(node), expected));
}

Read<std::string> read_string(const toml::node& node) {
  if (!node.is_string()) return std::unexpected(invalid_type(node, "a string"));
  return *node.value<std::string>();
}

Read<std::vector<std::string>> read_models(const toml::node& node) {
  const toml::array* arr = node.as_array();
  if (arr == nullptr) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const toml::node& item : *arr) {
    auto s = read_string(item);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// A required key of a table.
Read<const toml::node*> required(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr)
    return std::unexpected(error_at(table, fmt::format("missing field `{}`", key)));
  return node;
}

Read<ProviderConfig> read_provider_table(const toml::table& table) {
  ProviderConfig p;
  std::array<std::pair<std::string_view, std::string*>, 3> texts = {
      {{"name", &p.name}, {"base_url", &p.base_url}, {"api_key", &p.api_key}}};
  for (auto& [key, field] : texts) {
    auto node = required(table, key);
    if (!node) return std::unexpected(std::move(node.error()));
    auto s = read_string(**node);
    if (!s) return std::unexpected(std::move(s.error()));
    *field = std::move(*s);
  }
  if (const toml::node* models = table.get("models")) {
    auto m = read_models(*models);
    if (!m) return std::unexpected(std::move(m.error()));
    p.models = std::move(*m);
  }
  return p;
}

// The positional form: [name, base_url, api_key, models?, ...ignored].
Read<ProviderConfig> read_provider_array(const toml::array& arr) {
  if (arr.size() < 3) {
    return std::unexpected(error_at(
        arr, fmt::format("invalid length {}, expected struct ProviderConfig with 4 elements",
                         arr.size())));
  }
  ProviderConfig p;
  std::string* texts[] = {&p.name, &p.base_url, &p.api_key};
  for (std::size_t i = 0; i < 3; ++i) {
    auto s = read_string(*arr.get(i));
    if (!s) return std::unexpected(std::move(s.error()));
    *texts[i] = std::move(*s);
  }
  if (arr.size() >= 4) {
    auto m = read_models(*arr.get(3));
    if (!m) return std::unexpected(std::move(m.error()));
    p.models = std::move(*m);
  }
  return p;
}

Read<std::vector<ProviderConfig>> read_providers(const toml::node& node) {
  const toml::array* arr = node.as_array();
  if (arr == nullptr) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<ProviderConfig> out;
  out.reserve(arr->size());
  for (const toml::node& item : *arr) {
    Read<ProviderConfig> p;
    if (const toml::table* t = item.as_table()) {
      p = read_provider_table(*t);
    } else if (const toml::array* a = item.as_array()) {
      p = read_provider_array(*a);
    } else {
      return std::unexpected(invalid_type(item, "struct ProviderConfig"));
    }
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

template <typename E, std::size_t N>
Read<E> read_enum(const toml::node& node, std::string_view enum_name,
                  const std::array<std::string_view, N>& names) {
  auto variant_list = [&] {
    std::string list;
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
    return list;
  };
  auto lookup = [&](std::string_view name) -> std::optional<E> {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
  };
  auto unknown = [&](const toml::node& at, std::string_view name) {
    return error_at(at,
                    fmt::format("unknown variant `{}`, expected one of {}", name, variant_list()));
  };

  if (node.is_string()) {
    std::string name = *node.value<std::string>();
    if (auto v = lookup(name)) return *v;
    return std::unexpected(unknown(node, name));
  }
  // The table form: exactly one key, the variant's name, holding an empty
  // table or an empty array.
  if (const toml::table* table = node.as_table()) {
    if (table->size() != 1) {
      return std::unexpected(error_at(
          node, fmt::format("wanted exactly 1 element, found {} elements, expected enum {}",
                            table->size(), enum_name)));
    }
    auto entry = table->cbegin();
    const toml::key& key = entry->first;
    const toml::node& value = entry->second;
    auto v = lookup(key.str());
    if (!v) return std::unexpected(unknown(value, key.str()));
    const bool empty_table = value.is_table() && value.as_table()->empty();
    const bool empty_array = value.is_array() && value.as_array()->empty();
    if (!empty_table && !empty_array) return std::unexpected(invalid_type(value, "unit variant"));
    return *v;
  }
  return std::unexpected(invalid_type(node, fmt::format("enum {}", enum_name)));
}

constexpr std::array<std::string_view, 4> kApprovalNames = {"Untrusted", "OnRequest", "OnFailure",
                                                            "Never"};
constexpr std::array<std::string_view, 3> kSandboxNames = {"ReadOnly", "WorkspaceWrite",
                                                           "DangerFullAccess"};

// What reaches the TOML library is bounded first. The library recurses once
// per level of dotted keys, table headers and inline values, so a file with
// thousands of key parts overflows the stack; and it reaches undefined
// behaviour when it tests some non-ASCII characters for white space. The
// scan below follows strings and comments the way TOML does, refuses nesting
// deeper than kMaxTomlDepth and non-ASCII text outside strings and comments
// (never valid TOML), and spells a non-ASCII character that follows a
// line-ending backslash as its \u escape (the same string value).
constexpr std::size_t kMaxTomlDepth = 128;

struct ScanError {
  std::string what;
  std::size_t line = 1;
  std::size_t column = 1;
};

class TomlScan {
 public:
  explicit TomlScan(std::string_view text) : t_(text) {}

  // The text to parse (rewritten only where said above), or the problem.
  std::expected<std::string, ScanError> run() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '#') {
        skip_comment();
      } else if ((c == '"' || c == '\'') && !in_token_) {
        if (auto r = string(c); !r) return std::unexpected(r.error());
        after_string();
        in_token_ = false;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        return std::unexpected(error_here("unexpected non-ASCII character outside a string"));
      } else if (auto r = structure(c); !r) {
        return std::unexpected(r.error());
      }
    }
    out_.append(t_.substr(copied_));
    return std::move(out_);
  }

 private:
  enum class Where { LineStart, Key, Header, Value };
  struct Open {
    bool table;  // an inline table; else an array
    std::size_t depth;
  };

  ScanError error_here(std::string what) const {
    ScanError e{std::move(what), line_, 1};
    for (std::size_t k = line_start_; k < i_ && k < t_.size(); ++k) {
      if ((static_cast<unsigned char>(t_[k]) & 0xC0) != 0x80) ++e.column;
    }
    return e;
  }

  void advance() {
    if (t_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    }
    ++i_;
  }

  void skip_comment() {
    while (i_ < t_.size() && t_[i_] != '\n') advance();
  }

  std::size_t base() const { return open_.empty() ? header_depth_ : open_.back().depth; }

  std::expected<void, ScanError> check_depth(std::size_t depth) const {
    if (depth > kMaxTomlDepth) {
      return std::unexpected(error_here(
          fmt::format("keys and tables nested deeper than {} levels", kMaxTomlDepth)));
    }
    return {};
  }

  void after_string() {
    // A quoted key segment counts like a bare one.
    if (where_ == Where::LineStart) {
      where_ = Where::Key;
      key_parts_ = 1;
    }
  }

  std::expected<void, ScanError> structure(char c) {
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    // A bare value (a number, a date, a word) runs to white space, a comma,
    // a closing bracket or a comment, whatever it holds: the library reads it
    // that far, so a bracket or a quote inside it opens nothing.
    const bool ends_value = blank || c == '\n' || c == ']' || c == '}' || c == ',';
    if (where_ == Where::Value && in_token_ && !ends_value) {
      advance();
      return {};
    }
    const bool separator = ends_value || c == '=' || c == '[' || c == '{' ||
                           (c == '.' && where_ != Where::Value);
    in_token_ = !separator;
    if (c == '\n') {
      if (open_.empty()) where_ = Where::LineStart;
      advance();
      return {};
    }
    if (blank) {
      advance();
      return {};
    }
    switch (where_) {
      case Where::LineStart:
        if (c == '[' && open_.empty()) {
          where_ = Where::Header;
          header_depth_ = 1;
          advance();
          if (i_ < t_.size() && t_[i_] == '[') advance();
          return {};
        }
        if (c == '}' && !open_.empty()) {
          open_.pop_back();  // an empty inline table
          where_ = Where::Value;
          value_depth_ = base();
          break;
        }
        where_ = Where::Key;
        key_parts_ = 1;
        break;
      case Where::Key:
        if (c == '.') {
          ++key_parts_;
          if (auto r = check_depth(base() + key_parts_); !r) return r;
        } else if (c == '=') {
          where_ = Where::Value;
          value_depth_ = base() + key_parts_;
          if (auto r = check_depth(value_depth_); !r) return r;
        }
        break;
      case Where::Header:
        if (c == '.') {
          ++header_depth_;
          if (auto r = check_depth(header_depth_); !r) return r;
        } else if (c == ']') {
          where_ = Where::Value;  // only a comment may follow
          advance();
          if (i_ < t_.size() && t_[i_] == ']') advance();
          return {};
        }
        break;
      case Where::Value:
        if (c == '{') {
          open_.push_back({true, value_depth_ + 1});
          if (auto r = check_depth(open_.back().depth); !r) return r;
          where_ = Where::LineStart;  // a key comes next
        } else if (c == '[') {
          open_.push_back({false, value_depth_ + 1});
          if (auto r = check_depth(open_.back().depth); !r) return r;
          value_depth_ = open_.back().depth;
        } else if ((c == '}' || c == ']') && !open_.empty()) {
          open_.pop_back();
          value_depth_ = base();
        } else if (c == ',' && !open_.empty()) {
          if (open_.back().table) {
            where_ = Where::LineStart;
          } else {
            value_depth_ = open_.back().depth;
          }
        }
        break;
    }
    advance();
    return {};
  }

  // A string starting at i_ (quote q): basic, literal, or their multi-line
  // forms. Ends after the closing quotes, at a line end for a single-line
  // string (which the library then reports), or at the end of the text.
  std::expected<void, ScanError> string(char q) {
    const bool multi = t_.substr(i_, 3) == std::string(3, q);
    const std::size_t open_len = multi ? 3 : 1;
    for (std::size_t k = 0; k < open_len; ++k) advance();
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == q) {
        if (!multi) {
          advance();
          return {};
        }
        std::size_t run = 0;
        while (i_ + run < t_.size() && t_[i_ + run] == q) ++run;
        if (run >= 3) {
          for (std::size_t k = 0; k < run; ++k) advance();
          return {};
        }
        for (std::size_t k = 0; k < run; ++k) advance();
        continue;
      }
      if (c == '\n' && !multi) return {};
      if (c == '\\' && q == '"') {
        advance();
        if (i_ >= t_.size()) return {};
        if (multi) {
          if (auto r = after_backslash(); !r) return r;
          continue;
        }
      }
      if (i_ < t_.size()) advance();
    }
    return {};
  }

  // Inside a multi-line basic string, just after a backslash.
  std::expected<void, ScanError> after_backslash() {
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (static_cast<unsigned char>(t_[i_]) >= 0x80) {
      return std::unexpected(error_here("invalid escape sequence"));
    }
    if (!is_blank(t_[i_])) {
      advance();  // the escaped character
      return {};
    }
    bool line_break = false;
    while (i_ < t_.size() && is_blank(t_[i_])) {
      line_break = line_break || t_[i_] == '\n';
      advance();
    }
    if (i_ >= t_.size() || static_cast<unsigned char>(t_[i_]) < 0x80) return {};
    if (!line_break) {
      return std::unexpected(error_here(
          "line-ending backslashes must be the last non-whitespace character on the line"));
    }
    std::size_t next = i_;
    const char32_t cp = utf8::next_char(t_, next);
    if (cp == 0xFFFD && t_.substr(i_, 3) != "\xEF\xBF\xBD") {
      return std::unexpected(error_here("invalid UTF-8"));
    }
    out_.append(t_.substr(copied_, i_ - copied_));
    out_ += cp > 0xFFFF ? fmt::format("\\U{:08X}", static_cast<std::uint32_t>(cp))
                        : fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp));
    while (i_ < next) advance();
    copied_ = i_;
    return {};
  }

  std::string_view t_;
  std::string out_;
  std::size_t copied_ = 0;  // bytes of t_ already in out_ (up to a rewrite)
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  Where where_ = Where::LineStart;
  std::size_t header_depth_ = 0;
  std::size_t key_parts_ = 0;
  std::size_t value_depth_ = 0;
  bool in_token_ = false;  // the last byte belongs to a bare word
  std::vector<Open> open_;
};

Read<AppConfig> read_app_config(const toml::table& root) {
  AppConfig cfg;
  auto dp = required(root, "default_provider");
  if (!dp) return std::unexpected(std::move(dp.error()));
  auto name = read_string(**dp);
  if (!name) return std::unexpected(std::move(name.error()));
  cfg.default_provider = std::move(*name);

  auto pn = required(root, "providers");
  if (!pn) return std::unexpected(std::move(pn.error()));
  auto providers = read_providers(**pn);
  if (!providers) return std::unexpected(std::move(providers.error()));
  cfg.providers = std::move(*providers);

  if (const toml::node* n = root.get("approval_policy")) {
    auto v = read_enum<ApprovalPolicy>(*n, "ApprovalPolicy", kApprovalNames);
    if (!v) return std::unexpected(std::move(v.error()));
    cfg.approval_policy = *v;
  }
  if (const toml::node* n = root.get("sandbox_mode")) {
    auto v = read_enum<SandboxMode>(*n, "SandboxMode", kSandboxNames);
    if (!v) return std::unexpected(std::move(v.error()));
    cfg.sandbox_mode = *v;
  }
  return cfg;
}

// The whole file as bytes, through the kit's bounded read: a FIFO or a
// device at the path is refused at once instead of holding start-up. The
// error is the system's description or the read's refusal.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  return fs::read_regular_file(path);
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::filesystem::path home_folder(std::initializer_list<const char*> variables) {
  for (const char* name : variables) {
    if (auto v = env_text(name)) return std::filesystem::path(*v);
  }
  return std::filesystem::path(".");
}

std::string_view hosted_base_url() {
  return FW_HOSTED_BASE_URL;
}

std::filesystem::path config_path(std::string_view app_name) {
  std::string dot_folder = ".";
  dot_folder += app_name;
  return home_folder({"HOME", "USERPROFILE"}) / dot_folder / kConfigFileName;
}

AppConfig default_config() {
  AppConfig cfg;
  cfg.default_provider = "corvane";
  cfg.providers.push_back(ProviderConfig{"corvane",
                                         std::string(hosted_base_url()),
                                         "",
                                         {"vane-lite", "deepseek-v4-flash", "vane-pro"}});
  cfg.approval_policy = ApprovalPolicy::OnRequest;
  cfg.sandbox_mode = SandboxMode::WorkspaceWrite;
  return cfg;
}

const ProviderConfig* default_provider_config(const AppConfig& config) {
  for (const ProviderConfig& p : config.providers) {
    if (p.name == config.default_provider) return &p;
  }
  return nullptr;
}

std::expected<AppConfig, std::string> load_config(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (bytes && !utf8::is_valid(*bytes)) {
    bytes = std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  if (!bytes) {
    return std::unexpected(
        fmt::format("failed to read config {}: {}", path.string(), bytes.error()));
  }
  return parse_config_text(*bytes);
}

std::expected<AppConfig, std::string> parse_config_text(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());

  auto scanned = TomlScan(text).run();
  if (!scanned) {
    return std::unexpected(
        fmt::format("failed to parse config: {} at line {} column {}", scanned.error().what,
                    scanned.error().line, scanned.error().column));
  }
  toml::table root;
  try {
    root = toml::parse(*scanned);
  } catch (const toml::parse_error& e) {
    return std::unexpected(
        fmt::format("failed to parse config: {}",
                    format_error(std::string(e.description()), e.source().begin)));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("failed to parse config: {}", e.what()));
  }
  auto cfg = read_app_config(root);
  if (!cfg) {
    return std::unexpected(fmt::format("failed to parse config: {}",
                                       format_error(cfg.error().what, cfg.error().where)));
  }
  return std::move(*cfg);
}

}  // namespace fw
