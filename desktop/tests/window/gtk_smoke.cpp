// The real GTK/WebKit host on its own X server (Xvfb): a tiny page calls a
// command and gets its reply, gets a rejection as a plain string, hears an
// event emitted from another thread before the reply that follows it, and
// cannot navigate away from the program's page; the web view's context menu
// keeps its editing entries and offers no navigation.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/gtk_host.h"
#include "testing/eventually.h"
#include "testing/read_file.h"
#include "testing/scoped_env.h"
#include "window/window_fixture.h"

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;
using namespace window_test;

constexpr const char* kOddText = "'\"); throw 1; //</script>\u2028\n中";

constexpr const char* kPage = R"HTML(<!DOCTYPE html><html><body><script>
'use strict';
const got = [];
let odd = null;
corvane.event.listen('test-event', function (e) { got.push(e.payload.n); });
corvane.event.listen('odd-event', function (e) { odd = e.payload; });
async function run() {
  const r = {};
  r.echo = await corvane.core.invoke('echo', {a: 1, s: '中文'});
  try { await corvane.core.invoke('fail'); r.fail = 'resolved'; }
  catch (e) { r.fail = e; r.failType = typeof e; }
  try { await corvane.core.invoke('no_such'); } catch (e) { r.missing = e; }
  await corvane.core.invoke('emit');
  r.eventsBeforeReply = got.slice();
  r.odd = odd;
  r.size = [window.innerWidth, window.innerHeight];
  // A clicked outside link goes to the system browser, not into the view.
  const a = document.createElement('a');
  a.href = 'https://corvane.example/app/keys';
  document.body.appendChild(a);
  a.click();
  await new Promise(function (ok) { setTimeout(ok, 300); });
  // Neither a web address nor a file (what a dropped file would open) may
  // replace the page.
  location.href = 'http://127.0.0.1:9/away';
  await new Promise(function (ok) { setTimeout(ok, 300); });
  location.href = 'file:///etc/hostname';
  await new Promise(function (ok) { setTimeout(ok, 300); });
  r.href = location.href;
  await corvane.core.invoke('report', r);
}
run().catch(function (e) { corvane.core.invoke('report', {error: String(e)}); });
</script></body></html>)HTML";

TEST(GtkHost, PageRoundTripEventsAndNavigationGuard) {
  ASSERT_TRUE(use_test_display()) << "Xvfb did not start";
  // The "system browser": a desktop entry for http(s) links that writes the
  // address it was given to a file.
  namespace fs = std::filesystem;
  fs::path xdg = fs::temp_directory_path() / ("cv-smoke-" + std::to_string(::getpid()));
  fs::create_directories(xdg / "data" / "applications");
  fs::create_directories(xdg / "config");
  fs::path opened = xdg / "opened.txt";
  {
    std::ofstream sh(xdg / "browser.sh");
    sh << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
  }
  fs::permissions(xdg / "browser.sh", fs::perms::owner_all);
  {
    std::ofstream d(xdg / "data" / "applications" / "cv-browser.desktop");
    d << "[Desktop Entry]\nType=Application\nName=browser\nExec=" << (xdg / "browser.sh").string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream m(xdg / "config" / "mimeapps.list");
    m << "[Default Applications]\nx-scheme-handler/http=cv-browser.desktop\n"
         "x-scheme-handler/https=cv-browser.desktop\n";
  }
  const fw::testing::ScopedEnv data_home("XDG_DATA_HOME", (xdg / "data").string());
  const fw::testing::ScopedEnv data_dirs("XDG_DATA_DIRS", (xdg / "data").string());
  const fw::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (xdg / "config").string());

  std::mutex mu;
  std::optional<json> report;
  int closes = 0;

  const std::string page(kPage);
  const std::string stored = brotli(page);
  AppContext ctx = context_for(page, stored);

  AppBuilder b;
  b.on_window_event([&](const AppHandle&, std::string_view, const WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested) ++closes;
  });
  b.invoke_handler([&](const AppHandle& app, CommandCall& call) {
    if (call.name == "echo") {
      call.reply.resolve(std::get<json>(call.payload));
    } else if (call.name == "fail") {
      call.reply.reject("boom 错误");
    } else if (call.name == "emit") {
      std::thread([app, reply = call.reply] {
        for (int i = 1; i <= 3; ++i) (void)app.emit("test-event", json{{"n", i}});
        // Text that would end a string or a script if it were pasted as code.
        (void)app.emit("odd-event", json{{"s", kOddText}});
        reply.resolve(nullptr);
      }).detach();
    } else if (call.name == "report") {
      {
        std::lock_guard lock(mu);
        report = std::get<json>(call.payload);
      }
      call.reply.resolve(nullptr);
      app.close_window(kMainWindow);
    } else {
      return false;
    }
    return true;
  });
  close_after(b, 90s);

  auto r = run_gtk_host(std::move(b), std::move(ctx));
  ASSERT_TRUE(r.has_value()) << r.error();
  std::lock_guard lock(mu);
  ASSERT_TRUE(report.has_value()) << "the page never reported";
  const json& rep = *report;
  ASSERT_FALSE(rep.contains("error")) << rep.dump();
  EXPECT_EQ(rep["echo"], (json{{"a", 1}, {"s", "中文"}}));
  EXPECT_EQ(rep["fail"], "boom 错误");
  EXPECT_EQ(rep["failType"], "string");
  EXPECT_EQ(rep["missing"], command_not_found_text("no_such"));
  EXPECT_EQ(rep["eventsBeforeReply"], (json{1, 2, 3}));
  EXPECT_EQ(rep["odd"], (json{{"s", kOddText}}));
  EXPECT_EQ(rep["size"], (json{980, 720})) << "the window opens at 980 by 720";
  EXPECT_EQ(rep["href"], "corvane://localhost/index.html");
  EXPECT_EQ(closes, 1);

  std::string got;
  (void)fw::testing::eventually(
      [&] {
        got = fw::testing::read_file(opened);
        return !got.empty();
      },
      10s, 50ms);
  EXPECT_EQ(got, "https://corvane.example/app/keys") << "the link reached no system browser";
  std::error_code ec;
  fs::remove_all(xdg, ec);
}

