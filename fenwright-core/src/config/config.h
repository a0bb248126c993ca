// The configuration file (config.toml) and its records. No state of its own:
// plain operations over one file and two environment variables. All functions
// may run on any thread; load_config does one blocking file read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// Neither enum is acted on anywhere; both are read, defaulted and carried.
enum class ApprovalPolicy : std::uint8_t { Untrusted = 0, OnRequest = 1, OnFailure = 2, Never = 3 };
enum class SandboxMode : std::uint8_t { ReadOnly = 0, WorkspaceWrite = 1, DangerFullAccess = 2 };

struct ProviderConfig {
  std::string name;
  std::string base_url;
  std::string api_key;  // empty: no key configured
  std::vector<std::string> models;
};

struct AppConfig {
  std::string default_provider;
  std::vector<ProviderConfig> providers;
  ApprovalPolicy approval_policy = ApprovalPolicy::OnRequest;
  SandboxMode sandbox_mode = SandboxMode::WorkspaceWrite;
};

// Base URL of the hosted model service (a build setting; HTTPS, path "/v1").
std::string_view hosted_base_url();

// The program's name: its folder is <home>/.corvane.
inline constexpr std::string_view kProgramName = "corvane";
// The files in the program's folder that hold keys: the configuration (the
// key in use) and the custom providers (every other provider's key). The
// copies kept of an unreadable one ("{name}.bad", "{name}.bad.{n}") hold the
// same keys. The path tools and the shell's classifier protect what is named
// here.
inline constexpr std::string_view kConfigFileName = "config.toml";
inline constexpr std::string_view kCustomProvidersFileName = "custom_providers.json";
inline constexpr std::array<std::string_view, 2> kProgramKeyFiles{kConfigFileName,
                                                                  kCustomProvidersFileName};

// An environment variable's value when it is set and valid UTF-8 (an empty
// value counts as set).
std::optional<std::string> env_text(const char* name);

// The first of `variables` that env_text finds, else ".".
std::filesystem::path home_folder(std::initializer_list<const char*> variables);

// <home>/.<app_name>/config.toml, where <home> is home_folder({"HOME",
// "USERPROFILE"}). Touches no file; never fails.
std::filesystem::path config_path(std::string_view app_name);

// The built-in configuration: the hosted provider "corvane" only.
AppConfig default_config();

// The first provider whose name equals default_provider byte for byte, or
// nullptr. The pointer is into `config` and valid while it lives unchanged.
const ProviderConfig* default_provider_config(const AppConfig& config);

// Reads and parses the file. Only a regular file is read (fs::read_regular_file:
// a FIFO or a device is refused without waiting on it). Errors: "failed to
// read config {path}: {why}" or "failed to parse config: {why}" (with line and
// column). Writes nothing.
std::expected<AppConfig, std::string> load_config(const std::filesystem::path& path);

// The parse step of load_config on text already read (a leading byte-order
// mark is skipped): the record or "failed to parse config: {why}".
std::expected<AppConfig, std::string> parse_config_text(std::string_view text);

}  // namespace fw
