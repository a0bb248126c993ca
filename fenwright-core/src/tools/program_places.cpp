/*
 * Builds the list of hidden and read-only places, each with a normalized path. Configured settings
 * supply the program's own places; without them, the config, executable and capability folders do.
 * The run-later entries under the home folder follow in both cases. The settings sit in one
 * process-wide slot behind a mutex, and each call works from a copy, so a later change or clear
 * affects only later calls.
 */
#include "tools/program_places.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "config/config.h"
#include "tools/catalogue.h"
#include "tools/internal.h"

namespace fw {

namespace {

std::mutex& places_mutex() {
  static std::mutex m;
  return m;
}

std::optional<ProgramPlacesSettings>& configured() {
  static std::optional<ProgramPlacesSettings> settings;
  return settings;
}

// Absolute (under the process's folder) and lexically normal, with no
// trailing separator: the form a place is listed and compared in.
std::filesystem::path listed(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::absolute(p, ec);
  if (ec) out = p;
  out = out.lexically_normal();
  // "/a/b/" has no filename, so its parent "/a/b" is taken; "/" has no relative part and stays.
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

void add(std::vector<ProgramPlace>& places, const std::filesystem::path& p, PlaceKind kind,
         bool folder) {
  if (p.empty()) return;
  places.push_back(ProgramPlace{listed(p), kind, folder});
}

}  // namespace

void configure_program_places(ProgramPlacesSettings settings) {
  const std::lock_guard lock(places_mutex());
  configured() = std::move(settings);
}

// Returns a copy, so callers walk the lists without holding the lock.
std::optional<ProgramPlacesSettings> configured_program_places() {
  const std::lock_guard lock(places_mutex());
  return configured();
}

void clear_program_places() {
  const std::lock_guard lock(places_mutex());
  configured().reset();
}

std::string run_later_home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry still returns 0, with found left null, so both are tested.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

std::vector<ProgramPlace> program_places() {
  std::vector<ProgramPlace> places;
  // Settings with empty lists still replace the defaults.
  if (auto settings = configured_program_places()) {
    for (const auto& p : settings->hidden) add(places, p, PlaceKind::Hidden, true);
    for (const auto& p : settings->read_only) add(places, p, PlaceKind::ReadOnly, true);
  } else {
    add(places, config_path(kProgramName).parent_path(), PlaceKind::Hidden, true);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) add(places, exe.parent_path(), PlaceKind::ReadOnly, true);
    if (auto capabilities = capability_folder()) {
      add(places, *capabilities, PlaceKind::ReadOnly, true);
    }
  }
  const std::string home = run_later_home();
  // Without a home the entries would become relative paths, listed under the process's folder.
  if (!home.empty()) {
    for (const auto& p : kRunLaterPlaces) {
      add(places, std::filesystem::path(home) / p.path, PlaceKind::ReadOnly, p.folder);
    }
  }
  return places;
}

}  // namespace fw
