#include "app/private_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"

namespace corvane::app {

std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::vector<std::filesystem::path> missing;
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(fw::fs::errno_text(errno));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::unexpected(fw::fs::errno_text(ENOTDIR));
  return {};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  auto r = fw::fs::replace_file(path, bytes, {.mode = 0600, .exact_mode = true});
  if (!r) return std::unexpected(fw::fs::errno_text(r.error()));
  return {};
}

}  // namespace corvane::app
