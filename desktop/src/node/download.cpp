#include "node/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/number.h"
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

// One download has ended: its model's own outcome is kept, and the phase says
// what the downloads as a whole are doing. While another still runs the node
// is "downloading"; the last one to end leaves "stopped", or "error" with its
// failure. A download never moves the node out of "online" or "starting":
// those phases guard the running server and session.
void record_download_end(const SharedNode& node, const std::string& model,
                         const std::optional<std::string>& failure) {
  StateLock l(node);
  auto& in = *l;
  in.downloading.erase(model);
  if (failure) {
    in.download_errors[model] = *failure;
  } else {
    in.download_errors.erase(model);
  }
  if (in.phase == NodePhase::Online || in.phase == NodePhase::Starting) return;
  if (!in.downloading.empty()) {
    in.phase = NodePhase::Downloading;
  } else if (failure) {
    in.phase = NodePhase::Error;
    in.error = *failure;
  } else {
    in.phase = NodePhase::Stopped;
    in.error.reset();
  }
}

std::uint64_t file_length(const fsys::path& p) {
  std::error_code ec;
  auto st = fsys::status(p, ec);
  if (ec || !fsys::is_regular_file(st)) return 0;
  auto n = fsys::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

std::optional<ContentRange> parse_content_range(const std::optional<std::string>& v) {
  if (!v || !v->starts_with("bytes ")) return std::nullopt;
  const std::string_view s = std::string_view(*v).substr(6);
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = s.substr(0, slash), size = s.substr(slash + 1);
  ContentRange out;
  if (size != "*") {
    out.size = fw::parse_unsigned(size);
    if (!out.size) return std::nullopt;
  }
  if (range == "*") return out.size ? std::optional(out) : std::nullopt;
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  out.first = fw::parse_unsigned(range.substr(0, dash));
  if (!out.first || !fw::parse_unsigned(range.substr(dash + 1))) return std::nullopt;
  return out;
}

namespace {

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

SourceAttempt fetch_from(const NodeSettings& s, const std::string& url, const fsys::path& part,
                         const Progress& progress, bool& may_start_over) {
  std::uint64_t done = file_length(part);
  fw::http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}};
  if (done > 0) req.range = std::pair{done, std::optional<std::uint64_t>{}};
  req.connect_timeout = s.download_connect_timeout;
  req.idle_timeout = s.download_idle_timeout;
  req.ca_file = s.ca_file;
  auto opened = fw::http::Stream::open(req, fw::CancelToken::none());
  if (!opened) {
    return {SourceStep::NextSource, fmt::format("{}: {}", url, opened.error().text)};
  }
  auto& body = **opened;
  const int status = body.status();
  const auto range = parse_content_range(body.header("Content-Range"));
  if (status == 416 && done > 0 && range && !range->first && range->size) {
    if (*range->size == done) {
      // The partial file already holds the whole file (an earlier rename failed).
      progress.emit_now(done, done);
      return {SourceStep::Done, {}};
    }
    if (*range->size < done && may_start_over) {
      // The partial file is longer than the file itself: it cannot be resumed.
      may_start_over = false;
      std::error_code ec;
      fsys::remove(part, ec);
      if (ec) {
        return {SourceStep::Fail,
                fmt::format("cannot remove {}: {}", part.string(), ec.message())};
      }
      return {SourceStep::Again, {}};
    }
  }
  if (status < 200 || status > 299) {
    return {SourceStep::NextSource, http_status_error(url, status)};
  }
  std::optional<std::uint64_t> total;
  if (status == 200) {
    done = 0;  // the whole file comes again
    total = body.content_length();
  } else if (status == 206 && done > 0) {
    const auto start = range ? range->first : std::nullopt;
    if (start != done) {
      return {SourceStep::NextSource,
              fmt::format("{}: partial answer starts at {}, expected {}", url,
                          start ? std::to_string(*start) : std::string("an unknown offset"),
                          done)};
    }
    // The whole size, not the size of this part: a server may send less than
    // the rest.
    if (range->size) total = range->size;
  }
  if (!total) {
    if (auto len = body.content_length()) total = *len + done;
  }
  const std::uint64_t from = done;

  fw::Fd out{::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
  // Owner-only, as everything under the node folder: the file keeps this
  // mode through the rename, and a partial file left by an older build
  // gets it too.
  if (out.fd < 0 || ::fchmod(out.fd, 0600) != 0) {
    return {SourceStep::Fail, fw::fs::errno_text(errno)};
  }
  if (done == 0 && ::ftruncate(out.fd, 0) != 0) {
    // Ignored here: stale bytes left in front fail the length check below.
  }
  auto last_event = fw::clock::mono_now();
  for (;;) {
    auto piece = body.next_chunk(fw::deadline_in(fw::kForever), fw::CancelToken::none());
    if (!piece) return {SourceStep::NextSource, piece.error().text};
    if (!*piece) break;
    if (!fw::fs::write_all(out.fd, **piece)) return {SourceStep::NextSource, kDiskWriteFailed};
    done += (*piece)->size();
    const auto now = fw::clock::mono_now();
    if (now - last_event > s.progress_interval) {
      progress.emit_now(done, total);
      last_event = now;
    }
  }
  const std::uint64_t on_disk = file_length(part);
  if ((total && done != *total) || on_disk != done) {
    // Short of the whole: the partial file is kept, and a source that sent
    // something is asked for the rest again.
    return {on_disk == done && total && done < *total && done > from ? SourceStep::Again
                                                                      : SourceStep::NextSource,
            fmt::format("{}: body ended at {} of {} bytes", url, on_disk,
                        total ? std::to_string(*total) : std::to_string(done))};
  }
  if (::fsync(out.fd) != 0) {
    return {SourceStep::NextSource, kDiskWriteFailed};
  }
  progress.emit_now(done, total);
  return {SourceStep::Done, {}};
}

}  // namespace

