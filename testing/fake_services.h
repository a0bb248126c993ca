// Fakes of the outside services the builtin tools reach: web pages and the AI
// service (image generation, OCR), on 127.0.0.1. Requests are recorded with
// their headers, body and multipart files as the server parsed them.
// Thread-safe; routes are fixed at construction, replies may change any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http_server.h"

namespace fw::testing {

struct FormFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as httplib keeps them
  std::string body;                                 // empty for a multipart request
  std::string content_type;
  std::vector<FormFile> files;
  std::string header(const std::string& name) const;  // first value, or ""
  bool has_header(const std::string& name) const;
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// Web pages by path. Unknown paths answer 404.
class FakeWeb {
 public:
  FakeWeb();  // started
  // Stops the server first: its handlers use the members below.
  ~FakeWeb();
  void add_page(const std::string& path, CannedReply reply);
  // A body of `total` bytes (repeating `pattern`), sent in chunks.
  void add_large_page(const std::string& path, std::string pattern, std::size_t total);
  // Headers at once, then no body byte for `stall`.
  void add_stalled_page(const std::string& path, std::chrono::milliseconds stall);
  std::string url(const std::string& path) const;
  std::vector<RecordedRequest> requests() const;
  // Bytes of large-page bodies the server managed to hand to the socket.
  std::size_t large_bytes_sent() const;

 private:
  void record(const httplib::Request& req);
  struct Page {
    enum class Kind { Canned, Large, Stalled } kind = Kind::Canned;
    CannedReply reply;
    std::string pattern;
    std::size_t total = 0;
    std::chrono::milliseconds stall{0};
  };
  LoopbackServer server_;
  mutable std::mutex m_;
  std::map<std::string, Page> pages_;
  std::vector<RecordedRequest> requests_;
  std::size_t large_sent_ = 0;
};

// The AI service: POST /api/ai/image/gen and POST /api/ai/ocr answer their
// current canned replies.
class FakeAiService {
 public:
  FakeAiService();   // started
  ~FakeAiService();  // stops the server before its handlers' state goes
  void set_image_reply(CannedReply reply);
  void set_ocr_reply(CannedReply reply);
  std::string base_url() const;
  std::vector<RecordedRequest> requests() const;

 private:
  void record(const httplib::Request& req);
  LoopbackServer server_;
  mutable std::mutex m_;
  CannedReply image_reply_{200, R"({"url":"https://img.example/1.png"})"};
  CannedReply ocr_reply_{200, R"({"text":"ok"})"};
  std::vector<RecordedRequest> requests_;
};

}  // namespace fw::testing
