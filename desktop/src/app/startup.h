// Start-up: the configuration turned into the values the two managed states
// are built from, the window-close hook, the context thread, and
// desktop_main, the body of the process. Start-up makes no network call,
// starts no node and no capability server and writes neither the
// configuration nor the custom-provider file; the one folder it makes is the
// private application folder, before the store opens.
//
// Thread rules: everything here runs on the main thread, except the context
// builder (its own thread with an 8 MiB stack, joined before the window
// opens) and the window-close hook (the window thread, which is the main
// thread).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_state.h"
#include "config/config.h"
#include "shell/context.h"
#include "shell/shell_port.h"

namespace fw {
class EventStore;
}

namespace corvane::app {

inline constexpr std::string_view kAppWord = fw::kProgramName;
inline constexpr std::string_view kKeyEnvVar = "CORVANE_KEY";
inline constexpr std::string_view kFallbackModel = "vane-lite";
inline constexpr std::string_view kStoreFile = "events.db";
inline constexpr std::string_view kFallbackStoreFile = "corvane.db";

inline constexpr int kFatalExitStatus = 101;
inline constexpr std::string_view kStoreFailed = "failed to open event store";
inline constexpr std::string_view kThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextFailed =
    "the generated application context failed during creation";
inline constexpr std::string_view kRunFailed = "error while running Corvane desktop";
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The provider used when the configuration names none that exists: the
// hosted service, no key, the one model "vane-lite".
fw::ProviderConfig built_in_hosted_provider();

// The provider the program starts on: the configuration at `config_file`
// (the built-in default when nothing is there or it cannot be read), and a
// copy of its default provider (the built-in hosted one when none matches).
fw::ProviderConfig startup_provider(const std::filesystem::path& config_file);

// The hosted key: the provider's key when not empty (exactly as written),
// else CORVANE_KEY when set and valid UTF-8 (its value as read at the
// program's start: fw::credential_value), else "".
std::string startup_key(const fw::ProviderConfig& provider);

// The start-up model (the current one at the start, and the one the program
// goes back to when a current custom provider is removed): the provider's
// first model, else "vane-lite".
std::string startup_model(const fw::ProviderConfig& provider);

// Before the store opens: the application folder (<home>/.corvane) made
// owner-only, 0700: created when the home folder is known (HOME or
// USERPROFILE, and it exists) and the folder is missing, so the store is
// events.db there from the first start; an existing one of this user is made
// 0700 (an earlier version left it 0755). The process umask is not changed.
// Failures are ignored: the store's open then falls back.
void prepare_app_folder(const std::filesystem::path& folder);

// The event store: events.db beside the configuration file, else corvane.db
// in the working directory. Error: "failed to open event store: <second
// error>". A store opened in the working directory is said, not silent: the
// log says it at once, and the first turn of the run sends the notice (one
// recoverable Error, agent_run.h) naming the store that could not be opened,
// why, and the store in use (its full path).
inline constexpr std::string_view kStoreFallbackNotice =
    "对话记录库 {} 无法打开（{}），本次对话保存在 {}";
inline constexpr std::string_view kStoreFallbackLog =
    "[startup] the event store {} could not be opened ({}); this run's conversations are kept "
    "in {}";
struct OpenedStore {
  std::shared_ptr<fw::EventStore> store;
  std::filesystem::path path;
  // Set when the store is the fallback: kStoreFallbackNotice filled in.
  std::optional<std::string> fallback_notice;
};
std::expected<OpenedStore, std::string> open_startup_store(const std::filesystem::path& config_file);

// Everything start-up reads, in this order: the configuration path, the
// provider, the key, the model, the application folder (and in it the
// temporary files that killed rewrites of config.toml and
// custom_providers.json left, removed: private_files.h's
// remove_stray_temporaries), the store, the custom providers
// (custom_providers.h's load_custom_providers).
struct StartupValues {
  std::filesystem::path config_file;
  fw::ProviderConfig provider;
  std::string api_key;
  std::string model;
  OpenedStore store;
  std::vector<CustomProvider> custom_providers;
};
std::expected<StartupValues, std::string> resolve_startup();

// The agent runtime on the opened store with the provider's base URL, the
// key and the model, and the desktop state around it (the model is its
// current and its default model; the store's fallback notice, if any, is
// the first of the state's start_notices). The values are moved out of `v`;
// `settings` comes with its config_file set to v.config_file.
std::shared_ptr<DesktopState> startup_desktop_state(StartupValues& v, DesktopSettings settings);

// What the first turn says when take_credentials could not do all it does
// (the reason is its error): kCredentialsNotice.
inline constexpr std::string_view kCredentialsNotice =
    "⚠️ 本程序的密钥没能对其他进程藏起（{}）：同一用户运行的其他程序可能读到它们。";
std::string credentials_notice(std::string_view reason);

// Writes the message to standard error and ends the process with status 101.
[[noreturn]] void fatal_stop(std::string_view message);

// The application context: runs context_thread_main on a new thread with an
// 8 MiB stack and waits for it. Errors: kThreadFailed with the system's
// reason, or kContextFailed when building threw.
std::expected<shell::AppContext, std::string> build_context_on_thread(shell::EmbeddedAssets assets);
void context_thread_main(shell::EmbeddedAssets assets, shell::AppContext& out);

// The window-event hook: on a close request, stops the local server.
void window_close_stops_node(const shell::AppHandle& app, std::string_view window,
                             const shell::WindowEvent& event);

// The window-event hook for a page loaded again after its web process ended:
// the page comes back as at a start (the empty start screen, no conversation
// marked), so the program starts a new conversation there as "+ new chat"
// does (new_chat: the current session is cleared; the old one stays listed,
// and a turn still running in it goes on into the store, its events no longer
// sent: DesktopState::page_loads). The next message then continues what the
// page shows. The page hears kPageReloadedEvent once it has loaded, with the
// conversation it showed before ({"session_id": id or null}).
inline constexpr std::string_view kPageReloadedEvent = "page-reloaded";
void page_reload_starts_new_chat(const shell::AppHandle& app, std::string_view window,
                                 const shell::WindowEvent& event);

// The process body: never returns.
[[noreturn]] void desktop_main();

}  // namespace corvane::app