void download_model(const EventSinkPtr& app, const SharedNode& node, const CatalogueEntry& entry,
                    const fsys::path& destination) {
  const fsys::path part = partial_path(destination);
  const Progress progress{app, entry.id};
  bool may_start_over = true;  // a partial file longer than the file is dropped once
  auto served = try_sources_in_order(entry.urls, [&](const std::string& url) {
    return fetch_from(node->settings, url, part, progress, may_start_over);
  });
  std::optional<std::string> failure;
  if (!served) {
    const SourcesFailed& f = served.error();
    failure = f.every_source_failed ? kAllMirrorsFailed + f.message : f.message;
  } else {
    std::error_code ec;
    fsys::rename(part, destination, ec);
    if (ec) {
      failure = fmt::format("cannot rename {} to {}: {}", part.string(), destination.string(),
                            ec.message());
    }
  }
  record_download_end(node, entry.id, failure);
  if (!failure) {
    emit(app, json{{"kind", "downloaded"}, {"model", entry.id}});
  } else {
    emit(app, json{{"kind", "error"}, {"message", *failure}, {"model", entry.id},
                   {"where", "download"}});
  }
}

std::expected<void, std::string> request_model_download(const EventSinkPtr& app,
                                                        const SharedNode& node,
                                                        const std::string& model_id) {
  auto entry = find_catalogue_entry(model_id, node->settings);
  if (!entry) return std::unexpected(kUnknownModel);
  if (model_downloaded(node->settings, *entry)) return {};
  const fsys::path destination = models_dir(node->settings) / entry->file;
  {
    StateLock l(node);
    auto& in = *l;
    // One writer per partial file: a second request joins the running one.
    if (!in.downloading.insert(model_id).second) return {};
    // Tried again: the last failure no longer stands for this model.
    in.download_errors.erase(model_id);
    if (in.phase != NodePhase::Online && in.phase != NodePhase::Starting) {
      in.phase = NodePhase::Downloading;
      in.error.reset();
    }
  }
  fw::spawn_task("node-download", [app, node, entry = std::move(*entry), destination] {
    download_model(app, node, entry, destination);
  }).detach();
  return {};
}

}  // namespace corvane::node
