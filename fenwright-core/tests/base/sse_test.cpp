#include "base/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fw::sse {
namespace {

struct Cut {
  std::vector<std::string> events;
  std::string rest;
  std::optional<std::string> error;
};

// Feeds the pieces one by one, taking every complete event after each.
Cut read(const std::vector<std::string_view>& pieces, std::size_t limit = kDefaultMaxEventBytes) {
  EventReader r(limit);
  Cut out;
  for (auto p : pieces) {
    r.feed(p);
    for (;;) {
      auto e = r.next();
      if (!e) {
        out.error = e.error();
        break;
      }
      if (!*e) break;
      out.events.push_back(**e);
    }
  }
  out.rest = r.take_rest();
  return out;
}

TEST(SseEventReader, LineEndsAndSplitsTable) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> events;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"lf", "data: a\n\ndata: b\n\n", {"data: a\n", "data: b\n"}, ""},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {"data: a\n", "data: b\n"}, ""},
      {"lone cr", "data: a\r\rdata: b\r\r", {"data: a\n", "data: b\n"}, ""},
      {"mixed", "id: 1\r\ndata: a\n\rdata: b\r\r\n", {"id: 1\ndata: a\n", "data: b\n"}, ""},
      {"several lines", "event: x\ndata: {\ndata: }\n\n", {"event: x\ndata: {\ndata: }\n"}, ""},
      {"empty lines alone make no event", "\n\r\n\r\n\ndata: a\n\n\n\n", {"data: a\n"}, ""},
      {"cr lf pair is one line end", "data: a\r\ndata: b\r\n", {}, "data: a\ndata: b\n"},
      {"unfinished last line", "data: a\n\ndata: b", {"data: a\n"}, "data: b"},
      {"blank-looking line is a line", "data: a\n \n\n", {"data: a\n \n"}, ""},
      {"nothing", "", {}, ""},
  };
  for (const auto& c : cases) {
    // Whole, then cut at every byte (a CR at the end of one piece and its LF
    // at the start of the next included), then byte by byte.
    std::vector<std::vector<std::string_view>> splits;
    const std::string_view b = c.body;
    splits.push_back({b});
    for (std::size_t i = 0; i <= b.size(); ++i) splits.push_back({b.substr(0, i), b.substr(i)});
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < b.size(); ++i) bytes.push_back(b.substr(i, 1));
    splits.push_back(bytes);
    for (std::size_t s = 0; s < splits.size(); ++s) {
      const Cut got = read(splits[s]);
      EXPECT_EQ(got.events, c.events) << c.name << " split " << s;
      EXPECT_EQ(got.rest, c.rest) << c.name << " split " << s;
      EXPECT_FALSE(got.error) << c.name;
    }
  }
}

TEST(SseEventReader, EventOverTheLimitFailsAndStaysFailed) {
  // Exactly at the limit (line ends counted as one byte each) is fine.
  Cut at = read({"data: 12\r\n", "x: 45\r\n\r\n"}, 16);
  EXPECT_EQ(at.events, (std::vector<std::string>{"data: 12\nx: 45\n"}));
  EXPECT_FALSE(at.error);

  // A line that never ends, arriving in small pieces; the event before it
  // stays readable, and later bytes (even a proper end) change nothing.
  EventReader r(16);
  r.feed("data: ok\n\n");
  for (int i = 0; i < 10; ++i) r.feed("data");
  r.feed("\n\ndata: late\n\n");
  auto first = r.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "data: ok\n");
  for (int i = 0; i < 2; ++i) {
    auto e = r.next();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), event_too_large_text(16));
  }
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.take_rest(), "");

  // Many short lines of one event count together.
  Cut lines = read({"a\na\na\na\na\na\na\na\na\n"}, 16);
  EXPECT_TRUE(lines.events.empty());
  ASSERT_TRUE(lines.error);
  EXPECT_NE(lines.error->find("connection"), std::string::npos) << *lines.error;
  EXPECT_NE(event_too_large_text(kDefaultMaxEventBytes).find("67108864"), std::string::npos);
}

}  // namespace
}  // namespace fw::sse
