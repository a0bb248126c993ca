// The program's page in the real window host on its own X server (Xvfb):
// what is dropped onto the window from outside, what another document at an
// address of the program's scheme is given, the page coming back when its web
// process dies, and the page's dark ground before the page draws.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "shell/gtk_host.h"
#include "testing/eventually.h"
#include "window/window_fixture.h"

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;
using namespace window_test;

const std::string kPageAddress = "corvane://localhost/index.html";

// Runs fn on the GTK thread and waits for it (from another thread); false
// when the loop did not run it within the limit.
bool on_gtk_thread(std::function<void()> fn, std::chrono::seconds limit = 20s) {
  struct Call {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool given_up = false;  // fn's references may be gone: it must not run
  };
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  auto* held = new std::shared_ptr<Call>(call);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto& c = **static_cast<std::shared_ptr<Call>*>(p);
        std::lock_guard lock(c.mu);
        if (!c.given_up) c.fn();
        c.done = true;
        c.cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer p) { delete static_cast<std::shared_ptr<Call>*>(p); });
  std::unique_lock lock(call->mu);
  if (call->cv.wait_for(lock, limit, [&] { return call->done; })) return true;
  call->given_up = true;
  return false;
}

// The web view's address and title (from any thread).
std::string view_uri() {
  std::string uri;
  on_gtk_thread([&] {
    WebKitWebView* v = main_view();
    if (v && webkit_web_view_get_uri(v)) uri = webkit_web_view_get_uri(v);
  });
  return uri;
}
std::string view_title() {
  std::string title;
  on_gtk_thread([&] {
    WebKitWebView* v = main_view();
    if (v && webkit_web_view_get_title(v)) title = webkit_web_view_get_title(v);
  });
  return title;
}

// Runs the drag source program: a link dragged from a window of its own onto
// the root point (x, y) with real pointer input, and dropped there even when
// the window has not taken the drag, so the window's refusal at the drop is
// tested as well as its refusal while the link is held over it. Its one-line
// JSON report.
json drag_link(const std::string& uri, int x, int y) {
  auto p = fw::Process::spawn({.argv = {std::string(FW_TESTING_BIN_DIR) + "/x_drag_source",
                                        "--drop", uri, std::to_string(x), std::to_string(y),
                                        "4000"},
                               .err = fw::Stdio::Inherit});
  if (!p) return json{{"error", p.error()}};
  fw::CapturedOutput out;
  (*p)->capture(out, 1 << 16, 0, fw::clock::mono_now() + 90s, fw::CancelToken::none());
  auto code = (*p)->wait(fw::clock::mono_now() + 10s, fw::CancelToken::none());
  auto line = fw::parse_json(out.out);
  if (!line || !code || *code != 0)
    return json{
        {"error", "drag source: exit " + std::to_string(code.value_or(-1)) + " " + out.out}};
  return *line;
}

// A page with nothing that takes a drop itself (no field): a drop on it is the
// web view's to handle. Each load has its own token.
constexpr const char* kDropPage = R"HTML(<!DOCTYPE html><html><body style="margin:0">
<div style="width:100vw;height:100vh"></div><script>
var token = String(Math.random());
corvane.core.invoke('ready', {token: token});
</script></body></html>)HTML";

