// The runtime download and its secure unpacking.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/http.h"
#include "node/internal.h"
#include "node/start.h"

namespace corvane::node {

namespace fsys = std::filesystem;

std::vector<std::string> runtime_urls(const NodeSettings& s) {
  const std::string release = fmt::format("{}/ggml-org/llama.cpp/releases/download/{}/{}",
                                          s.runtime_release_base, s.runtime_release,
                                          s.runtime_asset);
  if (s.runtime_sha256.empty()) {
    // Unverifiable bytes come only from the release host itself, over TLS.
    if (release.starts_with("https://")) return {release};
    return {};
  }
  std::vector<std::string> urls{release};
  for (const auto& p : s.runtime_proxy_prefixes) urls.push_back(p + release);
  return urls;
}

namespace {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string lower_hex(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One source: the body goes to the archive file as it arrives.
SourceAttempt fetch_runtime_from(const NodeSettings& s, const std::string& url,
                                 const fsys::path& archive) {
  fw::http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}};
  req.connect_timeout = s.download_connect_timeout;
  req.idle_timeout = s.download_idle_timeout;
  req.ca_file = s.ca_file;
  // Unverifiable bytes only over TLS, on every hop: a redirect to anything
  // else fails the source.
  req.https_only = s.runtime_sha256.empty();
  auto stream = fw::http::Stream::open(req, fw::CancelToken::none());
  if (!stream) {
    return {SourceStep::NextSource, fmt::format("{}: {}", url, stream.error().text)};
  }
  auto& body = **stream;
  if (body.status() < 200 || body.status() > 299) {
    return {SourceStep::NextSource, http_status_error(url, body.status())};
  }
  fw::Fd out{::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  // Owner-only, as everything under the node folder (an archive left by an
  // earlier start may have another mode).
  if (out.fd < 0 || ::fchmod(out.fd, 0600) != 0) {
    return {SourceStep::Fail, fw::fs::errno_text(errno)};
  }
  Sha256 digest;
  std::uint64_t size = 0;
  for (;;) {
    auto piece = body.next_chunk(fw::deadline_in(fw::kForever), fw::CancelToken::none());
    if (!piece) {
      std::error_code ec;
      fsys::remove(archive, ec);
      return {SourceStep::Fail, piece.error().text};
    }
    if (!*piece) break;
    digest.update(**piece);
    size += (*piece)->size();
    if (!fw::fs::write_all(out.fd, **piece)) {
      return {SourceStep::Fail, fw::fs::errno_text(errno)};
    }
  }
  std::error_code ec;
  if (size <= kDownloadedMinBytes) {
    fsys::remove(archive, ec);
    return {SourceStep::NextSource, fmt::format("{}: too small ({})", url, size)};
  }
  if (!s.runtime_sha256.empty()) {
    const std::string got = digest.hex();
    if (got != lower_hex(s.runtime_sha256)) {
      fsys::remove(archive, ec);
      return {SourceStep::Fail,
              fmt::format("{}{}: SHA-256 mismatch (expected {}, got {})", kRuntimeDownloadFailed,
                          url, lower_hex(s.runtime_sha256), got)};
    }
  }
  if (::fsync(out.fd) != 0) {
    return {SourceStep::Fail, fw::fs::errno_text(errno)};
  }
  return {SourceStep::Done, {}};
}

// A relative path without ".." parts. As an entry's name it stays inside the
// folder it is unpacked into. As a link's target it can only lead down from
// the link's own folder: normalising a target's text is not enough, since the
// target may pass through other links of the archive, and a link may be
// hard-linked or moved to another folder; either way it resolves elsewhere on
// disk. A target of this form resolves below the link's folder wherever the
// link stands and whatever links it passes through, since those lead down as
// well.
bool safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (const auto& part : fsys::path(name)) {
    if (part == "..") return false;
  }
  return true;
}

// Folders made on the way to an entry (one without a folder entry of its
// own) follow the umask: the whole tree is made owner-only once it is
// unpacked. Links are not followed.
std::expected<void, std::string> restrict_to_owner(const fsys::path& dest) {
  std::error_code ec;
  auto restrict = [&](const fsys::path& p,
                      fsys::file_status st) -> std::expected<void, std::string> {
    if (fsys::is_directory(st)) {
      fsys::permissions(p, fsys::perms::owner_all, ec);
    } else if (fsys::is_regular_file(st)) {
      fsys::permissions(p, st.permissions() & fsys::perms::owner_all, ec);
    }
    if (ec) return std::unexpected(fmt::format("{}: {}", p.string(), ec.message()));
    return {};
  };
  if (auto r = restrict(dest, fsys::symlink_status(dest, ec)); !r) return r;
  for (auto it = fsys::recursive_directory_iterator(dest, ec);
       !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (auto r = restrict(it->path(), st); !r) return r;
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", dest.string(), ec.message()));
  return {};
}

}  // namespace

std::expected<void, std::string> unpack_archive(const fsys::path& archive_path,
                                                const fsys::path& dest_in) {
  std::error_code ec;
  (void)fw::fs::create_private_folders(dest_in);  // a failure shows at the unpacking
  // Resolved first: the secure-symlink check refuses any link on the path,
  // the destination's own included.
  const fsys::path dest = fsys::weakly_canonical(dest_in, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dest_in.string(), ec.message()));

