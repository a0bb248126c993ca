/*
 * Canned web pages and AI service answers, served from handlers that first store a copy of the
 * request and then look up the reply. Both fakes keep replies and recordings under their own m_,
 * which the test's setters and getters take too. A changed reply applies to requests looked up
 * afterwards; one already being answered keeps its copy.
 */
#include "testing/fake_services.h"

#include <cctype>
#include <memory>
#include <thread>

namespace fw::testing {

namespace {

RecordedRequest to_record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  r.content_type = req.get_header_value("Content-Type");
  // httplib puts the parts of a multipart request in files, so the body is copied only for other
  // requests.
  if (req.is_multipart_form_data()) {
    for (const auto& [field, file] : req.files) {
      r.files.push_back(FormFile{field, file.filename, file.content_type, file.content});
    }
  } else {
    r.body = req.body;
  }
  return r;
}

void answer(httplib::Response& res, const CannedReply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type);
}

bool same_name(const std::string& a, const std::string& b) {
  // Equal lengths also keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 can have; hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// A missing header and an empty one both give ""; has_header tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return true;
  }
  return false;
}

FakeWeb::FakeWeb() {
  server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    Page page;
    page.reply = CannedReply{404, "not found", "text/plain"};
    {
      std::lock_guard l(m_);
      // Exact match on the path without its query, so /a?x=1 gets the page added as /a. The copy
      // lets the rest run unlocked.
      if (auto it = pages_.find(req.path); it != pages_.end()) page = it->second;
    }
    switch (page.kind) {
      case Page::Kind::Canned:
        answer(res, page.reply);
        return;
      case Page::Kind::Stalled:
        serve_stream(res, 200, "text/html",
                     {StreamStep::send("<p>start</p>"), StreamStep::stall(page.stall)});
        return;
      case Page::Kind::Large:
        break;
    }
    // Whole repetitions of the pattern per write, so characters stay whole.
    auto chunk = std::make_shared<std::string>();
    while (chunk->size() < 64 * 1024) *chunk += page.pattern;
    // The provider is called again with the length still to go until total is reached. With a
    // 3-byte pattern the chunk is 65538 bytes, so a total of 100000 goes out as 65538 and then
    // 34462. Each write can start at the head of the chunk because the one before ended on a whole
    // pattern.
    res.set_content_provider(
        page.total, "text/plain",
        [this, chunk](std::size_t, std::size_t length, httplib::DataSink& sink) {
          const std::size_t n = std::min(length, chunk->size());
          // Written before m_ is taken, so a client that reads slowly does not block the other
          // methods. A failed write ends the response and is not counted.
          if (!sink.write(chunk->data(), n)) return false;
          std::lock_guard l(m_);
          // One running sum over all large pages and requests; it is not reset.
          large_sent_ += n;
          return true;
        });
  });
  server_.start();
}

FakeWeb::~FakeWeb() {
  server_.stop();
}

void FakeWeb::record(const httplib::Request& req) {
  std::lock_guard l(m_);
  requests_.push_back(to_record(req));
}

void FakeWeb::add_page(const std::string& path, CannedReply reply) {
  std::lock_guard l(m_);
  pages_[path] = Page{Page::Kind::Canned, std::move(reply), {}, 0, {}};
}

// pattern needs at least one byte, as the handler repeats it until it has 64 KiB.
void FakeWeb::add_large_page(const std::string& path, std::string pattern, std::size_t total) {
  std::lock_guard l(m_);
  pages_[path] = Page{Page::Kind::Large, {}, std::move(pattern), total, {}};
}

void FakeWeb::add_stalled_page(const std::string& path, std::chrono::milliseconds stall) {
  std::lock_guard l(m_);
  pages_[path] = Page{Page::Kind::Stalled, {}, {}, 0, stall};
}

std::size_t FakeWeb::large_bytes_sent() const {
  std::lock_guard l(m_);
  return large_sent_;
}

std::string FakeWeb::url(const std::string& path) const {
  return server_.base_url() + path;
}

std::vector<RecordedRequest> FakeWeb::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

FakeAiService::FakeAiService() {
  server_.server().Post("/api/ai/image/gen",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          // record() locks m_ itself, so it has to come before the guard below.
                          record(req);
                          std::lock_guard l(m_);
                          answer(res, image_reply_);
                        });
  server_.server().Post("/api/ai/ocr", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard l(m_);
    answer(res, ocr_reply_);
  });
  server_.start();
}

FakeAiService::~FakeAiService() {
  server_.stop();
}

void FakeAiService::record(const httplib::Request& req) {
  std::lock_guard l(m_);
  requests_.push_back(to_record(req));
}

void FakeAiService::set_image_reply(CannedReply reply) {
  std::lock_guard l(m_);
  image_reply_ = std::move(reply);
}

void FakeAiService::set_ocr_reply(CannedReply reply) {
  std::lock_guard l(m_);
  ocr_reply_ = std::move(reply);
}

std::string FakeAiService::base_url() const {
  return server_.base_url();
}

std::vector<RecordedRequest> FakeAiService::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

}  // namespace fw::testing