// A link dragged from another program and dropped onto the window neither runs
// in the page (a javascript: link would have the bridge) nor navigates the web
// view (to another address of the program's scheme, to the page itself, to a
// file): the host takes the drop and refuses it.
TEST(GtkPage, ALinkDroppedFromOutsideNeitherRunsNorNavigates) {
  ASSERT_TRUE(use_test_display()) << "Xvfb did not start";
  std::thread driver;  // the test's own steps, beside the window's loop
  const std::vector<std::string> links = {
      "javascript:void(corvane.core.invoke('dropped',{href:location.href}))",
      "corvane://localhost/missing.html",
      kPageAddress,
      "file:///etc/hostname",
  };

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> tokens;  // one per load of the page
  std::vector<json> dropped_runs;   // the javascript: link's calls
  std::optional<json> report;       // the page's answer after each drop
  int target_x = 0, target_y = 0;
  std::vector<json> drags, reports;

  AppBuilder b;
  b.invoke_handler([&](const AppHandle& app, CommandCall& call) {
    std::lock_guard lock(mu);
    if (call.name == "ready") {
      tokens.push_back(std::get<json>(call.payload).value("token", ""));
      if (tokens.size() == 1) {
        GtkWidget* view = GTK_WIDGET(main_view());
        gdk_window_get_origin(gtk_widget_get_window(view), &target_x, &target_y);
        GtkAllocation a;
        gtk_widget_get_allocation(view, &a);
        target_x += a.width / 2;
        target_y += a.height / 2;
        driver = std::thread([&, app] {
          for (const auto& link : links) {
            json drag = drag_link(link, target_x, target_y);
            // Time for a dropped script to run or a navigation to happen.
            std::this_thread::sleep_for(1500ms);
            {
              std::lock_guard l(mu);
              report.reset();
            }
            (void)app.eval(kMainWindow,
                           "corvane.core.invoke('report', {token: window.token || null, "
                           "href: location.href});");
            std::unique_lock l(mu);
            cv.wait_for(l, 10s, [&] { return report.has_value(); });
            drags.push_back(drag);
            reports.push_back(report.value_or(json{{"none", true}}));
            l.unlock();
            std::string uri = view_uri();
            l.lock();
            reports.back()["view_uri"] = uri;
          }
          app.close_window(kMainWindow);
        });
      }
    } else if (call.name == "dropped") {
      dropped_runs.push_back(std::get<json>(call.payload));
    } else if (call.name == "report") {
      report = std::get<json>(call.payload);
      cv.notify_all();
    } else {
      return false;
    }
    call.reply.resolve(nullptr);
    return true;
  });
  close_after(b, 150s);

  Pages pages;
  pages.add("/index.html", kDropPage);
  auto r = run_gtk_host(std::move(b), pages.context());
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  std::lock_guard lock(mu);
  ASSERT_EQ(drags.size(), links.size()) << "the drops did not all run";
  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(links[i]);
    const json& d = drags[i];
    ASSERT_FALSE(d.contains("error")) << d.dump();
    // The drag really reached the window; the window did not take it.
    EXPECT_TRUE(d.value("began", false) && d.value("over_target", false)) << d.dump();
    EXPECT_FALSE(d.value("accepted", true)) << d.dump();
    // Dropped all the same, the window answered the drop without taking its data.
    EXPECT_TRUE(d.value("dropped", false) && d.value("drop_answered", false)) << d.dump();
    EXPECT_EQ(d.value("data_asked", -1), 0) << "the dragged link reached the web view";
    EXPECT_EQ(reports[i].value("token", ""), tokens.at(0)) << reports[i].dump();
    EXPECT_EQ(reports[i].value("href", ""), kPageAddress) << reports[i].dump();
    EXPECT_EQ(reports[i].value("view_uri", ""), kPageAddress) << reports[i].dump();
  }
  EXPECT_TRUE(dropped_runs.empty())
      << "the dropped javascript: link ran: " << json(dropped_runs).dump();
  EXPECT_EQ(tokens.size(), 1u) << "the page was loaded again";
}

// Text selected in the page and dragged into its own field.
constexpr const char* kFieldPage = R"HTML(<!DOCTYPE html><html><body style="margin:0">
<p id="from" style="position:absolute;left:40px;top:40px;margin:0;font-size:48px">moved</p>
<textarea id="to" style="position:absolute;left:400px;top:300px;width:300px;height:150px">
</textarea><script>
var from = document.getElementById('from'), to = document.getElementById('to');
to.value = '';
to.addEventListener('input', function () { corvane.core.invoke('moved', {value: to.value}); });
var range = document.createRange();
range.selectNodeContents(from);
getSelection().removeAllRanges();
getSelection().addRange(range);
var a = from.getBoundingClientRect(), b = to.getBoundingClientRect();
corvane.core.invoke('ready', {from: [a.left + a.width / 2, a.top + a.height / 2],
                              to: [b.left + b.width / 2, b.top + b.height / 2]});
