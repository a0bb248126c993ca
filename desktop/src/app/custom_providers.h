// Custom providers: OpenAI-style endpoints the user registers (name, base URL,
// key, model), the file "custom_providers.json" beside config.toml that keeps
// them across restarts, and the model-selector entries ("custom:<index>").
//
// Thread rules: the functions here are pure except custom_providers_path
// (reads HOME/USERPROFILE), custom_providers_json (takes the list's lock in
// DesktopState only to copy from it) and the changes (the list's lock and the
// file's lock through the file's read and write, then the model's lock alone
// to send the current model back).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_state.h"
#include "app/dispatcher.h"
#include "base/json.h"

namespace corvane::app {

// <home>/.corvane/custom_providers.json (the folder of config_path("corvane")),
// or the bare name when that path has no folder part.
std::filesystem::path custom_providers_path();
// The same beside a given config.toml (the commands use the state's
// settings.config_file).
std::filesystem::path custom_providers_path_for(const std::filesystem::path& config_file);

// The file's text: one array of records, only JSON white space around it
// (no NUL byte anywhere); a record is an object with the four string keys
// (others skipped, a repeated key is an error) or an array of exactly four
// strings. Any bad record fails the whole text; the error is the reader's
// text. Read through fw::parse_json, in time linear in the text.
std::expected<std::vector<CustomProvider>, std::string> parse_custom_providers(
    std::string_view text);

// The file's text: indented by two spaces, keys name, base_url, api_key,
// model, no line break after the final "]"; "[]" for an empty list.
std::string custom_providers_to_json(const std::vector<CustomProvider>& providers);

// What a selector id of a custom provider begins with; its index follows.
inline constexpr std::string_view kCustomModelPrefix = "custom:";

// One selector entry: {"id": "custom:<index>", "name": "<model> (<name>)"}.
fw::json custom_models_to_json(const CustomProvider& provider, std::size_t index);

// The selector entries of the state's list, in list order.
std::vector<fw::json> custom_providers_json(DesktopState& state);

// Start-up read: the list in the file at `path`; empty when nothing is there
// or it cannot be read as a list. Never fails, never changes the file.
std::vector<CustomProvider> load_custom_providers(const std::filesystem::path& path);

// One change of the list, as both commands make it, with the state's list
// lock held throughout and, beside the file, an exclusive lock
// ("custom_providers.json.lock", private_files.h) that every instance of the
// program takes: the file is read again (missing: the empty list), `change`
// is applied to what it holds and the result is written back (0600, through
// a temporary file and a rename; missing folders created 0700 when
// `create_folder`); once written it is the list in memory. So another
// instance's change or a hand edit made since the last change is kept. A
// file there that cannot be read as a list is set aside first
// (private_files.h's set_aside_file: "custom_providers.json.bad", ".bad.1",
// …) and the change starts from the list in memory.
// A change whose file could not be set aside or written is not made in
// memory either: the list in memory becomes what the file still holds (the
// list the change started from; a failed rewrite leaves the old file whole
// and no temporary file), and the error, the reason followed by
// kNothingChanged, says so. Errors: the lock held by another program past
// settings.custom_providers_lock_wait, a file that could not be set aside,
// a write that failed ("cannot write <path>: <the system's description>").
// When the current model is a custom id whose provider is no longer in the
// list in memory, or whose position names nothing any more, the current
// model goes back to the state's default_model.
inline constexpr std::string_view kNothingChanged = "nothing was changed";
using ProvidersChange = std::function<void(std::vector<CustomProvider>& list)>;
std::expected<void, std::string> change_custom_providers(DesktopState& state,
                                                         const ProvidersChange& change,
                                                         bool create_folder);

// Custom provider commands (inline; each is one change_custom_providers).
inline constexpr std::string_view kRequiredFields = "name / base_url / model 都是必填";
CommandResult add_custom_provider(const std::shared_ptr<DesktopState>& state,
                                  const std::string& name, const std::string& base_url,
                                  const std::string& api_key, const std::string& model);
CommandResult remove_custom_provider(const std::shared_ptr<DesktopState>& state,
                                     const std::string& name);
// Removes, in place, every record whose name equals `name` byte for byte.
void remove_provider_by_name(std::vector<CustomProvider>& list, std::string_view name);

}  // namespace corvane::app
