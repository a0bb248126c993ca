// The places the path tools (and the shell's sandbox) keep out of: the
// program's own folders, which hold its keys, conversations and the programs
// it starts, and the places under the home folder through which something
// runs later, outside any sandbox, without the user asking for it.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// Where something runs later without the user asking for it, under the home folder.
struct RunLaterPlace {
  std::string_view path;
  bool folder;
};
inline constexpr std::array<RunLaterPlace, 23> kRunLaterPlaces{{
    {".profile", false},
    {".bash_profile", false},
    {".bash_login", false},
    {".bashrc", false},
    {".bash_logout", false},
    {".zshenv", false},
    {".zprofile", false},
    {".zshrc", false},
    {".zlogin", false},
    {".config/fish", true},
    {".xprofile", false},
    {".xsessionrc", false},
    {".xinitrc", false},
    {".config/autostart", true},
    {".config/environment.d", true},
    {".config/systemd", true},
    {".local/share/dbus-1", true},
    {".local/share/applications", true},
    {".local/bin", true},
    {"bin", true},
    {".ssh", true},
    {".gitconfig", false},
    {".config/git", true},
}};

// Hidden: neither read nor written (the program's folder, the node's).
// ReadOnly: read, never written.
enum class PlaceKind { Hidden, ReadOnly };
struct ProgramPlace {
  std::filesystem::path path;
  PlaceKind kind;
  bool folder;
};
struct ProgramPlacesSettings {
  std::vector<std::filesystem::path> hidden;     // the program's folder, the node's
  std::vector<std::filesystem::path> read_only;  // the capability folder, the program's own folder
};

// At start-up, before any tool runs (the desktop calls it). Thread-safe.
void configure_program_places(ProgramPlacesSettings settings);
// What configure_program_places was last given (none before it, or after
// clear_program_places), and the way back to the unconfigured places.
std::optional<ProgramPlacesSettings> configured_program_places();
void clear_program_places();

// Every place now, absolute and lexically normal (not resolved): the configured ones
// (unconfigured: config_path("corvane")'s folder hidden; the program's own folder, the folder
// of /proc/self/exe, and capability_folder() read-only), then kRunLaterPlaces under the home
// folder (HOME, else the user's passwd entry) as ReadOnly, each with its `folder` flag.
std::vector<ProgramPlace> program_places();

// The home folder the run-later places are under (HOME, else the passwd entry; "" if none).
std::string run_later_home();

}  // namespace fw
