/*
 * Steps through UTF-8 text that may be malformed. decode_at is the single decoder, and validation,
 * repair, counting, cutting and trimming all rest on it, directly or through next_char. They
 * differ in how far a bad sequence moves them: decode_lossy skips the whole invalid subpart, while
 * counting and the white-space scans move one byte. Nothing is kept between calls, and each
 * string_view result points into the caller's text, which must outlive it.
 */
#include "base/utf8.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace fw::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// cp is U+FFFD whenever valid is false, but a well-formed EF BF BD gives the same cp, so callers
// have to test valid and not cp.
struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes consumed: the whole character, or the maximal invalid subpart
  bool valid;
};

bool is_cont(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Decodes at pos following the well-formed byte ranges of Unicode Table 3-7. On
// failure, len is the length of the maximal subpart (at least 1), which is what
// one U+FFFD replaces.
Decoded decode_at(std::string_view s, std::size_t pos) {
  // pos must be below s.size(); this read is not bounds-checked.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlongs
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};  // C0, C1, F5-FF, lone continuation
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {kReplacement, i, false};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    // Only the second byte can have a narrowed range; later ones take 80-BF. ED A0 thus fails at i
    // = 1 with len 1.
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    // The offending byte is left out of len, so it is decoded afresh as a possible start: E4 B8 41
    // gives len 2, then the letter A.
    if (b < l || b > h) return {kReplacement, i, false};
    // Each continuation byte adds six bits: E4 BD A0 goes from 0x4 to 0x13D to 0x4F60.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool is_valid(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode_at(s, pos);
    if (!d.valid) return false;
    pos += d.len;
  }
  return true;
}

std::string decode_lossy(std::string_view s) {
  std::string out;
  // Only a first guess: U+FFFD takes three bytes, so a lone bad byte makes the output longer than
  // the input.
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Decoded d = decode_at(s, pos);
    if (d.valid) {
      out.append(s.substr(pos, d.len));
    } else {
      append_char(out, kReplacement);
    }
    pos += d.len;
  }
  return out;
}

char32_t next_char(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return kReplacement;
  const Decoded d = decode_at(s, pos);
  // An invalid subpart can be up to three bytes long, yet only one is stepped over here. E4 B8 at
  // the end of the text therefore counts as two characters, though decode_lossy writes one U+FFFD
  // for it.
  pos += d.valid ? d.len : 1;
  return d.cp;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    next_char(s, pos);
    ++n;
  }
  return n;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  if (i == 0 || i == s.size()) return true;
  if (i > s.size()) return false;
  if (!is_cont(static_cast<unsigned char>(s[i]))) return true;
  // A continuation byte is inside a character only when a well-formed sequence
  // starting at the nearest lead byte before it reaches past it.
  for (std::size_t k = 1; k <= 3 && k <= i; ++k) {
    const std::size_t j = i - k;
    if (is_cont(static_cast<unsigned char>(s[j]))) continue;
    const Decoded d = decode_at(s, j);
    // For E4 BD A0 and i = 2, k = 1 meets a continuation byte and k = 2 finds the lead with len 3
    // > 2, so i is inside the character.
    return !(d.valid && d.len > k);
  }
  // No lead byte is near enough to reach i, as a character has at most four bytes; the stray byte
  // stands alone.
  return true;
}

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) return s;
  // Backs up at most three bytes: a limit of 4 in two three-byte characters cuts at 3.
  std::size_t i = max_bytes;
  while (i > 0 && !is_char_boundary(s, i)) --i;
  return s.substr(0, i);
}

std::size_t byte_len_of_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) next_char(s, pos);
  return pos;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  return s.substr(0, byte_len_of_chars(s, n));
}

std::pair<std::size_t, std::size_t> widen_to_chars(std::string_view s, std::size_t begin,
                                                   std::size_t end) {
  // Clamping end first and then begin keeps begin <= end <= s.size(), so a reversed window becomes
  // an empty one before it is widened.
  end = std::min(end, s.size());
  begin = std::min(begin, end);
  while (begin > 0 && !is_char_boundary(s, begin)) --begin;
  while (end < s.size() && !is_char_boundary(s, end)) ++end;
  return {begin, end};
}

void append_char(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF would encode to bytes that is_valid rejects, so they are
  // replaced first.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// A white-space character at pos, or nothing; invalid bytes are never white space.
bool white_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const Decoded d = decode_at(s, pos);
  // Set even when the answer is false, because trim_end and split_white_space advance by it; being
  // at least 1, it also makes their loops end.
  len = d.valid ? d.len : 1;
  return d.valid && is_white_space(d.cp);
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  std::size_t len = 0;
  while (pos < s.size() && white_at(s, pos, len)) pos += len;
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t keep = 0;  // end of the last non-white character
  std::size_t pos = 0;
  std::size_t len = 0;
  // Scans forwards over the whole text, moving keep only past non-white characters. Inner blanks
  // survive, and text that is all white space gives an empty view.
  while (pos < s.size()) {
    const bool white = white_at(s, pos, len);
    pos += len;
    if (!white) keep = pos;
  }
  return s.substr(0, keep);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // npos means that no piece is open.
  std::size_t start = std::string_view::npos;
  std::size_t len = 0;
  while (pos < s.size()) {
    const bool white = white_at(s, pos, len);
    if (white) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, pos - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  // A piece that runs to the end of the text has no blank after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    // Root-locale lower-casing of ASCII is the plain A-Z mapping.
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::string clean = is_valid(s) ? std::string(s) : decode_lossy(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(clean.data(), static_cast<std::int32_t>(clean.size())));
  // Lowering the whole text at once lets ICU use context, such as the final form of sigma at a
  // word's end. The result may differ from the input in byte length.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace fw::utf8
