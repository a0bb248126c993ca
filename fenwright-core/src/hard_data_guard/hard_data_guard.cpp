#include "hard_data_guard/hard_data_guard.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <utility>

#include <fmt/format.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/utf8.h"

namespace fw {
namespace {

constexpr std::string_view kMoneyPattern =
    R"re([¥￥]\s*\d[\d,]*(?:\.\d+)?(?:\s*万)?|\d[\d,]*(?:\.\d+)?\s*万元?|\d[\d,]*(?:\.\d+)?\s*元)re";
constexpr std::string_view kPercentPattern = R"re(\d[\d,]*(?:\.\d+)?\s*%)re";
constexpr std::string_view kDatePattern =
    R"re(\d{4}\s*年(?:\s*\d{1,2}\s*月(?:\s*\d{1,2}\s*日)?)?|\d{1,2}\s*月\s*\d{1,2}\s*日)re";
constexpr std::string_view kQuantityPattern =
    R"re(\d[\d,]*(?:\.\d+)?\s*(?:台|件|个|只|条|箱|包|批|平米|平方米|㎡|kg|公斤|吨|米|公里|千米|升|G|MB|GB|TB|度|千瓦时))re";
constexpr std::string_view kMoneyLabel = "金额/价格";
constexpr std::string_view kPercentLabel = "比例";
constexpr std::string_view kDateLabel = "日期";
constexpr std::string_view kQuantityLabel = "数量/规格";
constexpr std::array<std::string_view, 19> kCalculationMarks = {
    "×",    "÷",    "*",      "/",    "=",    "共",   "合计", "总计", "约",  "相当于",
    "等于", "就是", "也就是", "则为", "得出", "算出", "结果", "乘以", "除以"};
// sentence ends besides the line feed: ! 。 ？ ；
constexpr std::string_view kUnsupportedWithoutPrefix =
    "⚠️ 你问的 {}（如 "
    "{}）我没有查到依据（知识库/"
    "工具结果里没有这个数据），不想凭推测给你一个错的数。\n\n**你能告诉我吗？** "
    "口述也行，或者把相关资料拖进来导入知识库，我就能基于准确数据帮你处理。";
constexpr std::string_view kUnsupportedWithPrefix =
    "{}\n\n⚠️ 上面提到的 {}（如 "
    "{}）我没有在知识库或工具结果里查到依据——不想给你一个错的数。\n\n**你能告诉我准确的{}吗？** "
    "有了准确数据我才能继续帮你分析。";

constexpr std::size_t kWindowBytes = 30;
constexpr std::size_t kNoPrefixLimit = 20;
constexpr std::size_t kMaxListedValues = 3;

// Candidate starts of the patterns that begin with a currency sign or with
// \d[\d,]*: the sign alone, or a digit with the run of digits and commas after it.
constexpr std::string_view kStartPattern = R"re([¥￥]|\d[\d,]*)re";

struct Pattern {
  std::string_view source;
  HardDataCategory category;
  // The pattern's matches begin with a currency sign or \d[\d,]*, and only a
  // point, white space or a unit may follow that run. So a failed attempt at
  // the run's first digit means every later start inside the run fails too
  // (each could end its [\d,]* only at the run's end). Skipping the run keeps
  // the scan linear; PCRE2 alone would retry at every digit, quadratic in the
  // run's length. The date pattern's bounded \d{4} may start inside a run.
  bool skip_failed_runs;
};

constexpr std::array<Pattern, 4> kPatterns = {{
    {kMoneyPattern, HardDataCategory::Money, true},
    {kPercentPattern, HardDataCategory::Percent, true},
    {kDatePattern, HardDataCategory::Date, false},
    {kQuantityPattern, HardDataCategory::Quantity, true},
}};

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

using Range = std::pair<std::size_t, std::size_t>;

// Compiled with UTF and UCP (\d and \s are Unicode classes). Subjects must be
// valid UTF-8 (see matchable_copy), so matching skips PCRE2's UTF check, which
// would otherwise rescan the rest of the subject on every call.
class Regex {
 public:
  explicit Regex(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP, &error, &error_offset, nullptr));
    if (code_) data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
  }
  bool ok() const { return code_ && data_; }

  // The first match at or after offset (only at offset when anchored).
  std::optional<Range> find(std::string_view subject, std::size_t offset, bool anchored) const {
    std::uint32_t options = PCRE2_NO_UTF_CHECK | (anchored ? PCRE2_ANCHORED : 0);
    int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                         offset, options, data_.get(), nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get());
    return Range{ov[0], ov[1]};
  }

 private:
  std::unique_ptr<pcre2_code, CodeDeleter> code_;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data_;
};