</script></body></html>)HTML";

// A drag that starts in the page is the web view's own: selected text dragged
// into the page's field arrives there.
TEST(GtkPage, TextDraggedWithinThePageStillMovesIntoItsField) {
  ASSERT_TRUE(use_test_display()) << "Xvfb did not start";
  std::thread driver;  // the test's own steps, beside the window's loop
  std::mutex mu;
  std::optional<std::string> moved;
  json pointer;

  AppBuilder b;
  b.invoke_handler([&](const AppHandle& app, CommandCall& call) {
    std::lock_guard lock(mu);
    const json args = std::get<json>(call.payload);
    if (call.name == "ready" && !driver.joinable()) {
      int ox = 0, oy = 0;
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main_view())), &ox, &oy);
      std::vector<std::string> argv = {std::string(FW_TESTING_BIN_DIR) + "/x_drag_source",
                                       "--pointer"};
      for (const char* k : {"from", "to"}) {
        argv.push_back(std::to_string(ox + args[k][0].get<int>()));
        argv.push_back(std::to_string(oy + args[k][1].get<int>()));
      }
      driver = std::thread([&, app, argv] {
        auto p = fw::Process::spawn({.argv = argv, .err = fw::Stdio::Inherit});
        json result = json{{"error", p ? "" : p.error()}};
        if (p) {
          fw::CapturedOutput out;
          (*p)->capture(out, 1 << 16, 0, fw::clock::mono_now() + 60s, fw::CancelToken::none());
          result = fw::parse_json(out.out).value_or(json{{"error", out.out}});
        }
        // Time for the drop to arrive in the field.
        for (int i = 0; i < 50; ++i) {
          {
            std::lock_guard l(mu);
            pointer = result;
            if (moved) break;
          }
          std::this_thread::sleep_for(100ms);
        }
        app.close_window(kMainWindow);
      });
    } else if (call.name == "moved") {
      moved = args.value("value", "");
    } else {
      return false;
    }
    call.reply.resolve(nullptr);
    return true;
  });
  close_after(b, 90s);

  Pages pages;
  pages.add("/index.html", kFieldPage);
  auto r = run_gtk_host(std::move(b), pages.context());
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  std::lock_guard lock(mu);
  ASSERT_EQ(pointer, (json{{"done", true}})) << pointer.dump();
  EXPECT_EQ(moved, std::optional<std::string>("moved"));
}

// Another document of the program's scheme: what the page's links lead to,
// and what the web view would show for a dropped address or a failed load.
constexpr const char* kOtherPage = R"HTML(<!DOCTYPE html><html><body><script>
var seen = [], answer = null;
function show() {
  document.title = JSON.stringify({bridge: typeof window.corvane, answer: answer, seen: seen});
}
if (window.corvane) {
  corvane.event.listen('ping', function (e) { seen.push(e.event); show(); });
} else {
  window.__corvaneDeliver = function (e) { seen.push(e); show(); };
}
var h = window.webkit && webkit.messageHandlers && webkit.messageHandlers.corvane;
if (h) {
  h.postMessage(JSON.stringify({cmd: 'reached', args: {}})).then(
      function (r) { answer = r; show(); }, function (e) { answer = 'error ' + e; show(); });
} else {
  answer = 'no handler';
}
show();
</script></body></html>)HTML";

constexpr const char* kLinkPage = R"HTML(<!DOCTYPE html><html><body><script>
var token = String(Math.random());
corvane.core.invoke('ready', {token: token}).then(function () {
  var a = document.createElement('a');
  a.href = 'other.html';
  document.body.appendChild(a);
  a.click();
  setTimeout(function () {
    corvane.core.invoke('report', {token: token, href: location.href});
  }, 1000);
});
</script></body></html>)HTML";