  struct archive* in = archive_read_new();
  struct archive* out = archive_write_disk_new();
  auto done = [&] {
    archive_read_free(in);
    archive_write_free(out);
  };
  archive_read_support_format_all(in);
  archive_read_support_filter_all(in);
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_write_disk_set_standard_lookup(out);
  if (archive_read_open_filename(in, archive_path.c_str(), 65536) != ARCHIVE_OK) {
    std::string e = archive_error_string(in) ? archive_error_string(in) : "cannot open";
    done();
    return std::unexpected(e);
  }
  auto fail = [&](std::string e) -> std::expected<void, std::string> {
    done();
    return std::unexpected(std::move(e));
  };
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_error_string(in) ? archive_error_string(in) : "bad archive");
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    if (!safe_relative(name)) return fail(fmt::format("unsafe entry path: {}", name));
    // Files, folders and links only: a device node leads to whatever it
    // names, wherever it stands. A hard link carries no type of its own; it
    // names an earlier entry, which passed this check.
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) == nullptr && type != AE_IFREG && type != AE_IFDIR &&
        type != AE_IFLNK) {
      return fail(fmt::format("unsupported entry type: {}", name));
    }
    if (const char* hl = archive_entry_hardlink(entry)) {
      // A hard link to a link would be a second link in another folder.
      std::error_code lec;
      if (!safe_relative(hl) || fsys::is_symlink(fsys::symlink_status(dest / hl, lec))) {
        return fail(fmt::format("unsafe link in entry: {}", name));
      }
      archive_entry_set_hardlink(entry, (dest / hl).c_str());
    }
    if (const char* sl = archive_entry_symlink(entry)) {
      if (!safe_relative(sl)) return fail(fmt::format("unsafe link in entry: {}", name));
    }
    archive_entry_set_pathname(entry, (dest / name).c_str());
    // Owner-only, as everything under the node folder: folders 0700, files
    // with their owner's bits alone (no group, other, set-id or sticky bits).
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0700 : archive_entry_perm(entry) & 0700);
    if (archive_write_header(out, entry) < ARCHIVE_WARN) {
      return fail(archive_error_string(out) ? archive_error_string(out) : "cannot write");
    }
    if (archive_entry_size(entry) > 0) {
      const void* buf = nullptr;
      size_t len = 0;
      la_int64_t off = 0;
      for (;;) {
        r = archive_read_data_block(in, &buf, &len, &off);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(archive_error_string(in) ? archive_error_string(in) : "bad data");
        if (archive_write_data_block(out, buf, len, off) < ARCHIVE_WARN) {
          return fail(archive_error_string(out) ? archive_error_string(out) : "cannot write");
        }
      }
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) {
      return fail(archive_error_string(out) ? archive_error_string(out) : "cannot write");
    }
  }
  done();
  return restrict_to_owner(dest);
}

std::expected<void, InstallError> install_runtime(const fsys::path& archive,
                                                  const fsys::path& runtime_dir) {
  // Unpacked into a fresh folder of its own, so nothing already on disk (a
  // link left by an earlier archive) is written through.
  const fsys::path staging = runtime_dir.parent_path() / ".llama-unpack";
  std::error_code ec;
  fsys::remove_all(staging, ec);
  auto drop_staging = [&] { fsys::remove_all(staging, ec); };
  if (auto r = unpack_archive(archive, staging); !r) {
    drop_staging();
    return std::unexpected(InstallError{InstallFailure::Unpack, kUnpackFailed + r.error()});
  }
  // The release's server needs the shared libraries beside it: its whole
  // folder becomes the runtime folder. A rename moves it as it is; its links
  // lead down from where they stand, so they stay inside it.
  fsys::path server_dir = staging;
  if (!fsys::is_regular_file(fsys::symlink_status(staging / kServerExecutable, ec))) {
    auto found = find_file_recursive(staging, kServerExecutable);
    if (!found) {
      drop_staging();
      return std::unexpected(InstallError{InstallFailure::NoServer, kServerNotInPackage});
    }
    server_dir = found->parent_path();
  }
  fsys::remove_all(runtime_dir, ec);
  fsys::rename(server_dir, runtime_dir, ec);
  const std::string moved = ec ? fmt::format("{}: {}", runtime_dir.string(), ec.message()) : "";
  drop_staging();
  if (!moved.empty()) {
    return std::unexpected(InstallError{InstallFailure::Unpack, kUnpackFailed + moved});
  }
  return {};
}

// The runtime step of start_node: fetch, verify, unpack, place the server.
std::expected<void, std::string> ensure_runtime(const EventSinkPtr& app, const NodeSettings& s) {
  const fsys::path exe = llama_server_path(s);
  const fsys::path runtime_dir = exe.parent_path();
  std::error_code ec;
  (void)fw::fs::create_private_folders(runtime_dir);  // a failure shows at the download
  const fsys::path archive = node_dir(s) / "llama-cpp.zip";
  emit(app, json{{"kind", "runtime"}, {"message", kRuntimeMessage}});

  const auto urls = runtime_urls(s);
  if (urls.empty()) {
    return std::unexpected(std::string(kRuntimeDownloadFailed) +
                           "no pinned digest for the runtime and no https release URL");
  }
  auto fetched = try_sources_in_order(
      urls, [&](const std::string& url) { return fetch_runtime_from(s, url, archive); });
  if (!fetched) {
    const SourcesFailed& f = fetched.error();
    return std::unexpected(f.every_source_failed ? kRuntimeDownloadFailed + f.message : f.message);
  }

  auto installed = install_runtime(archive, runtime_dir);
  // An archive without the server is of no further use; one that did not
  // unpack is kept.
  if (installed || installed.error().kind == InstallFailure::NoServer) fsys::remove(archive, ec);
  if (!installed) return std::unexpected(installed.error().text);
  return {};
}

}  // namespace corvane::node