// The page's own menu (nothing focused), then the menu of a text field with its text selected,
// each asked for as the keyboard's menu key does.
constexpr const char* kMenuPage = R"HTML(<!DOCTYPE html><html><body><p>Some text</p>
<textarea id="field">edit me</textarea><script>
'use strict';
async function run() {
  await corvane.core.invoke('menu');
  const field = document.getElementById('field');
  field.focus();
  field.select();
  await corvane.core.invoke('menu');
  await corvane.core.invoke('done', {});
}
run().catch(function (e) { corvane.core.invoke('done', {error: String(e)}); });
</script></body></html>)HTML";

// What the web view offered for each menu and what was left of it to show (none: no menu).
struct MenuProbe {
  std::vector<std::vector<WebKitContextMenuAction>> offered;
  std::vector<std::optional<std::vector<WebKitContextMenuAction>>> shown;
  std::optional<Reply> waiting;  // the page's "menu" call, answered once its menu was handled
};

std::vector<WebKitContextMenuAction> menu_actions(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> out;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
    out.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
  return out;
}

// Runs before any handler: the menu as the web view proposes it.
gboolean on_menu_offered(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
  auto* probe = static_cast<MenuProbe*>(data);
  if (n < 2) return TRUE;
  probe->offered.push_back(menu_actions(WEBKIT_CONTEXT_MENU(g_value_get_object(&values[1]))));
  probe->shown.emplace_back();
  // After the emission, whichever handler ended it.
  g_idle_add(
      [](gpointer d) -> gboolean {
        auto* p = static_cast<MenuProbe*>(d);
        if (p->waiting) p->waiting->resolve(nullptr);
        p->waiting.reset();
        return G_SOURCE_REMOVE;
      },
      probe);
  return TRUE;
}

// Runs after the host's handler, when that let the menu through; no real menu pops up.
gboolean on_menu_shown(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                       gpointer data) {
  static_cast<MenuProbe*>(data)->shown.back() = menu_actions(menu);
  return TRUE;
}

bool has(const std::vector<WebKitContextMenuAction>& actions, WebKitContextMenuAction a) {
  return std::find(actions.begin(), actions.end(), a) != actions.end();
}

TEST(GtkHost, ContextMenuKeepsEditingAndDropsNavigation) {
  ASSERT_TRUE(use_test_display()) << "Xvfb did not start";
  MenuProbe probe;
  std::optional<json> done;
  bool hooked = false;

  AppBuilder b;
  b.invoke_handler([&](const AppHandle& app, CommandCall& call) {
    if (call.name == "menu") {
      WebKitWebView* view = main_view();
      if (!view) {
        call.reply.reject("no web view");
        return true;
      }
      if (!hooked) {
        hooked = true;
        g_signal_add_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0,
                                   &on_menu_offered, &probe, nullptr);
        g_signal_connect_after(view, "context-menu", G_CALLBACK(&on_menu_shown), &probe);
      }
      probe.waiting = call.reply;
      gboolean handled = FALSE;
      g_signal_emit_by_name(view, "popup-menu", &handled);
    } else if (call.name == "done") {
      done = std::get<json>(call.payload);
      call.reply.resolve(nullptr);
      app.close_window(kMainWindow);
    } else {
      return false;
    }
    return true;
  });
  close_after(b, 60s);

  const std::string page(kMenuPage);
  const std::string stored = brotli(page);
  auto r = run_gtk_host(std::move(b), context_for(page, stored));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(done.has_value()) << "the page never finished";
  ASSERT_FALSE(done->contains("error")) << done->dump();
  ASSERT_EQ(probe.offered.size(), 2u);
  const auto navigation = {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                           WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD};
  // The page's own menu offers only navigation: no menu is shown at all.
  EXPECT_TRUE(has(probe.offered[0], WEBKIT_CONTEXT_MENU_ACTION_RELOAD) ||
              has(probe.offered[0], WEBKIT_CONTEXT_MENU_ACTION_STOP));
  for (const auto& shown : probe.shown) {
    if (!shown) continue;
    for (auto a : navigation) EXPECT_FALSE(has(*shown, a)) << "navigation entry " << a;
  }
  EXPECT_FALSE(probe.shown[0].has_value());
  // The text field's menu keeps its editing entries.
  ASSERT_TRUE(probe.shown[1].has_value()) << "no menu for the text field";
  for (auto a : {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                 WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL})
    EXPECT_TRUE(has(*probe.shown[1], a)) << "editing entry " << a;
}