// The answer with every byte that is not part of a well-formed character
// replaced by U+0001, which no pattern item matches: invalid bytes stay
// barriers that no match crosses, and every offset stays the answer's own.
std::string matchable_copy(std::string_view answer) {
  std::string out(answer);
  std::size_t pos = 0;
  while (pos < answer.size()) {
    std::size_t at = pos;
    char32_t c = utf8::next_char(answer, pos);
    if (c == 0xFFFD && pos - at == 1) out[at] = '\x01';  // an invalid byte
  }
  return out;
}

// All non-overlapping matches of one pattern, left to right, as byte ranges.
// A pattern that does not compile yields nothing.
std::vector<Range> match_all(const Pattern& pattern, std::string_view subject) {
  std::vector<Range> out;
  Regex re(pattern.source);
  if (!re.ok()) return out;
  Regex starts(kStartPattern);
  const bool skip_runs = pattern.skip_failed_runs && starts.ok();
  std::size_t offset = 0;
  while (offset <= subject.size()) {
    std::optional<Range> m;
    std::size_t next = 0;
    if (skip_runs) {
      auto start = starts.find(subject, offset, false);
      if (!start) break;
      m = re.find(subject, start->first, true);
      next = start->second;  // past the sign, or past the whole run
    } else {
      m = re.find(subject, offset, false);
      if (!m) break;
    }
    if (m) {
      // Every pattern needs a digit, so a match is never empty; stop if one were.
      if (m->second == m->first) break;
      out.push_back(*m);
      next = m->second;
    }
    offset = next;
  }
  return out;
}

// The first run of ASCII digits and points that holds a digit.
std::optional<std::string> numeric_core(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto in_run = [&](std::size_t k) {
      return k < text.size() && ((text[k] >= '0' && text[k] <= '9') || text[k] == '.');
    };
    if (!in_run(i)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool digit = false;
    while (in_run(j)) {
      digit = digit || text[j] != '.';
      ++j;
    }
    if (digit) return std::string(text.substr(i, j - i));
    i = j;
  }
  return std::nullopt;
}

// True when the number reads as a decimal below 10; "1.2.3" does not read.
bool is_small_number(std::string_view number) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ptr != number.data() + number.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double's range: tiny (it reads as 0) when its whole part is zero.
    std::string_view whole = number.substr(0, number.find('.'));
    return whole.find_first_not_of('0') == whole.npos;
  }
  return ec == std::errc() && value < 10.0;
}

bool window_has_calculation(std::string_view answer, const HardDataMatch& m) {
  std::size_t begin = m.start > kWindowBytes ? m.start - kWindowBytes : 0;
  std::size_t end = std::min(answer.size(), m.end + kWindowBytes);
  auto [b, e] = utf8::widen_to_chars(answer, begin, end);
  std::string_view window = answer.substr(b, e - b);
  return std::any_of(kCalculationMarks.begin(), kCalculationMarks.end(),
                     [&](std::string_view mark) { return window.find(mark) != window.npos; });
}

bool is_sentence_end(char32_t c) {
  return c == U'\n' || c == U'!' || c == U'。' || c == U'？' || c == U'；';
}

// The answer up to and including the last sentence end before `cut`, trimmed.
std::optional<std::string_view> kept_beginning(std::string_view answer, std::size_t cut) {
  std::optional<std::size_t> last_end;
  std::size_t pos = 0;
  while (pos < cut) {
    char32_t c = utf8::next_char(answer, pos);
    if (is_sentence_end(c) && pos <= cut) last_end = pos;
  }
  if (!last_end) return std::nullopt;
  std::string_view kept = utf8::trim(answer.substr(0, *last_end));
  // Only white space before the sentence end: there is nothing "above" to keep.
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Which of the numbers (ASCII digits and points only) occur in any of the
// texts: one pass over the texts for all numbers together (an Aho-Corasick
// automaton over those eleven characters), so a long answer full of values
// costs no more than its numbers plus the texts.
class NumberSearch {
 public:
  explicit NumberSearch(const std::vector<std::string_view>& numbers) {
    nodes_.emplace_back();
    ends_.reserve(numbers.size());
    for (std::string_view n : numbers) {
      std::uint32_t at = 0;
      for (char c : n) {
        const int s = symbol(c);
        if (s < 0) {
          at = kNever;  // not made of number characters: never counted as found
          break;
        }
        if (nodes_[at].next[s] == 0) {
          nodes_[at].next[s] = static_cast<std::uint32_t>(nodes_.size());
          nodes_.emplace_back();
        }
        at = nodes_[at].next[s];
      }
      ends_.push_back(at);
    }
    // Breadth-first: each node's fallback is the longest proper suffix that
    // is also in the trie; missing moves follow the fallback's.
    order_.push_back(0);
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const std::uint32_t u = order_[k];
      for (int s = 0; s < kSymbols; ++s) {
        const std::uint32_t v = nodes_[u].next[s];
        const std::uint32_t via = u == 0 ? 0 : nodes_[nodes_[u].fallback].next[s];
        if (v != 0) {
          nodes_[v].fallback = via;
          order_.push_back(v);
        } else {
          nodes_[u].next[s] = via;
        }
      }
    }
  }

  void scan(std::string_view text) {
    std::uint32_t at = 0;
    for (char c : text) {
      const int s = symbol(c);
      at = s < 0 ? 0 : nodes_[at].next[s];
      nodes_[at].seen = true;
    }
  }

  // Per number, in the order given; call after every scan.
  std::vector<bool> found() {
    for (std::size_t k = order_.size(); k-- > 1;) {
      const Node& n = nodes_[order_[k]];
      if (n.seen) nodes_[n.fallback].seen = true;
    }
    std::vector<bool> out;
    out.reserve(ends_.size());
    for (std::uint32_t e : ends_) out.push_back(e != kNever && e != 0 && nodes_[e].seen);
    return out;
  }

 private:
  static constexpr int kSymbols = 11;
  static constexpr std::uint32_t kNever = UINT32_MAX;
  static int symbol(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return c == '.' ? 10 : -1;
  }
  struct Node {
    std::array<std::uint32_t, kSymbols> next{};
    std::uint32_t fallback = 0;
    bool seen = false;
  };
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> ends_;   // the node of each number
  std::vector<std::uint32_t> order_;  // nodes breadth-first
};

}  // namespace

