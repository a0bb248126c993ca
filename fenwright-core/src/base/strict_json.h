// A strict, positioned JSON scanner for records read by hand. The generic
// reader keeps the last of duplicate keys and knows nothing of a record's
// array form, so readers of outside records (stored tool calls, delegation
// arguments) walk the text with this: required keys exactly once, unknown
// keys skipped but still checked, nesting bounded, and every error text
// ending in " at line {L} column {C}" (L from 1; C the bytes of that line
// read so far, the byte that shows a problem included). Single-threaded
// value; no allocation beyond the texts read.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"

namespace fw {

class StrictJsonReader {
 public:
  using Status = std::expected<void, std::string>;

  explicit StrictJsonReader(std::string_view text) : s_(text) {}

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  void advance() { ++pos_; }
  // JSON's own white space: space, tab, line feed, carriage return.
  void skip_ws();

  // An error at the byte being looked at (or at the end of the text).
  std::unexpected<std::string> fail(std::string_view msg) const;
  // An error after the bytes read so far (a record found incomplete at its end).
  std::unexpected<std::string> fail_after(std::string_view msg) const;

  // What the value at the reader is, for type errors: "map", "sequence",
  // "null", or the kind with the value ("integer `5`", "floating point `1.5`",
  // "boolean `true`", "string \"x\""). Scalars are read past; on a syntax
  // error of the value that error comes back instead.
  std::expected<std::string, std::string> describe_value();

  // One more level of arrays/objects; "recursion limit exceeded" past 128.
  Status enter();
  void leave() { --depth_; }

  // A JSON string at the reader (which must be at '"'), unescaped into out
  // (nullptr: checked and skipped).
  Status read_string(std::string* out);
  // Checks and skips any JSON value.
  Status skip_value();
  // A JSON string value of a record field, else "invalid type: {}, expected a string".
  Status read_text_field(std::string& out);
  // "invalid type: {}, expected {what}" for the value at the reader.
  std::unexpected<std::string> type_error(std::string_view expected);
  // Only white space may follow the value.
  Status expect_end();

  // The members of a record given as an object, the reader at '{'. `fields`
  // names the required keys; read_field(i) reads the value of field i. A
  // repeated key is "duplicate field `{}`", a missing one (first in field
  // order) "missing field `{}`".
  template <std::size_t N, typename ReadField>
  Status read_record_object(const std::array<std::string_view, N>& fields, ReadField&& read_field);

  // A record given as an array of its N fields in order, the reader at '['.
  // `extra` is the error for an element past the N-th.
  template <std::size_t N, typename ReadField>
  Status read_record_array(std::string_view expecting, std::string_view extra,
                           ReadField&& read_field);

 private:
  std::unexpected<std::string> fail_at(std::string_view msg, std::size_t end) const;
  std::expected<char32_t, std::string> read_hex4();
  Status skip_number();
  Status skip_literal(std::string_view word);
  Status check_value_syntax();

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

template <std::size_t N, typename ReadField>
StrictJsonReader::Status StrictJsonReader::read_record_object(
    const std::array<std::string_view, N>& fields, ReadField&& read_field) {
  if (auto r = enter(); !r) return r;
  advance();  // '{'
  std::array<bool, N> seen{};
  skip_ws();
  if (peek() == '}') {
    advance();
  } else {
    for (;;) {
      skip_ws();
      if (peek() != '"')
        return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
      std::string key;
      if (auto r = read_string(&key); !r) return r;
      skip_ws();
      if (peek() != ':') return fail(at_end() ? "EOF while parsing an object" : "expected `:`");
      advance();
      std::size_t which = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (key == fields[i]) which = i;
      }
      if (which == N) {
        if (auto r = skip_value(); !r) return r;
      } else {
        if (seen[which]) return fail_after(fmt::format("duplicate field `{}`", fields[which]));
        seen[which] = true;
        if (auto r = read_field(which); !r) return r;
      }
      skip_ws();
      if (peek() == ',') {
        advance();
        skip_ws();
        if (peek() == '}') return fail("trailing comma");
        continue;
      }
      if (peek() == '}') {
        advance();
        break;
      }
      return fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
    }
  }
  leave();
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i]) return fail_after(fmt::format("missing field `{}`", fields[i]));
  }
  return {};
}

template <std::size_t N, typename ReadField>
StrictJsonReader::Status StrictJsonReader::read_record_array(std::string_view expecting,
                                                             std::string_view extra,
                                                             ReadField&& read_field) {
  if (auto r = enter(); !r) return r;
  advance();  // '['
  for (std::size_t i = 0; i < N; ++i) {
    skip_ws();
    if (peek() == ']')
      return fail_after(fmt::format("invalid length {}, expected {}", i, expecting));
    if (i > 0) {
      if (peek() != ',') return fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
      advance();
      skip_ws();
    }
    if (auto r = read_field(i); !r) return r;
  }
  skip_ws();
  if (peek() == ',') return fail(extra);
  if (peek() != ']') return fail(at_end() ? "EOF while parsing a list" : "expected `]`");
  advance();
  leave();
  return {};
}

}  // namespace fw
