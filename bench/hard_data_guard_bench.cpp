// Fabrication guard over long answers: the scan must stay linear in the
// answer's length whatever its shape. Compares an answer of prose with
// figures, one long run of digits, and digits separated by blanks, each at
// 10 KB and 100 KB; the per-byte cost should stay about the same. Then a
// 64 KiB answer of percentages against 1 MiB of evidence that holds none of
// them: the evidence is searched once for all values, so the cost is that of
// a few passes over the evidence, not one per value.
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
double time_guard(const std::string& answer,
                  const std::vector<std::string>& evidence = {"工具结果：无相关数据"}) {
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

  // 1 MiB of evidence that holds none of the answer's values (but many
  // digits). Linear in answer plus evidence: the answer against that evidence
  // costs about the answer alone plus the evidence alone (ratio near 1); a
  // search per value costs hundreds of times more.
  std::string evidence_text;
  while (evidence_text.size() < (1u << 20)) evidence_text += "工具结果：2023 年度报告第 17 节，见附表 B-1。";
  const std::vector<std::string> evidence{evidence_text};
  struct Answer {
    const char* name;
    std::string text;
  };
  std::vector<Answer> answers{{"one value repeated", ""}, {"distinct values", ""}};
  while (answers[0].text.size() < (64u << 10)) answers[0].text += "增长45%，";
  for (int i = 40; answers[1].text.size() < (64u << 10); ++i) {
    answers[1].text += "增长" + std::to_string(i) + "%，";
  }
  const double evidence_alone = time_guard("增长45%", evidence);
  for (const Answer& a : answers) {
    const double answer_alone = time_guard(a.text);
    const double both = time_guard(a.text, evidence);
    std::printf("64 KiB of %-19s vs 1 MiB evidence %8.3f ms   answer alone %7.3f ms   evidence "
                "alone %7.3f ms   ratio %.2f (1 is linear)\n",
                a.name, both * 1e3, answer_alone * 1e3, evidence_alone * 1e3,
                both / (answer_alone + evidence_alone));
  }
  return 0;
}
