/*
 * Walks JSON text with one cursor, pos_, checking the syntax without building a tree, and turns
 * every failure into a message with line and column. The reading methods leave pos_ just past what
 * they accepted, or near the offending byte on an error, and fail() and fail_after() derive the
 * position from it. When a value has the wrong type, type_error() has describe_value() name what
 * was found.
 */
#include "base/strict_json.h"

#include <algorithm>
#include <cmath>

#include "base/utf8.h"
#include "base/value_kind.h"

namespace fw {

void StrictJsonReader::skip_ws() {
  while (!at_end()) {
    const char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

std::unexpected<std::string> StrictJsonReader::fail_at(std::string_view msg,
                                                       std::size_t end) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  end = std::min(end, s_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return std::unexpected(fmt::format("{} at line {} column {}", msg, line, end - line_start));
}

std::unexpected<std::string> StrictJsonReader::fail(std::string_view msg) const {
  return fail_at(msg, pos_ + 1);
}

// Names the last byte already read, where fail() names the one at pos_.
std::unexpected<std::string> StrictJsonReader::fail_after(std::string_view msg) const {
  return fail_at(msg, pos_);
}

// Each success must be paired with leave(). An error leaves depth_ raised.
StrictJsonReader::Status StrictJsonReader::enter() {
  if (++depth_ > kMaxJsonDepth) return fail("recursion limit exceeded");
  return {};
}

// Expects pos_ on the opening quote, which is skipped unchecked. With a null `out` the string is
// only validated; otherwise the decoded text is appended, and a failure can leave part of it
// there.
StrictJsonReader::Status StrictJsonReader::read_string(std::string* out) {
  ++pos_;
  for (;;) {
    if (at_end()) return fail("EOF while parsing a string");
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
    // control character test below.
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return fail("control character found while parsing a string");
    if (c != '\\') {
      if (out) out->push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    ++pos_;
    if (at_end()) return fail("EOF while parsing a string");
    const char e = s_[pos_++];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        auto cp = read_hex4();
        if (!cp) return std::unexpected(cp.error());
        char32_t ch = *cp;
        if (ch >= 0xDC00 && ch <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (ch >= 0xD800 && ch <= 0xDBFF) {
          if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
            return fail("lone leading surrogate in hex escape");
          }
          pos_ += 2;
          auto lo = read_hex4();
          if (!lo) return std::unexpected(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          ch = 0x10000 + ((ch - 0xD800) << 10) + (*lo - 0xDC00);
        }
        if (out) utf8::append_char(*out, ch);
        continue;
      }
      default:
        // Steps back onto the character after the backslash, so the error names it.
        --pos_;
        return fail("invalid escape");
    }
    if (out) out->push_back(plain);
  }
}

// Takes exactly four digits in either case; a bad digit stays at pos_ for the error to name.
std::expected<char32_t, std::string> StrictJsonReader::read_hex4() {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail("EOF while parsing a string");
    const char h = s_[pos_];
    v <<= 4;
    if (h >= '0' && h <= '9') {
      v |= static_cast<char32_t>(h - '0');
    } else if (h >= 'a' && h <= 'f') {
      v |= static_cast<char32_t>(h - 'a' + 10);
    } else if (h >= 'A' && h <= 'F') {
      v |= static_cast<char32_t>(h - 'A' + 10);
    } else {
      return fail("invalid escape");
    }
    ++pos_;
  }
  return v;
}

namespace {
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
}  // namespace

StrictJsonReader::Status StrictJsonReader::skip_number() {
  if (peek() == '-') ++pos_;
  // A leading zero ends the integer part: of 012 only the 0 is read, and the 12 stays for the
  // caller.
  if (peek() == '0') {
    ++pos_;
  } else if (is_digit(peek())) {
    while (is_digit(peek())) ++pos_;
  } else {
    return fail("invalid number");
  }
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) return fail("invalid number");
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!is_digit(peek())) return fail("invalid number");
    while (is_digit(peek())) ++pos_;
  }
  return {};
}

// Stops at the first differing byte, so "trux" at the start of a text fails at column 4. What
// follows the word is not looked at.
StrictJsonReader::Status StrictJsonReader::skip_literal(std::string_view word) {
  for (char c : word) {
    if (peek() != c) return fail(at_end() ? "EOF while parsing a value" : "expected value");
    ++pos_;
  }
  return {};
}

