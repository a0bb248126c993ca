// Shared pieces of the window tests: one Xvfb for the test process, a context
// serving a test page, a watchdog that closes the window, and the host's web
// view found from the outside as a test sees it.
#pragma once

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/context.h"
#include "shell/shell_port.h"
#include "testing/xvfb.h"

namespace corvane::shell::window_test {

inline std::string brotli(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, raw.size(),
                        reinterpret_cast<const uint8_t*>(raw.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// One X server for the whole run: GTK opens its display once and keeps it, so
// these variables stay set for the process's life (not scoped to a test).
inline bool use_test_display() {
  static fw::testing::Xvfb x;
  static const bool ok = [] {
    if (!x.start()) return false;
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    return true;
  }();
  return ok;
}

// The context serving `page` from its stored form, which must outlive the context.
inline AppContext context_for(const std::string& page, const std::string& stored) {
  EmbeddedAssets assets;
  assets.by_path.emplace("/index.html", EmbeddedAsset{stored, page.size()});
  return build_generated_context(std::move(assets));
}

// Several pages by path ("/index.html", "/other.html"); the stored forms live
// in the object, which must outlive the context.
struct Pages {
  std::map<std::string, std::pair<std::string, std::string>> by_path;  // raw, stored
  void add(const std::string& path, const std::string& page) {
    by_path[path] = {page, brotli(page)};
  }
  AppContext context() const {
    EmbeddedAssets assets;
    for (const auto& [path, p] : by_path)
      assets.by_path.emplace(path, EmbeddedAsset{p.second, p.first.size()});
    return build_generated_context(std::move(assets));
  }
};

// A watchdog so a broken page cannot hang the run: the window closes after `limit`.
// `first` runs in the setup hook before it, as the window opens.
inline void close_after(AppBuilder& b, std::chrono::seconds limit,
                        std::function<void(const AppHandle&)> first = {}) {
  b.setup([limit, first](const AppHandle& app) -> std::expected<void, std::string> {
    if (first) first(app);
    std::thread([app, limit] {
      std::this_thread::sleep_for(limit);
      app.close_window(kMainWindow);
    }).detach();
    return {};
  });
}

// The toplevel window that holds the host's web view (GTK thread).
inline GtkWidget* main_toplevel() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l && !found; l = l->next) {
    if (!GTK_IS_BIN(l->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = GTK_WIDGET(l->data);
  }
  g_list_free(windows);
  return found;
}

// The host's web view (GTK thread), or null.
inline WebKitWebView* main_view() {
  GtkWidget* top = main_toplevel();
  return top ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(top))) : nullptr;
}

// The web processes of this test process (WebKit starts them as its children).
inline std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid …; comm may hold blanks and parentheses.
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && comm.starts_with("WebKitWebProces"))
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Ends the page's web process as a crash does (SIGKILL); false when there was none.
inline bool crash_web_process() {
  auto pids = web_processes();
  for (pid_t p : pids) ::kill(p, SIGKILL);
  return !pids.empty();
}

}  // namespace corvane::shell::window_test