// The bridge, its answers and the window events are the page's alone, not
// any other path of the program's scheme: a link of the page to another asset
// is not followed, and a document the web view shows at another address of
// the scheme has no bridge, has its messages refused and hears no event.
TEST(GtkPage, OnlyThePageItselfIsGivenTheBridgeAndTheEvents) {
  ASSERT_TRUE(use_test_display()) << "Xvfb did not start";
  std::thread driver;  // the test's own steps, beside the window's loop
  std::mutex mu;
  std::vector<std::string> calls;  // every command that reached the program
  std::optional<json> report;
  json other;

  AppBuilder b;
  b.invoke_handler([&](const AppHandle& app, CommandCall& call) {
    std::lock_guard lock(mu);
    calls.push_back(call.name);
    if (call.name == "report") report = std::get<json>(call.payload);
    // Once the page reported (or the other document got through instead).
    if ((call.name == "report" || call.name == "reached") && !driver.joinable()) {
      driver = std::thread([&, app] {
        // A document of the scheme at another address, loaded as the web
        // view loads its own error page for a failed address.
        on_gtk_thread([] {
          webkit_web_view_load_alternate_html(main_view(), kOtherPage,
                                              "corvane://localhost/other.html", nullptr);
        });
        (void)fw::testing::eventually(
            [] {
              const std::string title = view_title();
              return title.find("\"answer\":null") == std::string::npos && !title.empty();
            },
            10s, 50ms);
        (void)app.emit("ping", json::object());
        std::this_thread::sleep_for(1000ms);
        json seen = {{"title", view_title()}, {"uri", view_uri()}};
        {
          std::lock_guard l(mu);
          other = seen;
        }
        app.close_window(kMainWindow);
      });
    }
    call.reply.resolve(nullptr);
    return true;
  });
  close_after(b, 60s);

  Pages pages;
  pages.add("/index.html", kLinkPage);
  pages.add("/other.html", kOtherPage);
  auto r = run_gtk_host(std::move(b), pages.context());
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  std::lock_guard lock(mu);
  EXPECT_EQ(report.value_or(json::object()).value("href", ""), kPageAddress)
      << "the link to another asset was followed";
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reached"), 0) << json(calls).dump();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ready"), 1) << json(calls).dump();
  EXPECT_EQ(other.value("uri", ""), "corvane://localhost/other.html");
  auto seen = fw::parse_json(other.value("title", ""));
  ASSERT_TRUE(seen.has_value()) << other.dump();
  EXPECT_EQ((*seen)["bridge"], "undefined");
  EXPECT_EQ((*seen)["seen"], json::array()) << "an event reached the other document";
  auto answer = fw::parse_json((*seen).value("answer", ""));
  ASSERT_TRUE(answer.has_value()) << seen->dump();
  EXPECT_EQ((*answer)["ok"], false) << answer->dump();
}

// A page that says when it has loaded (a token per load) and answers an event.
constexpr const char* kLivePage = R"HTML(<!DOCTYPE html><html><body><script>
var token = String(Math.random());
corvane.event.listen('ping', function (e) { corvane.core.invoke('pong', {token: token}); });
corvane.core.invoke('ready', {token: token});
</script></body></html>)HTML";

// What a test sees of the page while its web process is made to end.
struct LiveProbe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> loads;  // the token of each load, in order
  std::vector<std::string> pongs;  // the token of the page that answered each ping

  AppBuilder builder() {
    AppBuilder b;
    b.invoke_handler([this](const AppHandle&, CommandCall& call) {
      std::lock_guard lock(mu);
      auto token = std::get<json>(call.payload).value("token", "");
      if (call.name == "ready") {
        loads.push_back(token);
      } else if (call.name == "pong") {
        pongs.push_back(token);
      } else {
        return false;
      }
      call.reply.resolve(nullptr);
      cv.notify_all();
      return true;
    });
    return b;
  }
  bool wait_loads(std::size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return loads.size() >= n; });
  }
  bool wait_pongs(std::size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pongs.size() >= n; });
  }
};

// Ends it through WebKit's own call (GTK thread).
void end_web_process() {
  on_gtk_thread([] { webkit_web_view_terminate_web_process(main_view()); });
}

std::size_t count_records(const fw::log::CaptureSink& logs, std::string_view part) {
  std::size_t n = 0;
  for (const auto& r : logs.records())
    if (r.target == fw::log::kDesktop && r.text.find(part) != std::string::npos) ++n;
  return n;
}

