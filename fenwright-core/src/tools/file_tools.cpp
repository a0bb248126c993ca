// read, write and edit: whole files, in memory, as UTF-8 text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "tools/internal.h"

namespace fw {

namespace {

constexpr const char* kReadFailed = "读取文件失败 {}: {}";
constexpr const char* kWriteFailed = "写入文件失败 {}: {}";
constexpr const char* kWritten = "已写入 {}（{} 字节）";
constexpr const char* kEdited = "已编辑 {}（替换了 1 处）";
constexpr const char* kNotFound = "未找到匹配的文本: {}";
constexpr const char* kNotUnique = "找到 {} 处匹配，old_string 不唯一";
constexpr const char* kReadCutNotice = "...\n（文件过大，已截断到 100000 字符）";
constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

// The path is the model's choice: the guarded read refuses devices, pipes
// and files too large to hold.
std::expected<std::string, std::string> read_text(const std::string& path,
                                                  const CancelToken& token) {
  if (token.is_cancelled()) return std::unexpected(fs::errno_text(ECANCELED));
  auto bytes = fs::read_regular_file(path);
  if (!bytes) return bytes;
  if (!utf8::is_valid(*bytes)) return std::unexpected(kInvalidUtf8);
  return bytes;
}

std::expected<void, std::string> write_in_place(const std::filesystem::path& target,
                                                std::string_view bytes, const CancelToken& token) {
  auto written = fs::write_in_place_cancellable(target, bytes, token);
  if (!written) return std::unexpected(fs::errno_text(written.error()));
  return {};
}

// Replaces the file's content so that a failure leaves the old content whole:
// the bytes go to a new file in the same folder, which is then renamed over
// the original (keeping its permission bits and, where allowed, its owner).
std::expected<void, std::string> replace_file(const std::string& path, std::string_view bytes,
                                              const CancelToken& token) {
  if (token.is_cancelled()) return std::unexpected(fs::errno_text(ECANCELED));
  std::filesystem::path target(path);
  std::error_code ec;
  // Write through a symbolic link to the file it names, as an in-place write does.
  if (std::filesystem::is_symlink(target, ec)) {
    auto resolved = std::filesystem::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // Only a missing file is created; a path that cannot be looked up (a link
  // loop, say) fails as opening it would, rather than being renamed over.
  if (!exists && errno != ENOENT) return std::unexpected(fs::errno_text(errno));
  // Devices, pipes and folders are not replaced: they keep in-place semantics
  // (a folder then fails as it would on opening).
  if (exists && !S_ISREG(st.st_mode)) return write_in_place(target, bytes, token);

  fs::ReplaceOptions opts;
  if (exists) {
    // Renaming over a file needs only the folder's permission; a file we may
    // not write stays refused, as it would be when written in place.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      return std::unexpected(fs::errno_text(errno));
    }
    // Keep the original's permission bits and, where allowed, its owner. A
    // change of owner clears the set-id bits, so it is asked for only when the
    // new file would otherwise belong to someone else.
    opts.mode = st.st_mode & 07777;
    opts.exact_mode = true;
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      opts.owner = std::pair{st.st_uid, st.st_gid};
    }
  } else {
    opts.mode = 0666;
  }
  auto replaced = fs::replace_file(target, bytes, opts);
  if (!replaced) {
    int err = replaced.error();
    // A writable file in a folder we may not add to: keep the feature working.
    if (exists && (err == EACCES || err == EPERM)) return write_in_place(target, bytes, token);
    return std::unexpected(fs::errno_text(err));
  }
  return {};
}

}  // namespace

std::string str_replacen(std::string_view text, std::string_view pattern,
                         std::string_view replacement, std::size_t n) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  std::size_t done = 0;
  if (pattern.empty()) {
    // Matches before every character and at the end.
    while (done < n && pos <= text.size()) {
      out += replacement;
      ++done;
      if (pos == text.size()) {
        ++pos;
        break;
      }
      std::size_t next = pos;
      utf8::next_char(text, next);
      out.append(text.substr(pos, next - pos));
      pos = next;
    }
    if (pos <= text.size()) out.append(text.substr(pos));
    return out;
  }
  while (done < n) {
    std::size_t hit = text.find(pattern, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += replacement;
    pos = hit + pattern.size();
    ++done;
  }
  out.append(text.substr(pos));
  return out;
}

