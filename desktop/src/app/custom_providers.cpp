#include "app/custom_providers.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "app/agent_run.h"
#include "app/private_files.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "base/value_kind.h"
#include "config/config.h"

namespace corvane::app {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::array<std::string_view, 4> kFields = {"name", "base_url", "api_key", "model"};
// Far above any real list; keeps a device or a huge file out of memory.
constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

std::expected<CustomProvider, std::string> read_record(const json& v) {
  std::array<std::string, 4> texts;
  if (v.is_array()) {
    if (v.size() != 4) return std::unexpected(fmt::format("invalid length {}, expected 4 strings", v.size()));
    for (std::size_t i = 0; i < 4; ++i) {
      if (!v[i].is_string())
        return std::unexpected(fw::invalid_type_text(fw::json_type_text(v[i]), "a string"));
      texts[i] = v[i].get<std::string>();
    }
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = v.find(kFields[i]);
      if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
      if (!it->is_string())
        return std::unexpected(fw::invalid_type_text(fw::json_type_text(*it), "a string"));
      texts[i] = it->get<std::string>();
    }
  } else {
    return std::unexpected(fw::invalid_type_text(fw::json_type_text(v), "a custom provider"));
  }
  return CustomProvider{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]),
                        std::move(texts[3])};
}

}  // namespace

std::filesystem::path custom_providers_path_for(const std::filesystem::path& config_file) {
  auto folder = config_file.parent_path();
  if (folder.empty()) return std::filesystem::path(fw::kCustomProvidersFileName);
  return folder / fw::kCustomProvidersFileName;
}

std::filesystem::path custom_providers_path() {
  return custom_providers_path_for(fw::config_path(fw::kProgramName));
}

namespace {

// The first field named twice in one record, looking at the objects directly
// inside the top-level value as the records are. The parsed value has kept
// only the last of each, so the text is walked once more, as events: no
// value is built and the walk stays linear however many records there are.
class RepeatedFieldScan final : public nlohmann::json_sax<json> {
 public:
  std::optional<std::string> repeated;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (++depth_ == 2) seen_ = {};
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 2) return true;
    const auto field = std::find(kFields.begin(), kFields.end(), k);
    if (field == kFields.end()) return true;
    bool& seen = seen_[static_cast<std::size_t>(field - kFields.begin())];
    if (seen) {
      repeated = fmt::format("duplicate field `{}`", k);
      return false;  // the first one is the answer
    }
    seen = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  std::array<bool, kFields.size()> seen_{};
};

}  // namespace

std::expected<std::vector<CustomProvider>, std::string> parse_custom_providers(
    std::string_view text) {
  // The reader would skip a byte-order mark; the file's format has none.
  if (text.starts_with(kBom)) return std::unexpected("expected value at line 1 column 1");
  auto doc = fw::parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  // A field given twice in one record is an error; the reader alone keeps
  // the last. The text is whole JSON by now (no NUL byte either), so the
  // scan reads all of it or stops at a repeat.
  RepeatedFieldScan scan;
  (void)json::sax_parse(text, &scan);
  if (scan.repeated) return std::unexpected(*scan.repeated);
  if (!doc->is_array())
    return std::unexpected(fw::invalid_type_text(fw::json_type_text(*doc), "a sequence"));
  std::vector<CustomProvider> list;
  list.reserve(doc->size());
  for (const auto& v : *doc) {
    auto rec = read_record(v);
    if (!rec) return std::unexpected(rec.error());
    list.push_back(std::move(*rec));
  }
  return list;
}

std::string custom_providers_to_json(const std::vector<CustomProvider>& providers) {
  fw::ordered_json arr = fw::ordered_json::array();
  for (const auto& p : providers) {
    fw::ordered_json rec;
    rec["name"] = p.name;
    rec["base_url"] = p.base_url;
    rec["api_key"] = p.api_key;
    rec["model"] = p.model;
    arr.push_back(std::move(rec));
  }
  return arr.dump(2, ' ', false, fw::ordered_json::error_handler_t::replace);
}

json custom_models_to_json(const CustomProvider& provider, std::size_t index) {
  return json{{"id", fmt::format("{}{}", kCustomModelPrefix, index)},
              {"name", fmt::format("{} ({})", provider.model, provider.name)}};
}

std::vector<json> custom_providers_json(DesktopState& state) {
  return state.custom_providers.with([](const std::vector<CustomProvider>& list) {
    std::vector<json> out;
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(custom_models_to_json(list[i], i));
    return out;
  });
}