// When the page's web process dies, the page is loaded again and works as
// before (its commands, the events sent to it), the window-event hooks hear
// it first (PageReloaded), and the cause is logged; a second end later than
// the settle time is followed by another reload.
TEST(GtkPage, ThePageComesBackWhenItsWebProcessDies) {
  ASSERT_TRUE(use_test_display()) << "Xvfb did not start";
  std::thread driver;  // the test's own steps, beside the window's loop
  fw::log::CaptureSink logs;
  LiveProbe probe;
  AppBuilder b = probe.builder();
  // How many loads the page had when each PageReloaded was heard.
  std::vector<std::size_t> reloads_heard;
  b.on_window_event([&](const AppHandle&, std::string_view, const WindowEvent& e) {
    if (e.kind != WindowEventKind::PageReloaded) return;
    std::lock_guard lock(probe.mu);
    reloads_heard.push_back(probe.loads.size());
  });
  json failure;
  close_after(b, 120s, [&](const AppHandle& app) {
    driver = std::thread([&, app] {
      auto fail = [&](std::string what) {
        failure = what;
        app.close_window(kMainWindow);
      };
      if (!probe.wait_loads(1)) return fail("the page never loaded");
      if (!crash_web_process()) return fail("no web process to end");
      if (!probe.wait_loads(2)) return fail("the page was not loaded again after a crash");
      (void)app.emit("ping", json::object());
      if (!probe.wait_pongs(1)) return fail("the reloaded page heard no event");
      // Past the settle time the next end is a new one: loaded again too.
      std::this_thread::sleep_for(1500ms);
      end_web_process();
      if (!probe.wait_loads(3)) return fail("the page was not loaded again after a second end");
      app.close_window(kMainWindow);
    });
  });

  Pages pages;
  pages.add("/index.html", kLivePage);
  auto r = run_gtk_host(std::move(b), pages.context(), {.reload_settle = 1s});
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(failure.is_null()) << failure.get<std::string>();
  std::lock_guard lock(probe.mu);
  ASSERT_EQ(probe.loads.size(), 3u);
  // The hooks hear each reload before the page loaded again can send anything.
  EXPECT_EQ(reloads_heard, (std::vector<std::size_t>{1, 2}));
  EXPECT_NE(probe.loads[0], probe.loads[1]);
  EXPECT_EQ(probe.pongs, std::vector<std::string>{probe.loads[1]});
  EXPECT_EQ(count_records(logs, "[shell] the page's web process crashed; loading the page again"),
            1u);
  EXPECT_EQ(
      count_records(logs,
                    "[shell] the page's web process was ended on request; loading the page again"),
      1u);
}

// A web process that dies again right after the page was loaded again is
// left ended: no third load, the end logged, and the host goes on (events
// are dropped, the window closes as usual).
TEST(GtkPage, AWebProcessThatDiesAgainAtOnceIsNotLoadedAgain) {
  ASSERT_TRUE(use_test_display()) << "Xvfb did not start";
  std::thread driver;  // the test's own steps, beside the window's loop
  fw::log::CaptureSink logs;
  LiveProbe probe;
  AppBuilder b = probe.builder();
  json failure;
  int closes = 0;
  b.on_window_event([&](const AppHandle&, std::string_view, const WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested) ++closes;
  });
  close_after(b, 120s, [&](const AppHandle& app) {
    driver = std::thread([&, app] {
      auto fail = [&](std::string what) {
        failure = what;
        app.close_window(kMainWindow);
      };
      if (!probe.wait_loads(1)) return fail("the page never loaded");
      if (!crash_web_process()) return fail("no web process to end");
      if (!probe.wait_loads(2)) return fail("the page was not loaded again after a crash");
      if (!crash_web_process()) return fail("no web process to end the second time");
      // Time enough for a reload to show itself, were there one.
      probe.wait_loads(3, 4s);
      (void)app.emit("ping", json::object());
      std::this_thread::sleep_for(500ms);
      app.close_window(kMainWindow);
    });
  });

  Pages pages;
  pages.add("/index.html", kLivePage);
  auto r = run_gtk_host(std::move(b), pages.context(), {.reload_settle = 60s});
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(failure.is_null()) << failure.get<std::string>();
  EXPECT_EQ(closes, 1);
  std::lock_guard lock(probe.mu);
  EXPECT_EQ(probe.loads.size(), 2u) << "loaded again after dying again at once";
  EXPECT_TRUE(probe.pongs.empty());
  EXPECT_EQ(count_records(logs, "[shell] the page's web process crashed; loading the page again"),
            1u);
  EXPECT_EQ(count_records(logs, "[shell] the page's web process crashed again "), 1u);
  EXPECT_EQ(count_records(logs, "after the page was loaded again; not loading it again"), 1u);
  EXPECT_EQ(web_processes().size(), 0u) << "a web process was started again";
}

