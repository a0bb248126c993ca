// Configuration and key commands: get_config, set_model, save_api_key,
// get_account, account_logout; write_default_config (shared with the sign-in
// command) and api_root. Bodies follow the convention of dispatcher.h.
//
// Thread rules: every body runs inline on the host's thread and takes the
// DesktopState field locks one at a time, only to copy or replace a value.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/desktop_state.h"
#include "app/dispatcher.h"

namespace corvane::app {

// "key 应以 <prefix> 开头(在 <host>/app/keys 创建)", from the state's settings.
std::string key_form_message(const DesktopSettings& settings);

// config.toml as the desktop writes it: the seven-line template with the API
// base and the key as TOML basic-string contents.
std::string config_template(std::string_view api_base, std::string_view key);

// Trims the key, checks its form, rewrites settings.config_file (folder 0700, file
// 0600, through a temporary file and a rename) and then stores the key in the
// state. A config.toml there that does not load (what start-up replaced with
// the defaults) is kept first, as "config.toml.bad" or the first free
// ".bad.N" (private_files.h's set_aside_file). The rewrite holds the lock on
// "config.toml.lock" (FileLock, up to settings.config_lock_wait), which
// start-up takes to remove the temporaries of killed rewrites, so another
// instance's start never removes this rewrite's own. Errors: the key-form
// message, the lock held by another program past the wait, the system's
// description of a failed folder creation or write, a file that could not be
// set aside (the state's key is then unchanged).
std::expected<void, std::string> write_default_config(DesktopState& state, std::string_view key);

// The hosted service's root: trailing "/" removed, then trailing "/v1"
// removed as long as the text ends with it.
std::string api_root(std::string_view base_url);

CommandResult get_config(const std::shared_ptr<DesktopState>& state);
CommandResult set_model(const std::shared_ptr<DesktopState>& state, const std::string& model);
CommandResult save_api_key(const std::shared_ptr<DesktopState>& state, const std::string& key);
CommandResult get_account(const std::shared_ptr<DesktopState>& state);
CommandResult account_logout(const std::shared_ptr<DesktopState>& state);

}  // namespace corvane::app
