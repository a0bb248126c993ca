// The real GTK/WebKit host on its own X server (Xvfb): a tiny page calls a
// command and gets its reply, gets a rejection as a plain string, hears an
// event emitted from another thread before the reply that follows it, and
// cannot navigate away from the program's page.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/gtk_host.h"
#include "testing/xvfb.h"

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

std::string brotli(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, raw.size(),
                        reinterpret_cast<const uint8_t*>(raw.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// The test's own X server in DISPLAY, the page drawn without compositing
// (Xvfb has no GL).
bool use_own_display(fw::testing::Xvfb& x) {
  if (!x.start()) return false;
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  return true;
}

// A watchdog so a broken page cannot hang the run.
void close_after_a_while(AppBuilder& b) {
  b.setup([](const AppHandle& app) -> std::expected<void, std::string> {
    std::thread([app] {
      std::this_thread::sleep_for(90s);
      app.close_window(kMainWindow);
    }).detach();
    return {};
  });
}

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
  fw::testing::Xvfb x;
  ASSERT_TRUE(use_own_display(x)) << "Xvfb did not start";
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
  setenv("XDG_DATA_HOME", (xdg / "data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (xdg / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (xdg / "config").c_str(), 1);

  std::mutex mu;
  std::optional<json> report;
  int closes = 0;

  std::string stored = brotli(kPage);
  std::string page(kPage);
  EmbeddedAssets assets;
  assets.by_path.emplace("/index.html", EmbeddedAsset{stored, page.size()});
  AppContext ctx = build_generated_context(std::move(assets));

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
  close_after_a_while(b);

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
  for (int i = 0; i < 200 && got.empty(); ++i) {
    std::ifstream in(opened);
    got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (got.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got, "https://corvane.example/app/keys") << "the link reached no system browser";
  std::error_code ec;
  fs::remove_all(xdg, ec);
}

TEST(GtkHost, AnEndingSignalClosesTheWindowAsItsCloseButtonDoes) {
  fw::testing::Xvfb x;
  ASSERT_TRUE(use_own_display(x)) << "Xvfb did not start";
  constexpr const char* kHoldingPage = R"HTML(<!DOCTYPE html><html><body><script>
corvane.core.invoke('hold').catch(function () {});
corvane.core.invoke('ready');
</script></body></html>)HTML";
  const std::string page(kHoldingPage);
  const std::string stored = brotli(page);  // the table keeps a view of it
  EmbeddedAssets assets;
  assets.by_path.emplace("/index.html", EmbeddedAsset{stored, page.size()});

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
      std::thread([] { ::kill(::getpid(), SIGTERM); }).detach();
    }
    return true;
  });
  close_after_a_while(b);

  auto r = run_gtk_host(std::move(b), build_generated_context(std::move(assets)));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->signal, SIGTERM) << "the watchdog closed it instead";
  EXPECT_EQ(closes, 1) << "the close hooks ran, as for the close button";
  EXPECT_TRUE(held.answered()) << "the call still open was answered";
  EXPECT_FALSE(held.resolve(nullptr));
}

TEST(GtkHost, PageUriCheck) {
  for (auto [uri, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"corvane://localhost/index.html", true},
           {"corvane://localhost.evil/index.html", false},
           {"corvane://other/index.html", false},
           {"http://127.0.0.1/", false},
           {"file:///tmp/x.html", false}})
    EXPECT_EQ(is_page_uri(uri), ok) << uri;
}

}  // namespace
}  // namespace corvane::shell
