// Shared helpers of the node tests: a private home folder, an event recorder
// and settings pointed at nothing outside 127.0.0.1.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "node/internal.h"
#include "node/state.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace corvane::node::test {

// A fresh home folder for the test's life; the node's settings point their
// folder into it (the environment is left alone).
class TempHome {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path node_folder() const { return dir_.path() / ".corvane" / "node"; }

 private:
  fw::testing::TempDir dir_{"cv-node"};
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

using fw::testing::read_file;

// Records every node event; waits for one matching a predicate.
class Recorder : public NodeEventSink {
 public:
  void emit(const json& event) override {
    std::lock_guard l(m_);
    events_.push_back(event);
    cv_.notify_all();
  }
  std::vector<json> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<json> of_kind(const std::string& kind) const {
    std::vector<json> out;
    for (auto& e : events()) {
      if (e.value("kind", "") == kind) out.push_back(e);
    }
    return out;
  }
  bool wait_for(const std::function<bool(const json&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] {
      for (auto& e : events_) {
        if (pred(e)) return true;
      }
      return false;
    });
  }
  bool wait_kind(const std::string& kind,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_count(kind, 1, limit);
  }
  bool wait_count(const std::string& kind, std::size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](auto& e) {
               return e.value("kind", "") == kind;
             })) >= n;
    });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

// f(NodeInner&)'s result, under the node's lock: to look at a state no
// operation shows (the server, the stop request) or to arrange one.
template <typename F>
auto with_state(const SharedNode& node, F&& f) {
  StateLock l(node);
  return f(*l);
}

// The phase as the node panel reads it.
inline std::string phase_of(const SharedNode& node) {
  return std::string(node_phase_text(StateLock(node)->phase));
}

// Addresses that lead nowhere (a closed port on 127.0.0.1) and short limits;
// the node folder as the environment names it, or the one given.
inline NodeSettings local_settings() {
  NodeSettings s;
  const std::string nowhere = "http://127.0.0.1:9";
  s.node_service_base = nowhere + "/node";
  s.regional_hub_base = s.hub_mirror_base = s.public_hub_base = nowhere;
  s.runtime_release_base = nowhere;
  s.runtime_proxy_prefixes = {nowhere + "/p1/", nowhere + "/p2/"};
  s.ready_pause = std::chrono::milliseconds(100);
  s.download_connect_timeout = std::chrono::milliseconds(5000);
  s.download_idle_timeout = std::chrono::milliseconds(5000);
  s.poll_failed_pause = std::chrono::milliseconds(50);
  s.poll_idle_pause = std::chrono::milliseconds(50);
  s.service_timeout = std::chrono::milliseconds(10000);
  s.local_chat_timeout = std::chrono::milliseconds(20000);
  return s;
}

inline NodeSettings local_settings(const std::filesystem::path& node_folder) {
  NodeSettings s = local_settings();
  s.node_folder = node_folder;
  return s;
}

}  // namespace corvane::node::test

#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/evp.h>

#include <random>

namespace corvane::node::test {

// A port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::filesystem::path fake_llama_binary() {
  return std::filesystem::path(FW_TESTING_BIN_DIR) / "fake_llama_server";
}

// Places the fake server where the node expects its runtime.
inline void install_fake_runtime(const NodeSettings& s) {
  std::filesystem::create_directories(llama_server_path(s).parent_path());
  std::filesystem::copy_file(fake_llama_binary(), llama_server_path(s),
                             std::filesystem::copy_options::overwrite_existing);
}

inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

struct ZipEntry {
  std::string name;
  std::string bytes;
  unsigned mode = 0644;  // with AE_IFCHR or AE_IFBLK: a device node
  std::string symlink;   // non-empty: a link to this target
  std::string hardlink;  // non-empty: a hard link to this earlier entry (tar only)
};

enum class ArchiveFormat { Zip, Tar };

// An archive built in memory.
inline std::string make_archive(ArchiveFormat format, const std::vector<ZipEntry>& entries) {
  std::size_t room = 1 << 20;
  for (const auto& e : entries) room += e.bytes.size() + 4096;
  std::string out(room, '\0');
  size_t used = 0;
  struct archive* a = archive_write_new();
  if (format == ArchiveFormat::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    const unsigned node_type = e.mode & AE_IFMT;
    const bool data = e.symlink.empty() && e.hardlink.empty() && node_type == 0;
    if (!e.symlink.empty()) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.symlink.c_str());
      archive_entry_set_perm(en, 0777);
    } else if (!e.hardlink.empty()) {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_hardlink(en, e.hardlink.c_str());
      archive_entry_set_perm(en, e.mode);
    } else if (node_type != 0) {
      archive_entry_set_filetype(en, node_type);
      archive_entry_set_perm(en, e.mode & 07777);
      archive_entry_set_rdevmajor(en, 1);  // 1,3: what /dev/null is
      archive_entry_set_rdevminor(en, 3);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, e.mode);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.bytes.size()));
    }
    archive_write_header(a, en);
    if (data) archive_write_data(a, e.bytes.data(), e.bytes.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  return make_archive(ArchiveFormat::Zip, entries);
}

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  const char* hex = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

inline bool pid_alive(int pid) {
  // A zombie still answers kill(0): look at its state instead.
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace corvane::node::test
