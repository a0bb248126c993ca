/*
 * Holds the fixed table of optional capabilities and derives from it the texts shown to the model,
 * the lookup from a tool name back to its capability, and the lookup by id. Both renderings walk
 * the same table, so a new row appears in each of them. The folder lookup is independent of the
 * table.
 */
#include "tools/catalogue.h"

#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"

namespace fw {

namespace {

// The count must equal the number of rows: a larger one still compiles but leaves entries with an
// empty id, and capability_for_tool would then match names that begin with "_".
constexpr std::array<CapabilityEntry, 11> kCatalogue{{
    {"halvorn-browser", "操控浏览器"},
    {"cua-driver", "操控界面"},
    {"halvorn-rag", "知识库"},
    {"officecli", "高级表格"},
    {"psd", "PSD 设计稿"},
    {"video", "视频生成"},
    {"halvorn-cad", "CAD 图纸"},
    {"halvorn-excel", "Excel 表格"},
    {"docs", "Word 文档"},
    {"pdf", "PDF 文档"},
    {"halvorn-hot", "联网搜索"},
}};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::span<const CapabilityEntry> capability_catalogue() {
  return kCatalogue;
}

std::vector<std::string> capability_labels(std::span<const CapabilityEntry> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(fmt::format("{}({})", e.id, e.label));
  return out;
}

std::vector<std::string> capability_bullets(std::span<const CapabilityEntry> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(fmt::format("  - \"{}\": {}", e.id, e.label));
  return out;
}

std::string render_capability_list() {
  return join(capability_labels(capability_catalogue()), " / ");
}

std::string render_capability_lines() {
  return join(capability_bullets(capability_catalogue()), "\n");
}

std::optional<std::string> capability_for_tool(std::string_view tool_name) {
  for (const auto& e : kCatalogue) {
    // The length test comes first so that the index stays in range. "pdf_read" belongs to "pdf",
    // while "pdfx_read" does not, because its fourth character is no "_". No id contains "_", so
    // at most one entry can match.
    if (tool_name.size() > e.id.size() && tool_name.starts_with(e.id) &&
        tool_name[e.id.size()] == '_') {
      return std::string(e.id);
    }
    if (tool_name == e.id) return std::string(e.id);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> capability_folder() {
  // getenv needs a terminated string; data() gives one only because the constant views a whole
  // literal.
  if (const char* env = std::getenv(kCapabilityFolderEnv.data()); env && utf8::is_valid(env)) {
    return std::filesystem::path(env);
  }
  std::error_code ec;
  // With the error code a failed read yields none instead of throwing. An executable at
  // /opt/app/run gives /opt/app/mcp.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path() / "mcp";
}

std::optional<CapabilityEntry> find_capability(std::string_view id) {
  for (const auto& e : kCatalogue) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

}  // namespace fw
