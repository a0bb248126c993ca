// What a path tool opens, judged by the file itself: the text of a path says
// nothing once links, "..", /proc/self/root or /dev/fd come into it, so the
// tools compare the opened file (device and inode) with the program's key
// files and look at its real path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "config/config.h"
#include "tools/internal.h"
#include "tools/risk.h"

namespace fw::tools_detail {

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

std::string_view last_part(std::string_view path) {
  const std::size_t at = path.rfind('/');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace

SecretFiles SecretFiles::now() {
  SecretFiles secrets;
  const std::filesystem::path folder = config_path(kProgramName).parent_path();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return secrets;  // no folder yet: no key files
  struct stat st {};
  if (::fstat(dir.fd, &st) == 0) secrets.folder_ = FileId{st.st_dev, st.st_ino};
  DIR* entries = ::fdopendir(dir.fd);
  if (entries == nullptr) return secrets;
  dir.release();  // closedir closes it
  while (const dirent* e = ::readdir(entries)) {
    if (!is_key_file_name(e->d_name)) continue;
    // A key file that is a link is the file it names.
    struct stat file {};
    if (::fstatat(::dirfd(entries), e->d_name, &file, 0) == 0) {
      secrets.files_.push_back(FileId{file.st_dev, file.st_ino});
    }
  }
  ::closedir(entries);
  return secrets;
}

bool SecretFiles::holds_open(int fd) const {
  struct stat st {};
  if (::fstat(fd, &st) == 0 &&
      std::find(files_.begin(), files_.end(), FileId{st.st_dev, st.st_ino}) != files_.end()) {
    return true;
  }
  const std::string real = fs::descriptor_path(fd);
  // Whatever the path that reached it (/proc/self, /proc/thread-self, a
  // task, a link to any of them): a /proc file of one of these names. One
  // whose name cannot be told is refused as well.
  if (fs::is_proc_file(fd) && (real.empty() || is_process_secret_name(last_part(real)))) {
    return true;
  }
  return !real.empty() && is_secret_target(real);
}

bool SecretFiles::holds_entry(int folder, const std::string& name) const {
  struct stat st {};
  if (folder_ && ::fstat(folder, &st) == 0 && FileId{st.st_dev, st.st_ino} == *folder_ &&
      is_key_file_name(name)) {
    return true;
  }
  if (fs::is_proc_file(folder) && is_process_secret_name(name)) return true;
  std::string real = fs::descriptor_path(folder);
  if (!real.empty()) {
    if (!real.ends_with('/')) real += '/';
    if (is_secret_target(real + name)) return true;
  }
  const Fd existing(::openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
  return existing.fd >= 0 && holds_open(existing.fd);
}

bool opens_secret_file(std::string_view tool, const std::string& path) {
  const SecretFiles secrets = SecretFiles::now();
  if (tool == "read" || tool == "ocr" || tool == "edit") {
    const Fd opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (opened.fd >= 0 && secrets.holds_open(opened.fd)) return true;
  }
  if (tool == "write" || tool == "edit") {
    auto target = fs::resolve_write_target(path);
    if (target && secrets.holds_entry(target->folder.fd, target->name)) return true;
  }
  return false;
}

std::string secret_file_refusal(std::string_view tool) {
  return fmt::format(kSecretFileRefused, tool);
}

std::expected<std::string, FileFailure> read_chosen_file(const std::string& path) {
  auto file = fs::open_to_read(path);
  if (!file) return std::unexpected(FileFailure{std::move(file.error())});
  // Judged on the descriptor: what was opened is what would be read, even if
  // the path names something else by now.
  if (SecretFiles::now().holds_open(file->fd)) return std::unexpected(FileFailure{{}, true});
  auto bytes = fs::read_regular_fd(file->fd);
  if (!bytes) return std::unexpected(FileFailure{std::move(bytes.error())});
  return std::move(*bytes);
}

}  // namespace fw::tools_detail
