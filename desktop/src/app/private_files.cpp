#include "app/private_files.h"

#include "base/fs.h"

namespace corvane::app {

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  auto r = fw::fs::replace_file(path, bytes, {.mode = 0600, .exact_mode = true});
  if (!r) return std::unexpected(fw::fs::errno_text(r.error()));
  return {};
}

}  // namespace corvane::app
