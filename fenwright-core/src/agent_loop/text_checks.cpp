#include "agent_loop/text_checks.h"

#include <unicode/uchar.h>

#include <array>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"

namespace fw {
namespace {

constexpr std::array<std::string_view, 10> kRetryMarkers{"timeout",
                                                         "connection",
                                                         "500",
                                                         "502",
                                                         "503",
                                                         "429",
                                                         "reset",
                                                         "死循环",
                                                         "reasoning_too_long",
                                                         "reasoning_loop_detected"};

constexpr std::array<std::string_view, 27> kLargeTaskWords{
    "重构",         "重写",     "从零",     "整体迁移",   "批量迁移", "架构调整", "架构设计",
    "系统改造",     "全面升级", "整体替换", "推翻重来",   "refactor", "rewrite",  "migrate",
    "architecture", "批量删除", "批量修改", "批量发送",   "批量处理", "全部删除", "清空所有",
    "部署到生产",   "上线",     "发版",     "发布到线上", "推到生产", "更新官网"};

constexpr std::array<std::string_view, 16> kApprovalPhrases{
    "批准",     "同意",     "开始执行",   "执行吧",   "去吧",       "动手吧",
    "开始吧",   "就这么做", "按这个方案", "按方案来", "按你说的做", "就这么干",
    "可以动手", "可以执行", "确认执行",   "继续"};

constexpr std::array<std::string_view, 6> kEnglishApprovals{"approved", "go ahead", "proceed",
                                                            "lgtm",     "do it",    "start"};

constexpr std::string_view kKnowledgeBaseCapability = "halvorn-rag";

constexpr std::size_t kTailMinChars = 30;
constexpr std::size_t kTailWindow = 600;
constexpr std::size_t kMinPeriod = 6;
constexpr std::size_t kMaxPeriod = 80;
constexpr std::size_t kCopies = 5;

// Punctuation, symbols, separators and the tab and line ends: what rules,
// tables, boxes and indentation are drawn with. A block made only of these is
// formatting, not a model repeating itself.
bool is_formatting(char32_t c) {
  if (c == U'\t' || c == U'\r' || c == U'\n') return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_P_MASK | U_GC_S_MASK | U_GC_Z_MASK)) != 0;
}

// The last `max` characters of s, in order, read backwards from the end; an
// invalid byte counts as one character, as in utf8::char_count.
std::vector<char32_t> last_chars(std::string_view s, std::size_t max) {
  std::vector<char32_t> rev;
  rev.reserve(std::min(max, s.size()));
  std::size_t end = s.size();
  while (end > 0 && rev.size() < max) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t pos = start;
    char32_t c = utf8::next_char(s, pos);
    if (pos != end) {  // not one whole character: the last byte alone
      start = end - 1;
      c = 0xFFFD;
    }
    rev.push_back(c);
    end = start;
  }
  return {rev.rbegin(), rev.rend()};
}

}  // namespace

bool is_retryable_error(std::string_view error) {
  for (auto m : kRetryMarkers) {
    if (error.find(m) != std::string_view::npos) return true;
  }
  return false;
}

bool has_periodic_tail(std::string_view text) {
  const std::vector<char32_t> w = last_chars(text, kTailWindow);
  const std::size_t n = w.size();  // min(total, 600)
  if (n < kTailMinChars) return false;
  const std::size_t longest = std::min(n / kCopies, kMaxPeriod);
  // The block of period p is the last p characters: it is all formatting
  // exactly when p is within the trailing run of formatting characters, and
  // such a period never counts.
  std::size_t formatting_tail = 0;
  while (formatting_tail < n && is_formatting(w[n - 1 - formatting_tail])) ++formatting_tail;
  for (std::size_t p = std::max(kMinPeriod, formatting_tail + 1); p <= longest; ++p) {
    const std::size_t block = n - p;
    std::size_t copies = 1;
    std::size_t pos = block;  // start of the latest copy found
    while (pos >= p && copies < kCopies) {
      if (!std::equal(w.begin() + static_cast<std::ptrdiff_t>(pos - p),
                      w.begin() + static_cast<std::ptrdiff_t>(pos),
                      w.begin() + static_cast<std::ptrdiff_t>(block))) {
        break;
      }
      ++copies;
      pos -= p;
    }
    if (copies >= kCopies) return true;
  }
  return false;
}

bool is_large_task(std::string_view user_text) {
  const std::string_view t = utf8::trim(user_text);
  if (t.size() < 5) return false;
  for (auto w : kLargeTaskWords) {
    if (t.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool is_plan_approval(std::string_view user_text) {
  const std::string_view t = utf8::trim(user_text);
  if (t.empty()) return false;
  for (auto p : kApprovalPhrases) {
    if (t.starts_with(p)) return true;
  }
  const std::string lowered = utf8::to_lower(t);
  for (auto p : kEnglishApprovals) {
    if (lowered.starts_with(p)) return true;
  }
  return false;
}

bool is_knowledge_base_tool(std::string_view tool_name) {
  const std::string lowered = utf8::to_lower(tool_name);
  return lowered.find("query_knowledge_base") != std::string::npos ||
         lowered.starts_with(kKnowledgeBaseCapability);
}

std::string arg_subagent_type(std::string_view arguments) {
  auto v = parse_json(arguments);
  if (!v || !v->is_object()) return {};
  auto it = v->find("subagent_type");
  if (it == v->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace fw
