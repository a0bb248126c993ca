#include "node/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/task.h"
#include "node/internal.h"

namespace corvane::node {

namespace fsys = std::filesystem;

fsys::path partial_path(const fsys::path& destination) {
  fsys::path p = destination;
  p.replace_extension(".part");
  return p;
}

namespace {

// A download task never moves the node out of "online" or "starting": those
// phases guard the running server and session.
void set_download_phase(const SharedNode& node, const std::string& phase,
                        std::optional<std::string> error) {
  std::lock_guard l(node->mutex);
  auto& in = node->inner;
  if (in.phase == "online" || in.phase == "starting") return;
  in.phase = phase;
  in.error = std::move(error);
}

std::uint64_t file_length(const fsys::path& p) {
  std::error_code ec;
  auto st = fsys::status(p, ec);
  if (ec || !fsys::is_regular_file(st)) return 0;
  auto n = fsys::file_size(p, ec);
  return ec ? 0 : n;
}

// "bytes 100-199/200" → 100.
std::optional<std::uint64_t> content_range_start(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  std::uint64_t n = 0;
  bool any = false;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  return any ? std::optional(n) : std::nullopt;
}

// "bytes */200" (the answer to a range past the end) → 200.
std::optional<std::uint64_t> complete_size(const std::optional<std::string>& v) {
  if (!v || !v->starts_with("bytes */")) return std::nullopt;
  std::uint64_t n = 0;
  const std::string_view digits = std::string_view(*v).substr(8);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

enum class Step { Done, NextSource, Fail };

struct Progress {
  const EventSinkPtr& app;
  const std::string& model;
  void emit_now(std::uint64_t done, std::optional<std::uint64_t> total) const {
    emit(app, json{{"done", done},
                   {"kind", "progress"},
                   {"model", model},
                   {"total", total ? json(*total) : json(nullptr)}});
  }
};

Step fetch_from(const NodeSettings& s, const std::string& url, const fsys::path& part,
                const Progress& progress, std::string& message) {
  std::uint64_t done = file_length(part);
  fw::http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}};
  if (done > 0) req.range = std::pair{done, std::optional<std::uint64_t>{}};
  req.connect_timeout = s.download_connect_timeout;
  req.idle_timeout = s.download_idle_timeout;
  auto opened = fw::http::Stream::open(req, fw::CancelToken::none());
  if (!opened) {
    message = fmt::format("{}: {}", url, opened.error().text);
    return Step::NextSource;
  }
  auto& body = **opened;
  const int status = body.status();
  if (status == 416 && done > 0 && complete_size(body.header("Content-Range")) == done) {
    // The partial file already holds the whole file (an earlier rename failed).
    progress.emit_now(done, done);
    return Step::Done;
  }
  if (status < 200 || status > 299) {
    message = http_status_error(url, status);
    return Step::NextSource;
  }
  if (status == 200) {
    done = 0;  // the whole file comes again
  } else if (status == 206 && done > 0) {
    auto start = content_range_start(body.header("Content-Range"));
    if (start != done) {
      message = fmt::format("{}: partial answer starts at {}, expected {}", url,
                            start ? std::to_string(*start) : std::string("an unknown offset"),
                            done);
      return Step::NextSource;
    }
  }
  std::optional<std::uint64_t> total;
  if (auto len = body.content_length()) total = *len + done;

  Fd out{::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
  if (out.fd < 0) {
    message = fw::fs::errno_text(errno);
    return Step::Fail;
  }
  if (done == 0 && ::ftruncate(out.fd, 0) != 0) {
    // Ignored here: stale bytes left in front fail the length check below.
  }
  auto last_event = fw::clock::mono_now();
  for (;;) {
    auto piece = body.next_chunk(fw::deadline_in(fw::kForever), fw::CancelToken::none());
    if (!piece) {
      message = piece.error().text;
      return Step::NextSource;
    }
    if (!*piece) break;
    if (!fw::fs::write_all(out.fd, **piece)) {
      message = kDiskWriteFailed;
      return Step::NextSource;
    }
    done += (*piece)->size();
    const auto now = fw::clock::mono_now();
    if (now - last_event > s.progress_interval) {
      progress.emit_now(done, total);
      last_event = now;
    }
  }
  const std::uint64_t on_disk = file_length(part);
  if ((total && done != *total) || on_disk != done) {
    message = fmt::format("{}: body ended at {} of {} bytes", url, on_disk,
                          total ? std::to_string(*total) : std::to_string(done));
    return Step::NextSource;
  }
  if (::fsync(out.fd) != 0) {
    message = kDiskWriteFailed;
    return Step::NextSource;
  }
  progress.emit_now(done, total);
  return Step::Done;
}

}  // namespace

void download_model(const EventSinkPtr& app, const SharedNode& node, const CatalogueEntry& entry,
                    const fsys::path& destination) {
  const fsys::path part = partial_path(destination);
  const Progress progress{app, entry.id};
  std::string last_error;
  std::optional<std::string> failure;
  bool ok = false;
  for (const auto& url : entry.urls) {
    std::string message;
    const Step step = fetch_from(node->settings, url, part, progress, message);
    if (step == Step::Done) {
      std::error_code ec;
      fsys::rename(part, destination, ec);
      if (ec) {
        failure = fmt::format("cannot rename {} to {}: {}", part.string(), destination.string(),
                              ec.message());
      } else {
        ok = true;
      }
      break;
    }
    if (step == Step::Fail) {
      failure = message;
      break;
    }
    last_error = message;
  }
  if (!ok && !failure) failure = kAllMirrorsFailed + last_error;
  {
    std::lock_guard l(node->mutex);
    node->inner.downloading.erase(entry.id);
  }
  if (ok) {
    set_download_phase(node, "stopped", std::nullopt);
    emit(app, json{{"kind", "downloaded"}, {"model", entry.id}});
  } else {
    set_download_phase(node, "error", *failure);
    emit(app, json{{"kind", "error"}, {"message", *failure}, {"model", entry.id},
                   {"where", "download"}});
  }
}

std::expected<void, std::string> request_model_download(const EventSinkPtr& app,
                                                        const SharedNode& node,
                                                        const std::string& model_id) {
  auto entry = find_catalogue_entry(model_id, node->settings);
  if (!entry) return std::unexpected(kUnknownModel);
  if (model_downloaded(*entry)) return {};
  const fsys::path destination = models_dir() / entry->file;
  {
    std::lock_guard l(node->mutex);
    auto& in = node->inner;
    // One writer per partial file: a second request joins the running one.
    if (!in.downloading.insert(model_id).second) return {};
    if (in.phase != "online" && in.phase != "starting") {
      in.phase = "downloading";
      in.error.reset();
    }
  }
  fw::spawn_task("node-download", [app, node, entry = std::move(*entry), destination] {
    download_model(app, node, entry, destination);
  }).detach();
  return {};
}

}  // namespace corvane::node