// Recurses for nested lists and objects, with enter() bounding the depth and so the stack use.
// Object keys are checked as strings but not compared, so duplicates pass.
StrictJsonReader::Status StrictJsonReader::skip_value() {
  skip_ws();
  switch (peek()) {
    case '"':
      return read_string(nullptr);
    case 't':
      return skip_literal("true");
    case 'f':
      return skip_literal("false");
    case 'n':
      return skip_literal("null");
    case '[':
    case '{': {
      const char close = peek() == '[' ? ']' : '}';
      const bool object = close == '}';
      // Runs before pos_ moves, so a depth error names the bracket that went too deep.
      if (auto r = enter(); !r) return r;
      ++pos_;
      skip_ws();
      // An empty list or object has to be caught here, because the loop below demands an element
      // first.
      if (peek() == close) {
        ++pos_;
        leave();
        return {};
      }
      for (;;) {
        skip_ws();
        if (object) {
          if (peek() != '"')
            return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
          if (auto r = read_string(nullptr); !r) return r;
          skip_ws();
          if (peek() != ':') return fail(at_end() ? "EOF while parsing an object" : "expected `:`");
          ++pos_;
        }
        if (auto r = skip_value(); !r) return r;
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          skip_ws();
          // Checked here so that [1,] is reported as a trailing comma and not as a missing value.
          if (peek() == close) return fail("trailing comma");
          continue;
        }
        if (peek() == close) {
          ++pos_;
          leave();
          return {};
        }
        if (at_end())
          return fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
        return fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    }
    default:
      if (peek() == '-' || is_digit(peek())) return skip_number();
      return fail(at_end() ? "EOF while parsing a value" : "expected value");
  }
}

// Looks at the first byte only and moves nothing: "tru" passes here and fails later in
// skip_literal().
StrictJsonReader::Status StrictJsonReader::check_value_syntax() {
  const char c = peek();
  // at_end() tells the end of the text from a NUL byte inside it, which gets "expected value"
  // instead.
  if (c == '\0' && at_end()) return fail("EOF while parsing a value");
  if (c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
      is_digit(c)) {
    return {};
  }
  return fail("expected value");
}

// Expects pos_ on the value's first byte. Scalars are read in full, so a malformed one returns its
// syntax error instead of a description; for a map or sequence the opening bracket is enough.
std::expected<std::string, std::string> StrictJsonReader::describe_value() {
  if (auto r = check_value_syntax(); !r) return std::unexpected(r.error());
  const std::size_t start = pos_;
  switch (peek()) {
    case '{':
      return value_kind_text(ValueKind::Map);
    case '[':
      return value_kind_text(ValueKind::Sequence);
    case 'n':
      if (auto r = skip_literal("null"); !r) return std::unexpected(r.error());
      return value_kind_text(ValueKind::Null);
    case 't':
    case 'f': {
      const std::string_view word = peek() == 't' ? "true" : "false";
      if (auto r = skip_literal(word); !r) return std::unexpected(r.error());
      return value_kind_text(ValueKind::Boolean, word);
    }
    case '"': {
      std::string text;
      if (auto r = read_string(&text); !r) return std::unexpected(r.error());
      return value_kind_text(ValueKind::String, dump_json(json(text)));
    }
    default: {
      if (auto r = skip_number(); !r) return std::unexpected(r.error());
      const std::string_view number = s_.substr(start, pos_ - start);
      // The spelling decides: 1.0 and 1e2 count as floating point. Integers are shown as written,
      // so their size does not matter.
      const bool integral = number.find_first_of(".eE") == std::string_view::npos;
      if (integral) return value_kind_text(ValueKind::Integer, number);
      // A floating-point value is shown in its shortest round-trip form; one
      // that no double holds (1e400) is shown as written.
      auto parsed = parse_json(number);
      if (!parsed || !parsed->is_number() || !std::isfinite(parsed->get<double>())) {
        return value_kind_text(ValueKind::Float, number);
      }
      return value_kind_text(ValueKind::Float, format_double(parsed->get<double>()));
    }
  }
}

std::unexpected<std::string> StrictJsonReader::type_error(std::string_view expected) {
  // A scalar is read past by describe_value; a map or a sequence is not.
  const bool scalar = peek() != '{' && peek() != '[';
  // May move pos_, which is why `scalar` is worked out first. For 12 at the start of a text pos_
  // ends at 2 and fail_after() reports column 2, the last digit; for a list pos_ stays on the
  // bracket and fail() reports column 1.
  auto found = describe_value();
  if (!found) return std::unexpected(found.error());
  const std::string msg = invalid_type_text(*found, expected);
  return scalar ? fail_after(msg) : fail(msg);
}

// Appends to `out` without clearing it.
StrictJsonReader::Status StrictJsonReader::read_text_field(std::string& out) {
  skip_ws();
  if (peek() != '"') return type_error("a string");
  return read_string(&out);
}

// Only whitespace may follow the value: after the 1 of "1 x" is read, this fails at column 3.
StrictJsonReader::Status StrictJsonReader::expect_end() {
  skip_ws();
  if (!at_end()) return fail("trailing characters");
  return {};
}

}  // namespace fw
