#include "app/config_commands.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/private_files.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "config/config.h"

namespace corvane::app {
namespace {

// config.toml as the desktop writes it; {} are the API base and the key.
constexpr std::string_view kConfigTemplate =
    "default_provider = \"corvane\"\n"
    "\n"
    "[[providers]]\n"
    "name = \"corvane\"\n"
    "base_url = \"{}\"\n"
    "api_key = \"{}\"\n"
    "models = [\"vane-lite\", \"deepseek-v4-flash\", \"vane-pro\"]\n";

constexpr std::string_view kKeyFormStart = "key 应以 ";
constexpr std::string_view kKeyFormMiddle = " 开头(在 ";
constexpr std::string_view kKeyPagePath = "/app/keys";
constexpr std::string_view kKeyFormEnd = " 创建)";

// TOML basic-string content: quotation mark, backslash and control characters
// escaped, everything else unchanged.
std::string toml_basic_content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

// Sets aside a config.toml that is there but does not load (unreadable, not
// UTF-8, not TOML, the wrong shape): what start-up could not read.
std::expected<void, std::string> keep_unusable_config(const std::filesystem::path& path) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  if (type == std::filesystem::file_type::not_found) return {};
  if (ec) return {};  // cannot be looked at: the write reports why
  if (fw::load_config(path)) return {};
  return set_aside_file(path);
}

}  // namespace

std::string key_form_message(const DesktopSettings& settings) {
  return fmt::format("{}{}{}{}{}{}", kKeyFormStart, settings.key_prefix, kKeyFormMiddle,
                     settings.key_page_host, kKeyPagePath, kKeyFormEnd);
}

std::string config_template(std::string_view api_base, std::string_view key) {
  return fmt::format(kConfigTemplate, toml_basic_content(api_base),
                     toml_basic_content(key));
}

std::expected<void, std::string> write_default_config(DesktopState& state, std::string_view key) {
  auto trimmed = std::string(fw::utf8::trim(key));
  if (trimmed.size() < 4 || !trimmed.starts_with(state.settings.key_prefix))
    return std::unexpected(key_form_message(state.settings));
  const auto& path = state.settings.config_file;
  auto text = config_template(state.api_base, trimmed);
  if (auto folder = path.parent_path(); !folder.empty()) {
    if (auto made = fw::fs::create_private_folders(folder); !made)
      return std::unexpected(fw::fs::errno_text(made.error()));
  }
  auto lock = lock_for_rewrite(path, state.settings.config_lock_wait);
  if (!lock) return std::unexpected(lock.error());
  // Start-up ran on the defaults if the file there could not be used; it is
  // still the user's, so it is kept rather than replaced.
  if (auto kept = keep_unusable_config(path); !kept) return std::unexpected(kept.error());
  if (auto written = write_private_file(path, text); !written)
    return std::unexpected(written.error());
  state.api_key.set(std::move(trimmed));
  return {};
}

std::string api_root(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  while (base_url.ends_with("/v1")) base_url.remove_suffix(3);
  return std::string(base_url);
}

CommandResult get_config(const std::shared_ptr<DesktopState>& state) {
  auto model = state->model.get();
  bool has_key = state->api_key.with([](const std::string& k) { return !k.empty(); });
  // The page shows the addresses the program uses (the key page, sign-up, the
  // key form's prefix) from here: one source, the build's settings.
  const auto& s = state->settings;
  return json{{"base_url", state->api_base},         {"has_api_key", has_key},
              {"key_page_host", s.key_page_host},     {"key_prefix", s.key_prefix},
              {"model", std::move(model)},            {"web_app_origin", s.web_app_origin}};
}

CommandResult set_model(const std::shared_ptr<DesktopState>& state, const std::string& model) {
  state->model.set(model);
  return json();
}

CommandResult save_api_key(const std::shared_ptr<DesktopState>& state, const std::string& key) {
  if (auto r = write_default_config(*state, key); !r) return std::unexpected(r.error());
  return json();
}

CommandResult get_account(const std::shared_ptr<DesktopState>& state) {
  auto token = state->auth_token.get();
  auto name = state->username.get();
  auto providers = state->custom_providers.with([](const std::vector<CustomProvider>& list) {
    json arr = json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The key stays in the program.
      arr.push_back(json{{"base_url", list[i].base_url},
                         {"idx", i},
                         {"model", list[i].model},
                         {"name", list[i].name}});
    }
    return arr;
  });
  return json{{"custom_providers", std::move(providers)},
              {"logged_in", !token.empty()},
              {"username", std::move(name)}};
}

CommandResult account_logout(const std::shared_ptr<DesktopState>& state) {
  state->auth_token.set(std::string());
  state->username.set(std::string());
  return json();
}

}  // namespace corvane::app
