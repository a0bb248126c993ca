/*
 * Drives the HTTP client against servers in the same process and checks what both sides saw. A
 * Request is either fetched whole or opened as a Stream, whose chunks are then pulled one by one;
 * failures come back as an Error with a kind and a text. Handlers run on server threads, so what
 * they record goes through Seen or a mutex, and a test normally adds its routes, starts the server
 * and then sends. The time checks use generous upper bounds to tell a working limit from a wait
 * that ran its full length. The later tests cover redirects, proxies, TLS, size bounds and
 * released descriptors.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "testing/cancel_after.h"
#include "testing/eventually.h"
#include "testing/fd_count.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"

namespace fw::http {
namespace {

using fw::testing::LoopbackServer;
using fw::testing::serve_stream;
using fw::testing::sse_event;
using fw::testing::StreamStep;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// A failure of the expected kind whose text holds the expected word.
void expect_failure(const Error& e, ErrorKind kind, std::string_view word) {
  // Cast to int so that gtest has a number to print on a mismatch.
  EXPECT_EQ(static_cast<int>(e.kind), static_cast<int>(kind)) << e.text;
  EXPECT_NE(e.text.find(word), std::string::npos) << e.text;
}

long long ms_since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - t).count();
}

// What one route saw of the request, filled by the server thread.
struct Seen {
  std::mutex m;
  int hits = 0;
  std::string method, target, body;
  httplib::Headers headers;
  void record(const httplib::Request& req) {
    std::lock_guard l(m);
    ++hits;
    method = req.method;
    target = req.target;
    body = req.body;
    headers = req.headers;
  }
  int hit_count() {
    std::lock_guard l(m);
    return hits;
  }
  // Returns a copy, so nothing points into the map after the lock is gone. An absent header gives
  // nullopt, which keeps it apart from one sent with an empty value.
  std::optional<std::string> header(const std::string& name) {
    std::lock_guard l(m);
    auto it = headers.find(name);  // httplib compares names case-insensitively
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Pulls chunks until the empty optional that marks the end of the body. An error fails the test
// and returns what came so far. The 5 s deadline starts anew with each chunk, so it does not bound
// the body as a whole.
std::string read_stream(Stream& s, std::vector<std::string>* chunks = nullptr) {
  std::string out;
  while (true) {
    auto c = s.next_chunk(deadline_in(milliseconds(5000)), CancelToken::none());
    EXPECT_TRUE(c.has_value()) << c.error();
    if (!c || !*c) return out;
    if (chunks) chunks->push_back(**c);
    out += **c;
  }
}

// A flag that server handlers wait on. Handlers hold it through a shared_ptr
// and the guard raises it when the test body ends, so a handler never reads a
// freed flag and the server's stop never waits out a handler's full pause.
struct Release {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  ~Release() { *flag = true; }
  // Waits up to max for the flag; true when it was raised.
  static bool wait(const std::shared_ptr<std::atomic<bool>>& flag, milliseconds max) {
    return fw::testing::eventually([&] { return flag->load(); }, max, milliseconds(5));
  }
};

// The fixture does not start srv: a test adds its routes, calls srv.start() and then builds
// addresses with url(), since these hold the port.
class HttpTest : public ::testing::Test {
 protected:
  Seen seen;  // declared first: the server (and its handlers) stop before it goes
  LoopbackServer srv;
  std::string url(const std::string& path) const { return srv.base_url() + path; }
};

TEST_F(HttpTest, RequestsCarryMethodHeadersAndBody) {
  srv.server().Get("/get", [this](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_header("X-Reply", "yes");
    res.set_content("hello", "text/plain");
  });
  srv.server().Post("/post", [this](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_content(R"({"ok":true})", "application/json");
  });
  srv.start();

  Request g = get(url("/get"));
  g.headers = {{"User-Agent", "Halvorn/0.8"}};
  auto r = fetch(g, CancelToken::none());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // Header names match in any case, here x-REPLY against X-Reply.
  EXPECT_EQ(r->header("x-REPLY"), "yes");
  EXPECT_EQ(r->header("content-type"), "text/plain");
  EXPECT_FALSE(r->body_truncated);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header("User-Agent"), "Halvorn/0.8");

  Request p;
  p.method = "POST";
  p.url = url("/post");
  p.headers = {{"Authorization", "Bearer k-123"}};
  // The test sets no Content-Type itself; the one checked below comes from set_json_body.
  set_json_body(p, R"({"model":"m","stream":true})");
  r = fetch(p, CancelToken::none());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"model":"m","stream":true})");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Authorization"), "Bearer k-123");
  // libcurl can add Expect: 100-continue to a POST on its own and then hold the body back for the
  // server's go-ahead, which slows requests to servers that ignore it.
  EXPECT_FALSE(seen.header("Expect").has_value());
}

TEST_F(HttpTest, NonSuccessStatusIsAValueNotAnError) {
  srv.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // The captured digits pick the status, so a single route serves the four codes.
    res.status = std::stoi(req.matches[1]);
    res.set_content("body of " + std::string(req.matches[1]), "text/plain");
  });
  srv.start();
  for (int code : {404, 429, 500, 503}) {
    SCOPED_TRACE(code);
    auto r = fetch(get(url("/status/" + std::to_string(code))), CancelToken::none());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, code);
    EXPECT_EQ(r->body, "body of " + std::to_string(code));

    // open succeeds for an error status too, and its body stays readable like that of a 200.
    auto s = Stream::open(get(url("/status/" + std::to_string(code))), CancelToken::none());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->status(), code);
    EXPECT_EQ(read_stream(**s), "body of " + std::to_string(code));
  }
}

// 599 and 299 have no standard phrase and come out as the bare number, without a trailing space.
TEST(HttpStatusText, StandardPhrasesAndBareNumbers) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {416, "416 Range Not Satisfiable"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {599, "599"},
      {299, "299"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

// Every byte: the unreserved ASCII characters pass, the rest is %XX; a
// dot-segment cannot survive as one.
TEST(HttpPathSegment, OnlyUnreservedCharactersPass) {
  for (int b = 0; b < 256; ++b) {
    // From 128 up this is negative where char is signed. The encoder has to go through an unsigned
    // byte, or 0xFF would come out as %FFFFFFFF in place of %FF.
    const char c = static_cast<char>(b);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    // The x in front keeps a lone dot from being a dot-segment, so here the dot must pass; the
    // table below has the case where it may not.
    const std::string text = "x" + std::string(1, c);
    EXPECT_EQ(encode_path_segment(text), unreserved ? text : fmt::format("x%{:02X}", b)) << b;
  }
  // A segment that is exactly one or two dots is encoded dot by dot, while three dots or .a is an
  // ordinary name. In a/../b the encoded slashes already make it a single segment, so its dots
  // stay. The letter ü is two bytes in UTF-8 and gives %C3%BC.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".a", ".a"},
      {"a..", "a.."},
      {"desk-box.example", "desk-box.example"},
      {"a/../b", "a%2F..%2Fb"},
      {"x?y#z", "x%3Fy%23z"},
      {"ü %", "%C3%BC%20%25"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(encode_path_segment(text), encoded) << text;
}

TEST_F(HttpTest, MultipartPartsReachTheServer) {
  httplib::MultipartFormDataMap files;
  std::mutex m;
  srv.server().Post("/ocr", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(m);
    files = req.files;
    res.set_content("{}", "application/json");
  });
  srv.start();

  // The length is given because the data holds a zero byte; with line ends, 0x1A and 0xFF in it, a
  // step that treated the upload as text would show.
  const std::string image("\x89PNG\r\n\x1a\n\0\x01\xff", 11);
  Request r;
  r.method = "POST";
  r.url = url("/ocr");
  // The second part has no file name or type and must arrive as a plain form field, with an empty
  // filename on the server.
  r.multipart = {{"file", image, "image.png", "image/png"}, {"note", "plain text", {}, {}}};
  auto res = fetch(r, CancelToken::none());
  ASSERT_TRUE(res) << res.error();
  ASSERT_EQ(res->status, 200);

  std::lock_guard l(m);
  ASSERT_EQ(files.count("file"), 1u);
  const auto& f = files.find("file")->second;
  EXPECT_EQ(f.filename, "image.png");
  EXPECT_EQ(f.content_type, "image/png");
  EXPECT_EQ(f.content, image);
  ASSERT_EQ(files.count("note"), 1u);
  EXPECT_EQ(files.find("note")->second.content, "plain text");
  EXPECT_EQ(files.find("note")->second.filename, "");
}

TEST_F(HttpTest, StreamedSseBodiesArriveByteExact) {
  // The blank line that ends the first event is split: its two newlines travel in separate pieces,
  // so the client must pass on partial events and leave their edges alone.
  const std::vector<std::string> pieces = {"data: {\"a\":1}", "\n", "\ndata: 你好", "世界\n\n",
                                           ": keep-alive\n\n"};
  srv.server().Get("/lf", [&](const httplib::Request&, httplib::Response& res) {
    std::vector<StreamStep> steps;
    for (const auto& p : pieces) {
      steps.push_back(StreamStep::send(p));
      // The pause keeps neighbouring sends from merging into one read; the check for more than one
      // chunk relies on it.
      steps.push_back(StreamStep::wait(milliseconds(15)));
    }
    serve_stream(res, 200, "text/event-stream", steps);
  });
  srv.server().Get("/crlf", [&](const httplib::Request&, httplib::Response& res) {
    // Cuts inside the word two and between a CR and its LF, so passing the chunks on must not add,
    // drop or convert line ends.
    serve_stream(
        res, 200, "text/event-stream",
        {StreamStep::send(sse_event("one", true)), StreamStep::wait(milliseconds(15)),
         StreamStep::send("data: tw"), StreamStep::wait(milliseconds(15)), StreamStep::send("o\r"),
         StreamStep::wait(milliseconds(15)), StreamStep::send("\n\r\n")});
  });
  srv.start();

  std::string lf_expected;
  for (const auto& p : pieces) lf_expected += p;
  const std::pair<const char*, std::string> cases[] = {
      {"/lf", lf_expected},
      {"/crlf", "data: one\r\n\r\ndata: two\r\n\r\n"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    auto s = Stream::open(get(url(path)), CancelToken::none());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->status(), 200);
    EXPECT_EQ((*s)->header("Content-Type"), "text/event-stream");
    std::vector<std::string> chunks;
    EXPECT_EQ(read_stream(**s, &chunks), expected);
    EXPECT_GT(chunks.size(), 1u);  // really streamed, not one buffered body
    // The end stays the end.
    auto again = (*s)->next_chunk(deadline_in(milliseconds(100)), CancelToken::none());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
  }
}

TEST_F(HttpTest, ABodyEndedOnlyByTheCloseIsTold) {
  // The three routes end their body in three ways: by a Content-Length, by a last chunk and by
  // closing the connection. In the last case a body cut short looks like a whole one, which is why
  // the caller needs to be told.
  srv.server().Get("/length", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("whole", "text/plain");
  });
  srv.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    serve_stream(res, 200, "text/plain", {StreamStep::send("whole")});
  });
  srv.server().Get("/close", [](const httplib::Request&, httplib::Response& res) {
    serve_stream(res, 200, "text/plain", {StreamStep::send("whole")},
                 fw::testing::BodyEnd::Close);
  });
  srv.start();
  const std::pair<const char*, bool> cases[] = {
      {"/length", false}, {"/chunked", false}, {"/close", true}};
  for (const auto& [path, by_close] : cases) {
    SCOPED_TRACE(path);
    auto s = Stream::open(get(url(path)), CancelToken::none());
    ASSERT_TRUE(s) << s.error();
    // Known from the head, before a body byte is read through the stream.
    EXPECT_EQ((*s)->delimited_by_close(), by_close);
    EXPECT_EQ(read_stream(**s), "whole");
  }
}

TEST_F(HttpTest, OpenReturnsAtTheHeadBeforeAnyBody) {
  Release body_may_go;
  srv.server().Get("/slow",
                   [flag = body_may_go.flag](const httplib::Request&, httplib::Response& res) {
                     // The head goes out before the provider is asked for data, so the client sees
                     // status 200 while the body still waits for the flag.
                     res.set_chunked_content_provider("text/event-stream",
                                                      [flag](std::size_t, httplib::DataSink& sink) {
                                                        Release::wait(flag, milliseconds(5000));
                                                        const std::string e = sse_event("late");
                                                        sink.write(e.data(), e.size());
                                                        sink.done();
                                                        return true;
                                                      });
                   });
  srv.start();
  auto s = Stream::open(get(url("/slow")), CancelToken::none());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->status(), 200);

  // No body byte was sent yet. A deadline before the data is not fatal: the
  // stream goes on afterwards.
  auto early = (*s)->next_chunk(deadline_in(milliseconds(50)), CancelToken::none());
  ASSERT_FALSE(early);
  // Deadline belongs to this one call and leaves the transfer running; Timeout, as in the idle
  // test below, ends it.
  EXPECT_EQ(early.error().kind, ErrorKind::Deadline);
  EXPECT_EQ(early.error().text, kDeadlineText);
  *body_may_go.flag = true;
  EXPECT_EQ(read_stream(**s), "data: late\n\n");
}

TEST_F(HttpTest, StalledStreamEndsAtTheIdleLimit) {
  srv.server().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    serve_stream(res, 200, "text/event-stream",
                 {StreamStep::send(sse_event("first")), StreamStep::stall()});
  });
  srv.start();
  Request r = get(url("/stall"));
  // The idle limit of 200 ms must end the wait, since the deadline given to next_chunk is 5000 ms.
  r.idle_timeout = milliseconds(200);
  auto s = Stream::open(r, CancelToken::none());
  ASSERT_TRUE(s) << s.error();
  auto first = (*s)->next_chunk(deadline_in(milliseconds(5000)), CancelToken::none());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(**first, "data: first\n\n");

  auto t0 = SteadyClock::now();
  auto next = (*s)->next_chunk(deadline_in(milliseconds(5000)), CancelToken::none());
  auto waited = ms_since(t0);
  ASSERT_FALSE(next);
  expect_failure(next.error(), ErrorKind::Timeout, "timeout");
  // The lower bound is 150 and not 200 because the idle time runs from the last data, which came a
  // little before t0.
  EXPECT_GE(waited, 150);
  EXPECT_LT(waited, 1500);
  // The transfer is over: the same error again, at once.
  auto after = (*s)->next_chunk(deadline_in(milliseconds(5000)), CancelToken::none());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, next.error().text);
  EXPECT_EQ(after.error().kind, next.error().kind);
}

TEST_F(HttpTest, CancelWakesABlockedRead) {
  srv.server().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    serve_stream(res, 200, "text/event-stream", {StreamStep::stall()});
  });
  srv.start();
  CancelToken token;
  auto s = Stream::open(get(url("/stall")), token);
  ASSERT_TRUE(s) << s.error();

  // Cancels after 150 ms, while next_chunk is blocked with a deadline of 10 s and no data coming,
  // so an early return has to come from the token.
  fw::testing::CancelAfter canceller(token, milliseconds(150));
  auto r = (*s)->next_chunk(deadline_in(milliseconds(10000)), token);
  // Taken before join, so the wake-up time is not lengthened by waiting for the canceller to
  // finish.
  auto returned_at = SteadyClock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(r.error().text, kCancelledText);
  auto wake_ms =
      std::chrono::duration_cast<milliseconds>(returned_at - canceller.cancelled_at()).count();
  EXPECT_LT(wake_ms, 100);

  // An already cancelled token ends open() without a transfer.
  auto again = Stream::open(get(url("/stall")), token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(again.error().text, kCancelledText);
}

TEST_F(HttpTest, RefusedConnectionSaysConnection) {
  srv.start();
  // Built while the server runs, because the port in it must be one that was open and has just
  // been closed.
  const std::string dead = url("/x");
  srv.stop();  // the port is closed now
  auto r = fetch(get(dead), CancelToken::none());
  ASSERT_FALSE(r);
  expect_failure(r.error(), ErrorKind::Connection, "connection");
  EXPECT_NE(r.error().text.find("127.0.0.1:"), std::string::npos) << r.error();

  auto s = Stream::open(get(dead), CancelToken::none());
  ASSERT_FALSE(s);
  expect_failure(s.error(), ErrorKind::Connection, "connection");
}

TEST_F(HttpTest, TotalTimeLimitSaysTimeout) {
  Release release;
  srv.server().Get("/nohead",
                   [flag = release.flag](const httplib::Request&, httplib::Response& res) {
                     Release::wait(flag, milliseconds(2000));
                     res.set_content("late", "text/plain");
                   });
  srv.server().Get("/slowbody", [](const httplib::Request&, httplib::Response& res) {
    serve_stream(res, 200, "text/plain", {StreamStep::send("part"), StreamStep::stall()});
  });
  srv.start();
  // The limit has to hold in both phases: /nohead keeps back the status line and /slowbody stops
  // after four bytes of the body.
  for (const char* path : {"/nohead", "/slowbody"}) {
    SCOPED_TRACE(path);
    Request r = get(url(path));
    r.total_timeout = milliseconds(200);
    auto t0 = SteadyClock::now();
    auto res = fetch(r, CancelToken::none());
    EXPECT_LT(ms_since(t0), 1500);
    ASSERT_FALSE(res);
    expect_failure(res.error(), ErrorKind::Timeout, "timeout");
  }
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect to it hangs until the client's limit.
class FullListener {
 public:
  // A backlog of 0 still lets Linux queue one connection, and nothing here calls accept, so the
  // four connects below fill the queue. If a call on the listener fails, port_ stays 0 and the
  // test stops at its check.
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0, so the kernel picks a free port, which getsockname then reports.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, since a connect that finds the queue full would otherwise hang the
      // constructor itself. The immediate result is normally EINPROGRESS and is not needed.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      [[maybe_unused]] int r = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(milliseconds(50));  // let the handshakes settle
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(HttpConnect, ConnectTimeLimitSaysConnectionAndTimeout) {
  FullListener full;
  ASSERT_NE(full.port(), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}/", full.port());
  struct Case {
    const char* name;
    Millis connect_timeout, total_timeout;
  };
  // One limit is 200 ms and the other 0, in turn, so the one that is set has to end the hanging
  // connect.
  for (const Case& c : {Case{"connect limit", milliseconds(200), milliseconds(0)},
                        Case{"whole-exchange limit", milliseconds(0), milliseconds(200)}}) {
    SCOPED_TRACE(c.name);
    Request r = get(url);
    r.connect_timeout = c.connect_timeout;
    r.total_timeout = c.total_timeout;
    auto t0 = SteadyClock::now();
    auto res = fetch(r, CancelToken::none());
    EXPECT_LT(ms_since(t0), 5000);
    ASSERT_FALSE(res);
    // The kind is Timeout, yet the text has to name both the connection and the timeout, which
    // tells this case from a slow answer.
    expect_failure(res.error(), ErrorKind::Timeout, "connection");
    EXPECT_NE(res.error().text.find("timeout"), std::string::npos) << res.error();
  }
}

TEST_F(HttpTest, DroppedConnectionMidBodyIsAReset) {
  srv.server().Get("/drop", [](const httplib::Request&, httplib::Response& res) {
    // The wait gives the event time to reach the client before the connection breaks.
    serve_stream(res, 200, "text/event-stream",
                 {StreamStep::send(sse_event("partial")), StreamStep::wait(milliseconds(20)),
                  StreamStep::drop()});
  });
  srv.start();
  // fetch gives back the error alone: a body cut off half way is not returned as a success.
  auto whole = fetch(get(url("/drop")), CancelToken::none());
  ASSERT_FALSE(whole);
  expect_failure(whole.error(), ErrorKind::Reset, "reset");

  auto s = Stream::open(get(url("/drop")), CancelToken::none());
  ASSERT_TRUE(s) << s.error();
  std::string got;
  std::expected<std::optional<std::string>, Error> c;
  // The loop stops at an error as well as at the end of the body; ASSERT_FALSE(c) below tells the
  // two apart.
  while ((c = (*s)->next_chunk(deadline_in(milliseconds(5000)), CancelToken::none())) && *c) {
    got += **c;
  }
  EXPECT_EQ(got, "data: partial\n\n");  // what came before the drop is still delivered
  ASSERT_FALSE(c);
  expect_failure(c.error(), ErrorKind::Reset, "reset");
}

TEST_F(HttpTest, ControlCharactersInHeadersAreRefusedBeforeSending) {
  srv.server().Get("/h", [this](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_content("x", "text/plain");
  });
  srv.start();
  // A line end in a value or name would finish the header early and let the rest be read as
  // another header, here X-Injected. A zero byte and an empty name are refused as well; the length
  // 8 keeps what follows the zero byte.
  const Headers cases[] = {
      {{"Authorization", "Bearer k\r\nX-Injected: 1"}},
      {{"X-A", "line\nbreak"}},
      {{"X-A", std::string("nul\0byte", 8)}},
      {{"X-Bad\r\nName", "v"}},
      {{"", "v"}},
  };
  for (const auto& hs : cases) {
    Request r = get(url("/h"));
    r.headers = hs;
    auto res = fetch(r, CancelToken::none());
    EXPECT_FALSE(res) << hs[0].first;
    auto s = Stream::open(r, CancelToken::none());
    EXPECT_FALSE(s) << hs[0].first;
  }
  // The route counts what arrives, so 0 shows that fetch and open both refused before a request
  // went out.
  EXPECT_EQ(seen.hit_count(), 0);
}

TEST_F(HttpTest, AuthorizationStaysWithTheOriginalHost) {
  const auto target = [this](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_content("arrived", "text/plain");
  };
  LoopbackServer other;  // same address, another port
  other.server().Get("/target", target);
  other.start();
  srv.server().Get("/to-other-host", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fmt::format("http://localhost:{}/target", srv.port()));
  });
  srv.server().Get("/to-other-port", [&other](const httplib::Request&, httplib::Response& res) {
    // The same address with another port counts as another destination too.
    res.set_redirect(other.base_url() + "/target");
  });
  srv.server().Get("/same-host", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(url("/target"));
  });
  srv.server().Get("/target", target);
  srv.start();

  const std::pair<const char*, bool> cases[] = {
      {"/to-other-host", false}, {"/to-other-port", false}, {"/same-host", true}};
  int hits = 0;
  for (const auto& [path, keeps_auth] : cases) {
    SCOPED_TRACE(path);
    Request r = get(url(path));
    r.headers = {{"Authorization", "Bearer secret"}, {"X-Trace", "t1"}};
    auto res = fetch(r, CancelToken::none());
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "arrived");
    EXPECT_NE(res->effective_url.find("/target"), std::string::npos);
    // Rising by exactly one shows that the target was reached this time, so the headers checked
    // next are from this case and not from the one before.
    EXPECT_EQ(seen.hit_count(), ++hits);
    // An ordinary header goes along on the redirect; just the credential is held back.
    EXPECT_EQ(seen.header("X-Trace"), "t1");
    EXPECT_EQ(seen.header("Authorization").has_value(), keeps_auth);
  }
}

TEST_F(HttpTest, OnlyHttpSchemesAreFollowedOrRequested) {
  srv.server().Get(R"(/redirect/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
    // The client must refuse by scheme, and say so, rather than try the address and report that it
    // failed.
    res.set_redirect(std::string(req.matches[1]) + "://127.0.0.1/etc/passwd");
  });
  srv.server().Get(
      "/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  srv.start();
  for (const char* scheme : {"file", "ftp", "gopher", "dict"}) {
    SCOPED_TRACE(scheme);
    auto res = fetch(get(url(std::string("/redirect/") + scheme)), CancelToken::none());
    ASSERT_FALSE(res);
    expect_failure(res.error(), ErrorKind::Other, "redirect refused");
  }
  // The last one has no scheme. libcurl by itself would guess http for it, but here it is refused.
  for (const char* bad : {"file:///etc/passwd", "ftp://127.0.0.1/x", "127.0.0.1/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(fetch(get(bad), CancelToken::none()));
  }
  Request loop = get(url("/loop"));
  // /loop points to itself, so the count of 3 is what ends it, as an error and not as the last
  // 302.
  loop.max_redirects = 3;
  auto res = fetch(loop, CancelToken::none());
  ASSERT_FALSE(res);
  expect_failure(res.error(), ErrorKind::Other, "redirects");
  // Without following, the redirect itself is the response.
  loop.max_redirects = 0;
  res = fetch(loop, CancelToken::none());
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 302);
}

// Each redirect is followed as its status says: 301 and 302 turn a POST into
// a GET, 303 turns everything but HEAD into one (the body and its type
// dropped), 307 and 308 repeat the request with its body. The time limit
// covers the whole exchange, every hop included.
TEST_F(HttpTest, RedirectsKeepOrDropTheBodyAsTheirStatusSays) {
  // One handler for the redirect statuses: the number in the path becomes the status, and the
  // relative Location leads to /target on the same server.
  const auto redirect = [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", "/target");
  };
  const auto target = [this](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_content("at target", "text/plain");
  };
  auto& s = srv.server();
  // httplib answers HEAD through the Get routes, so the HEAD case needs none of its own.
  s.Get(R"(/r/(\d+))", redirect).Post(R"(/r/(\d+))", redirect).Put(R"(/r/(\d+))", redirect);
  s.Get("/target", target).Post("/target", target).Put("/target", target);
  s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(milliseconds(400));
    res.set_redirect("/slow-target");
  });
  s.Get("/slow-target", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(milliseconds(400));
    res.set_content("late", "text/plain");
  });
  srv.start();
  // Says what arrives at /target: 302 turns POST into GET but leaves PUT alone with its body,
  // whereas 303 changes both.
  struct Case {
    int status;
    const char* method;
    const char* method_after;
    bool keeps_body;
  } cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {302, "PUT", "PUT", true},   {307, "POST", "POST", true},
      {308, "PUT", "PUT", true},   {303, "HEAD", "HEAD", false}, {301, "GET", "GET", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.method));
    Request r = get(url("/r/" + std::to_string(c.status)));
    r.method = c.method;
    if (std::string_view(c.method) != "GET" && std::string_view(c.method) != "HEAD") {
      set_json_body(r, R"({"a":1})");
    }
    auto res = fetch(r, CancelToken::none());
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    // Takes seen.m itself to read several fields under one lock; header() and hit_count() lock it
    // too and would deadlock in this scope.
    std::lock_guard l(seen.m);
    EXPECT_EQ(seen.method, c.method_after);
    EXPECT_EQ(seen.body, c.keeps_body ? R"({"a":1})" : "");
    EXPECT_EQ(seen.headers.count("Content-Type"), c.keeps_body ? 1u : 0u);
  }
  // Two hops of 400 ms make 800 ms, which is over 600 ms for the whole exchange; a limit that
  // restarted at each hop would let it through.
  Request slow = get(url("/slow"));
  slow.total_timeout = milliseconds(600);  // each hop alone is within it
  auto late = fetch(slow, CancelToken::none());
  ASSERT_FALSE(late);
  expect_failure(late.error(), ErrorKind::Timeout, "timeout");
  slow.total_timeout = milliseconds(5000);
  late = fetch(slow, CancelToken::none());
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->body, "late");
}

TEST_F(HttpTest, RangeHeaderIsSent) {
  // httplib answers the range itself, so a resumed download sees 206.
  srv.server().Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_content("0123456789", "application/octet-stream");
  });
  srv.start();
  using Range = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
  struct Case {
    Range range;
    const char* header;
    int status;
    std::string body;
  };
  // A range includes both ends, so 2-4 is three bytes, 234. The third start does not fit in 32
  // bits and has to reach the header uncut; it lies past the 10-byte file, hence 416 with an empty
  // body.
  const Case cases[] = {
      {{5, std::nullopt}, "bytes=5-", 206, "56789"},
      {{2, 4}, "bytes=2-4", 206, "234"},
      {{123456789012ull, std::nullopt}, "bytes=123456789012-", 416, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Request r = get(url("/file"));
    r.range = c.range;
    auto s = Stream::open(r, CancelToken::none());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(seen.header("Range"), c.header);
    EXPECT_EQ((*s)->status(), c.status);
    EXPECT_EQ((*s)->content_length(), c.body.size());
    EXPECT_EQ(read_stream(**s), c.body);
  }
  Request bad = get(url("/file"));
  // An end that lies before the start makes the fetch fail.
  bad.range = Range{9, 5};
  EXPECT_FALSE(fetch(bad, CancelToken::none()));
}

using fw::testing::ScopedEnv;

TEST_F(HttpTest, ProxyFromTheEnvironmentIsUsed) {
  srv.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_content("via proxy", "text/plain");
  });
  srv.start();
  // A host that does not resolve: only the proxy can answer for it.
  const std::string target = "http://origin.corvane-test.invalid/page?q=1";

  // The proxy variables are set or cleared one by one so that the machine's own settings do not
  // change the outcome; libcurl itself reads http_proxy in lower case only.
  ScopedEnv proxy("http_proxy", srv.base_url().c_str());
  ScopedEnv no1("no_proxy", std::nullopt);
  ScopedEnv no2("NO_PROXY", std::nullopt);
  ScopedEnv all("ALL_PROXY", std::nullopt);
  auto res = fetch(get(target), CancelToken::none());
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->body, "via proxy");
  EXPECT_EQ(seen.target, target);  // absolute-form request line: the proxy's view

  {
    ScopedEnv bypass("no_proxy", "origin.corvane-test.invalid");
    auto direct = fetch(get(target), CancelToken::none());
    EXPECT_FALSE(direct);  // straight to a host that does not resolve
    // Still the one hit from the first fetch: the proxy was not asked this time.
    EXPECT_EQ(seen.hit_count(), 1);
  }
}

TEST_F(HttpTest, LoopbackNeverGoesThroughAProxy) {
  // The "proxy" records every request that reaches it.
  srv.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_content("via proxy", "text/plain");
  });
  srv.start();
  // A second server is the destination, so the body tells which way a request went.
  LoopbackServer origin;
  origin.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  origin.start();
  const std::string port = std::to_string(origin.port());

  const std::string proxy_url = srv.base_url();
  // With the variables for a scheme and the catch-all set, a loopback request that followed the
  // environment would reach the proxy.
  ScopedEnv p1("http_proxy", proxy_url.c_str());
  ScopedEnv p2("HTTPS_PROXY", proxy_url.c_str());
  ScopedEnv p3("ALL_PROXY", proxy_url.c_str());
  ScopedEnv no1("no_proxy", std::nullopt);
  ScopedEnv no2("NO_PROXY", std::nullopt);
  for (const std::string host : {"127.0.0.1", "localhost", "LocalHost"}) {
    auto res = fetch(get("http://" + host + ":" + port + "/health"), CancelToken::none());
    ASSERT_TRUE(res) << host << ": " << res.error();
    EXPECT_EQ(res->body, "direct") << host;
  }
  // ::1 has no server here: the request fails on its own, never answered by the proxy.
  auto v6 = fetch(get("http://[::1]:" + port + "/health"), CancelToken::none());
  // Something else on the machine may listen on ::1 at that port, so success is allowed as long as
  // the proxy did not answer.
  EXPECT_FALSE(v6 && v6->body == "via proxy");
  EXPECT_EQ(seen.hit_count(), 0);
}

// Every form of a loopback address goes direct, decided for each hop on its
// own: a redirect from an outside host to this machine leaves the proxy, one
// from this machine to an outside host takes it. Names that only look like
// loopback keep going through the proxy.
TEST_F(HttpTest, LoopbackIsDecidedOnEveryHop) {
  // The proxy: records each request (its absolute-form target) and answers
  // for the outside hosts, one of which redirects to this machine.
  std::mutex m;
  std::vector<std::string> proxied;
  LoopbackServer origin;  // 127.0.0.1
  LoopbackServer origin2({.host = "127.0.0.2"});
  srv.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard l(m);
      proxied.push_back(req.target);
    }
    // Just this path sends the client back to this machine; other targets get the proxy's own
    // answer.
    if (req.target.find("/to-loopback") != std::string::npos) {
      res.set_redirect(fmt::format("http://127.0.0.1:{}/landed", origin.port()));
      return;
    }
    res.set_content("via proxy", "text/plain");
  });
  srv.start();
  for (LoopbackServer* o : {&origin, &origin2}) {
    // Both origins repeat the path in the body, which shows that the request came straight to them
    // with its path intact.
    o->server().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/to-outside") {
        res.set_redirect("http://outside.corvane-test.invalid/page");
        return;
      }
      res.set_content("direct " + req.path, "text/plain");
    });
    o->start();
  }
  ScopedEnv p1("http_proxy", srv.base_url().c_str());
  ScopedEnv p2("HTTPS_PROXY", srv.base_url().c_str());
  ScopedEnv p3("ALL_PROXY", srv.base_url().c_str());
  ScopedEnv no1("no_proxy", std::nullopt);
  ScopedEnv no2("NO_PROXY", std::nullopt);
  const std::string p = std::to_string(origin.port()), p2nd = std::to_string(origin2.port());

  struct Case {
    std::string url;
    std::string body;  // the answer expected; "" = not proxied, whatever else happens
    std::vector<std::string> proxied;  // what reached the proxy
  };
  const Case cases[] = {
      {"http://127.0.0.2:" + p2nd + "/a", "direct /a", {}},
      {"http://[::ffff:127.0.0.1]:" + p + "/b", "direct /b", {}},
      {"http://[::ffff:7f00:2]:" + p2nd + "/c", "direct /c", {}},
      {"http://[0:0:0:0:0:ffff:127.0.0.2]:" + p2nd + "/d", "direct /d", {}},
      {"http://127.1:" + p + "/e", "direct /e", {}},
      {"http://sub.localhost:" + p + "/f", "direct /f", {}},
      {"http://LOCALHOST.:" + p + "/g", "", {}},  // may not resolve here: direct all the same
      {"http://[::1]:" + p + "/h", "", {}},      // nothing listens on ::1
      // Look-alikes are outside hosts.
      {"http://localhost.example/i", "via proxy", {"http://localhost.example/i"}},
      {"http://evillocalhost/n", "via proxy", {"http://evillocalhost/n"}},
      {"http://127.0.0.1.example/j", "via proxy", {"http://127.0.0.1.example/j"}},
      {"http://127.0.0.1@look.example/k", "via proxy", {"http://look.example/k"}},
      {"http://localhost:" + p + "@look.example/l", "via proxy", {"http://look.example/l"}},
      {"http://[::ffff:8.8.8.8]/m", "via proxy", {"http://[::ffff:8.8.8.8]/m"}},
      // Redirects: the proxy for the outside hop only.
      {"http://outside.corvane-test.invalid/to-loopback", "direct /landed",
       {"http://outside.corvane-test.invalid/to-loopback"}},
      {"http://127.0.0.1:" + p + "/to-outside", "via proxy",
       {"http://outside.corvane-test.invalid/page"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    {
      std::lock_guard l(m);
      // Emptied for each case, so the comparison below holds this case's requests alone, redirect
      // hops included.
      proxied.clear();
    }
    Request r = get(c.url);
    // Keeps a case with nothing listening from waiting long.
    r.connect_timeout = milliseconds(5000);
    auto res = fetch(r, CancelToken::none());
    if (!c.body.empty()) {
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(res->body, c.body);
    } else {
      // Whether it connects depends on the machine; what counts is that the proxy gave no answer,
      // which the list checked below confirms.
      EXPECT_FALSE(res && res->body == "via proxy");
    }
    std::lock_guard l(m);
    EXPECT_EQ(proxied, c.proxied);
  }
}

TEST(HttpTls, TrustedRootsCanBeGiven) {
  LoopbackServer tls({.tls = true});
  tls.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("over tls", "text/plain");
  });
  tls.start();
  Request r = get(tls.base_url() + "/x");
  // Without the test server's CA the certificate cannot be verified and the fetch must fail, so
  // the success afterwards is due to ca_file.
  auto untrusted = fetch(r, CancelToken::none());
  ASSERT_FALSE(untrusted);
  expect_failure(untrusted.error(), ErrorKind::Other, "certificate");
  r.ca_file = tls.ca_file();
  auto trusted = fetch(r, CancelToken::none());
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->body, "over tls");
}

// A request that asks for https only refuses an http address, the first or
// one it is redirected to, before anything is sent there; https hops go on.
TEST(HttpTls, HttpsOnlyHoldsOnEveryHop) {
  // Declared before the server, so it outlives the handler that writes to it.
  Seen plain_seen;
  LoopbackServer plain({.host = "127.0.0.2"});
  plain.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    plain_seen.record(req);
    res.set_content("plain", "text/plain");
  });
  plain.start();
  LoopbackServer tls({.tls = true});
  tls.server().Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.base_url() + "/x");
  });
  tls.server().Get("/to-tls", [&](const httplib::Request&, httplib::Response& res) {
    // A relative Location keeps the https scheme of the address it came from.
    res.set_redirect("/x");
  });
  tls.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("over tls", "text/plain");
  });
  tls.start();

  Request r = get(tls.base_url() + "/to-plain");
  r.ca_file = tls.ca_file();
  r.https_only = true;
  auto refused = fetch(r, CancelToken::none());
  ASSERT_FALSE(refused);
  // The text names the address that was refused, not the one first asked for.
  expect_failure(refused.error(), ErrorKind::Other, "redirect refused: " + plain.base_url());
  EXPECT_NE(refused.error().text.find("https only"), std::string::npos) << refused.error();
  r.url = plain.base_url() + "/x";
  auto first = fetch(r, CancelToken::none());
  ASSERT_FALSE(first);
  expect_failure(first.error(), ErrorKind::Other, "only https");
  // Covers both attempts above, the redirect and the direct address: neither sent a request to the
  // plain server.
  EXPECT_EQ(plain_seen.hit_count(), 0);

  r.url = tls.base_url() + "/to-tls";
  auto ok = fetch(r, CancelToken::none());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->body, "over tls");
  // Without the flag the same redirect is followed.
  r.url = tls.base_url() + "/to-plain";
  r.https_only = false;
  auto followed = fetch(r, CancelToken::none());
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->body, "plain");
}

TEST_F(HttpTest, BodyCapTruncatesAndMarks) {
  const std::string body(100, 'x');
  srv.server().Get("/body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  srv.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    serve_stream(res, 200, "text/plain",
                 {StreamStep::send(std::string(4096, 'y')), StreamStep::stall()});
  });
  srv.start();
  struct Case {
    std::size_t cap;
    std::size_t size;
    bool truncated;
  };
  // A cap equal to the body size loses nothing and is not marked, while 99 of 100 bytes is; 0
  // stands for no cap.
  for (const Case& c : {Case{10, 10, true}, Case{99, 99, true}, Case{100, 100, false},
                        Case{1000, 100, false}, Case{0, 100, false}}) {
    SCOPED_TRACE(c.cap);
    Request r = get(url("/body"));
    r.max_body_bytes = c.cap;
    auto res = fetch(r, CancelToken::none());
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->body, body.substr(0, c.size));
    EXPECT_EQ(res->body_truncated, c.truncated);
  }
  // The cap ends the read without waiting for a body that never ends.
  Request r = get(url("/endless"));
  // 4096 bytes arrive and then the stream stalls; the first 100 are kept and the fetch succeeds at
  // the cap.
  r.max_body_bytes = 100;
  auto t0 = SteadyClock::now();
  auto res = fetch(r, CancelToken::none());
  ASSERT_TRUE(res) << res.error();
  EXPECT_LT(ms_since(t0), 5000);  // the stall alone lasts 30 s
  EXPECT_EQ(res->body, std::string(100, 'y'));
  EXPECT_TRUE(res->body_truncated);
}

TEST_F(HttpTest, ReadAllKeepsItsBoundAndPassesErrorsOn) {
  const std::string body(100, 'x');
  srv.server().Get("/body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  srv.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    serve_stream(res, 200, "text/plain",
                 {StreamStep::send(std::string(4096, 'y')), StreamStep::stall()});
  });
  srv.server().Get("/drop", [](const httplib::Request&, httplib::Response& res) {
    serve_stream(
        res, 200, "text/plain",
        {StreamStep::send("part"), StreamStep::wait(milliseconds(20)), StreamStep::drop()});
  });
  srv.start();
  struct Case {
    const char* path;
    std::size_t max;
    std::optional<std::string> body;  // nullopt: an error
    const char* error_word;
    ErrorKind error_kind = ErrorKind::Other;
    // Set per case, as one has to run into its deadline. That error's kind is Deadline, but its
    // text still says timeout.
    milliseconds deadline = milliseconds(5000);
  };
  // A max of 0 reads without a bound, one smaller than the body cuts it and a larger one changes
  // nothing. A drop or a passed deadline gives the error and no partial body.
  const Case cases[] = {
      {"/body", 0, body, ""},
      {"/body", 10, body.substr(0, 10), ""},
      {"/body", 100, body, ""},
      {"/body", 1000, body, ""},
      // The bound ends a body that never ends, long before the deadline.
      {"/endless", 50, std::string(50, 'y'), ""},
      {"/drop", 0, std::nullopt, "reset", ErrorKind::Reset},
      // only the deadline ends it
      {"/endless", 0, std::nullopt, "timeout", ErrorKind::Deadline, milliseconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} max {}", c.path, c.max));
    auto s = Stream::open(get(url(c.path)), CancelToken::none());
    ASSERT_TRUE(s) << s.error();
    auto got = (*s)->read_all(deadline_in(c.deadline), CancelToken::none(), c.max);
    if (c.body) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.body);
    } else {
      ASSERT_FALSE(got);
      expect_failure(got.error(), c.error_kind, c.error_word);
    }
  }
}

TEST_F(HttpTest, SlowReaderKeepsBufferBoundedAndLosesNothing) {
  std::string big;
  // Eight-digit counters up to 8 MiB, so 1048576 of them. As no counter repeats, lost, doubled or
  // swapped data shows in the comparison.
  for (int i = 0; big.size() < (8u << 20); ++i) big += fmt::format("{:08d}", i);
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  srv.start();
  auto s = Stream::open(get(url("/big")), CancelToken::none());
  ASSERT_TRUE(s) << s.error();
  std::this_thread::sleep_for(milliseconds(200));  // the peer could send it all meanwhile
  std::vector<std::string> chunks;
  std::string got = read_stream(**s, &chunks);
  EXPECT_EQ(got.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 8 MiB; the size check before it
  // gives a readable hint.
  EXPECT_TRUE(got == big);
  // If more than 2 MiB had piled up into one chunk during the pause, this fails; the 8 MiB must
  // therefore take at least four chunks.
  for (const auto& c : chunks) EXPECT_LE(c.size(), 2u << 20);
  auto all = fetch(get(url("/big")), CancelToken::none());
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->body == big);
}

// Every way a transfer ends lets go of its connection and handles. The
// server is stopped before counting, so its side of each connection is
// closed too.
TEST(HttpHandles, EveryEndingClosesItsDescriptors) {
  // The first transfer sets up what libcurl keeps for the whole program.
  {
    LoopbackServer warm;
    warm.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("x", "text/plain");
    });
    warm.start();
    ASSERT_TRUE(fetch(get(warm.base_url() + "/"), CancelToken::none()));
  }
  // Taken after the first server is gone, so the set holds what stays open between transfers and
  // not that server's sockets.
  const auto before = fw::testing::open_descriptor_set();
  {
    LoopbackServer srv;
    srv.server().Get("/whole", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("whole", "text/plain");
    });
    srv.server().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      serve_stream(res, 200, "text/plain", {StreamStep::send("x"), StreamStep::stall()});
    });
    srv.server().Get("/drop", [](const httplib::Request&, httplib::Response& res) {
      serve_stream(res, 200, "text/plain", {StreamStep::send("x"), StreamStep::drop()});
    });
    srv.start();
    const std::string base = srv.base_url();
    // More than one round makes a descriptor kept per transfer add up.
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE(fetch(get(base + "/whole"), CancelToken::none()));
      EXPECT_FALSE(fetch(get(base + "/drop"), CancelToken::none()));
      Request limited = get(base + "/stall");
      // Two ways to end the same stall: a limit on the whole exchange here, and one on silence
      // below.
      limited.total_timeout = milliseconds(50);
      EXPECT_FALSE(fetch(limited, CancelToken::none()));
      Request idle = get(base + "/stall");
      idle.idle_timeout = milliseconds(50);
      EXPECT_FALSE(fetch(idle, CancelToken::none()));
      Request bad_header = get(base + "/whole");
      bad_header.headers = {{"X-A", "a\r\nb"}};
      EXPECT_FALSE(fetch(bad_header, CancelToken::none()));
      {  // a stream dropped mid-body, after a read that was cancelled
        auto s = Stream::open(get(base + "/stall"), CancelToken::none());
        ASSERT_TRUE(s) << s.error();
        auto first = (*s)->next_chunk(deadline_in(milliseconds(5000)), CancelToken::none());
        EXPECT_TRUE(first && *first);
        // A cancelled token makes the read fail; the stream then leaves its scope with the
        // transfer unfinished, so its destructor has to let go of the connection.
        CancelToken t;
        t.cancel();
        EXPECT_FALSE((*s)->next_chunk(deadline_in(milliseconds(1000)), t));
      }
    }
    srv.stop();
    // Nothing listens here any more: a refused connection.
    EXPECT_FALSE(fetch(get(base + "/whole"), CancelToken::none()));
  }
  // Checked outside the block, after the server and the streams have been destroyed.
  EXPECT_TRUE(fw::testing::opened_nothing_since(before));
}

TEST_F(HttpTest, ServerStopDoesNotWaitForAStalledStream) {
  srv.server().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    serve_stream(res, 200, "text/event-stream",
                 {StreamStep::send(sse_event("x")), StreamStep::stall(std::chrono::seconds(30))});
  });
  srv.start();
  auto s = Stream::open(get(url("/stall")), CancelToken::none());
  ASSERT_TRUE(s) << s.error();
  // Reading the first event makes sure that the handler is already inside its stream when stop is
  // called.
  auto first = (*s)->next_chunk(deadline_in(milliseconds(3000)), CancelToken::none());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "data: x\n\n");
  auto t0 = SteadyClock::now();
  srv.stop();  // the client is still connected, the stream stalled
  // Well under the 30 s stall, so stop has to interrupt the handler and not wait it out.
  EXPECT_LT(ms_since(t0), 2000);
  auto c = (*s)->next_chunk(deadline_in(milliseconds(3000)), CancelToken::none());
  ASSERT_FALSE(c);  // the body ended without its last chunk
  // The missing last chunk must come out as an error, or an answer cut short would pass for a
  // complete one.
  expect_failure(c.error(), ErrorKind::Reset, "reset");
}

}  // namespace
}  // namespace fw::http
