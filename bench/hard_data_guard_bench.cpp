// Fabrication guard over long answers: the scan must stay linear in the
// answer's length whatever its shape. Compares an answer of prose with
// figures, one long run of digits, and digits separated by blanks, each at
// 10 KB and 100 KB; the per-byte cost should stay about the same.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "hard_data_guard/hard_data_guard.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string fill(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out + "，另有500元";
}

// Seconds per call, best of a few rounds.
double time_guard(const std::string& answer) {
  const std::vector<std::string> evidence{"工具结果：无相关数据"};
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    auto out = fw::check_hard_data(answer, evidence, "帮我看看");
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!out) std::fprintf(stderr, "guard missed the unsupported value\n");
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main() {
  struct Shape {
    const char* name;
    std::string_view piece;
  };
  const Shape shapes[] = {
      {"prose with figures", "本季度销售额增长了百分之十二，库存还有三百台。"},
      {"one run of digits", "1234567890"},
      {"digits and blanks", "1 "},
  };
  for (const Shape& shape : shapes) {
    const double small = time_guard(fill(shape.piece, 10'000));
    const double large = time_guard(fill(shape.piece, 100'000));
    std::printf("%-20s 10 KB %8.3f ms   100 KB %8.3f ms   ratio %.1f (10 is linear)\n", shape.name,
                small * 1e3, large * 1e3, large / small);
  }
  return 0;
}
