// Helpers of the network command tests: a scratch folder and a desktop state
// whose hosted addresses point at a fake on 127.0.0.1.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "app/desktop_state.h"

namespace corvane::app::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cv-net-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file (folders created); `executable` sets mode 0755.
  std::filesystem::path put(const std::filesystem::path& rel, const std::string& content,
                            bool executable = false) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    if (executable) ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  std::filesystem::path path_;
};

// A state for the hosted-service commands: API base `api_base`, top-up
// origin `web_origin`, config.toml in `config_dir`.
inline std::shared_ptr<DesktopState> hosted_state(const std::string& api_base,
                                                  const std::string& web_origin,
                                                  const std::filesystem::path& config_dir) {
  DesktopStateInit init;
  init.api_base = api_base;
  init.settings.config_file = config_dir / ".corvane" / "config.toml";
  init.settings.web_app_origin = web_origin;
  return make_desktop_state(std::move(init));
}

}  // namespace corvane::app::testing
