#include "llm_client/chat.h"

#include <array>

#include <fmt/format.h>

#include "base/utf8.h"

namespace fw {

std::string_view message_role_text(MessageRole role) {
  switch (role) {
    case MessageRole::System:
      return "system";
    case MessageRole::User:
      return "user";
    case MessageRole::Assistant:
      return "assistant";
    case MessageRole::Tool:
      return "tool";
  }
  return "user";
}

json message_role_to_json(MessageRole role) {
  return json(std::string(message_role_text(role)));
}

json chat_message_to_json(const ChatMessage& m) {
  json o = json::object();
  o["role"] = message_role_to_json(m.role);
  if (m.content) o["content"] = *m.content;
  if (m.reasoning) o["reasoning"] = *m.reasoning;
  if (m.tool_calls) o["tool_calls"] = tool_call_vec_to_json(*m.tool_calls);
  if (m.tool_call_id) o["tool_call_id"] = *m.tool_call_id;
  return o;
}

json tool_call_to_json(const ToolCall& c) {
  json fn = json::object();
  fn["name"] = c.function.name;
  fn["arguments"] = c.function.arguments;
  json o = json::object();
  o["id"] = c.id;
  o["type"] = c.type;
  o["function"] = std::move(fn);
  return o;
}

json tool_function_def_to_json(const ToolFunctionDef& f) {
  json o = json::object();
  o["name"] = f.name;
  o["description"] = f.description;
  o["parameters"] = f.parameters;
  return o;
}

json tool_definition_to_json(const ToolDefinition& d) {
  json o = json::object();
  o["type"] = d.type;
  o["function"] = tool_function_def_to_json(d.function);
  return o;
}

json chat_messages_to_json(const std::vector<ChatMessage>& ms) {
  json a = json::array();
  for (const auto& m : ms) a.push_back(chat_message_to_json(m));
  return a;
}

json tool_call_vec_to_json(const std::vector<ToolCall>& cs) {
  json a = json::array();
  for (const auto& c : cs) a.push_back(tool_call_to_json(c));
  return a;
}

json tool_definitions_to_json(const std::vector<ToolDefinition>& ds) {
  json a = json::array();
  for (const auto& d : ds) a.push_back(tool_definition_to_json(d));
  return a;
}

ChatMessage clone_chat_message(const ChatMessage& m) {
  return m;  // every member is a value type: the copy shares nothing
}

namespace {

// A strict reader for the stored tool-call list. nlohmann keeps the last of
// duplicate keys silently and has no notion of a record's array form, so the
// list is read by hand: required keys exactly once, other keys skipped (but
// still checked as JSON), positioned errors.
class ToolCallReader {
 public:
  explicit ToolCallReader(std::string_view s) : s_(s) {}

  std::expected<std::vector<ToolCall>, std::string> read() {
    skip_ws();
    if (peek() != '[') return fail(fmt::format("invalid type: {}, expected a sequence", found()));
    std::vector<ToolCall> calls;
    if (auto r = enter(); !r) return std::unexpected(r.error());
    ++pos_;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
    } else {
      for (;;) {
        auto call = read_call();
        if (!call) return std::unexpected(call.error());
        calls.push_back(std::move(*call));
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          skip_ws();
          if (peek() == ']') return fail("trailing comma");
          continue;
        }
        if (peek() == ']') {
          ++pos_;
          break;
        }
        return fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
      }
    }
    --depth_;
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return calls;
  }

 private:
  using Status = std::expected<void, std::string>;

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  void skip_ws() {
    while (!at_end()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  std::unexpected<std::string> fail(std::string_view msg) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(pos_, s_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return std::unexpected(fmt::format("{} at line {} column {}", msg, line, end - line_start + 1));
  }

  std::string found() const {
    switch (peek()) {
      case '{':
        return "map";
      case '[':
        return "sequence";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "boolean";
      case 'n':
        return "null";
      case '\0':
        return "end of input";
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return "number";
        return "invalid value";
    }
  }

  Status enter() {
    if (++depth_ > kMaxJsonDepth) return fail("recursion limit exceeded");
    return {};
  }

  // Reads a JSON string at pos_ (which must be '"'), unescaping into out.
  Status read_string(std::string* out) {
    ++pos_;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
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
          return fail("invalid escape");
      }
      if (out) out->push_back(plain);
    }
  }

