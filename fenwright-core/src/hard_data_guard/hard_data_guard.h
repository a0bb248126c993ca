// Fabrication guard: finds hard figures (money, percentages, dates, quantities
// with units) in a final answer that neither a tool result nor the user's
// input supports, and writes the question back to the user that replaces the
// answer. Pure and thread-safe; stores, sends and logs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

enum class HardDataCategory : std::uint8_t { Money = 0, Percent = 1, Date = 2, Quantity = 3 };

// The category's label as shown to the user ("金额/价格", ...).
std::string_view hard_data_label(HardDataCategory category);

struct HardDataMatch {
  std::string text;       // the matched text, unit and currency sign included
  std::string number;     // first run of ASCII digits and points holding a digit
  std::size_t start = 0;  // byte offsets into the answer
  std::size_t end = 0;
  HardDataCategory category = HardDataCategory::Money;
};

// The hard values of an answer after the small-number filter, sorted by
// start and with overlaps removed (the earlier start, then the earlier
// pattern, wins).
std::vector<HardDataMatch> find_hard_data(std::string_view answer);

// Nothing when every hard value is derived or supported; otherwise the
// replacement answer.
std::optional<std::string> check_hard_data(std::string_view answer,
                                           const std::vector<std::string>& evidence,
                                           std::string_view input);

}  // namespace fw
