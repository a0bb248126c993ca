#include "compaction/working_memory.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"

namespace fw {
namespace {

constexpr std::string_view kHeading = "# Halvorn · 工作记忆";
constexpr std::string_view kNote = "> 本文件记录对话的关键状态，压缩后 AI 会重新读取以恢复上下文。";
constexpr std::string_view kStateSection = "## 当前状态";
constexpr std::string_view kFooter = "---\n*最后更新: UTC {}*";
constexpr std::string_view kWriteFailed = "写入 STATE.md 失败: {}";
constexpr std::string_view kLogUpdated = "[compaction] STATE.md 已更新: {}";
constexpr std::size_t kMinTrimmedBytes = 11;

std::string write_error(int err) {
  return fmt::format(kWriteFailed, fs::errno_text(err));
}

std::filesystem::path state_path(std::string_view folder) {
  return std::filesystem::path(std::string(folder)) / kStateFileName;
}

}  // namespace

std::optional<std::string> read_state_file(std::string_view folder) {
  // The folder is the user's choice and STATE.md there may be anything: a
  // folder, a FIFO, a device or a huge file all give nothing.
  auto content = fs::read_regular_file(state_path(folder));
  if (!content) return std::nullopt;
  if (!utf8::is_valid(*content)) return std::nullopt;
  if (utf8::trim(*content).size() < kMinTrimmedBytes) return std::nullopt;
  return std::move(*content);
}

std::expected<void, std::string> write_state_file(std::string_view folder, std::string_view body) {
  std::int64_t now = clock::now_seconds();
  std::string content = fmt::format("{}\n\n{}\n\n{}\n\n{}\n\n{}\n", kHeading, kNote, kStateSection,
                                    body, fmt::format(kFooter, now < 0 ? 0 : now));

  // Whole-file replacement: readers see the old file or the new one, never a
  // half-written one.
  std::filesystem::path target = state_path(folder);
  auto written = fs::replace_file(target, content);
  if (!written) return std::unexpected(write_error(written.error()));
  log::info(log::kCompaction, kLogUpdated, target.string());
  return {};
}

}  // namespace fw
