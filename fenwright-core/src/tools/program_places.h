// STAND-IN (replaced by the paths branch at merge)
#pragma once
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
namespace fw {
struct RunLaterPlace { std::string_view path; bool folder; };
// Paths are relative to the home folder; the flag is true for a folder. Keep the count equal to
// the entries: a spare one would have an empty path, and joining that to the home would make the
// whole home a read-only place.
inline constexpr std::array<RunLaterPlace, 23> kRunLaterPlaces{{
  {".profile", false}, {".bash_profile", false}, {".bash_login", false}, {".bashrc", false},
  {".bash_logout", false}, {".zshenv", false}, {".zprofile", false}, {".zshrc", false},
  {".zlogin", false}, {".config/fish", true},
  {".xprofile", false}, {".xsessionrc", false}, {".xinitrc", false}, {".config/autostart", true},
  {".config/environment.d", true}, {".config/systemd", true}, {".local/share/dbus-1", true},
  {".local/share/applications", true},
  {".local/bin", true}, {"bin", true}, {".ssh", true}, {".gitconfig", false}, {".config/git", true},
}};
// Hidden refuses reads and writes by the path tools, ReadOnly just writes.
enum class PlaceKind { Hidden, ReadOnly };
struct ProgramPlace { std::filesystem::path path; PlaceKind kind; bool folder; };
struct ProgramPlacesSettings {
  std::vector<std::filesystem::path> hidden;
  std::vector<std::filesystem::path> read_only;
};
void configure_program_places(ProgramPlacesSettings settings);
std::vector<ProgramPlace> program_places();
// Empty when neither HOME nor the user's passwd entry gives one.
std::string run_later_home();
}