std::string_view hard_data_label(HardDataCategory category) {
  switch (category) {
    case HardDataCategory::Money:
      return kMoneyLabel;
    case HardDataCategory::Percent:
      return kPercentLabel;
    case HardDataCategory::Date:
      return kDateLabel;
    case HardDataCategory::Quantity:
      return kQuantityLabel;
  }
  return kMoneyLabel;
}

std::vector<HardDataMatch> find_hard_data(std::string_view answer) {
  const std::string subject = matchable_copy(answer);
  std::vector<HardDataMatch> found;
  for (const Pattern& p : kPatterns) {
    for (auto [start, end] : match_all(p, subject)) {
      HardDataMatch m;
      m.text = std::string(answer.substr(start, end - start));
      auto number = numeric_core(m.text);
      if (!number) continue;  // only non-ASCII digits
      if (p.category != HardDataCategory::Date && is_small_number(*number)) continue;
      m.number = std::move(*number);
      m.start = start;
      m.end = end;
      m.category = p.category;
      found.push_back(std::move(m));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const HardDataMatch& a, const HardDataMatch& b) {
    return a.start < b.start;
  });
  // The kept ranges are disjoint and sorted, so the last one reaches furthest:
  // a later-starting match overlaps some kept range only if it overlaps that one.
  std::vector<HardDataMatch> kept;
  for (HardDataMatch& m : found) {
    if (kept.empty() || m.start >= kept.back().end) kept.push_back(std::move(m));
  }
  return kept;
}

std::optional<std::string> check_hard_data(std::string_view answer,
                                           const std::vector<std::string>& evidence,
                                           std::string_view input) {
  if (utf8::trim(answer).empty()) return std::nullopt;

  // A value is supported when its number occurs in a tool result or in the
  // input (the texts are separate: no number runs from one into the next).
  std::vector<HardDataMatch> candidates;
  for (HardDataMatch& m : find_hard_data(answer)) {
    if (!window_has_calculation(answer, m)) candidates.push_back(std::move(m));
  }
  std::vector<std::string_view> numbers;
  numbers.reserve(candidates.size());
  for (const HardDataMatch& m : candidates) numbers.push_back(m.number);
  NumberSearch search(numbers);
  for (const std::string& e : evidence) search.scan(e);
  search.scan(input);
  const std::vector<bool> supported = search.found();
  std::vector<HardDataMatch> unsupported;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!supported[i]) unsupported.push_back(std::move(candidates[i]));
  }
  if (unsupported.empty()) return std::nullopt;

  std::string values;
  for (std::size_t i = 0; i < unsupported.size() && i < kMaxListedValues; ++i) {
    if (i > 0) values += "、";
    values += unsupported[i].text;
  }
  std::string_view label = hard_data_label(unsupported.front().category);

  std::size_t cut = unsupported.front().start;
  for (const HardDataMatch& m : unsupported) cut = std::min(cut, m.start);
  std::optional<std::string_view> prefix;
  if (cut > kNoPrefixLimit) prefix = kept_beginning(answer, cut);

  if (prefix) return fmt::format(kUnsupportedWithPrefix, *prefix, label, values, label);
  return fmt::format(kUnsupportedWithoutPrefix, label, values);
}

}  // namespace fw
