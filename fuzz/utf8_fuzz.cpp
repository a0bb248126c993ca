// The UTF-8 helpers on arbitrary bytes, with the properties callers rely on.
#include "base/utf8.h"
#include "fuzz/fuzz_input.h"

using fw::fuzz::check;
namespace utf8 = fw::utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s = fw::fuzz::text_of(data, size);
  const std::string lossy = utf8::decode_lossy(s);
  check(utf8::is_valid(lossy), "lossy decoding gives valid UTF-8");
  // Reads as an implication: only input that is already valid must come back unchanged.
  check(!utf8::is_valid(s) || lossy == s, "valid text decodes to itself");
  // The first byte doubles as the count and stays part of the text: 'A' (65) gives 65 % 16 = 1.
  // Empty input has no byte to read, so it takes 0.
  const std::size_t n = size == 0 ? 0 : data[0] % 16;
  const std::string_view cut = utf8::cut_bytes(lossy, n);
  check(cut.size() <= n && utf8::is_valid(cut), "a byte cut ends on a boundary");
  const std::string_view first = utf8::first_chars(lossy, n);
  check(utf8::char_count(first) == std::min(n, utf8::char_count(lossy)), "first n characters");
  check(utf8::byte_len_of_chars(lossy, n) == first.size(), "byte length of n characters");
  // Works on the raw bytes, and the window may lie past their end: n = 9 asks for 9 to 13 even of
  // a 3-byte text.
  const auto [b, e] = utf8::widen_to_chars(s, n, n + n / 2);
  check(b <= e && e <= s.size(), "a widened window stays inside the text");
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t before = pos;
    (void)utf8::next_char(s, pos);
    // The loop ends only if pos grows on every call, invalid bytes included; a stuck pos fails
    // here instead of hanging.
    check(pos > before && pos <= s.size(), "next_char advances inside the text");
  }
  const std::string_view t = utf8::trim(lossy);
  check(utf8::trim(t) == t, "trimming twice changes nothing");
  for (auto w : utf8::split_white_space(lossy)) check(!w.empty(), "no empty pieces");
  check(utf8::is_valid(utf8::to_lower(s)), "lower-casing gives valid UTF-8");
  return 0;
}
