/*
 * Runs HTTP exchanges on libcurl, either as a stream read piece by piece or as one whole response.
 * Stream::open validates the request, then makes a fresh Impl for each hop: configure sets up its
 * curl handles, and drive runs the transfer on the caller's thread until the head is in. curl's
 * callbacks fill the Impl's headers and buffer; next_chunk hands the buffer out and drives again
 * once it is empty, so the transfer stands still between calls. fetch and read_all are loops over
 * next_chunk. A failed transfer is kept in the Impl as an Error for open or next_chunk to report,
 * and a cancel from another thread reaches a waiting poll through the shared Waker.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <ostream>

#include "base/fs.h"
#include "base/number.h"

namespace fw::http {

namespace {

Error make_error(ErrorKind kind, std::string text) {
  return Error{kind, std::move(text)};
}

std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(make_error(kind, std::move(text)));
}

// Body bytes held for the caller before the transfer is paused; keeps memory
// bounded when the caller reads slower than the peer sends.
constexpr std::size_t kMaxBuffered = 1 << 20;
// Upper bound of one poll; a cancel wakes the poll earlier.
constexpr int kPollSliceMs = 100;

// call_once makes a second thread wait until the first has finished the set-up, so no handle is
// created while curl is still initialising. Stream::open calls this before it touches curl.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compares ASCII letters without regard to case and other bytes exactly. It does not consult the
// locale, so header names and schemes match the same way under any locale setting.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = static_cast<unsigned char>(a[i]);
    auto lb = static_cast<unsigned char>(b[i]);
    if (la >= 'A' && la <= 'Z') la = static_cast<unsigned char>(la - 'A' + 'a');
    if (lb >= 'A' && lb <= 'Z') lb = static_cast<unsigned char>(lb - 'A' + 'a');
    if (la != lb) return false;
  }
  return true;
}

// Gives a copy of the first match's value, so with a repeated header such as Set-Cookie the later
// ones are found only by walking the list. An empty value is still a match and differs from
// nullopt.
std::optional<std::string> find_header(const Headers& hs, std::string_view name) {
  for (const auto& [k, v] : hs) {
    if (ieq(k, name)) return v;
  }
  return std::nullopt;
}

// The length 3 is spelled out because the literal holds a NUL, which would otherwise end the set
// after CR and LF.
bool has_control(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Cuts blanks and tabs at both ends, and line ends at the back only. It returns a view into s, so
// the caller copies it if it must outlive s.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// Splits a URL with curl's own parser, so the checks here see the same host that curl will connect
// to. Nullopt means the URL did not parse; a part that cannot be read stays an empty string.
std::optional<UrlParts> parse_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  // Schemes that curl does not support are let through here, so that validate and follow can
  // refuse them with their own text instead of a parse error.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    UrlParts p;
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      p.scheme = part;
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      p.host = part;
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      p.port = part;
      curl_free(part);
    }
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

// Every spelling of this machine's loopback, as the URL parser gives the host:
// 127.0.0.0/8 (the parser writes other IPv4 forms as dotted quads), ::1 and
// the IPv4-mapped ::ffff:127.0.0.0/104 in brackets, and localhost with its
// subdomains, a final dot allowed. "localhost.example" is another host.
bool loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string v6(host.substr(1, host.size() - 2));
    // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1" before it is parsed.
    if (auto zone = v6.find('%'); zone != std::string::npos) v6.resize(zone);
    in6_addr a{};
    if (::inet_pton(AF_INET6, v6.c_str(), &a) != 1) return false;
    // In a mapped address the IPv4 part is the last four of the 16 bytes, so byte 12 is its first
    // number: 127 in ::ffff:127.0.0.1.
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  const std::string v4(host);
  in_addr a{};
  if (::inet_pton(AF_INET, v4.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  constexpr std::string_view kLocal = "localhost";
  if (name.size() < kLocal.size()) return false;
  const std::string_view tail = name.substr(name.size() - kLocal.size());
  // The character before the tail must be a dot: "api.localhost" has one at index 3 and matches,
  // while "notlocalhost" has a "t" there and does not.
  return ieq(tail, kLocal) &&
         (name.size() == kLocal.size() || name[name.size() - kLocal.size() - 1] == '.');
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return ieq(a.scheme, b.scheme) && ieq(a.host, b.host) && a.port == b.port;
}

// Wakes a poll from a cancelling thread. The multi handle pointer is cleared
// under the lock before the handle is freed, so a late cancel callback never
// touches a freed handle.
struct Waker {
  std::mutex m;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(m);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

}  // namespace

// The state of one hop's transfer. curl keeps raw pointers to it and to errbuf, so an Impl must
// stay at one address from configure on; moving the unique_ptr that owns it is fine.
struct Stream::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  Millis total_timeout{0};  // of the whole exchange, for texts
  // Zero turns the idle check in drive off.
  Millis idle_timeout{0};
  std::string request_url;  // this hop's

  // Response head. A block ends with a blank line; it is the final one unless
  // it is an interim (1xx) reply. Redirects are followed by open(), one hop
  // per transfer, so a redirect's head is a final one here.
  int status = 0;
  Headers headers;
  bool head_complete = false;

  std::string buffer;  // body bytes not yet handed out
  // Set when on_body refuses bytes because the buffer is full; next_chunk clears it and tells curl
  // to go on.
  bool paused = false;
  bool body_started = false;
  // The arrival time of the latest header line or body block, from which drive measures idle time.
  clock::MonoTime last_byte{};

  bool finished = false;
  std::optional<Error> error;  // set when the transfer ended in failure

  // The order matters. The waker is cut off first, so no other thread can reach the multi handle;
  // the easy handle leaves the multi before it is freed; the form parts and header list go after
  // the easy handle that refers to them; the multi handle goes last. The null checks let this also
  // clean up an Impl that configure left half built.
  ~Impl() {
    {
      std::lock_guard lock(waker->m);
      waker->multi = nullptr;
    }
    // finish may have removed the handle already; curl accepts a second removal without harm.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (mime != nullptr) curl_mime_free(mime);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // curl calls this once per header line, with the status line and the closing blank line among
  // them. Returning anything but the full length would make curl abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::size_t len = size * n;
    impl->last_byte = std::chrono::steady_clock::now();
    impl->header_line(std::string_view(data, len));
    return len;
  }

  // Builds the head line by line: a status line starts a new block, a blank line ends it, and the
  // others add to headers.
  void header_line(std::string_view raw) {
    if (head_complete) return;  // trailers
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line discards the block before it, so the headers of a 103 reply do not mix
      // with those of the 200 that follows.
      headers.clear();
      status = 0;
      // The code is the three characters after the first blank: "HTTP/1.1 200 OK" has it at index
      // 8 and gives 200, "HTTP/2 204" has it at index 6 and gives 204. A code that cannot be
      // parsed leaves 0.
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // At most three digits, so the value fits; anything else is no status.
        status = static_cast<int>(parse_unsigned(line.substr(sp + 1, 3)).value_or(0));
      }
      return;
    }
    if (line.empty()) {
      // Without a readable status the block does not count as a head, and more lines are awaited.
      if (status == 0) return;
      // 101 counts as final although it is a 1xx code, because after it the connection leaves HTTP
      // and no further status line comes.
      bool interim = status >= 100 && status < 200 && status != 101;
      if (!interim) head_complete = true;
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      // obsolete line folding: continues the previous value
      auto& v = headers.back().second;
      v += ' ';
      v += trim_ows(line);
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(line.substr(0, colon));
    headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::size_t len = size * n;
    // The size is tested before the append, so the buffer can pass the limit by one block: with
    // 1048575 bytes held, the next block is still taken whole and the one after it is refused.
    if (impl->buffer.size() >= kMaxBuffered) {
      // curl keeps these bytes and hands them again after unpausing
      impl->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Body bytes prove that the head is over, even if no blank line with a readable status ended
    // it.
    impl->head_complete = true;
    impl->body_started = true;
    impl->last_byte = std::chrono::steady_clock::now();
    impl->buffer.append(data, len);
    return len;
  }

  // The address for error texts. curl's effective URL is preferred, this hop's own URL is the
  // fallback, and "?" stands in when neither can be parsed.
  std::string host_port() const {
    char* eff = nullptr;
    std::string url = request_url;
    if (easy != nullptr && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK &&
        eff != nullptr) {
      url = eff;
    }
    auto p = parse_url(url);
    if (!p) return "?";
    if (p->host.find(':') != std::string::npos) return fmt::format("[{}]:{}", p->host, p->port);
    return fmt::format("{}:{}", p->host, p->port);
  }

  // curl writes its message into errbuf through CURLOPT_ERRORBUFFER. It is empty when curl had
  // nothing to add.
  std::string detail() const {
    std::string_view d(errbuf.data());
    return std::string(trim_ows(d));
  }

  // Our own text for a failed transfer, so curl's text never stands alone;
  // the kind says what happened.
  Error describe(CURLcode code) const {
    using K = ErrorKind;
    const char* where = head_complete ? "while reading body" : "before response";
    // Must run while the easy handle is alive, since several cases ask it for the system error,
    // the connect time or the address.
    switch (code) {
      case CURLE_COULDNT_CONNECT: {
        // curl gives one code for all failed connects; the errno behind it tells a refusal from,
        // say, an unreachable network. It is 0 when no system error was recorded, and then curl's
        // own text is used.
        long os_err = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_err);
        if (os_err == ECONNREFUSED) {
          return make_error(
              K::Connection,
              fmt::format("error sending request: connection refused ({})", host_port()));
        }
        return make_error(
            K::Connection,
            fmt::format("error sending request: connection failed ({}): {}", host_port(),
                        os_err != 0 ? fs::errno_text(static_cast<int>(os_err)) : detail()));
      }
      case CURLE_COULDNT_RESOLVE_HOST:
        return make_error(
            K::Connection,
            fmt::format("error sending request: connection failed, cannot resolve host ({})",
                        host_port()));
      case CURLE_COULDNT_RESOLVE_PROXY:
        return make_error(K::Connection,
                          "error sending request: connection failed, cannot resolve proxy");
      case CURLE_OPERATION_TIMEDOUT: {
        if (!head_complete) {
          // The connect time stays 0 until a connection is made, so 0 here means that the time ran
          // out while still connecting, whichever limit ended it. Otherwise the text names the
          // limit of the whole exchange.
          curl_off_t connect_us = 0;
          curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
          if (connect_us == 0) {
            return make_error(
                K::Timeout,
                fmt::format("error sending request: connection timeout ({})", host_port()));
          }
        }
        return make_error(K::Timeout, fmt::format("request timeout: exchange exceeded {} ms {}",
                                                  total_timeout.count(), where));
      }
      // These codes mean that the peer or the network broke off an exchange already under way.
      // They share the kind Reset, and the text tells whether the head had arrived.
      case CURLE_RECV_ERROR:
      case CURLE_PARTIAL_FILE:
      case CURLE_HTTP2_STREAM:
      case CURLE_HTTP2:
        return make_error(K::Reset, fmt::format("connection reset {}", where));
      case CURLE_GOT_NOTHING:
        return make_error(K::Reset, "connection reset before response: server sent nothing");
      case CURLE_SEND_ERROR:
        return make_error(K::Reset, "connection reset while sending request");
      case CURLE_UNSUPPORTED_PROTOCOL:
        return make_error(K::Other, "error sending request: only http and https URLs are allowed");
      case CURLE_TOO_MANY_REDIRECTS:
        return make_error(K::Other, "too many redirects");
      case CURLE_URL_MALFORMAT:
        return make_error(K::Other, fmt::format("invalid URL: {}", detail()));
      case CURLE_SSL_CONNECT_ERROR:
        // The handshake is part of connecting.
        return make_error(K::Connection,
                          fmt::format("error sending request: TLS connection failed ({}): {}",
                                      host_port(), detail()));
      // A rejected certificate gets the kind Other, unlike a failed handshake above, so that code
      // looking at the kind can tell the two apart.
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return make_error(
            K::Other, fmt::format("error sending request: TLS certificate check failed ({}): {}",
                                  host_port(), detail()));
      case CURLE_WEIRD_SERVER_REPLY:
        return make_error(K::Other,
                          fmt::format("invalid response from server {}: {}", where, detail()));
      case CURLE_BAD_CONTENT_ENCODING:
        return make_error(K::Other, fmt::format("error decoding response body: {}", detail()));
      default:
        return make_error(K::Other, fmt::format("request failed {}: {} ({})", where,
                                                curl_easy_strerror(code), detail()));
    }
  }

  // Ok means that the condition holds or that the transfer is over, even by failure, so callers
  // check head_complete, the buffer or error afterwards. Deadline and Cancelled leave the transfer
  // unfinished, and a later drive can carry on with it.
  enum class Drive { Ok, Deadline, Cancelled };

  // Runs the transfer on the calling thread until pred() holds or the
  // transfer ends, the deadline passes or the token is cancelled.
  template <typename Pred>
  Drive drive(Pred pred, clock::MonoTime deadline, const CancelToken& token) {
    // The callback holds its own reference to the Waker and not to the Impl, so a cancel that
    // arrives late still finds a live mutex.
    auto waker_ref = waker;
    CancelRegistration reg = token.on_cancel([waker_ref] { waker_ref->wake(); });
    const auto wait_start = std::chrono::steady_clock::now();
    while (true) {
      if (token.is_cancelled()) return Drive::Cancelled;
      int running = 0;
      // Does what can be done without blocking, and runs on_header and on_body from inside this
      // call. It comes before the deadline check, so data that is already there is taken even when
      // the deadline has passed.
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        finish(make_error(ErrorKind::Other,
                          fmt::format("request failed: {}", curl_multi_strerror(mc))));
        return Drive::Ok;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          // Copied out before finish is called, since removing the handle from the multi
          // invalidates the message.
          CURLcode rc = msg->data.result;
          if (rc == CURLE_OK) {
            // A finished transfer has no more head to wait for, so open stops waiting even if no
            // blank line completed it.
            head_complete = true;
            finish(std::nullopt);
          } else {
            finish(describe(rc));
          }
        }
      }
      if (finished || pred()) return Drive::Ok;
      auto now = std::chrono::steady_clock::now();
      if (idle_timeout.count() > 0) {
        // Idle time starts no earlier than this call. If the last byte came 30 s ago because the
        // caller was busy, an idle limit of 10 s still gives the peer its full 10 s from now.
        auto idle_from = std::max(last_byte, wait_start);
        if (now - idle_from >= idle_timeout) {
          finish(make_error(ErrorKind::Timeout, fmt::format("stream timeout: no data for {} ms",
                                                            idle_timeout.count())));
          return Drive::Ok;
        }
      }
      if (now >= deadline) return Drive::Deadline;
      auto wait = std::chrono::duration_cast<Millis>(deadline - now);
      if (idle_timeout.count() > 0) {
        auto idle_left = std::chrono::duration_cast<Millis>(std::max(last_byte, wait_start) +
                                                            idle_timeout - now);
        wait = std::min(wait, idle_left);
      }
      // The cast to milliseconds rounds down, so 1 is added: with 0.4 ms left the poll waits 1 ms
      // instead of spinning on 0. A wait of 5000 ms is cut to the 100 ms slice, after which the
      // token and both limits are checked again.
      int wait_ms = static_cast<int>(std::clamp<long long>(wait.count() + 1, 1, kPollSliceMs));
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  // Ends the transfer, with nullopt for success. The easy handle leaves the multi but is not
  // freed, so status, length and URL can still be asked of it. Buffered bytes stay for next_chunk.
  void finish(std::optional<Error> err) {
    finished = true;
    error = std::move(err);
    if (easy != nullptr) curl_multi_remove_handle(multi, easy);
  }
};

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.text;
}

std::optional<std::string> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

// Works on bytes, so UTF-8 text is escaped byte by byte: a blank becomes "%20", "/" becomes "%2F"
// and "é" becomes "%C3%A9". Dots stay as they are in "v1.2", but a text that is just "." or ".."
// has them escaped, because plain ones are steps within a path.
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dot_segment = text == "." || text == "..";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: as a negative char, c >> 4 would index outside kHex. With 0xC3 the
  // two digits are 12 and 3, giving "C3".
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
                            (c == '.' && !dot_segment);
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Gives "404 Not Found" for a listed code and just the number, such as "599", for one that is not
// in the table.
std::string status_text(int code) {
  static constexpr std::pair<int, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, phrase] : kPhrases) {
    if (c == code) return fmt::format("{} {}", code, phrase);
  }
  return std::to_string(code);
}

// The first Content-Type found is overwritten in place, keeping its position and spelling; one is
// added when there is none. The multipart list is left alone, and configure sends it in preference
// to body when it is not empty.
void set_json_body(Request& r, std::string body) {
  r.body = std::move(body);
  for (auto& [k, v] : r.headers) {
    if (ieq(k, "content-type")) {
      v = "application/json";
      return;
    }
  }
  r.headers.emplace_back("Content-Type", "application/json");
}

namespace {

// The request's own checks, made once before anything is sent.
std::expected<UrlParts, Error> validate(const Request& req) {
  for (const auto& [k, v] : req.headers) {
    // configure joins name and value into one C string. A CR or LF would split it into two
    // headers, a NUL would cut it short, and a colon in the name would move the border between
    // name and value.
    if (k.empty() || has_control(k) || k.find(':') != std::string::npos ||
        k.find(' ') != std::string::npos) {
      return fail(ErrorKind::Other,
                  "invalid header name: must be a non-empty token without CR, LF, "
                  "NUL, colon or blank");
    }
    if (has_control(v)) {
      return fail(ErrorKind::Other,
                  fmt::format("invalid header value for {}: CR, LF and NUL are not allowed", k));
    }
  }
  // The method can go into the request line as it is, where a blank would end it early.
  if (req.method.empty() || has_control(req.method) || req.method.find(' ') != std::string::npos) {
    return fail(ErrorKind::Other, "invalid request method");
  }
  auto parts = parse_url(req.url);
  if (!parts) return fail(ErrorKind::Other, "invalid URL: cannot parse");
  if (!ieq(parts->scheme, "http") && !ieq(parts->scheme, "https")) {
    return fail(ErrorKind::Other, "error sending request: only http and https URLs are allowed");
  }
  if (req.https_only && !ieq(parts->scheme, "https")) {
    return fail(ErrorKind::Other,
                "error sending request: only https URLs are allowed for this request");
  }
  // Both ends are inclusive, so 5 to 5 is a valid range of one byte and 10 to 5 is refused.
  // Without an end the range is open.
  if (req.range && req.range->second && *req.range->second < req.range->first) {
    return fail(ErrorKind::Other, "invalid range: end before start");
  }
  return *parts;
}

// One transfer of the exchange: the request, or a redirect followed.
struct Hop {
  std::string method;
  std::string url;
  UrlParts parts;
  bool body_dropped = false;         // a redirect turned the request into a GET
  bool same_origin_as_first = true;  // Authorization and Cookie go along
};

// Whether a redirect is one to follow, and where to: curl resolves the
// Location against this hop's URL (as it would when following itself).
std::optional<std::string> redirect_target(const Stream::Impl& s) {
  // 304 is not a redirect to an address, and 305 is not followed. For these and for other codes
  // the reply goes to the caller as it is.
  switch (s.status) {
    case 300:
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      break;
    default:
      return std::nullopt;
  }
  char* to = nullptr;
  // The text belongs to the easy handle, which is freed with this hop's Impl, so it is copied into
  // the result.
  if (curl_easy_getinfo(s.easy, CURLINFO_REDIRECT_URL, &to) != CURLE_OK || to == nullptr) {
    return std::nullopt;
  }
  return std::string(to);
}

// The next hop after a redirect to `target`, or the refusal. 301 and 302
// turn a POST into a GET, 303 everything but HEAD; 307 and 308 keep the
// method and the body.
std::expected<Hop, Error> follow(const Request& req, const UrlParts& first, const Hop& from,
                                 int status, std::string target) {
  auto parts = parse_url(target);
  if (!parts) return fail(ErrorKind::Other, "redirect refused: the address cannot be parsed");
  const bool https = ieq(parts->scheme, "https");
  if (!https && !ieq(parts->scheme, "http")) {
    return fail(ErrorKind::Other, "redirect refused: only http and https are allowed");
  }
  if (req.https_only && !https) {
    return fail(ErrorKind::Other,
                fmt::format("redirect refused: {}://{}:{} is not https, and this request allows "
                            "https only",
                            parts->scheme, parts->host, parts->port));
  }
  // Starting from a copy keeps body_dropped set once a redirect has dropped the body: a 307 after
  // a 303 does not bring it back.
  Hop next = from;
  next.url = std::move(target);
  next.parts = std::move(*parts);
  // The comparison is with the first URL, not with the hop before. Going from A to B to A, the
  // credentials are left out at B and sent again at A.
  next.same_origin_as_first = same_origin(first, next.parts);
  // So a PUT stays a PUT on 302 but becomes a GET on 303, and a HEAD stays a HEAD on all of them.
  const bool to_get = status == 303 ? from.method != "HEAD"
                                    : (status == 301 || status == 302) && from.method == "POST";
  if (to_get) {
    next.method = "GET";
    next.body_dropped = true;
  }
  return next;
}

// Prepares one hop's transfer without sending anything; the first drive does that. On failure the
// Impl is left partly filled, and its destructor frees what was made.
std::expected<void, Error> configure(Stream::Impl& s, const Request& req, const Hop& hop,
                                     Millis total_left) {
  s.easy = curl_easy_init();
  s.multi = curl_multi_init();
  if (s.easy == nullptr || s.multi == nullptr) {
    return fail(ErrorKind::Setup, "HTTP client could not be created");
  }
  // Set without the lock, because no other thread knows this Waker until drive registers its
  // callback.
  s.waker->multi = s.multi;
  s.request_url = hop.url;
  s.total_timeout = req.total_timeout;
  s.idle_timeout = req.idle_timeout;

  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf.data());
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // curl itself is limited to the same schemes that validate and follow accept.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
  // Redirects are followed by open(), one transfer per hop, so that the
  // rules below are decided for each hop's own address.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's answer to CONNECT would otherwise reach on_header, where its 200 and blank line
  // would pass for the final head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The proxies of the environment are for the outside: a proxy asked for a
  // loopback address answers for its own machine, not this one. The empty
  // text turns every proxy off for this hop; other hops keep the
  // environment's proxies and its no_proxy list.
  if (loopback_host(hop.parts.host)) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (req.total_timeout.count() > 0) {
    // What is left of the exchange's limit after the hops before this one.
    const long left_ms = static_cast<long>(std::max<Millis::rep>(total_left.count(), 1));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, left_ms);
  }
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  if (!req.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
    // Turns off the default certificate folder, so that it adds nothing to what ca_file holds.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Stream::Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Stream::Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);

  bool has_expect = false;
  for (const auto& [k, v] : req.headers) {
    // Credentials stay with the origin they were meant for.
    if (!hop.same_origin_as_first && (ieq(k, "authorization") || ieq(k, "cookie"))) continue;
    // The header describes a body that is no longer sent.
    if (hop.body_dropped && ieq(k, "content-type")) continue;
    if (ieq(k, "expect")) has_expect = true;
    // "Name;" is curl's form for a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    s.header_list = curl_slist_append(s.header_list, line.c_str());
  }
  // No 100-continue round trip: it only adds a delay with servers that ignore it.
  if (!has_expect) s.header_list = curl_slist_append(s.header_list, "Expect:");
  // curl does not copy this list, so it lives in the Impl until after the easy handle is freed.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.header_list);

  if (req.range) {
    // Gives "0-499" for a range with an end and "500-" for the rest of the file from byte 500.
    std::string r = req.range->second ? fmt::format("{}-{}", req.range->first, *req.range->second)
                                      : fmt::format("{}-", req.range->first);
    curl_easy_setopt(e, CURLOPT_RANGE, r.c_str());  // curl copies strings
  }

  // Lets body be a reference in both cases, so that the request's body is not copied here.
  static const std::string kNoBody;
  const std::string& body = hop.body_dropped ? kNoBody : req.body;
  // The order of the branches decides what is sent: form parts win over body, a GET with a body
  // goes to the post branch under its own name, and a HEAD is sent without its body.
  if (!hop.body_dropped && !req.multipart.empty()) {
    s.mime = curl_mime_init(e);
    for (const auto& p : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(s.mime);
      curl_mime_name(part, p.name.c_str());
      // The length is passed along, so part data may hold NUL bytes. curl makes its own copy.
      curl_mime_data(part, p.data.data(), p.data.size());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, s.mime);
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET" && body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    // Besides naming the method, this tells curl not to wait for a body, which a reply to HEAD
    // does not have even when it states a length.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "POST" || !body.empty()) {
    // The size must be set before COPYPOSTFIELDS: curl copies that many bytes, and without it
    // would stop at the first NUL. A POST with an empty body comes this way too and sends a length
    // of 0.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else {
    // A method without a body, such as DELETE: only the name in the request line changes.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  CURLMcode mc = curl_multi_add_handle(s.multi, e);
  if (mc != CURLM_OK) {
    return fail(ErrorKind::Setup,
                fmt::format("HTTP client could not start: {}", curl_multi_strerror(mc)));
  }
  s.last_byte = std::chrono::steady_clock::now();
  return {};
}

}  // namespace

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
Stream::~Stream() = default;

// Returns once the final head is in, with the body still to be read through next_chunk. Each hop
// gets new curl handles, and those of a followed redirect are freed at the end of its round
// together with any unread body.
std::expected<std::unique_ptr<Stream>, Error> Stream::open(const Request& req,
                                                           const CancelToken& token) {
  global_init();
  auto first = validate(req);
  if (!first) return std::unexpected(first.error());
  Hop hop{req.method, req.url, *first};
  const auto started = std::chrono::steady_clock::now();
  for (int redirects = 0;; ++redirects) {
    Millis left = req.total_timeout;
    if (req.total_timeout.count() > 0) {
      // The limit covers all hops together: with 5000 ms in total and 1200 ms already spent, the
      // next hop gets 3800 ms.
      left -= std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) {
        return fail(ErrorKind::Timeout,
                    fmt::format("request timeout: exchange exceeded {} ms before response",
                                req.total_timeout.count()));
      }
    }
    auto impl = std::make_unique<Impl>();
    if (auto ok = configure(*impl, req, hop, left); !ok) return std::unexpected(ok.error());
    Impl& s = *impl;
    auto r = s.drive([&s] { return s.head_complete; }, deadline_in(kForever), token);
    if (r == Impl::Drive::Cancelled) return fail(ErrorKind::Cancelled, kCancelledText);
    if (r == Impl::Drive::Deadline) return fail(ErrorKind::Deadline, kDeadlineText);
    // An error after a complete head belongs to the body: next_chunk reports it.
    if (!s.head_complete) {
      return std::unexpected(
          s.error.value_or(make_error(ErrorKind::Other, "no response from server")));
    }
    long code = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &code);
    // The code that curl reports takes precedence; the one header_line parsed stays when curl has
    // none.
    if (code != 0) s.status = static_cast<int>(code);
    // With max_redirects at 0 redirects are not looked at, and a 302 is returned like any other
    // reply.
    auto target = req.max_redirects > 0 ? redirect_target(s) : std::nullopt;
    if (!target) return std::unique_ptr<Stream>(new Stream(std::move(impl)));
    // With max_redirects at 2, the replies seen at counts 0 and 1 are followed, and a third
    // redirect at count 2 is refused.
    if (redirects >= req.max_redirects) return fail(ErrorKind::Other, "too many redirects");
    auto next = follow(req, *first, hop, s.status, std::move(*target));
    if (!next) return std::unexpected(next.error());
    hop = std::move(*next);
  }
}

int Stream::status() const {
  return impl_->status;
}
const Headers& Stream::headers() const {
  return impl_->headers;
}
std::optional<std::string> Stream::header(std::string_view name) const {
  return find_header(impl_->headers, name);
}

// curl reports -1 when the length is unknown, as with a chunked body, and that becomes nullopt. A
// result of 0 is a known empty body.
std::optional<std::uint64_t> Stream::content_length() const {
  curl_off_t len = -1;
  if (curl_easy_getinfo(impl_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK ||
      len < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(len);
}

// True when nothing but the closing of the connection marks the end of the body, so that a body
// cut short looks the same as a complete one. HTTP/2 and later frame their bodies, so the question
// arises for 1.0 and 1.1.
bool Stream::delimited_by_close() const {
  long version = 0;
  curl_easy_getinfo(impl_->easy, CURLINFO_HTTP_VERSION, &version);
  if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return false;
  const int st = impl_->status;
  if ((st >= 100 && st < 200) || st == 204 || st == 304) return false;  // no body at all
  if (header("Content-Length")) return false;
  if (auto te = header("Transfer-Encoding")) {
    std::string lower = *te;
    // Transfer codings are case-insensitive, so "Chunked" has to match as well.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("chunked") != std::string::npos) return false;
  }
  return true;
}

// Since each hop is a transfer of its own, this is the address of the last hop, after any
// redirects.
std::string Stream::effective_url() const {
  char* eff = nullptr;
  if (curl_easy_getinfo(impl_->easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) return eff;
  return impl_->request_url;
}

// Returns bytes, nullopt at the end of the body, or an error. Bytes already buffered come first,
// even with a cancelled token or a failed transfer; the error follows once they are gone and is
// repeated on later calls. A missed deadline does not end the stream, so the caller may ask again.
std::expected<std::optional<std::string>, Error> Stream::next_chunk(clock::MonoTime deadline,
                                                                    const CancelToken& token) {
  Impl& s = *impl_;
  auto take = [&s]() -> std::optional<std::string> {
    if (s.buffer.empty()) return std::nullopt;
    std::string out = std::move(s.buffer);
    // A moved-from string has no defined content, and on_body and the condition below rely on an
    // empty buffer.
    s.buffer.clear();
    if (s.paused && !s.finished) {
      // Cleared before curl goes on, because the call below can run on_body at once, and that may
      // set it again.
      s.paused = false;
      // May deliver the held bytes at once, into the now empty buffer.
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
    }
    return out;
  };
  if (auto out = take()) return out;
  if (!s.finished) {
    auto r = s.drive([&s] { return !s.buffer.empty(); }, deadline, token);
    if (r == Impl::Drive::Cancelled) return fail(ErrorKind::Cancelled, kCancelledText);
    if (r == Impl::Drive::Deadline) return fail(ErrorKind::Deadline, kDeadlineText);
    if (auto out = take()) return out;
  }
  // The transfer is over and the buffer is empty: either it failed, or this is the regular end.
  if (s.error) return std::unexpected(*s.error);
  return std::optional<std::string>{};
}

// Collects chunks until the end of the body or until max bytes are there; a max of 0 means no
// limit. An error discards what was collected.
std::expected<std::string, Error> Stream::read_all(clock::MonoTime deadline,
                                                   const CancelToken& token, std::size_t max) {
  std::string body;
  while (true) {
    auto chunk = next_chunk(deadline, token);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return body;
    body += **chunk;
    // Stops as soon as the limit is reached, without waiting for the end: with max 10, chunks of 6
    // and 7 bytes make 13 and are cut to 10. The result does not show that it was cut.
    if (max > 0 && body.size() >= max) {
      body.resize(max);
      return body;
    }
  }
}

// Opens the stream and collects the whole body. If reading fails part-way, the error is returned
// without the status and the bytes already received.
std::expected<Response, Error> fetch(const Request& req, const CancelToken& token) {
  auto stream = Stream::open(req, token);
  if (!stream) return std::unexpected(stream.error());
  Stream& s = **stream;
  Response res;
  res.status = s.status();
  res.headers = s.headers();
  // The request's own time limits still apply, as they are enforced by curl and by drive.
  const auto forever = deadline_in(kForever);
  while (true) {
    auto chunk = s.next_chunk(forever, token);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) break;
    res.body += **chunk;
    // A body of exactly the limit is complete and not marked: with a limit of 10, 10 bytes pass,
    // while 11 are cut to 10 and flagged. To tell the two apart, reading goes on after the limit
    // is just met.
    if (req.max_body_bytes > 0 && res.body.size() > req.max_body_bytes) {
      res.body.resize(req.max_body_bytes);
      res.body_truncated = true;
      break;
    }
  }
  res.effective_url = s.effective_url();
  return res;
}

}  // namespace fw::http
