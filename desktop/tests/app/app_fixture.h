// Shared pieces of the command tests: a private temporary folder, a desktop
// state whose config.toml lives in it, and a reply handle that records the
// one answer of a call.
#pragma once

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/desktop_state.h"
#include "base/fs.h"
#include "shell/shell_port.h"
#include "testing/read_file.h"

namespace corvane::app::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cv-app-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using fw::testing::read_file;

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_TRUE(fw::fs::replace_file(p, text).has_value());
}

// A state (without a runtime unless one is given) whose files live under
// `home`/.corvane.
inline std::shared_ptr<DesktopState> make_test_state(
    const std::filesystem::path& home, std::string api_base = "https://api.test/v1",
    std::shared_ptr<fw::AgentRuntime> runtime = nullptr) {
  DesktopStateInit init;
  init.runtime = std::move(runtime);
  init.api_base = std::move(api_base);
  init.model = "vane-lite";
  init.default_model = "vane-lite";
  init.settings.config_file = home / ".corvane" / "config.toml";
  init.settings.key_prefix = "cvn-";
  init.settings.key_page_host = "www.corvane.test";
  init.settings.web_app_origin = "https://www.corvane.test";
  return make_desktop_state(std::move(init));
}

// The answer of one call, waited for with a generous bound.
class ReplyProbe {
 public:
  shell::Reply reply() {
    auto self = state_;
    return shell::Reply([self](bool ok, fw::json value) {
      std::lock_guard lock(self->mu);
      self->answers.push_back({ok, std::move(value)});
      self->cv.notify_all();
    });
  }
  struct Answer {
    bool ok = false;
    fw::json value;
  };
  // The first answer, or none after `limit`.
  std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, limit, [&] { return !state_->answers.empty(); }))
      return std::nullopt;
    return state_->answers.front();
  }
  std::size_t count() const {
    std::lock_guard lock(state_->mu);
    return state_->answers.size();
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Answer> answers;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvane::app::testing
