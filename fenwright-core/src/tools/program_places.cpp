// STAND-IN (replaced by the paths branch at merge)
#include "tools/program_places.h"
#include <pwd.h>
#include <unistd.h>
#include <cstdlib>
#include <mutex>
#include <optional>
#include "config/config.h"
#include "tools/risk.h"
namespace fw {
namespace {
std::mutex m;
std::optional<ProgramPlacesSettings> configured;
}
void configure_program_places(ProgramPlacesSettings s) { std::lock_guard l(m); configured = std::move(s); }
std::string run_later_home() {
  if (const char* h = std::getenv("HOME")) return h;
  passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}
std::optional<std::string> path_call_hidden_folder(std::string_view, std::string_view, std::optional<std::string_view>) { return std::nullopt; }
std::vector<ProgramPlace> program_places() {
  std::vector<ProgramPlace> out;
  std::optional<ProgramPlacesSettings> c;
  { std::lock_guard l(m); c = configured; }
  if (!c) {
    c = ProgramPlacesSettings{};
    c->hidden.push_back(std::filesystem::absolute(config_path("corvane").parent_path()));
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) c->read_only.push_back(exe.parent_path());
  }
  for (auto& h : c->hidden) out.push_back({std::filesystem::absolute(h).lexically_normal(), PlaceKind::Hidden, true});
  for (auto& r : c->read_only) out.push_back({std::filesystem::absolute(r).lexically_normal(), PlaceKind::ReadOnly, true});
  const std::string home = run_later_home();
  if (!home.empty()) for (auto& p : kRunLaterPlaces) out.push_back({(std::filesystem::path(home) / p.path).lexically_normal(), PlaceKind::ReadOnly, p.folder});
  return out;
}
}