namespace {

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  auto bytes = fw::fs::read_regular_file(path, kMaxFileBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::vector<CustomProvider>> read_list(const std::filesystem::path& path) {
  auto text = read_small_file(path);
  if (!text || !fw::utf8::is_valid(*text)) return std::nullopt;
  auto list = parse_custom_providers(*text);
  if (!list) return std::nullopt;
  return std::move(*list);
}

}  // namespace

std::vector<CustomProvider> load_custom_providers(const std::filesystem::path& path) {
  return read_list(path).value_or(std::vector<CustomProvider>{});
}

namespace {

// The list a change starts from: the file's; nothing there is the empty
// list; a file that is not a readable list is set aside and the list in
// memory is used, as it is when the file cannot even be looked at (the write
// then reports why).
std::expected<std::vector<CustomProvider>, std::string> list_to_change(
    const std::filesystem::path& path, const std::vector<CustomProvider>& in_memory) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  // Checked first: the library reports "not found" as an error too.
  if (type == std::filesystem::file_type::not_found) return std::vector<CustomProvider>{};
  if (ec) return in_memory;
  if (auto list = read_list(path)) return std::move(*list);
  if (auto kept = set_aside_file(path); !kept) return std::unexpected(kept.error());
  return in_memory;
}

// The current custom model after a change of the list: it follows the
// provider the user picked (a provider is its name in the list), so a
// removal or re-add that moves it keeps its position's id on it, and a
// position that moved onto another provider never sends the next message
// there. Nothing when the current model stays as it is; the start-up model
// when the picked provider left the list or its position named nothing.
std::optional<std::string> followed_model(const std::string& model, const std::string& fallback,
                                          const std::vector<CustomProvider>& before,
                                          const std::vector<CustomProvider>& after) {
  if (!model.starts_with(kCustomModelPrefix)) return std::nullopt;
  const auto index = parse_custom_index(std::string_view(model).substr(kCustomModelPrefix.size()));
  if (!index) return std::nullopt;  // no index at all: the run refuses it
  if (*index >= before.size()) return *index < after.size() ? std::nullopt
                                                            : std::optional<std::string>(fallback);
  const auto& picked = before[static_cast<std::size_t>(*index)];
  const auto at = std::find_if(after.begin(), after.end(),
                               [&](const CustomProvider& p) { return p.name == picked.name; });
  if (at == after.end()) return fallback;
  const auto now = static_cast<std::uint64_t>(at - after.begin());
  if (now == *index) return std::nullopt;
  return fmt::format("{}{}", kCustomModelPrefix, now);
}

std::string nothing_changed(std::string_view why) {
  return fmt::format("{}; {}", why, kNothingChanged);
}

}  // namespace

std::expected<void, std::string> change_custom_providers(DesktopState& state,
                                                         const ProvidersChange& change,
                                                         bool create_folder) {
  const auto path = custom_providers_path_for(state.settings.config_file);
  if (create_folder) {
    // A failure shows in the write below.
    (void)fw::fs::create_private_folders(path.parent_path());
  }
  const std::string current = state.model.get();
  std::optional<std::string> followed;
  auto done = state.custom_providers.with(
      [&](std::vector<CustomProvider>& in_memory) -> std::expected<void, std::string> {
        auto lock = lock_for_rewrite(path, state.settings.custom_providers_lock_wait);
        if (!lock) return std::unexpected(lock.error());
        auto start = list_to_change(path, in_memory);
        if (!start) return std::unexpected(nothing_changed(start.error()));
        auto changed = *start;
        change(changed);
        auto written = write_private_file(path, custom_providers_to_json(changed));
        // The list the program goes on with is what the file holds now: the
        // change when it was written, else the list it started from (the old
        // file stays whole when a rewrite fails), so the selector, the next
        // turn and the next start agree.
        auto& now = written ? changed : *start;
        followed = followed_model(current, state.default_model, in_memory, now);
        in_memory = std::move(now);
        if (!written)
          return std::unexpected(
              nothing_changed(fmt::format("cannot write {}: {}", path.string(), written.error())));
        return {};
      });
  // One lock at a time: the list's is released. A model picked meanwhile stays.
  if (followed) {
    state.model.with([&](std::string& model) {
      if (model == current) model = *followed;
    });
  }
  return done;
}

void remove_provider_by_name(std::vector<CustomProvider>& list, std::string_view name) {
  std::erase_if(list, [&](const CustomProvider& p) { return p.name == name; });
}

CommandResult add_custom_provider(const std::shared_ptr<DesktopState>& state,
                                  const std::string& name, const std::string& base_url,
                                  const std::string& api_key, const std::string& model) {
  auto n = std::string(fw::utf8::trim(name));
  auto url = std::string(fw::utf8::trim(base_url));
  auto m = std::string(fw::utf8::trim(model));
  if (n.empty() || url.empty() || m.empty()) return std::unexpected(std::string(kRequiredFields));
  while (!url.empty() && url.back() == '/') url.pop_back();
  CustomProvider added{n, url, std::string(fw::utf8::trim(api_key)), m};
  auto written = change_custom_providers(
      *state,
      [&](std::vector<CustomProvider>& list) {
        remove_provider_by_name(list, added.name);
        list.push_back(added);
      },
      /*create_folder=*/true);
  if (!written) return std::unexpected(written.error());
  return json();
}

CommandResult remove_custom_provider(const std::shared_ptr<DesktopState>& state,
                                     const std::string& name) {
  auto written = change_custom_providers(
      *state, [&](std::vector<CustomProvider>& list) { remove_provider_by_name(list, name); },
      /*create_folder=*/false);
  if (!written) return std::unexpected(written.error());
  return json();
}

}  // namespace corvane::app