// The colour of the pixel at (x, y) of a GDK window (GTK thread).
Rgb pixel_at(GdkWindow* w, int x, int y) {
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(w, x, y, 1, 1);
  if (!pb) return {};
  const guchar* p = gdk_pixbuf_read_pixels(pb);
  Rgb c{p[0], p[1], p[2]};
  g_object_unref(pb);
  return c;
}

// Every colour that points spread over the window show (GTK thread).
std::set<std::tuple<int, int, int>> window_colours() {
  std::set<std::tuple<int, int, int>> out;
  GtkWidget* top = main_toplevel();
  if (!top) return out;
  GdkWindow* w = gtk_widget_get_window(top);
  int width = gdk_window_get_width(w), height = gdk_window_get_height(w);
  for (int i = 1; i < 8; ++i)
    for (int j = 1; j < 8; ++j) {
      Rgb c = pixel_at(w, width * i / 8, height * j / 8);
      out.insert({c.r, c.g, c.b});
    }
  return out;
}

// A page that draws no ground of its own shows what is there before the page
// draws: the web view's ground, and, with the web view hidden, the window's.
// Both are the page's dark ground, not white.
TEST(GtkPage, TheWindowAndTheWebViewHaveThePageGround) {
  ASSERT_TRUE(use_test_display()) << "Xvfb did not start";
  std::thread driver;  // the test's own steps, beside the window's loop
  constexpr const char* kBarePage = R"HTML(<!DOCTYPE html><html><body><script>
corvane.core.invoke('ready', {token: ''});
</script></body></html>)HTML";
  LiveProbe probe;
  AppBuilder b = probe.builder();
  const std::set<std::tuple<int, int, int>> ground = {
      {kPageBackground.r, kPageBackground.g, kPageBackground.b}};
  std::set<std::tuple<int, int, int>> view_shows, window_shows;
  close_after(b, 60s, [&](const AppHandle& app) {
    driver = std::thread([&, app] {
      probe.wait_loads(1);
      // Until the drawing settles (a bounded wait: the colours are compared
      // below); each look comes a pause after the last.
      const auto settled = [&](std::set<std::tuple<int, int, int>>& shows) {
        std::this_thread::sleep_for(100ms);
        (void)fw::testing::eventually(
            [&] {
              on_gtk_thread([&] { shows = window_colours(); });
              return shows == ground;
            },
            10s, 100ms);
      };
      settled(view_shows);
      on_gtk_thread([] { gtk_widget_hide(GTK_WIDGET(main_view())); });
      settled(window_shows);
      app.close_window(kMainWindow);
    });
  });

  Pages pages;
  pages.add("/index.html", kBarePage);
  auto r = run_gtk_host(std::move(b), pages.context());
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  auto text = [](const std::set<std::tuple<int, int, int>>& s) {
    std::string t;
    for (auto [r, g, bl] : s) t += fmt::format("({}, {}, {}) ", r, g, bl);
    return t;
  };
  EXPECT_EQ(view_shows, ground) << "the web view shows " << text(view_shows);
  EXPECT_EQ(window_shows, ground) << "the window shows " << text(window_shows);
}

}  // namespace
}  // namespace corvane::shell
