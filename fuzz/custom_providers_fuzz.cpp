// The custom-provider file as start-up and the commands read it. Properties:
// the reader agrees with the project's JSON reader (whatever that refuses is
// refused with its text; a list read has as many records as the array), a
// text holding a NUL byte is never a list, a list read writes a file that
// reads back as the same list, and the read stays linear: large lists of
// empty records and of whole ones, built once per run, read within a
// generous bound of the JSON reader alone on the same text.
#include <string>

#include "app/custom_providers.h"
#include "base/json.h"
#include "fuzz/fuzz_input.h"

namespace {

using corvane::app::parse_custom_providers;
using fw::fuzz::check;

void check_large_lists() {
  // Empty records up to 64,000 (192 KB) and records in their array form up
  // to 16,000 (288 KB), doubling, so a reader that rescans the array after
  // each record is stopped at the first size it is slow on: unoptimised it
  // is past the bound at 16,000 empty records, optimised (the fuzzers, with
  // the sanitizers) at the largest.
  struct Shape {
    std::string_view record;
    std::size_t most;
  };
  const Shape shapes[] = {{"{}", 64'000}, {R"(["n","u","k","m"])", 16'000}};
  for (const auto& [record, most] : shapes) {
    for (std::size_t n = 8'000; n <= most; n *= 2) {
      const std::string text = fw::fuzz::repeated("[", record, ",", "]", n);
      fw::fuzz::check_no_slowdown(
          "custom providers", [&] { (void)fw::parse_json(text); },
          [&] { (void)parse_custom_providers(text); });
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool large_checked = (check_large_lists(), true);
  (void)large_checked;

  const std::string_view text = fw::fuzz::text_of(data, size);
  const auto list = parse_custom_providers(text);
  const auto plain = fw::parse_json(text);
  if (!plain && !text.starts_with("\xEF\xBB\xBF")) {
    check(!list && list.error() == plain.error(), "what the JSON reader refuses is refused alike");
  }
  if (!list) {
    check(!list.error().empty(), "a refusal has a text");
    return 0;
  }
  check(text.find('\0') == std::string_view::npos, "a text with a NUL byte is no list");
  check(plain && plain->is_array() && plain->size() == list->size(),
        "one record per element of the array");
  const auto again = parse_custom_providers(corvane::app::custom_providers_to_json(*list));
  check(again && *again == *list, "the written file reads back as the same list");
  return 0;
}
