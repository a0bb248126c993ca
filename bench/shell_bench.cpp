// A trivial command through the shell tool, confined in the sandbox against
// the same command without it, measured side by side (interleaved, so both
// see the same load), and the sandbox holder's start. Figures: the median
// and the 90th percentile of each, the confined call's extra time and the
// ratio of the medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "tools/executor.h"
#include "tools/shell_sandbox.h"

namespace {

constexpr int kWarmup = 10;
constexpr int kRounds = 200;
constexpr int kHolderStarts = 20;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

std::shared_ptr<fw::ShellSandbox> make_sandbox(std::optional<std::string> bwrap,
                                               const std::filesystem::path& hidden) {
  return std::make_shared<fw::ShellSandbox>(fw::ShellSandboxSettings{
      .bwrap = std::move(bwrap),
      .places = std::vector<fw::ProgramPlace>{{hidden, fw::PlaceKind::Hidden, true}}});
}

}  // namespace

int main() {
  using namespace fw;
  const auto hidden = std::filesystem::temp_directory_path() / "shell-bench-hidden";
  std::filesystem::create_directories(hidden);
  auto confined = make_sandbox(std::nullopt, hidden);
  // Differs from the other box only in the bwrap path, which names no real program, so both sides
  // of the comparison run through the same tool code.
  auto unconfined = make_sandbox("/nonexistent/bwrap", hidden);
  // Asked before any call is timed, so what the first confined() does stays out of the call
  // samples.
  if (!confined->confined()) {
    std::fprintf(stderr, "no sandbox on this machine: %s\n",
                 confined->take_notice().value_or("").c_str());
    return 1;
  }
  const std::string args = dump_json(json{{"command", "true"}});
  auto call = [&](const std::shared_ptr<ShellSandbox>& box) {
    const auto t0 = Clock::now();
    auto r = execute_builtin_tool("bash", args, std::nullopt, CancelToken::none(),
                                  BuiltinToolsSettings{.shell_sandbox = box});
    const double ms = ms_since(t0);
    // `true` prints nothing, so the exit code line is the whole expected result. Any other text
    // ends the run, and a failed call never becomes a sample.
    if (!r || *r != "\n[exit code: 0]") {
      std::fprintf(stderr, "the call failed: %s\n", r ? r->c_str() : r.error().c_str());
      std::exit(1);
    }
    return ms;
  };
  // These results are dropped, which keeps first-use costs out of the figures.
  for (int i = 0; i < kWarmup; ++i) {
    call(confined);
    call(unconfined);
  }
  std::vector<double> in, out;
  for (int i = 0; i < kRounds; ++i) {
    in.push_back(call(confined));
    out.push_back(call(unconfined));
  }
  std::vector<double> starts;
  for (int i = 0; i < kHolderStarts; ++i) {
    // A new box each round, as a used one would have its holder already. Building it is outside
    // the timing, and so is its destruction at the end of the round.
    auto box = make_sandbox(std::nullopt, hidden);
    const auto t0 = Clock::now();
    if (!box->confined()) return 1;
    starts.push_back(ms_since(t0));
  }
  const double in_med = quantile(in, 0.5), out_med = quantile(out, 0.5);
  std::printf("shell call, unconfined: median %.2f ms, p90 %.2f ms\n", out_med,
              quantile(out, 0.9));
  std::printf("shell call, confined:   median %.2f ms, p90 %.2f ms\n", in_med, quantile(in, 0.9));
  // With medians of 3.00 ms confined and 2.00 ms unconfined this prints +1.00 ms and 1.50x; the
  // sign is printed for a gain too.
  std::printf("confined costs %+.2f ms at the median (%.2fx)\n", in_med - out_med,
              in_med / out_med);
  std::printf("sandbox holder start (with its trial call): median %.2f ms, p90 %.2f ms\n",
              quantile(starts, 0.5), quantile(starts, 0.9));
  std::filesystem::remove_all(hidden);
  return 0;
}