  std::expected<char32_t, std::string> read_hex4() {
    if (pos_ + 4 > s_.size()) return fail("EOF while parsing a string");
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_++];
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
    }
    return v;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Status skip_number() {
    if (peek() == '-') ++pos_;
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

  Status skip_literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return {};
  }

  // Checks and skips any JSON value (the value of a key that is not read).
  Status skip_value() {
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
        if (auto r = enter(); !r) return r;
        ++pos_;
        skip_ws();
        if (peek() == close) {
          ++pos_;
          --depth_;
          return {};
        }
        for (;;) {
          skip_ws();
          if (object) {
            if (peek() != '"') return fail("key must be a string");
            if (auto r = read_string(nullptr); !r) return r;
            skip_ws();
            if (peek() != ':') return fail("expected `:`");
            ++pos_;
          }
          if (auto r = skip_value(); !r) return r;
          skip_ws();
          if (peek() == ',') {
            ++pos_;
            skip_ws();
            if (peek() == close) return fail("trailing comma");
            continue;
          }
          if (peek() == close) {
            ++pos_;
            --depth_;
            return {};
          }
          return fail(at_end() ? "EOF while parsing a value" : "expected `,` or a closing bracket");
        }
      }
      default:
        if (peek() == '-' || is_digit(peek())) return skip_number();
        return fail(at_end() ? "EOF while parsing a value" : "expected value");
    }
  }

  // A JSON string value for a field of a record.
  Status read_text_field(std::string& out) {
    skip_ws();
    if (peek() != '"') {
      if (auto r = check_value_syntax(); !r) return r;
      return fail(fmt::format("invalid type: {}, expected a string", found()));
    }
    return read_string(&out);
  }

  // The value's own syntax errors take precedence over the type error only
  // at its very start; a valid value of the wrong type is a type error.
  Status check_value_syntax() {
    const char c = peek();
    if (c == '\0') return fail("EOF while parsing a value");
    if (c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
        is_digit(c)) {
      return {};
    }
    return fail("expected value");
  }

  // Reads the members of a record given as an object; `fields` names the
  // required keys in order, `read_field(i)` reads the value of field i.
  template <std::size_t N, typename ReadField>
  Status read_record_object(const std::array<std::string_view, N>& fields, ReadField&& read_field) {
    if (auto r = enter(); !r) return r;
    ++pos_;  // '{'
    std::array<bool, N> seen{};
    skip_ws();
    if (peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (peek() != '"')
          return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
        std::string key;
        if (auto r = read_string(&key); !r) return r;
        skip_ws();
        if (peek() != ':') return fail(at_end() ? "EOF while parsing an object" : "expected `:`");
        ++pos_;
        std::size_t which = N;
        for (std::size_t i = 0; i < N; ++i) {
          if (key == fields[i]) which = i;
        }
        if (which == N) {
          if (auto r = skip_value(); !r) return r;
        } else {
          if (seen[which]) return fail(fmt::format("duplicate field `{}`", fields[which]));
          seen[which] = true;
          if (auto r = read_field(which); !r) return r;
        }
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          skip_ws();
          if (peek() == '}') return fail("trailing comma");
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          break;
        }
        return fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
      }
    }
    --depth_;
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i]) return fail(fmt::format("missing field `{}`", fields[i]));
    }
    return {};
  }

  // Reads a record given as an array of its N fields in order.
  template <std::size_t N, typename ReadField>
  Status read_record_array(std::string_view expecting, ReadField&& read_field) {
    if (auto r = enter(); !r) return r;
    ++pos_;  // '['
    for (std::size_t i = 0; i < N; ++i) {
      skip_ws();
      if (peek() == ']') {
        return fail(fmt::format("invalid length {}, expected {}", i, expecting));
      }
      if (i > 0) {
        if (peek() != ',')
          return fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
        ++pos_;
        skip_ws();
      }
      if (auto r = read_field(i); !r) return r;
    }
    skip_ws();
    if (peek() == ',') return fail(fmt::format("trailing characters, expected {}", expecting));
    if (peek() != ']') return fail(at_end() ? "EOF while parsing a list" : "expected `]`");
    ++pos_;
    --depth_;
    return {};
  }

  Status read_function(ToolFunction& fn) {
    skip_ws();
    auto field = [&](std::size_t i) { return read_text_field(i == 0 ? fn.name : fn.arguments); };
    if (peek() == '{') {
      static constexpr std::array<std::string_view, 2> kFields{"name", "arguments"};
      return read_record_object(kFields, field);
    }
    if (peek() == '[') {
      return read_record_array<2>("struct ToolFunction with 2 elements", field);
    }
    if (auto r = check_value_syntax(); !r) return r;
    return fail(fmt::format("invalid type: {}, expected struct ToolFunction", found()));
  }

  std::expected<ToolCall, std::string> read_call() {
    ToolCall call;
    call.type.clear();
    auto field = [&](std::size_t i) -> Status {
      if (i == 0) return read_text_field(call.id);
      if (i == 1) return read_text_field(call.type);
      return read_function(call.function);
    };
    skip_ws();
    Status r;
    if (peek() == '{') {
      static constexpr std::array<std::string_view, 3> kFields{"id", "type", "function"};
      r = read_record_object(kFields, field);
    } else if (peek() == '[') {
      r = read_record_array<3>("struct ToolCall with 3 elements", field);
    } else if (auto syn = check_value_syntax(); !syn) {
      r = syn;
    } else {
      r = fail(fmt::format("invalid type: {}, expected struct ToolCall", found()));
    }
    if (!r) return std::unexpected(r.error());
    return call;
  }
};

}  // namespace

std::expected<std::vector<ToolCall>, std::string> parse_tool_calls(std::string_view text) {
  return ToolCallReader(text).read();
}

}  // namespace fw
