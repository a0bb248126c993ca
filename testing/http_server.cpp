#include "testing/http_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include "testing/eventually.h"

namespace fw::testing {

namespace {

// Long waits are taken in slices so the server's stop() and a departed client
// are noticed quickly: httplib checks both between provider calls.
constexpr std::chrono::milliseconds kSlice{5};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "LoopbackServer: %s\n", what);
  std::abort();
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("cannot add a certificate extension");
  X509_EXTENSION_free(ext);
}

// A self-signed P-256 certificate for the loopback names, valid for a day,
// written as PEM with its key.
void write_self_signed(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) die("cannot make a key");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost");
  if (X509_sign(cert, key, EVP_sha256()) == 0) die("cannot sign the certificate");
  FILE* c = std::fopen(cert_path.c_str(), "w");
  FILE* k = std::fopen(key_path.c_str(), "w");
  if (c == nullptr || k == nullptr || PEM_write_X509(c, cert) != 1 ||
      PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    die("cannot write the certificate");
  }
  std::fclose(c);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    cert_dir_ = std::make_unique<TempDir>("fw-tls");
    ca_file_ = cert_dir_->file("cert.pem");
    const std::string key = cert_dir_->file("key.pem");
    write_self_signed(ca_file_, key);
    server_ = std::make_unique<httplib::SSLServer>(ca_file_.c_str(), key.c_str());
    if (!server_->is_valid()) die("cannot set up TLS");
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Bounds how long an idle kept-alive connection can hold up stop().
  server_->set_keep_alive_timeout(1);
}

LoopbackServer::~LoopbackServer() {
  stop();
}

void LoopbackServer::start() {
  if (thread_.joinable()) return;
  port_ = server_->bind_to_any_port(options_.host);
  if (port_ <= 0) die(("cannot bind " + options_.host).c_str());
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  // A server that never starts listening fails its test instead of hanging it.
  if (!eventually([&] { return server_->is_running(); }, std::chrono::seconds(30),
                  std::chrono::milliseconds(1))) {
    die(("cannot listen on " + options_.host).c_str());
  }
}

void LoopbackServer::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::base_url() const {
  return (options_.tls ? "https://" : "http://") + options_.host + ":" + std::to_string(port_);
}

namespace {

// Plays the steps one provider call at a time. A call that has nothing to
// write returns true without writing, so httplib re-checks that the client is
// still there and the server is not stopping before calling again.
struct StreamPlayer {
  std::vector<StreamStep> steps;
  bool close_at_end = false;  // a body without framing ends with the connection
  std::size_t index = 0;
  bool step_started = false;
  std::chrono::steady_clock::time_point step_end{};

  bool operator()(httplib::DataSink& sink) {
    if (index >= steps.size()) {
      if (close_at_end) return false;  // httplib would keep the connection open
      sink.done();
      return true;
    }
    StreamStep& step = steps[index];
    switch (step.kind) {
      case StreamStep::Kind::Send: {
        ++index;
        // An empty write would end httplib's chunk loop early.
        if (step.bytes.empty()) return true;
        return sink.write(step.bytes.data(), step.bytes.size());
      }
      case StreamStep::Kind::Pause:
      case StreamStep::Kind::Stall: {
        auto now = std::chrono::steady_clock::now();
        if (!step_started) {
          step_started = true;
          step_end = now + step.pause;
        }
        if (now >= step_end || (step.release && step.release->load())) {
          step_started = false;
          if (step.kind == StreamStep::Kind::Stall) {
            // A stall ends the body where it stands.
            index = steps.size();
          } else {
            ++index;
          }
          return true;
        }
        if (sink.is_writable && !sink.is_writable()) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kSlice, step_end - now));
        return true;
      }
      case StreamStep::Kind::Drop:
        // false makes httplib abandon the response and close the socket
        // without the terminating chunk.
        return false;
    }
    return false;
  }
};

}  // namespace

void serve_stream(httplib::Response& res, int status, std::string content_type,
                  std::vector<StreamStep> steps, BodyEnd end) {
  res.status = status;
  auto player = std::make_shared<StreamPlayer>();
  player->steps = std::move(steps);
  player->close_at_end = end == BodyEnd::Close;
  auto play = [player](std::size_t /*offset*/, httplib::DataSink& sink) { return (*player)(sink); };
  if (end == BodyEnd::Chunked) {
    res.set_chunked_content_provider(content_type, std::move(play));
  } else {
    res.set_header("Connection", "close");
    res.set_content_provider(content_type, std::move(play));
  }
}

std::string sse_event(const std::string& payload, bool crlf) {
  return "data: " + payload + (crlf ? "\r\n\r\n" : "\n\n");
}

}  // namespace fw::testing
