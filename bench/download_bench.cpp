// Model download throughput: a 512 MiB file from the fake file server on
// 127.0.0.1 through download_model (progress events, resume bookkeeping,
// writes to the ".part" file, rename), against a bare libcurl download of the
// same file to disk (best of three alternating rounds). Also the program's
// peak memory rise during each (the largest of the rounds): the
// body must go to disk as it arrives, never whole into memory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include "node/download.h"
#include "node/state.h"
#include "testing/fake_file_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kSize = 512ull << 20;
constexpr int kRounds = 3;

// Peak resident memory (kB) since the last reset_peak().
long peak_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

size_t write_fd(char* p, size_t size, size_t n, void* fd) {
  const size_t len = size * n;
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(*static_cast<int*>(fd), p + done, len - done);
    if (w <= 0) return 0;
    done += static_cast<size_t>(w);
  }
  return len;
}

class CountingSink : public corvane::node::NodeEventSink {
 public:
  void emit(const corvane::node::json& e) override {
    if (e.value("kind", "") == "progress") ++progress;
    last = e.value("kind", "");
  }
  int progress = 0;
  std::string last;
};

struct Run {
  double seconds = 0;
  long peak_rise_kb = 0;
};

}  // namespace

int main() {
  namespace fsys = std::filesystem;
  char tmpl[] = "/tmp/cv-download-bench-XXXXXX";
  const fsys::path home = ::mkdtemp(tmpl);
  ::setenv("USERPROFILE", home.c_str(), 1);
  fw::testing::FakeFileServer files;
  files.add_pattern_file("/m.gguf", kSize);

  // Baseline: libcurl alone, straight to a file.
  auto run_bare = [&]() -> std::optional<Run> {
    Run bare;
    const fsys::path out = home / "bare.bin";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CURL* c = curl_easy_init();
    const std::string url = files.url("/m.gguf");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_fd);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &fd);
    reset_peak();
    const long before = rss_kb();
    const auto t0 = Clock::now();
    const CURLcode rc = curl_easy_perform(c);
    ::fsync(fd);
    bare.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    bare.peak_rise_kb = peak_kb() - before;
    curl_easy_cleanup(c);
    ::close(fd);
    if (rc != CURLE_OK || fsys::file_size(out) != kSize) return std::nullopt;
    fsys::remove(out);
    return bare;
  };

  // download_model.
  int progress_events = 0;
  auto run_ours = [&]() -> std::optional<Run> {
    Run ours;
    corvane::node::NodeSettings s;
    auto node = corvane::node::new_node_state(s);
    auto entry = corvane::node::model_catalogue().front();
    entry.urls = {files.url("/m.gguf"), files.url("/m.gguf"), files.url("/m.gguf")};
    const auto dest = corvane::node::models_dir(s) / entry.file;
    auto sink = std::make_shared<CountingSink>();
    reset_peak();
    const long before = rss_kb();
    const auto t0 = Clock::now();
    corvane::node::download_model(sink, node, entry, dest);
    ours.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ours.peak_rise_kb = peak_kb() - before;
    if (sink->last != "downloaded" || fsys::file_size(dest) != kSize) return std::nullopt;
    progress_events = sink->progress;
    fsys::remove(dest);
    return ours;
  };

  // Alternating rounds on a shared machine; the best of each counts.
  Run bare{1e9, 0}, ours{1e9, 0};
  for (int round = 0; round < kRounds; ++round) {
    auto b = run_bare();
    auto o = run_ours();
    if (!b || !o) {
      std::fprintf(stderr, "%s download failed\n", b ? "download_model" : "bare");
      return 1;
    }
    if (b->seconds < bare.seconds) bare.seconds = b->seconds;
    if (o->seconds < ours.seconds) ours.seconds = o->seconds;
    bare.peak_rise_kb = std::max(bare.peak_rise_kb, b->peak_rise_kb);
    ours.peak_rise_kb = std::max(ours.peak_rise_kb, o->peak_rise_kb);
  }
  std::printf("progress events per download: %d\n", progress_events);
  fsys::remove_all(home);

  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("bare libcurl:   %.0f MiB/s (%.2f s), peak memory rise %ld kB\n", mib / bare.seconds,
              bare.seconds, bare.peak_rise_kb);
  std::printf("download_model: %.0f MiB/s (%.2f s), peak memory rise %ld kB\n", mib / ours.seconds,
              ours.seconds, ours.peak_rise_kb);
  std::printf("throughput ratio (download_model / bare): %.2f\n", bare.seconds / ours.seconds);
  return 0;
}