namespace tools_detail {

ToolOutcome read_tool(const json& args, std::optional<std::string_view> work_dir,
                      const CancelToken& token) {
  auto path_arg = text_argument(args, "path");
  if (!path_arg) return std::unexpected(missing_argument("path"));
  const std::string path = resolve_tool_path(*path_arg, work_dir);
  const std::uint64_t offset = count_argument(args, "offset").value_or(0);
  const std::optional<std::uint64_t> limit = count_argument(args, "limit");

  auto text = read_text(path, token);
  if (!text) return std::unexpected(fmt::format(kReadFailed, path, text.error()));

  // Lines end at "\n", with one "\r" before it removed; a final "\n" opens no
  // further line and a lone "\r" stays in the text.
  std::vector<std::string_view> lines;
  std::string_view rest(*text);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(nl + 1);
  }
  const std::uint64_t count = lines.size();
  const std::uint64_t start = std::min(offset, count);
  std::uint64_t end = count;
  if (limit) end = *limit >= count - start ? count : start + *limit;

  std::string out;
  for (std::uint64_t i = start; i < end; ++i) {
    if (i > start) out += '\n';
    out += fmt::format("{:>5}\t{}", i + 1, lines[i]);
    // Past the limit nothing more can be shown; stop building.
    if (out.size() > kReadResultLimit) break;
  }
  if (out.size() > kReadResultLimit) {
    std::string cut(utf8::cut_bytes(out, kReadResultLimit));
    cut += kReadCutNotice;
    return cut;
  }
  return out;
}

ToolOutcome write_tool(const json& args, std::optional<std::string_view> work_dir,
                       const CancelToken& token) {
  auto path_arg = text_argument(args, "path");
  if (!path_arg) return std::unexpected(missing_argument("path"));
  const std::string path = resolve_tool_path(*path_arg, work_dir);
  auto content = text_argument(args, "content");
  if (!content) return std::unexpected(missing_argument("content"));

  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && !token.is_cancelled()) {
    std::error_code ignored;  // a failure here shows in the write that follows
    std::filesystem::create_directories(parent, ignored);
  }
  auto written = replace_file(path, *content, token);
  if (!written) return std::unexpected(fmt::format(kWriteFailed, path, written.error()));
  return fmt::format(kWritten, path, content->size());
}

ToolOutcome edit_tool(const json& args, std::optional<std::string_view> work_dir,
                      const CancelToken& token) {
  auto path_arg = text_argument(args, "path");
  if (!path_arg) return std::unexpected(missing_argument("path"));
  const std::string path = resolve_tool_path(*path_arg, work_dir);
  auto old_string = text_argument(args, "old_string");
  if (!old_string) return std::unexpected(missing_argument("old_string"));
  auto new_string = text_argument(args, "new_string");
  if (!new_string) return std::unexpected(missing_argument("new_string"));

  auto text = read_text(path, token);
  if (!text) return std::unexpected(fmt::format(kReadFailed, path, text.error()));

  std::size_t matches = 0;
  if (old_string->empty()) {
    matches = utf8::char_count(*text) + 1;
  } else {
    for (std::size_t pos = text->find(*old_string); pos != std::string::npos;
         pos = text->find(*old_string, pos + old_string->size())) {
      ++matches;
    }
  }
  if (matches == 0) {
    return std::unexpected(fmt::format(kNotFound, utf8::cut_bytes(*old_string, kEditPrefixLimit)));
  }
  if (matches > 1) return std::unexpected(fmt::format(kNotUnique, matches));

  auto written = replace_file(path, str_replacen(*text, *old_string, *new_string, 1), token);
  if (!written) return std::unexpected(fmt::format(kWriteFailed, path, written.error()));
  return fmt::format(kEdited, path);
}

}  // namespace tools_detail

}  // namespace fw
