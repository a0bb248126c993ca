// The application context: everything the application declares to its
// window host, built once at start-up from fixed values: identity, the one
// window, the page assets compiled into the program (brotli-compressed,
// decompressed when served), the window icon and the page bridge script.
// Nothing in it is read from the environment or from files at run time.
//
// Thread rules: a context is built on one thread and then handed over whole;
// it is not changed afterwards. load_asset may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

// The program's own URI scheme: the page is corvane://localhost/index.html.
inline constexpr std::string_view kPageScheme = "corvane";
inline constexpr std::string_view kPageOrigin = "corvane://localhost";

// An opaque colour.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
// The page's colours: its dark ground and its accent. The window and its web
// view are given the ground before the page loads, so nothing flashes white.
inline constexpr Rgb kPageBackground{10, 14, 10};
inline constexpr Rgb kPageAccent{0, 255, 156};

// One compiled-in asset: its stored (brotli) bytes and its size once
// decompressed.
struct EmbeddedAsset {
  std::string_view stored;
  std::size_t size = 0;
};

// Path ("/index.html") -> asset, plus the two content-security hash lists
// (always empty: no content security policy is declared).
struct EmbeddedAssets {
  std::map<std::string, EmbeddedAsset, std::less<>> by_path;
  std::vector<std::string> global_hashes;
  std::vector<std::string> html_hashes;
};

// The table compiled into this program.
EmbeddedAssets embedded_assets();

// The decompressed bytes of the asset at path ("/index.html" or
// "index.html"); an error text for an unknown path or a corrupt asset.
std::expected<std::string, std::string> load_asset(const EmbeddedAssets& assets,
                                                   std::string_view path);

struct PackageInfo {
  std::string product_name = "Corvane";
  std::string version = "0.1.0";
  int version_major = 0, version_minor = 1, version_patch = 0;
  std::string identifier = "com.corvane.app";
  std::string description = "Corvane Desktop — AI agent on the open compute network";
  std::string package_name = "corvane-desktop";
  std::string authors;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // inside the page assets
  std::string title = "Corvane";
  double width = 980, height = 720;
  double min_width = 720, min_height = 480;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focus = true;
  bool decorations = true;
  bool fullscreen = false, maximized = false, always_on_top = false;
  // Drops are the host's: what is dragged in from outside the page is refused, so a drop never
  // navigates the web view nor runs a dropped javascript: link.
  bool drag_drop = true;
  bool javascript = true;
  bool private_browsing = false;
  bool developer_tools = false;
  Rgb background = kPageBackground;  // of the window and the web view, before the page draws
};

// The page's one address (corvane://localhost/index.html): the only document
// given the bridge and the window events, and the only one the web view shows.
std::string page_address(const WindowConfig& window);

// The default window icon: 16×16, RGBA, four bytes a pixel.
struct WindowIcon {
  static constexpr int kSize = 16;
  std::array<std::uint8_t, kSize * kSize * 4> rgba{};
};

struct AppContext {
  PackageInfo package;
  WindowConfig window;
  EmbeddedAssets assets;
  WindowIcon icon;
  std::string bridge_script;  // injected before the page's own script
};

// The whole context, owning the asset table it is given.
AppContext build_generated_context(EmbeddedAssets assets);

// The icon's pixels: the page's dark ground with, in its accent, a diamond in
// the centre and a mark near each corner.
WindowIcon default_window_icon();

// The page bridge: the global `corvane` with core.invoke(name, args) (a
// promise; a rejection carries the error text as a plain string) and
// event.listen(name, handler) (the handler gets {event, id, payload}).
// Commands go to the script-message handler kBridgeHandler; the host
// delivers events by evaluating event_delivery_script.
inline constexpr std::string_view kBridgeHandler = "corvane";
std::string bridge_script();
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace corvane::shell
