// The fabrication guard: the answer, then evidence texts, then the user's
// input, separated by NUL bytes.
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "hard_data_guard/hard_data_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fw::fuzz::split(fw::fuzz::text_of(data, size), '\0');
  const std::string_view answer = parts.front();
  const std::string_view input = parts.size() > 1 ? parts.back() : std::string_view();
  std::vector<std::string> evidence;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) evidence.emplace_back(parts[i]);
  for (const auto& m : fw::find_hard_data(answer)) {
    fw::fuzz::check(m.start < m.end && m.end <= answer.size(), "a match lies inside the answer");
  }
  (void)fw::check_hard_data(answer, evidence, input);
  return 0;
}