TEST(GtkHost, AnEndingSignalClosesTheWindowAsItsCloseButtonDoes) {
  ASSERT_TRUE(use_test_display()) << "Xvfb did not start";
  constexpr const char* kHoldingPage = R"HTML(<!DOCTYPE html><html><body><script>
corvane.core.invoke('hold').catch(function () {});
corvane.core.invoke('ready');
</script></body></html>)HTML";
  const std::string page(kHoldingPage);
  const std::string stored = brotli(page);  // the table keeps a view of it

  // Each of the three, in a window of its own; one left at its default
  // action would end the test's process.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    int closes = 0;
    Reply held;
    AppBuilder b;
    b.on_window_event([&](const AppHandle&, std::string_view, const WindowEvent& e) {
      if (e.kind == WindowEventKind::CloseRequested) ++closes;
    });
    b.invoke_handler([&](const AppHandle&, CommandCall& call) {
      if (call.name == "hold") {
        held = call.reply;  // never answered here
      } else {
        call.reply.resolve(nullptr);
        // Process-directed, as `kill` sends it: whichever thread takes it.
        std::thread([sig] { ::kill(::getpid(), sig); }).detach();
      }
      return true;
    });
    close_after(b, 90s);

    auto r = run_gtk_host(std::move(b), context_for(page, stored));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->signal, sig) << "the watchdog closed it instead";
    EXPECT_EQ(closes, 1) << "the close hooks ran, as for the close button";
    EXPECT_TRUE(held.answered()) << "the call still open was answered";
    EXPECT_FALSE(held.resolve(nullptr));
  }
}

// Scripts sent before the page has loaded (the self-test's question at start-up
// on a slow machine, an early event) run once it has, in their order.
TEST(GtkHost, ScriptsBeforeThePageLoadedRunOnceItHas) {
  ASSERT_TRUE(use_test_display()) << "Xvfb did not start";
  constexpr const char* kListeningPage = R"HTML(<!DOCTYPE html><html><body><script>
corvane.event.listen('early', function (e) { corvane.core.invoke('heard', {n: e.payload.n}); });
</script></body></html>)HTML";
  std::vector<std::string> heard;
  AppBuilder b;
  b.invoke_handler([&](const AppHandle& app, CommandCall& call) {
    if (call.name != "heard") return false;
    heard.push_back(std::get<json>(call.payload).dump());
    call.reply.resolve(nullptr);
    if (heard.size() == 3) app.close_window(kMainWindow);
    return true;
  });
  // The setup hook runs as the window opens, before its page is there.
  close_after(b, 60s, [](const AppHandle& app) {
    (void)app.eval(kMainWindow, "corvane.core.invoke('heard', {n: 1});");
    (void)app.emit("early", json{{"n", 2}});
    (void)app.eval(kMainWindow, "corvane.core.invoke('heard', {n: 3});");
  });

  const std::string page(kListeningPage);
  const std::string stored = brotli(page);
  auto r = run_gtk_host(std::move(b), context_for(page, stored));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
}

// The page is one address: no other path of the program's scheme (an asset
// that is missing, another asset) is the page.
TEST(GtkHost, PageUriCheck) {
  const std::string page = page_address(WindowConfig{});
  EXPECT_EQ(page, "corvane://localhost/index.html");
  for (auto [uri, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"corvane://localhost/index.html", true},
           {"corvane://localhost/index.html#top", true},
           {"corvane://localhost/index.html?x=1", false},
           {"corvane://localhost/index.htmlx", false},
           {"corvane://localhost/index.html/x", false},
           {"corvane://localhost/missing.html", false},
           {"corvane://localhost/", false},
           {"corvane://localhost/other/index.html", false},
           {"corvane://localhost.evil/index.html", false},
           {"corvane://other/index.html", false},
           {"javascript:corvane://localhost/index.html", false},
           {"http://127.0.0.1/", false},
           {"file:///tmp/x.html", false}})
    EXPECT_EQ(is_page_uri(uri, page), ok) << uri;
}

}  // namespace
}  // namespace corvane::shell
