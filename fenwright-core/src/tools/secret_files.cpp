// What a path tool opens, judged by the file itself: the text of a path says
// nothing once links, "..", /proc/self/root or /dev/fd come into it, so the
// tools compare the opened file and the folders on its real path (device and
// inode) with the program's key files and places, and look at its real path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "config/config.h"
#include "tools/internal.h"
#include "tools/program_places.h"
#include "tools/risk.h"

namespace fw {
namespace tools_detail {

namespace {

// A process's files that hold its secrets: its environment (the program's
// holds CORVANE_KEY) and its memory. Under /proc these names belong to the
// per-process and per-task folders only.
constexpr std::array<std::string_view, 2> kProcessSecretNames{"environ", "mem"};

bool is_process_secret_name(std::string_view name) {
  return std::find(kProcessSecretNames.begin(), kProcessSecretNames.end(), name) !=
         kProcessSecretNames.end();
}

// A key file's name, or that of a copy kept of it: "config.toml",
// "config.toml.bad", "config.toml.bad.3".
bool is_key_file_name(std::string_view name) {
  constexpr std::string_view kKept = ".bad";
  for (auto key : kProgramKeyFiles) {
    if (!name.starts_with(key)) continue;
    std::string_view rest = name.substr(key.size());
    if (rest.empty() || rest == kKept) return true;
    if (!rest.starts_with(kKept) || rest.size() < kKept.size() + 2 || rest[kKept.size()] != '.') {
      continue;
    }
    rest.remove_prefix(kKept.size() + 1);
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.ends_with('/')) return folder + name;
  return folder + '/' + name;
}

// Whether `real` is `place` or lies under it (both absolute, normal).
bool lies_under(std::string_view real, std::string_view place) {
  if (place.empty() || !real.starts_with(place)) return false;
  return real.size() == place.size() || place.ends_with('/') || real[place.size()] == '/';
}

// A place as the system reaches it: the links at its end followed (a dangling
// one too, as a write would), the folders on the way resolved; as far as it
// exists, the missing rest as written.
std::string resolved_place(const std::filesystem::path& place) {
  if (auto target = fs::resolve_write_target(place)) {
    const std::string folder = fs::descriptor_path(target->folder.fd);
    if (!folder.empty()) return joined(folder, target->name);
  }
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(place, ec);
  return ec ? place.string() : canonical.string();
}

std::string_view last_part(std::string_view path) {
  const std::size_t at = path.rfind('/');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace

SecretFiles SecretFiles::now() {
  SecretFiles secrets;
  for (const auto& place : program_places()) {
    Place look{
        place.path.string(), place.kind == PlaceKind::Hidden, resolved_place(place.path), {}};
    struct stat st {};
    if (::stat(place.path.c_str(), &st) == 0) look.id = FileId{st.st_dev, st.st_ino};
    secrets.places_.push_back(std::move(look));
  }
  const std::filesystem::path folder = config_path(kProgramName).parent_path();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return secrets;  // no folder yet: no key files
  struct stat st {};
  if (::fstat(dir.fd, &st) == 0) secrets.folder_ = FileId{st.st_dev, st.st_ino};
  for (const auto& name : fs::names_in(dir.fd)) {
    if (!is_key_file_name(name)) continue;
    // A key file that is a link is the file it names.
    struct stat file {};
    if (::fstatat(dir.fd, name.c_str(), &file, 0) == 0) {
      secrets.files_.push_back(FileId{file.st_dev, file.st_ino});
    }
  }
  return secrets;
}

Refused SecretFiles::place_of(int fd, const std::string& real, bool hidden_only) const {
  // The file or folder at fd itself, then the folders above it on its real
  // path (a place reached by a link, a bind mount or a hard link is the same
  // folder or file).
  std::vector<FileId> chain;
  struct stat st {};
  if (::fstat(fd, &st) == 0) chain.push_back(FileId{st.st_dev, st.st_ino});
  const std::string own = fs::descriptor_path(fd);
  if (own.starts_with('/')) {
    for (std::filesystem::path p = std::filesystem::path(own).parent_path();; p = p.parent_path()) {
      if (::stat(p.c_str(), &st) == 0) chain.push_back(FileId{st.st_dev, st.st_ino});
      if (p == p.parent_path()) break;
    }
  }
  for (const bool hidden : {true, false}) {
    if (!hidden && hidden_only) break;
    for (const auto& place : places_) {
      if (place.hidden != hidden) continue;
      const bool reached =
          (place.id && std::find(chain.begin(), chain.end(), *place.id) != chain.end()) ||
          (real.starts_with('/') && lies_under(real, place.resolved));
      if (reached) {
        return PathRefusal{hidden ? PathRefusal::Kind::Hidden : PathRefusal::Kind::ReadOnly,
                           place.listed};
      }
    }
  }
  return std::nullopt;
}

Refused SecretFiles::holds_open(int fd, bool writing) const {
  const std::string real = fs::descriptor_path(fd);
  if (auto hidden = place_of(fd, real, true)) return hidden;
  struct stat st {};
  if (::fstat(fd, &st) == 0 &&
      std::find(files_.begin(), files_.end(), FileId{st.st_dev, st.st_ino}) != files_.end()) {
    return PathRefusal{};
  }
  // Whatever the path that reached it (/proc/self, /proc/thread-self, a
  // task, a link to any of them): a /proc file of one of these names. One
  // whose name cannot be told is refused as well.
  if (fs::is_proc_file(fd) && (real.empty() || is_process_secret_name(last_part(real)))) {
    return PathRefusal{};
  }
  if (!real.empty() && is_secret_target(real)) return PathRefusal{};
  if (writing) return place_of(fd, real, false);
  return std::nullopt;
}

bool SecretFiles::secret_entry(int folder, const std::string& name) const {
  struct stat st {};
  if (folder_ && ::fstat(folder, &st) == 0 && FileId{st.st_dev, st.st_ino} == *folder_ &&
      is_key_file_name(name)) {
    return true;
  }
  if (fs::is_proc_file(folder) && is_process_secret_name(name)) return true;
  const std::string real = fs::descriptor_path(folder);
  return !real.empty() && is_secret_target(joined(real, name));
}

Refused SecretFiles::holds_entry(int folder, const std::string& name) const {
  const std::string entry = joined(fs::descriptor_path(folder), name);
  if (auto hidden = place_of(folder, entry, true)) return hidden;
  if (secret_entry(folder, name)) return PathRefusal{};
  const Fd existing(::openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
  if (existing.fd >= 0) {
    if (auto refused = holds_open(existing.fd, true)) return refused;
  }
  return place_of(folder, entry, false);
}

Refused SecretFiles::holds_path(const std::string& path, bool hidden_only) const {
  if (auto target = fs::resolve_write_target(path)) {
    const int folder = target->folder.fd;
    const std::string entry = joined(fs::descriptor_path(folder), target->name);
    if (auto refused = place_of(folder, entry, hidden_only)) return refused;
    const Fd existing(::openat(folder, target->name.c_str(), O_PATH | O_CLOEXEC));
    if (existing.fd < 0) return std::nullopt;
    return place_of(existing.fd, fs::descriptor_path(existing.fd), hidden_only);
  }
  // Up to the deepest folder there is; the names below it as written, with
  // "." and ".." folded as the system will fold them once they exist.
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::deque<std::string> rest;
  if (auto last = std::filesystem::path(path).filename().string(); !last.empty()) {
    rest.push_back(std::move(last));
  }
  Fd held;
  for (;;) {
    if (folder.empty()) folder = ".";
    held = Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (held.fd >= 0) break;
    if ((errno != ENOENT && errno != ENOTDIR) || folder == folder.parent_path() || folder == ".") {
      return std::nullopt;
    }
    if (auto name = folder.filename().string(); !name.empty()) rest.push_front(std::move(name));
    folder = folder.parent_path();
  }
  std::filesystem::path entry(fs::descriptor_path(held.fd));
  for (const auto& name : rest) entry /= name;
  return place_of(held.fd, entry.lexically_normal().string(), hidden_only);
}

Refused opens_secret_file(std::string_view tool, const std::string& path) {
  const SecretFiles secrets = SecretFiles::now();
  if (tool == "read" || tool == "ocr" || tool == "edit") {
    const Fd opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (opened.fd >= 0) {
      if (auto refused = secrets.holds_open(opened.fd)) return refused;
    } else if (auto hidden = secrets.holds_path(path, true)) {
      return hidden;
    }
  }
  if (tool == "write" || tool == "edit") {
    if (auto target = fs::resolve_write_target(path)) {
      return secrets.holds_entry(target->folder.fd, target->name);
    }
    return secrets.holds_path(path);
  }
  return std::nullopt;
}

std::string refusal_text(std::string_view tool, const PathRefusal& refusal) {
  switch (refusal.kind) {
    case PathRefusal::Kind::Secret:
      break;
    case PathRefusal::Kind::Hidden:
      return fmt::format(kSecretFileRefused, tool) + hidden_folder_line(refusal.place);
    case PathRefusal::Kind::ReadOnly:
      return fmt::format(kRunLaterRefused, tool, refusal.place);
  }
  return fmt::format(kSecretFileRefused, tool);
}

std::expected<std::string, FileFailure> read_chosen_file(const std::string& path) {
  const SecretFiles secrets = SecretFiles::now();
  auto file = fs::open_to_read(path);
  if (!file) {
    // A file of a hidden place that is not there is refused as one that is:
    // the answer tells nothing of what the place holds.
    if (auto hidden = secrets.holds_path(path, true))
      return std::unexpected(FileFailure{{}, hidden});
    return std::unexpected(FileFailure{std::move(file.error())});
  }
  // Judged on the descriptor: what was opened is what would be read, even if
  // the path names something else by now.
  if (auto refused = secrets.holds_open(file->fd)) return std::unexpected(FileFailure{{}, refused});
  auto bytes = fs::read_regular_fd(file->fd);
  if (!bytes) return std::unexpected(FileFailure{std::move(bytes.error())});
  return std::move(*bytes);
}

}  // namespace tools_detail

std::optional<std::string> path_call_hidden_folder(std::string_view tool_name,
                                                   std::string_view arguments,
                                                   std::optional<std::string_view> work_dir) {
  if (tool_name != "read" && tool_name != "write" && tool_name != "edit" && tool_name != "ocr") {
    return std::nullopt;
  }
  const auto path = text_argument(tools_detail::parse_tool_arguments(arguments), "path");
  if (!path || path->empty()) return std::nullopt;
  const std::string full = resolve_tool_path(*path, work_dir);
  auto refused = tools_detail::opens_secret_file(tool_name, full);
  if (!refused || refused->kind != tools_detail::PathRefusal::Kind::Hidden) {
    refused = tools_detail::SecretFiles::now().holds_path(full, true);
  }
  if (refused && refused->kind == tools_detail::PathRefusal::Kind::Hidden) return refused->place;
  return std::nullopt;
}

}  // namespace fw
