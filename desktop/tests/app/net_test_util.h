// Helpers of the network command tests: a file with a mode, and a desktop
// state whose hosted addresses point at a fake on 127.0.0.1.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/desktop_state.h"
#include "app_fixture.h"

namespace corvane::app::testing {

// Writes `dir/rel` (folders created; an absolute `rel` is used as it is);
// `executable` sets mode 0755.
inline std::filesystem::path put_file(const std::filesystem::path& dir,
                                      const std::filesystem::path& rel, const std::string& content,
                                      bool executable = false) {
  const auto p = dir / rel;
  write_text(p, content);
  if (executable) ::chmod(p.c_str(), 0755);
  return p;
}

// A state for the hosted-service commands: API base `api_base`, top-up
// origin `web_origin`, config.toml under `home`.
inline std::shared_ptr<DesktopState> hosted_state(const std::string& api_base,
                                                  const std::string& web_origin,
                                                  const std::filesystem::path& home) {
  auto state = make_test_state(home, api_base);
  state->settings.web_app_origin = web_origin;
  return state;
}

}  // namespace corvane::app::testing
