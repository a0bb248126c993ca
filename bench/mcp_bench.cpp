// Round trip of a trivial "tools/call" through the bridge against a plain
// line echo through the same kind of pipes to the same fake program; then the
// memory a server that writes without line feeds costs, against the line
// bound.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "mcp_bridge/mcp_bridge.h"

namespace {

constexpr int kWarmup = 200;
constexpr int kRounds = 5000;

// The fake is built beside the benchmarks: <build>/testing/fake_mcp_server.
std::string fake_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "testing" / "fake_mcp_server").string();
}

// The process's peak resident size so far (VmHWM), in bytes.
std::size_t peak_resident_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

template <typename F>
double micros_per_round(F&& round) {
  for (int i = 0; i < kWarmup; ++i) round();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) round();
  auto dt = std::chrono::steady_clock::now() - t0;
  return std::chrono::duration<double, std::micro>(dt).count() / kRounds;
}

}  // namespace

int main() {
  using namespace fw;
  const std::string kFake = fake_path();
  // The request line the bridge writes for the call below.
  const std::string line =
      R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"empty_content"}})";

  ProcessOptions opts;
  opts.argv = {kFake, "--mode=line-echo"};
  opts.in = Stdio::Pipe;
  auto echo = Process::spawn(opts);
  if (!echo) {
    std::fprintf(stderr, "cannot start the line echo: %s\n", echo.error().c_str());
    return 1;
  }
  LineBuffer lines;
  std::string chunk;
  bool broken = false;
  const double plain = micros_per_round([&] {
    (*echo)->write_stdin(line + "\n");
    for (;;) {
      if (auto got = lines.next_line()) return;
      chunk.clear();
      if ((*echo)->read_stdout(chunk, 65536, deadline_in(Millis(5000)), CancelToken::none()) !=
          ReadStatus::Data) {
        broken = true;
        return;
      }
      lines.feed(chunk);
    }
  });
  (*echo)->close_stdin();
  if (broken) {
    std::fprintf(stderr, "line echo ended early\n");
    return 1;
  }

  McpRegistry registry;
  if (auto s = mcp_start_server(registry, "bench", {kFake}); !s) {
    std::fprintf(stderr, "cannot start the fake server: %s\n", s.error().c_str());
    return 1;
  }
  const double mcp = micros_per_round([&] {
    if (!mcp_call_tool(registry, "bench_empty_content", "{}")) broken = true;
  });
  if (broken) {
    std::fprintf(stderr, "a tools/call failed\n");
    return 1;
  }

  std::printf("plain line echo round trip:   %8.2f us\n", plain);
  std::printf("mcp tools/call round trip:    %8.2f us\n", mcp);
  std::printf("ratio (tools/call / echo):    %8.2f\n", mcp / plain);

  // A server that writes stdout without ever ending its line, as fast as the
  // pipe takes it, under the default bound: the peak the program reaches
  // grows by about the bound, not without end.
  const std::size_t before = peak_resident_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  auto flood = mcp_call_tool(registry, "bench_unterminated", "{}");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (flood) {
    std::fprintf(stderr, "the endless line was taken for a reply\n");
    return 1;
  }
  const double growth = static_cast<double>(peak_resident_bytes() - before);
  const double bound = static_cast<double>(kMcpMaxLineBytes);
  std::printf("endless line stopped after:   %8.2f s (%s)\n", secs, flood.error().c_str());
  std::printf("peak memory growth:           %8.1f MiB\n", growth / (1024.0 * 1024.0));
  std::printf("ratio (growth / line bound):  %8.2f\n", growth / bound);
  return 0;
}
