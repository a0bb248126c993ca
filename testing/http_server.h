// Loopback HTTP server for tests, on cpp-httplib: binds 127.0.0.1 (or another
// address of 127/8) on an ephemeral port and serves on its own thread, plain
// or over TLS with a self-signed certificate of its own. Fakes of outside
// services (model service, AI service, web pages, node service, file server)
// are built on it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "testing/temp_dir.h"

namespace fw::testing {

class LoopbackServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // any address of 127/8 (Linux routes it all to lo)
    // TLS with a fresh self-signed certificate for 127.0.0.1, 127.0.0.2 and
    // localhost; a client trusts it through ca_file().
    bool tls = false;
  };
  LoopbackServer();
  explicit LoopbackServer(Options options);
  ~LoopbackServer();  // stops and joins
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register routes on this before start().
  httplib::Server& server() { return *server_; }

  void start();  // returns once the port is bound and the server listens
  void stop();
  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>" ("https://..." with TLS)
  // The PEM file of the TLS certificate ("" without TLS).
  const std::string& ca_file() const { return ca_file_; }

 private:
  Options options_;
  std::unique_ptr<TempDir> cert_dir_;  // the certificate and its key (TLS only)
  std::string ca_file_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// One step of a scripted streamed body.
struct StreamStep {
  enum class Kind {
    Send,   // write `bytes`
    Pause,  // wait `pause` (or until `release` is set, when there is one), then go on
    Stall,  // send nothing more until the client goes away (or `pause` passes), then end
    Drop,   // close the connection at once, mid-body
  };
  Kind kind = Kind::Send;
  std::string bytes;
  std::chrono::milliseconds pause{0};
  std::shared_ptr<const std::atomic<bool>> release;  // a Pause ends early once this is set

  static StreamStep send(std::string b) { return {Kind::Send, std::move(b), {}}; }
  static StreamStep wait(std::chrono::milliseconds d) { return {Kind::Pause, {}, d}; }
  static StreamStep hold(std::shared_ptr<const std::atomic<bool>> release,
                         std::chrono::milliseconds max) {
    return {Kind::Pause, {}, max, std::move(release)};
  }
  static StreamStep stall(std::chrono::milliseconds max = std::chrono::seconds(30)) {
    return {Kind::Stall, {}, max};
  }
  static StreamStep drop() { return {Kind::Drop, {}, {}}; }
};

// How a streamed body marks its end: chunked framing, or no framing at all
// (no length: the connection closes after the last step, so a Drop looks
// like the end).
enum class BodyEnd { Chunked, Close };

// Answers res with a body that plays the steps in order.
void serve_stream(httplib::Response& res, int status, std::string content_type,
                  std::vector<StreamStep> steps, BodyEnd end = BodyEnd::Chunked);

// Server-sent event framing helpers: "data: <payload>\n\n" (or "\r\n\r\n").
std::string sse_event(const std::string& payload, bool crlf = false);

}  // namespace fw::testing
