/*
 * Table-driven checks of the UTF-8 helpers: lossy decoding, counting and stepping over characters,
 * cutting and widening byte windows, white space and lower-casing. The tests share no state beyond
 * the U+FFFD helpers, which build the expected text wherever invalid input is replaced. Offsets
 * and limits are bytes, while counts are characters. Invalid input is treated in two ways: lossy
 * decoding merges a truncated sequence into one replacement, but counting and cutting take its
 * bytes one at a time.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace fw::utf8 {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

// The pair of texts also carries the expected validity, so a row for valid input must have the
// same bytes in both fields.
struct LossyCase {
  const char* name;
  std::string in;
  std::string out;
};

// A truncated sequence that could still have become a character gives one U+FFFD: E4 B8 at the end
// of the text becomes one. Bytes that can never begin a character are replaced singly: 80 may not
// follow E0, so E0 80 AF becomes three. In the mixed sample F1 80 80, E1 80 and C2 are three such
// prefixes, hence three replacements before the b.
TEST(Utf8Lossy, OneReplacementPerMaximalSubpart) {
  const std::vector<LossyCase> cases = {
      {"ascii", "abc", "abc"},
      {"valid multibyte", "中文😀é", "中文😀é"},
      {"truncated 2-byte at end", "a\xC3", "a" + fffd(1)},
      {"truncated 3-byte at end", "a\xE4\xB8", "a" + fffd(1)},
      {"truncated 4-byte at end", "a\xF0\x9F\x98", "a" + fffd(1)},
      {"truncated 3-byte before ascii",
       "\xE2\x82"
       "A",
       fffd(1) + "A"},
      {"truncated 4-byte before ascii",
       "\xF0\x9F"
       "A",
       fffd(1) + "A"},
      {"truncated then valid char", "\xE4\xB8中", fffd(1) + "中"},
      {"overlong 2-byte C0", "\xC0\xAF", fffd(2)},
      {"overlong 2-byte C1", "\xC1\xBF", fffd(2)},
      {"overlong 3-byte", "\xE0\x80\xAF", fffd(3)},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", fffd(4)},
      {"surrogate high", "\xED\xA0\x80", fffd(3)},
      {"surrogate low", "\xED\xBF\xBF", fffd(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd(4)},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + fffd(1) + "b"},
      {"two continuations", "\x80\xBF", fffd(2)},
      {"F5", "\xF5\x80", fffd(2)},
      {"F8", "\xF8", fffd(1)},
      {"FE FF", "\xFE\xFF", fffd(2)},
      {"valid max", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"mixed sample",
       "a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.in), c.out) << c.name;
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << c.name;
    // Decoded output has to pass the validity check even when the input did not.
    EXPECT_TRUE(is_valid(decode_lossy(c.in))) << c.name;
  }
}

TEST(Utf8Count, ScalarValuesAndInvalidBytes) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("a中😀é"), 4u);
  EXPECT_EQ(char_count("\xFF\xFE"), 2u);
  // The count differs from the length of the decoded text here: E4 and B8 count as two, though
  // lossy decoding would merge them into one replacement.
  EXPECT_EQ(char_count("\xE4\xB8"
                       "a"),
            3u);  // invalid bytes count one each
  // The first three characters take 1 + 3 + 4 = 8 bytes. Asking for more characters than there are
  // gives the whole length.
  EXPECT_EQ(byte_len_of_chars("a中😀é", 3), 8u);
  EXPECT_EQ(byte_len_of_chars("ab", 10), 2u);
  EXPECT_EQ(first_chars("a中😀é", 2), "a中");
  EXPECT_EQ(first_chars("a中😀é", 0), "");
  EXPECT_EQ(first_chars("中", 5), "中");
}

// The position is passed by reference and moves by the length of the character read, through 1, 4
// and 8. An invalid byte yields U+FFFD and still moves it by one, so a loop over bad text makes
// progress.
TEST(Utf8NextChar, DecodesAndSteps) {
  const std::string s = "a中😀\xFF";
  std::size_t pos = 0;
  EXPECT_EQ(next_char(s, pos), U'a');
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(next_char(s, pos), U'中');
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(next_char(s, pos), U'😀');
  EXPECT_EQ(pos, 8u);
  EXPECT_EQ(next_char(s, pos), char32_t{0xFFFD});
  EXPECT_EQ(pos, 9u);
}

TEST(Utf8Append, RoundTripsAndRefusesNonScalars) {
  // 0x7FF and 0x800 lie on either side of the step from two to three bytes, 0xFFFF and 0x10000 on
  // either side of the step from three to four.
  for (char32_t c : {U'a', U'é', U'中', U'😀', char32_t{0x10FFFF}, char32_t{0x7FF}, char32_t{0x800},
                     char32_t{0xFFFF}, char32_t{0x10000}}) {
    std::string s;
    append_char(s, c);
    std::size_t pos = 0;
    EXPECT_EQ(next_char(s, pos), c);
    EXPECT_EQ(pos, s.size());
  }
  std::string s;
  // A surrogate and a value above U+10FFFF are each replaced by U+FFFD, so the string stays valid
  // UTF-8.
  append_char(s, 0xD800);
  append_char(s, 0x110000);
  EXPECT_EQ(s, fffd(2));
}

struct CutCase {
  std::string in;
  std::size_t limit;
  std::string out;
};

// The limit is a ceiling in bytes, and a character that would cross it is dropped whole. With two
// 3-byte characters and a limit of 5 only the first fits, giving 3 bytes.
TEST(Utf8Cut, EndsOnCharacterBoundary) {
  // "a中b": 1 + 3 + 1 bytes; "a😀b": 1 + 4 + 1 bytes.
  const std::vector<CutCase> cases = {
      {"a中b", 0, ""},
      {"a中b", 1, "a"},
      {"a中b", 2, "a"},
      {"a中b", 3, "a"},
      {"a中b", 4, "a中"},
      {"a中b", 5, "a中b"},
      {"a中b", 99, "a中b"},
      {"a😀b", 1, "a"},
      {"a😀b", 2, "a"},
      {"a😀b", 3, "a"},
      {"a😀b", 4, "a"},
      {"a😀b", 5, "a😀"},
      {"中文", 3, "中"},
      {"中文", 5, "中"},
      {"😀😀", 7, "😀"},
      {"😀😀", 8, "😀😀"},
      // Invalid bytes are characters of their own and may be cut after.
      {"\xE4\xB8"
       "a",
       1, "\xE4"},
      {"a\x80\x80", 2, "a\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_bytes(c.in, c.limit), c.out) << c.in << " @" << c.limit;
  }
}

TEST(Utf8Boundary, InsideAndBetweenCharacters) {
  const std::string s = "a中😀";  // a | E4 B8 AD | F0 9F 98 80
  // One entry per offset from 0 to 8. Offset 8 is the end of the text and counts as a boundary; 9
  // is past it and does not.
  const std::vector<bool> want = {true, true, false, false, true, false, false, false, true};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(is_char_boundary(s, i), want[i]) << i;
  }
  EXPECT_FALSE(is_char_boundary(s, 9));
}

struct WidenCase {
  std::size_t begin, end;
  std::size_t want_begin, want_end;
};

// The begin moves down and the end moves up to the nearest boundary, so 2..6 becomes 1..8. An
// empty window inside a character grows to that character: 5..5 becomes 4..8. Offsets past the end
// are clamped to 9. For 6..2 the begin first drops to 2, then both ends widen to 1..4.
TEST(Utf8Widen, MovesOutwardsToWholeCharacters) {
  const std::string s = "a中😀b";  // a@0, 中@1-3, 😀@4-7, b@8
  const std::vector<WidenCase> cases = {
      {0, 1, 0, 1}, {2, 3, 1, 4},  {1, 4, 1, 4},   {2, 6, 1, 8}, {5, 5, 4, 8},
      {3, 9, 1, 9}, {0, 99, 0, 9}, {50, 60, 9, 9}, {6, 2, 1, 4},  // an inverted window collapses to
                                                                  // its end first
  };
  for (const auto& c : cases) {
    const auto [b, e] = widen_to_chars(s, c.begin, c.end);
    EXPECT_EQ(b, c.want_begin) << c.begin << "," << c.end;
    EXPECT_EQ(e, c.want_end) << c.begin << "," << c.end;
  }
}

TEST(Utf8WhiteSpace, UnicodeSetNotIsspace) {
  const std::vector<char32_t> in = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                    0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                    0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const std::vector<char32_t> out = {0x00,   0x08,   0x0E,   0x1F,   U'a',  0x200B,
                                     0x180E, 0xFEFF, 0x2060, 0x3001, 0xFFFD};
  // The cast makes a failure print the code point as a hex number.
  for (char32_t c : in) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<int>(c);
  for (char32_t c : out) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<int>(c);
}

TEST(Utf8WhiteSpace, TrimAndSplit) {
  EXPECT_EQ(trim("\u3000 \t你好 世界\u00A0\u0085\n"), "你好 世界");
  EXPECT_EQ(trim_start("\u3000x\u3000"), "x\u3000");
  EXPECT_EQ(trim_end("\u3000x\u3000"), "\u3000x");
  EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B");  // ZERO WIDTH SPACE stays
  EXPECT_EQ(trim("\u3000\u2028 "), "");
  EXPECT_EQ(trim(""), "");
  // A lone continuation byte (0x85 is NEL's code point, not its encoding) is no white space.
  EXPECT_EQ(trim("\x85"
                 "a\xA0"),
            "\x85"
            "a\xA0");

  // U+200B is not white space, so it stays attached to its word. Runs of separators and those at
  // either end produce no empty pieces.
  const std::vector<std::string_view> want = {"查询", "北京", "天气\u200B", "x"};
  EXPECT_EQ(split_white_space("\u3000查询\u3000\u3000北京 \t天气\u200B\u00A0x\u2029"), want);
  EXPECT_TRUE(split_white_space(" \u3000 ").empty());
  EXPECT_EQ(split_white_space("one"), std::vector<std::string_view>{"one"});
}

TEST(Utf8Lower, FullUnicodeRootLocale) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Hello WORLD 123", "hello world 123"},
      {"ÄÖÜ", "äöü"},
      {"ΑΒΓ", "αβγ"},
      {"ПРИВЕТ", "привет"},
      {"中文ABC", "中文abc"},
      {"İ", "i\xCC\x87"},  // root locale: I + combining dot above, one byte longer
      {"ǅ", "ǆ"},
      {"A\xFF"
       "B",
       "a" + fffd(1) + "b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  // Lower-casing can change the byte length, here from 2 to 3, so offsets found in the lowered
  // text must not be applied to the original.
  EXPECT_NE(to_lower("İ").size(), std::string("İ").size());
}

}  // namespace
}  // namespace fw::utf8
