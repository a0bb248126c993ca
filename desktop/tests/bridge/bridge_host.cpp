// cv_bridge_host: the desktop's real command library behind the page, served
// to a browser over HTTP on 127.0.0.1 instead of a WebKit window, with fakes
// of the outside services behind the commands. Browser tests start it, read
// its one JSON line on stdout ({"url": …}) and stop it by closing its stdin.
//
//   GET  /index.html     the embedded page; first in <head>: a shim that posts
//                        bridge messages over HTTP, then the real bridge script
//   POST /invoke?id=N    one bridge message; answered at once with {"id":N}, the
//                        reply follows on /events
//   GET  /events         server-sent events, one FIFO for replies
//                        ({"id":N,"reply":text}) and scripts ({"script":text});
//                        the latest connection gets them (one page at a time)
//   /control/...         the tests' handles on the fakes and the home folder:
//                        hosted (a reply per route), release (a held reply goes
//                        on), hosted/requests, node/poll (one answer, or
//                        every answer after the script), node/post (a
//                        post's status and body), node/requests,
//                        files/requests, file?path=, close, info
//
// Options: --no-key writes config.toml without a key.
//
// Thread rules: page commands and window events run on one host thread, as
// on the window host; HTTP handlers only queue work for it and return.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "../node/node_test_util.h"
#include "agent_loop/runtime.h"
#include "app/config_commands.h"
#include "app/dispatcher.h"
#include "app/private_files.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "base/fs.h"
#include "base/json.h"
#include "node/state.h"
#include "shell/context.h"
#include "shell/page_message.h"
#include "shell/shell_port.h"
#include "testing/fake_file_server.h"
#include "testing/fake_hosted_service.h"
#include "testing/fake_model_server.h"
#include "testing/fake_node_service.h"
#include "testing/http_server.h"

namespace corvane::bridge {
namespace {

namespace fsys = std::filesystem;
using fw::json;
using namespace std::chrono_literals;

// The configured key: the build's hosted key prefix, then this.
constexpr const char* kHostedKeyRest = "bridge-test-key";
// The one model the file fake holds: 1.2 MB, its first source breaks half-way
// (so a progress event reaches the page) and the second resumes it.
constexpr const char* kServedModel = "Qwen3-0.6B-Q8_0";
constexpr std::uint64_t kServedModelBytes = 1'200'000;

// Runs in the page before the bridge script: the message channel the
// bridge expects of the window, carried over HTTP. Calls are posted one at
// a time in call order; a call's id is registered before it is sent, so
// its reply (which may come before the POST's answer) always finds it.
constexpr const char* kShim = R"JS((function () {
  'use strict';
  var pending = new Map();
  var nextId = 1;
  var es = new EventSource('/events');
  var opened = new Promise(function (resolve) { es.addEventListener('open', resolve, {once: true}); });
  var chain = opened;
  es.onmessage = function (e) {
    var m = JSON.parse(e.data);
    if (typeof m.script === 'string') {
      try { (0, eval)(m.script); } catch (err) { setTimeout(function () { throw err; }); }
      return;
    }
    var p = pending.get(m.id);
    if (p) { pending.delete(m.id); p.resolve(m.reply); }
  };
  function postMessage(msg) {
    var id = nextId++;
    var answer = new Promise(function (resolve, reject) { pending.set(id, {resolve: resolve, reject: reject}); });
    chain = chain.then(function () {
      return fetch('/invoke?id=' + id, {method: 'POST', body: String(msg),
                                         headers: {'Content-Type': 'text/plain;charset=utf-8'}});
    }).then(function (r) {
      if (!r.ok) throw new Error('bridge host answered ' + r.status);
    }).catch(function (err) {
      var p = pending.get(id);
      if (p) { pending.delete(id); p.reject(err); }
    });
    return answer;
  }
  window.webkit = {messageHandlers: {corvane: {postMessage: postMessage}}};
})();
)JS";

// ---- the ordered stream to the page ----

