/*
 * Runs parse_unsigned over a table of texts in base 10 and 16, where a refused text gives nullopt
 * and never a partial or wrapped number.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace fw {
namespace {

TEST(ParseUnsigned, DigitsOnlyAndNoOverflow) {
  struct Case {
    std::string_view text;
    int base;
    std::optional<std::uint64_t> value;
  };
  // The limits are tested one step apart: 18446744073709551615 is the largest 64-bit value and the
  // next number is refused; likewise 16 hex digits f fit, while a 1 with 16 zeros needs a 65th
  // bit.
  const Case cases[] = {
      {"0", 10, 0},
      {"007", 10, 7},
      {"18446744073709551615", 10, UINT64_MAX},
      {"18446744073709551616", 10, std::nullopt},
      {"99999999999999999999", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"1a", 10, std::nullopt},
      {"١", 10, std::nullopt},  // an Arabic-Indic digit is not a digit here
      {"ff", 16, 255},
      {"10DE", 16, 0x10de},
      {"ffffffffffffffff", 16, UINT64_MAX},
      {"10000000000000000", 16, std::nullopt},
      {"0x10", 16, std::nullopt},
      {"g", 16, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_unsigned(c.text, c.base), c.value) << c.text << " base " << c.base;
  }
}

}  // namespace
}  // namespace fw
