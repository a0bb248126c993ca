// UTF-8 text helpers. Counts are Unicode scalar values; byte cuts end on a
// character boundary; white space is the Unicode White_Space set.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fw::utf8 {

// True when the whole text is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid(std::string_view s);

// Replaces each maximal invalid subsequence with one U+FFFD (the WHATWG /
// Unicode "substitution of maximal subparts" rule).
std::string decode_lossy(std::string_view s);

// Number of Unicode scalar values. Invalid bytes count one each.
std::size_t char_count(std::string_view s);

// Longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);

// The first n characters (all of s when it has fewer).
std::string_view first_chars(std::string_view s, std::size_t n);

// Byte length of the first n characters.
std::size_t byte_len_of_chars(std::string_view s, std::size_t n);

// Widens the byte window [begin, end) outwards to whole characters; the result
// is clamped to s.
std::pair<std::size_t, std::size_t> widen_to_chars(std::string_view s, std::size_t begin,
                                                   std::size_t end);

// True when byte index i of s is the start of a character (or s.size()).
bool is_char_boundary(std::string_view s, std::size_t i);

// Decodes the character starting at byte pos and advances pos past it; an
// invalid byte yields U+FFFD and advances by one.
char32_t next_char(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of c.
void append_char(std::string& out, char32_t c);

// Unicode White_Space property (U+0009-000D, 0020, 0085, 00A0, 1680,
// 2000-200A, 2028, 2029, 202F, 205F, 3000).
bool is_white_space(char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Splits on runs of White_Space, dropping empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

// Full Unicode lower-casing with ICU's root locale. Invalid input is decoded
// lossily first.
std::string to_lower(std::string_view s);

}  // namespace fw::utf8