// One page at a time reads it: a new /events connection (a reload, a second
// page) takes the stream over and the older one ends.
class Outbox {
 public:
  void push(std::string data) {
    {
      std::lock_guard l(m_);
      queue_.push_back(std::move(data));
    }
    cv_.notify_all();
  }
  // The reader's ticket; older tickets stop getting messages.
  std::uint64_t take_over() {
    std::uint64_t ticket;
    {
      std::lock_guard l(m_);
      ticket = ++reader_;
    }
    cv_.notify_all();
    return ticket;
  }
  bool current(std::uint64_t ticket) const {
    std::lock_guard l(m_);
    return !closed_ && ticket == reader_;
  }
  // The next message for the current reader, or none after `wait` (or once
  // closed or taken over).
  std::optional<std::string> pop(std::uint64_t ticket, std::chrono::milliseconds wait) {
    std::unique_lock l(m_);
    auto gone = [&] { return closed_ || ticket != reader_; };
    if (!cv_.wait_for(l, wait, [&] { return gone() || !queue_.empty(); }) || gone())
      return std::nullopt;
    auto s = std::move(queue_.front());
    queue_.pop_front();
    return s;
  }
  // Puts a message back at the front (its connection went before it was sent).
  void unpop(std::string data) {
    std::lock_guard l(m_);
    queue_.push_front(std::move(data));
  }
  void close() {
    {
      std::lock_guard l(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::uint64_t reader_ = 0;
  bool closed_ = false;
};

// ---- the host's own thread ----

class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard l(m_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

struct HttpHost final : shell::Host {
  Outbox outbox;
  Worker* worker = nullptr;
  std::weak_ptr<shell::App> app;
  std::atomic<bool> window_alive{true};

  void push_script(std::string script) {
    outbox.push(fw::dump_json(json{{"script", std::move(script)}}));
  }

  std::expected<void, std::string> emit_to_windows(std::string_view event,
                                                   std::string_view payload_json) override {
    if (window_alive) push_script(shell::event_delivery_script(event, payload_json));
    return {};
  }
  std::expected<void, std::string> eval(std::string_view label, std::string script) override {
    if (!has_window(label)) return std::unexpected("no window " + std::string(label));
    push_script(std::move(script));
    return {};
  }
  bool has_window(std::string_view label) const override {
    return label == shell::kMainWindow && window_alive.load();
  }
  void request_close(std::string_view label) override {
    if (!has_window(label)) return;
    worker->post([this] { close_now(); });
  }
  // As the window does on its close button: the close request, then the
  // window is gone.
  void close_now() {
    auto a = app.lock();
    if (!a || !window_alive) return;
    a->window_event(shell::kMainWindow, {shell::WindowEventKind::CloseRequested});
    window_alive = false;
    a->window_event(shell::kMainWindow, {shell::WindowEventKind::Destroyed});
  }

  void deliver(std::uint64_t id, shell::CommandCall call) {
    auto a = app.lock();
    if (!a) return;
    call.reply = shell::Reply([this, id](bool ok, json v) {
      outbox.push(fw::dump_json(json{{"id", id}, {"reply", shell::reply_text(ok, v)}}));
    });
    a->deliver_command(std::move(call));
  }
};

// ---- control helpers ----

std::optional<fw::testing::HostedRoute> route_named(const std::string& name) {
  using R = fw::testing::HostedRoute;
  static const std::map<std::string, R> kRoutes = {
      {"login", R::Login},   {"keys", R::Keys},   {"earnings", R::Earnings},
      {"models", R::Models}, {"balance", R::Balance}, {"order", R::Order},
      {"order_status", R::OrderStatus}, {"chat", R::Chat}};
  auto it = kRoutes.find(name);
  if (it == kRoutes.end()) return std::nullopt;
  return it->second;
}

// Named holds of streamed replies: a piece {"hold": name} waits there until
// the test releases that name.
class Holds {
 public:
  std::shared_ptr<std::atomic<bool>> get(const std::string& name) {
    std::lock_guard lock(mu_);
    auto& h = by_name_[name];
    if (!h) h = std::make_shared<std::atomic<bool>>(false);
    return h;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> by_name_;
};

// A streamed chat reply from its pieces, e.g.
// [{"reasoning":"…"},{"text":"…"},{"hold":"name"},{"usage":[p,c,r]},{"billing":["tier",charged,balance]},{"done":true}]
std::expected<fw::testing::FakeReply, std::string> reply_from_pieces(const json& pieces,
                                                                     Holds& holds) {
  fw::testing::FakeReply r;
  if (!pieces.is_array()) return std::unexpected(std::string("pieces must be a list"));
  for (const auto& p : pieces) {
    if (!p.is_object() || p.size() != 1) return std::unexpected("bad piece " + p.dump());
    const auto it = p.begin();
    const std::string& k = it.key();
    const json& v = it.value();
    try {
      if (k == "reasoning") r.reasoning(v.get<std::string>());
      else if (k == "text") r.text(v.get<std::string>());
      else if (k == "finish") r.finish(v.get<std::string>());
      else if (k == "usage") r.usage(v.at(0).get<std::uint64_t>(), v.at(1).get<std::uint64_t>(),
                                     v.at(2).get<std::uint64_t>());
      else if (k == "billing") r.billing(v.at(0).get<std::string>(), v.at(1).get<double>(),
                                         v.at(2).get<double>());
      else if (k == "tool_call") r.tool_call(v.at("index").get<std::uint64_t>(),
                                             v.at("id").get<std::string>(),
                                             v.at("name").get<std::string>(),
                                             v.at("arguments").get<std::string>());
      else if (k == "pause") r.pause(std::chrono::milliseconds(v.get<int>()));
      else if (k == "hold") r.hold(holds.get(v.get<std::string>()));
      else if (k == "done") r.done();
      else return std::unexpected("unknown piece " + k);
    } catch (const json::exception& e) {
      return std::unexpected("bad piece " + p.dump() + ": " + e.what());
    }
  }
  return r;
}

std::expected<fw::testing::HostedReply, std::string> hosted_reply_from(const json& desc,
                                                                       Holds& holds) {
  fw::testing::HostedReply reply;
  reply.status = desc.value("status", 200);
  if (desc.contains("body")) {
    const auto& b = desc["body"];
    reply.body = b.is_string() ? b.get<std::string>() : fw::dump_json(b);
  }
  reply.content_type = desc.value("content_type", std::string("application/json"));
  reply.delay = std::chrono::milliseconds(desc.value("delay_ms", 0));
  if (desc.contains("pieces")) {
    auto r = reply_from_pieces(desc["pieces"], holds);
    if (!r) return std::unexpected(r.error());
    reply.steps = r->steps();
    reply.content_type = "text/event-stream";
  }
  return reply;
}

json headers_json(const std::multimap<std::string, std::string>& headers) {
  json h = json::object();
  for (const auto& [k, v] : headers) h[k] = v;
  return h;
}

// A path under the home folder, given relative to it; none when it would
// leave the folder.
std::optional<fsys::path> home_file(const fsys::path& home, const std::string& rel) {
  fsys::path p(rel);
  if (rel.empty() || p.is_absolute()) return std::nullopt;
  for (const auto& part : p) {
    if (part == "..") return std::nullopt;
  }
  return home / p;
}

void answer_json(httplib::Response& res, const json& value, int status = 200) {
  res.status = status;
  res.set_content(fw::dump_json(value), "application/json");
}

// The page with the shim and the bridge script first in its <head>.
std::string page_with_bridge(const std::string& page) {
  std::string inject = std::string("<script>") + kShim + "</script><script>" +
                       shell::bridge_script() + "</script>";
  auto at = page.find("<head>");
  if (at == std::string::npos) return inject + page;
  std::string out = page;
  out.insert(at + 6, inject);
  return out;
}

int run(int argc, char** argv) {
  bool with_key = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--no-key") {
      with_key = false;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  // The home folder, before any thread starts.
  std::string tmpl = (fsys::temp_directory_path() / "cv-bridge-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fsys::path home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("USERPROFILE", home.c_str(), 1);
  ::unsetenv("CORVANE_KEY");
  ::unsetenv("CORVANE_AUTOTEST");
  ::unsetenv("CORVANE_AUTOTEST_JS");

  Holds holds;
  fw::testing::FakeHostedService hosted;
  fw::testing::FakeNodeService node_service;
  fw::testing::FakeFileServer files;

  // config.toml as the program writes it, pointing at the fake.
  const fsys::path config = home / ".corvane" / "config.toml";
  std::expected<void, std::string> written;
  if (auto made = fw::fs::create_private_folders(config.parent_path()); !made) {
    written = std::unexpected(fw::fs::errno_text(made.error()));
  } else {
    written = app::write_private_file(
        config, app::config_template(hosted.api_base(),
                                     with_key ? app::built_in_key_prefix() + kHostedKeyRest : ""));
  }
  if (!written) {
    std::fprintf(stderr, "cannot write %s: %s\n", config.c_str(), written.error().c_str());
    return 1;
  }

  // The node's peers: the runtime release and one model on the file fake.
  node::NodeSettings ns = node::test::local_settings();
  ns.node_service_base = node_service.base_url();
  ns.regional_hub_base = files.base_url() + "/regional";
  ns.hub_mirror_base = files.base_url() + "/mirror";
  ns.public_hub_base = files.base_url() + "/public";
  ns.runtime_release_base = files.base_url();
  ns.runtime_proxy_prefixes = {};
  ns.port = node::test::free_port();
  ns.ready_pause = 100ms;
  ns.progress_interval = 0ms;  // loopback is fast: report every piece
  const std::string zip = node::test::make_zip({
      {"llama-bin/", "", 0755, ""},
      {"llama-bin/llama-server", node::test::read_file(node::test::fake_llama_binary()), 0755, ""},
      // A release this small would be refused as broken: a library's worth of bytes.
      {"llama-bin/libggml.so", node::test::random_bytes(1'200'000), 0644, ""},
  });
  ns.runtime_sha256 = node::test::sha256_hex(zip);
  files.add_file("/ggml-org/llama.cpp/releases/download/" + ns.runtime_release + "/" +
                     ns.runtime_asset,
                 zip);
  auto entry = node::find_catalogue_entry(kServedModel, ns);
  if (!entry) {
    std::fprintf(stderr, "no catalogue entry %s\n", kServedModel);
    return 1;
  }
  auto path_of = [&](const std::string& url) { return url.substr(files.base_url().size()); };
  files.add_pattern_file(path_of(entry->urls[0]), kServedModelBytes,
                         fw::testing::FakeFileServer::Mode::BreakAfter, kServedModelBytes / 2);
  files.add_pattern_file(path_of(entry->urls[1]), kServedModelBytes);

  // Start-up as the program does it.
  auto v = app::resolve_startup();
  if (!v) {
    std::fprintf(stderr, "%s\n", v.error().c_str());
    return 1;
  }
  app::DesktopSettings settings;
  settings.web_app_origin = hosted.root_url();
  settings.key_page_host = "127.0.0.1";
  auto state = app::startup_desktop_state(*v, std::move(settings));
  node::SharedNode node_state = node::new_node_state(ns);

  shell::AppBuilder builder;
  builder.manage(state);
  builder.manage(node_state);
  builder.on_window_event(&app::window_close_stops_node);
  builder.on_window_event(&app::page_reload_starts_new_chat);
  builder.invoke_handler(&app::dispatch_command);

  auto assets = shell::embedded_assets();
  auto page = shell::load_asset(assets, "/index.html");
  if (!page) {
    std::fprintf(stderr, "%s\n", page.error().c_str());
    return 1;
  }

  Worker worker;
  auto host = std::make_shared<HttpHost>();
  host->worker = &worker;
  auto app = shell::App::make(std::move(builder));
  host->app = app;
  app->attach(host);

  fw::testing::LoopbackServer server;
  auto& s = server.server();
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  std::string served_page;  // filled once the origin is known
  std::string origin;

  s.Get("/index.html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(served_page, "text/html; charset=utf-8");
  });
  s.Post("/invoke", [&](const httplib::Request& req, httplib::Response& res) {
    // Only the page this host serves may call the commands.
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin) {
      answer_json(res, json{{"error", "foreign origin"}}, 403);
      return;
    }
    std::uint64_t id = 0;
    try {
      id = std::stoull(req.get_param_value("id"));
    } catch (const std::exception&) {
      answer_json(res, json{{"error", "id required"}}, 400);
      return;
    }
    shell::CommandCall call;
    if (!shell::parse_command_message(req.body, call)) {
      host->outbox.push(fw::dump_json(
          json{{"id", id}, {"reply", shell::reply_text(false, json(std::string(shell::kBadMessage)))}}));
    } else {
      worker.post([host, id, call = std::move(call)]() mutable { host->deliver(id, std::move(call)); });
    }
    answer_json(res, json{{"id", id}});
  });
  s.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    const std::uint64_t ticket = host->outbox.take_over();
    res.set_chunked_content_provider(
        "text/event-stream", [host, ticket](std::size_t, httplib::DataSink& sink) {
          auto msg = host->outbox.pop(ticket, 1000ms);
          if (!msg) {
            if (!host->outbox.current(ticket)) return false;
            std::string ping = ": ping\n\n";
            return sink.write(ping.data(), ping.size());
          }
          std::string frame = "data: " + *msg + "\n\n";
          if (!sink.write(frame.data(), frame.size())) {
            host->outbox.unpop(std::move(*msg));
            return false;
          }
          return true;
        });
  });

  // ---- control ----
  s.Post("/control/hosted", [&](const httplib::Request& req, httplib::Response& res) {
    auto desc = fw::parse_json(req.body);
    if (!desc || !desc->is_object()) return answer_json(res, json{{"error", "not JSON"}}, 400);
    auto route = route_named(desc->value("route", std::string()));
    if (!route) return answer_json(res, json{{"error", "unknown route"}}, 400);
    auto reply = hosted_reply_from(*desc, holds);
    if (!reply) return answer_json(res, json{{"error", reply.error()}}, 400);
    if (desc->value("mode", std::string("set")) == "queue")
      hosted.queue_reply(*route, std::move(*reply));
    else
      hosted.set_reply(*route, std::move(*reply));
    answer_json(res, json::object());
  });
  s.Post("/control/release", [&](const httplib::Request& req, httplib::Response& res) {
    auto desc = fw::parse_json(req.body);
    if (!desc || !desc->is_object()) return answer_json(res, json{{"error", "not JSON"}}, 400);
    holds.get(desc->value("name", std::string()))->store(true);
    answer_json(res, json::object());
  });
  s.Get("/control/hosted/requests", [&](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& r : hosted.requests())
      out.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body},
                     {"headers", headers_json(r.headers)}});
    answer_json(res, out);
  });
  s.Post("/control/node/poll", [&](const httplib::Request& req, httplib::Response& res) {
    auto desc = fw::parse_json(req.body);
    if (!desc || !desc->is_object()) return answer_json(res, json{{"error", "not JSON"}}, 400);
    fw::testing::PollReply poll;
    poll.status = desc->value("status", 200);
    if (desc->contains("body")) {
      const auto& b = (*desc)["body"];
      poll.body = b.is_string() ? b.get<std::string>() : fw::dump_json(b);
    }
    // "always": the answer to every poll once the script is used up.
    if (desc->value("always", false)) {
      node_service.set_poll_default(std::move(poll));
    } else {
      node_service.push_poll(std::move(poll));
    }
    answer_json(res, json::object());
  });
  s.Post("/control/node/post", [&](const httplib::Request& req, httplib::Response& res) {
    auto desc = fw::parse_json(req.body);
    if (!desc || !desc->is_object() || !(*desc)["path"].is_string())
      return answer_json(res, json{{"error", "want {path, status, body}"}}, 400);
    node_service.set_post_status((*desc)["path"].get<std::string>(), desc->value("status", 200),
                                 desc->value("body", std::string()));
    answer_json(res, json::object());
  });
  s.Get("/control/node/requests", [&](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& r : node_service.requests())
      out.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body},
                     {"authorized", r.has_authorization}});
    answer_json(res, out);
  });
  s.Get("/control/files/requests", [&](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& r : files.requests())
      out.push_back({{"path", r.path}, {"range", r.range}});
    answer_json(res, out);
  });
  s.Get("/control/file", [&](const httplib::Request& req, httplib::Response& res) {
    auto p = home_file(home, req.get_param_value("path"));
    if (!p) return answer_json(res, json{{"error", "path must stay in the home folder"}}, 400);
    auto text = fw::fs::read_file(*p);
    if (!text) return answer_json(res, json{{"exists", false}});
    answer_json(res, json{{"exists", true}, {"text", *text}});
  });
  s.Post("/control/close", [&](const httplib::Request&, httplib::Response& res) {
    // Answered once the window-event hooks have run.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    worker.post([host, done] {
      host->close_now();
      done->set_value();
    });
    f.wait();
    answer_json(res, json::object());
  });
  s.Get("/control/info", [&](const httplib::Request&, httplib::Response& res) {
    answer_json(res, json{{"home", home.string()},
                          {"local_port", ns.port},
                          {"served_model", kServedModel},
                          {"served_model_bytes", kServedModelBytes},
                          {"window", host->has_window(shell::kMainWindow)},
                          // A turn's end reaches the page a moment before its session is free.
                          {"turns_running", state->runtime->running_sessions.with(
                                                [](const auto& running) { return running.size(); })}});
  });

  server.start();
  origin = server.base_url();
  served_page = page_with_bridge(*page);

  std::printf("%s\n", fw::dump_json(json{{"url", origin}, {"home", home.string()}}).c_str());
  std::fflush(stdout);

  // Until the test goes away.
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }

  // As the program ends: turns stopped, the local server and every child ended.
  app::shut_down(*state, node_state);
  host->outbox.close();
  app->detach();
  std::error_code ec;
  fsys::remove_all(home, ec);
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks may still run (a turn, a download): leave without unwinding.
  ::_exit(0);
}

}  // namespace
}  // namespace corvane::bridge

int main(int argc, char** argv) { return corvane::bridge::run(argc, argv); }
