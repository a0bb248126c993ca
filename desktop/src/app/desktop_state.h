// DesktopState: the one record the commands share (the agent runtime, the
// hosted API base and key, the selected model, the current session, the
// sign-in and the custom providers), and the desktop's settings: every
// built-in address, file location and time limit the commands use, with the
// program's defaults (tests point them at fakes and shorten them).
//
// The shell keeps two managed values for the commands, looked up by type:
// the shared DesktopState (commands take it as std::shared_ptr<DesktopState>)
// and the node state (corvane::node::Node, shared as node::SharedNode).
//
// Thread rules. Each Locked field has its own lock, held only to copy or
// replace the value (Locked::with holds it for the callback: the custom
// provider commands keep it across the file's lock, read and write, then
// take the model's lock after releasing it; agent_run keeps it across
// settling the session). Never hold two of them at once, and never take the node
// state's lock while holding one. `runtime`, `api_base`, `default_model` and
// `settings` are fixed before the state is shared and read without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/locked.h"

namespace fw {
struct AgentRuntime;
}

namespace corvane::app {

using Millis = std::chrono::milliseconds;

// A value under its own blocking lock (the engine's kind, base/locked.h).
using fw::Locked;

// A user-added OpenAI-style provider; four texts in this order.
struct CustomProvider {
  std::string name;
  std::string base_url;
  std::string api_key;  // empty: no key
  std::string model;
  bool operator==(const CustomProvider&) const = default;
};

// Build settings (compiled in; https defaults).
std::string built_in_key_prefix();      // the hosted key prefix, e.g. "cvn-"
std::string built_in_key_page_host();   // host of the web application's key page
std::string built_in_web_app_origin();  // scheme and host, no path, no trailing "/"

struct DesktopSettings {
  // config.toml; custom_providers.json lives beside it. Start-up sets it
  // from config_path("corvane").
  std::filesystem::path config_file;
  std::string key_prefix = built_in_key_prefix();
  std::string key_page_host = built_in_key_page_host();
  std::string web_app_origin = built_in_web_app_origin();

  // Hosted service requests (whole exchange).
  Millis login_timeout{15'000};
  Millis keys_timeout{15'000};
  Millis order_timeout{15'000};
  Millis models_timeout{10'000};
  Millis balance_timeout{10'000};
  Millis earnings_timeout{10'000};
  Millis order_status_timeout{10'000};

  // Hardware probe: its bound and where it looks.
  Millis hardware_probe_timeout{10'000};
  std::string nvidia_smi = "nvidia-smi";  // looked up in PATH
  std::filesystem::path meminfo_path = "/proc/meminfo";
  std::filesystem::path drm_dir = "/sys/class/drm";

  // The program's end (app/shutdown.h): how long stopped turns get to end,
  // and how long children get after SIGTERM before SIGKILL.
  Millis exit_turn_wait{1'000};
  Millis exit_child_grace{1'000};
  // How long the store's closing (its journal moved into events.db) may take.
  Millis exit_store_wait{2'000};

  // How long a custom-provider change waits for another program's lock on
  // the file (it holds it for one read and one write of a small file).
  Millis custom_providers_lock_wait{2'000};
  // The same for config.toml's lock (a key saved, a sign-in, and start-up's
  // removal of the temporaries a killed rewrite left).
  Millis config_lock_wait{2'000};
};

struct DesktopState {
  std::shared_ptr<fw::AgentRuntime> runtime;
  std::string api_base;  // the chosen provider's base_url, unchanged
  // The model start-up picked; the current model goes back to it when its
  // custom provider is removed.
  std::string default_model;
  Locked<std::string> api_key;
  Locked<std::string> model;
  Locked<std::optional<std::string>> current_session;
  Locked<std::string> auth_token;
  Locked<std::string> username;
  Locked<std::vector<CustomProvider>> custom_providers;
  // What the first turn of the run has to tell the user about the start
  // (the fallback store was opened, the keys could not be hidden from other
  // processes), in order; taken by that turn (agent_run.h).
  Locked<std::vector<std::string>> start_notices;
  // The window's page loads since the start, counted at each load after its
  // web process ended: a turn's events go to the page load that sent it only
  // (event_sink.h), so a turn the page started before it died never draws in
  // the page that replaced it.
  std::atomic<std::uint64_t> page_loads{0};
  DesktopSettings settings;
};

// The values start-up assembles the state from.
struct DesktopStateInit {
  std::shared_ptr<fw::AgentRuntime> runtime;
  std::string api_base;
  std::string api_key;
  std::string model;          // the current model at the start
  std::string default_model;  // the model start-up picked
  std::vector<CustomProvider> custom_providers;
  std::vector<std::string> start_notices;
  DesktopSettings settings;
};

// A new state: the given values, no current session, signed out. The
// runtime skips the calls that need consent at once
// (EngineSettings::cannot_ask): the desktop offers no way to answer
// an ask, so one would only hold its turn up.
std::shared_ptr<DesktopState> make_desktop_state(DesktopStateInit init);

}  // namespace corvane::app
