/*
 * Turns the configuration into start-up values, opens the event store, and builds the desktop
 * state and the application context. resolve_startup runs its steps in a set order: the provider
 * decides the key and the model, and the folder is prepared before the store is opened in it.
 * startup_desktop_state then consumes the result, leaving its StartupValues partly moved-from. An
 * unreadable configuration falls back to defaults, while a store that opens in neither place is
 * returned as an error. The context is built apart from this, on a joined thread.
 */
#include "app/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "agent_loop/runtime.h"
#include "app/custom_providers.h"
#include "app/private_files.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/utf8.h"
#include "event_store/event_store.h"

namespace corvane::app {

fw::ProviderConfig built_in_hosted_provider() {
  return {.name = std::string(kAppWord),
          .base_url = std::string(fw::hosted_base_url()),
          .api_key = "",
          .models = {std::string(kFallbackModel)}};
}

fw::ProviderConfig startup_provider(const std::filesystem::path& config_file) {
  fw::AppConfig config;
  std::error_code ec;
  auto status = std::filesystem::status(config_file, ec);
  // A failed status call, a missing file and a failed load all end in the default configuration,
  // so the caller gets a provider in each case.
  if (!ec && status.type() != std::filesystem::file_type::not_found) {
    auto loaded = fw::load_config(config_file);
    config = loaded ? std::move(*loaded) : fw::default_config();
  } else {
    config = fw::default_config();
  }
  // The pointer may refer into the local config, which ends with this function, so the provider is
  // returned by value.
  const fw::ProviderConfig* p = fw::default_provider_config(config);
  return p ? *p : built_in_hosted_provider();
}

std::string startup_key(const fw::ProviderConfig& provider) {
  if (!provider.api_key.empty()) return provider.api_key;
  // As read at the program's start (the environment no longer holds it).
  const auto env = fw::credential_value(kKeyEnvVar);
  if (!env || !fw::utf8::is_valid(*env)) return "";
  return *env;
}

std::string startup_model(const fw::ProviderConfig& provider) {
  return provider.models.empty() ? std::string(kFallbackModel) : provider.models.front();
}

void prepare_app_folder(const std::filesystem::path& folder) {
  // Failures are left to the store's open, which then falls back.
  const auto home = folder.parent_path();
  std::error_code ec;
  // A folder of ".corvane" has an empty parent and "./.corvane" has ".": neither names a home, so
  // nothing is created there. The restriction below still runs, for a folder that already exists.
  if (!home.empty() && home != "." && std::filesystem::is_directory(home, ec)) {
    (void)fw::fs::create_private_folders(folder);
  }
  (void)fw::fs::restrict_folder_to_owner(folder);
}

namespace {

// A rewrite of config.toml or custom_providers.json killed part-way (SIGKILL,
// a power cut) left its temporary file, with the new keys in it, beside them.
void remove_killed_rewrites(const std::filesystem::path& config_file) {
  const auto folder = config_file.parent_path();
  if (folder.empty()) return;
  // The caller's settings reach start-up only later, in startup_desktop_state, so the waits come
  // from a default-constructed object. One wait is passed for both files, hence the longer of the
  // two.
  const DesktopSettings defaults;
  const auto removed = remove_stray_temporaries(
      folder,
      {config_file.filename().string(), custom_providers_path_for(config_file).filename().string()},
      std::max(defaults.config_lock_wait, defaults.custom_providers_lock_wait));
  if (removed > 0)
    fw::log::info(fw::log::kDesktop,
                  "[startup] removed {} temporary file(s) that an interrupted rewrite left in {}",
                  removed, folder.string());
}

}  // namespace

std::expected<OpenedStore, std::string> open_startup_store(
    const std::filesystem::path& config_file) {
  auto primary = config_file.parent_path() / kStoreFile;
  auto first = fw::open_event_store(primary);
  if (first) return OpenedStore{std::move(*first), primary, std::nullopt};
  std::filesystem::path fallback(kFallbackStoreFile);
  auto s = fw::open_event_store(fallback);
  if (!s) return std::unexpected(fmt::format("{}: {}", kStoreFailed, s.error()));
  // The working directory may change later: the notice names the file itself.
  std::error_code ec;
  auto in_use = std::filesystem::absolute(fallback, ec);
  // If the absolute path cannot be worked out, the log and the notice show the relative name
  // instead.
  if (ec) in_use = fallback;
  fw::log::warn(fw::log::kDesktop, kStoreFallbackLog, primary.string(), first.error(),
                in_use.string());
  // The path field keeps the relative name; only the log line and the notice carry the absolute
  // one.
  return OpenedStore{std::move(*s), fallback,
                     fmt::format(kStoreFallbackNotice, primary.string(), first.error(),
                                 in_use.string())};
}

std::expected<StartupValues, std::string> resolve_startup() {
  StartupValues v;
  v.config_file = fw::config_path(kAppWord);
  v.provider = startup_provider(v.config_file);
  v.api_key = startup_key(v.provider);
  v.model = startup_model(v.provider);
  prepare_app_folder(v.config_file.parent_path());
  remove_killed_rewrites(v.config_file);
  auto store = open_startup_store(v.config_file);
  // The store is the one step whose failure is returned from here; the steps before it fall back
  // or ignore their errors.
  if (!store) return std::unexpected(store.error());
  v.store = std::move(*store);
  v.custom_providers = load_custom_providers(custom_providers_path_for(v.config_file));
  return v;
}

std::shared_ptr<DesktopState> startup_desktop_state(StartupValues& v, DesktopSettings settings) {
  auto runtime = fw::new_agent_runtime(v.store.store);
  runtime->llm.base_url = v.provider.base_url;
  runtime->llm.api_key = v.api_key;
  runtime->llm.model = v.model;
  settings.config_file = v.config_file;
  std::vector<std::string> notices;
  if (v.store.fallback_notice) notices.push_back(std::move(*v.store.fallback_notice));
  // Braced initialisers are evaluated in written order, so .model copies v.model before
  // .default_model moves it away. Likewise the key was copied into the runtime above before it is
  // moved here.
  return make_desktop_state({.runtime = std::move(runtime),
                             .api_base = v.provider.base_url,
                             .api_key = std::move(v.api_key),
                             .model = v.model,
                             .default_model = std::move(v.model),
                             .custom_providers = std::move(v.custom_providers),
                             .start_notices = std::move(notices),
                             .settings = std::move(settings)});
}

std::string credentials_notice(std::string_view reason) {
  return fmt::format(kCredentialsNotice, reason);
}

void fatal_stop(std::string_view message) {
  // The view need not end in a null byte, so its length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers and need not flush streams, which is why the
  // flush comes first.
  std::_Exit(kFatalExitStatus);
}

void context_thread_main(shell::EmbeddedAssets assets, shell::AppContext& out) {
  out = shell::build_generated_context(std::move(assets));
}

namespace {

// Lives on the stack of build_context_on_thread and is lent to the new thread by pointer. It needs
// no lock: the creator fills it before the thread starts and reads it only after the join.
struct ContextJob {
  shell::EmbeddedAssets assets;
  shell::AppContext context;
  bool failed = false;
};

void* context_thread_entry(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  // An exception that left a thread's entry function would end the whole process, so it becomes a
  // flag that the creator turns into an error.
  try {
    context_thread_main(std::move(job->assets), job->context);
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

std::expected<shell::AppContext, std::string> build_context_on_thread(
    shell::EmbeddedAssets assets) {
  ContextJob job{std::move(assets), {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, &context_thread_entry, &job);
  // The attributes are used only during creation, so they can go at once, whether or not the
  // thread started.
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number rather than setting errno. No thread exists in this
  // case, so there is nothing to join.
  if (rc != 0)
    return std::unexpected(fmt::format("{}: {}", kThreadFailed, std::strerror(rc)));
  // The join must come before job is read or goes out of scope, since the thread writes into it
  // until it ends.
  pthread_join(tid, nullptr);
  if (job.failed) return std::unexpected(std::string(kContextFailed));
  return std::move(job.context);
}

}  // namespace corvane::app
