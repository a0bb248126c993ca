// The real program as a child process, for the tests that start it: a
// temporary folder with a home and a working folder, the program started
// there with HOME pointing at it, a configuration whose provider is a
// loopback server, and the program under an X server of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "app/desktop_state.h"
#include "base/process.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace corvane::app {

class Program : public testing::Test {
 public:
  // A hosted key of the program's own form.
  static std::string test_key() { return built_in_key_prefix() + "e2e-test-key"; }

 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "cwd");
  }

  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path app_dir() const { return home() / ".corvane"; }

  // Starts the program with HOME set; the self-test variables and a hosted
  // key of the test's own environment are never passed on. `output` Inherit
  // shows the program's messages among the test's.
  std::unique_ptr<fw::Process> start(std::map<std::string, std::string> env,
                                     fw::Stdio output = fw::Stdio::Pipe) {
    env["HOME"] = home().string();
    auto p = fw::Process::spawn({.argv = {CV_DESKTOP_BIN},
                                 .cwd = root_ / "cwd",
                                 .env_add = std::move(env),
                                 .env_remove = {"USERPROFILE", "CORVANE_KEY", "CORVANE_AUTOTEST",
                                                "CORVANE_AUTOTEST_JS"},
                                 .out = output,
                                 .err = output});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
    return p ? std::move(*p) : nullptr;
  }

  // The program on the X server `x` (started here), its page drawn without
  // compositing (Xvfb has no GL).
  std::unique_ptr<fw::Process> start_on_display(fw::testing::Xvfb& x,
                                                std::map<std::string, std::string> env,
                                                fw::Stdio output = fw::Stdio::Pipe) {
    if (!x.start()) {
      ADD_FAILURE() << "Xvfb did not start";
      return nullptr;
    }
    env["DISPLAY"] = x.display();
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    return start(std::move(env), output);
  }

  // <home>/.corvane/config.toml (the folder created, so the store goes beside
  // it): the default provider "corvane" at `api_base` with `key`.
  void write_config(const std::string& api_base, const std::string& key,
                    const std::string& model = "vane-lite") {
    std::filesystem::create_directories(app_dir());
    std::ofstream(app_dir() / "config.toml")
        << "default_provider = \"corvane\"\n\n[[providers]]\nname = \"corvane\"\n"
        << "base_url = \"" << api_base << "\"\napi_key = \"" << key << "\"\nmodels = [\""
        << model << "\"]\n";
  }

  fw::testing::TempDir dir_{"cv-program"};
  const std::filesystem::path root_ = dir_.path();
};

}  // namespace corvane::app
