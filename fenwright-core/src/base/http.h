// HTTP client over libcurl. Only http and https, for requests and redirects;
// Authorization and Cookie are not forwarded to another origin; header values
// holding CR, LF or NUL are refused. Redirects are followed one hop at a
// time, and each hop is judged by its own address: proxies come from the
// environment (with its no_proxy list), except for a hop to this machine's
// loopback (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104, localhost and
// *.localhost), which never uses one. A failure
// carries its kind, for callers to branch on, and our own text, for people: a
// time-out says "timeout", a failed or refused connection says "connection",
// a reset says "reset".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/wait.h"

namespace fw::http {

enum class ErrorKind : std::uint8_t {
  Cancelled,   // the caller's token (kCancelledText)
  Deadline,    // the caller's deadline for this read (kDeadlineText)
  Timeout,     // the request's own time limits: connect, whole exchange, idle
  Connection,  // no connection: refused, unreachable, unresolved, TLS handshake
  Reset,       // the connection broke or the server sent nothing
  Setup,       // the client could not be created or started
  Other,       // a refused request, a bad reply, anything else
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
};

// Prints the text (for test messages and logs).
std::ostream& operator<<(std::ostream& os, const Error& e);

struct MultipartPart {
  std::string name;
  std::string data;                     // bytes
  std::optional<std::string> filename;  // set for a file part
  std::optional<std::string> content_type;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;                      // sent as is (set a Content-Type header yourself)
  std::vector<MultipartPart> multipart;  // non-empty: a multipart/form-data body
  Millis total_timeout{0};               // whole exchange; 0 = none
  Millis connect_timeout{0};             // 0 = curl's default
  Millis idle_timeout{0};  // no byte for this long, while a read waits, ends it; 0 = none
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> range;  // bytes=a-[b]
  int max_redirects = 10;  // 0: a redirect is the response
  std::size_t max_body_bytes = 0;  // whole-body fetch: stop reading past this (0 = no cap)
  // Trusted root certificates (a PEM file) in place of the system's; "" = the system's.
  std::string ca_file;
  // Every hop over https: an http address, first or redirected to, is refused.
  bool https_only = false;
};

struct Response {
  int status = 0;
  Headers headers;  // names as sent by the server
  std::string body;
  bool body_truncated = false;  // max_body_bytes reached
  std::string effective_url;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// "404 Not Found", "429 Too Many Requests"; a code with no phrase gives the
// code alone ("599").
std::string status_text(int code);

// Text as one URL path segment, so that it can neither add or remove a
// segment nor start a query or a fragment: the unreserved characters of
// RFC 3986 (ASCII letters and digits, "-", ".", "_", "~") pass, every other
// byte becomes %XX (upper-case hex), whatever the locale. A text that is "."
// or ".." whole, a segment that clients and servers resolve away, has its
// dots encoded too.
std::string encode_path_segment(std::string_view text);

// Sets a JSON body with its Content-Type.
void set_json_body(Request& r, std::string body);

// Whole-body exchange; a non-2xx status is not an error here.
std::expected<Response, Error> fetch(const Request& req, const CancelToken& token);

// A streamed body, pulled by the caller. open() returns once the status and
// headers have arrived.
class Stream {
 public:
  static std::expected<std::unique_ptr<Stream>, Error> open(const Request& req,
                                                            const CancelToken& token);
  ~Stream();
  int status() const;
  const Headers& headers() const;
  std::optional<std::string> header(std::string_view name) const;
  // The body length the response states (Content-Length), if any.
  std::optional<std::uint64_t> content_length() const;
  // True when nothing but the connection's close ends the body (HTTP/1 with
  // neither Content-Length nor chunked framing): a connection cut early then
  // looks like the end, which only the content itself can tell apart.
  bool delimited_by_close() const;
  std::string effective_url() const;  // after redirects

  // The next bytes of the body; nullopt at the end of the body. An error on
  // failure, on the deadline (ErrorKind::Deadline) or when cancelled
  // (ErrorKind::Cancelled). After those two the stream stays usable; after
  // any other error the transfer is over and the same error comes again.
  // One thread at a time per stream.
  std::expected<std::optional<std::string>, Error> next_chunk(clock::MonoTime deadline,
                                                              const CancelToken& token);
  // Reads the rest of the body (bounded by max bytes; 0 = no bound).
  std::expected<std::string, Error> read_all(clock::MonoTime deadline, const CancelToken& token,
                                             std::size_t max = 0);

  struct Impl;

 private:
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The texts of the two failures a caller causes itself.
inline constexpr const char* kCancelledText = "request cancelled";
inline constexpr const char* kDeadlineText = "stream timeout: no data before the deadline";

}  // namespace fw::http
