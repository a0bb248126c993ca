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

std::unexpected<tools_detail::FileFailure> failed(int err) {
  return std::unexpected(tools_detail::FileFailure{fs::errno_text(err)});
}

std::unexpected<tools_detail::FileFailure> refused(tools_detail::PathRefusal why) {
  return std::unexpected(tools_detail::FileFailure{{}, std::move(why)});
}

// The path is the model's choice: the guarded read refuses devices, pipes,
// files too large to hold and secret files.
std::expected<std::string, tools_detail::FileFailure> read_text(const std::string& path,
                                                                const CancelToken& token) {
  if (token.is_cancelled()) return failed(ECANCELED);
  auto bytes = tools_detail::read_chosen_file(path);
  if (!bytes) return bytes;
  if (!utf8::is_valid(*bytes)) return std::unexpected(tools_detail::FileFailure{kInvalidUtf8});
  return bytes;
}

// Writes over the file itself, for what cannot be renamed over: devices,
// pipes, a link of /proc, a file in a folder we may not add to. The opened
// file is judged before it is cut.
std::expected<void, tools_detail::FileFailure> write_in_place(
    const fs::WriteTarget& target, const tools_detail::SecretFiles& secrets, std::string_view bytes,
    const CancelToken& token) {
  auto file = fs::open_to_write_at(target.folder.fd, target.name, target.open_only);
  if (!file) return failed(file.error());
  if (auto why = secrets.holds_open(file->fd, true)) return refused(std::move(*why));
  auto written = fs::write_over(std::move(*file), bytes, token);
  if (!written) return failed(written.error());
  return {};
}

// Replaces the file's content so that a failure leaves the old content whole:
// the bytes go to a new file in the same folder, which is then renamed over
// the original (keeping its permission bits and, where allowed, its owner).
// A link at the path is followed to the file it names (created when missing),
// as an in-place write would. What would be written is judged first, in the
// folder held open for the write itself.
std::expected<void, tools_detail::FileFailure> replace_file(const std::string& path,
                                                            std::string_view bytes,
                                                            const CancelToken& token) {
  if (token.is_cancelled()) return failed(ECANCELED);
  // A path that cannot be looked up (a link loop, say) fails as opening it
  // would, rather than being renamed over.
  auto target = fs::resolve_write_target(path);
  if (!target) return failed(target.error());
  const int folder = target->folder.fd;
  const std::string& name = target->name;
  const auto secrets = tools_detail::SecretFiles::now();
  if (auto why = secrets.holds_entry(folder, name)) return refused(std::move(*why));

  struct stat st {};
  const bool exists = ::fstatat(folder, name.c_str(), &st, 0) == 0;
  if (!exists && errno != ENOENT) return failed(errno);
  // Devices, pipes and folders are not replaced: they keep in-place semantics
  // (a folder then fails as it would on opening).
  if (target->open_only || (exists && !S_ISREG(st.st_mode))) {
    return write_in_place(*target, secrets, bytes, token);
  }

  fs::ReplaceOptions opts;
  if (exists) {
    // Renaming over a file needs only the folder's permission; a file we may
    // not write stays refused, as it would be when written in place.
    if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) return failed(errno);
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
  auto replaced = fs::replace_file_at(folder, name, bytes, opts);
  if (!replaced) {
    int err = replaced.error();
    // A writable file in a folder we may not add to: keep the feature working.
    if (exists && (err == EACCES || err == EPERM)) {
      return write_in_place(*target, secrets, bytes, token);
    }
    return failed(err);
  }
  return {};
}

// The tool's error texts for a failed read or write of `path`.
std::string read_failure(std::string_view tool, const std::string& path,
                         const tools_detail::FileFailure& failure) {
  if (failure.refused) return tools_detail::refusal_text(tool, *failure.refused);
  return fmt::format(kReadFailed, path, failure.text);
}

std::string write_failure(std::string_view tool, const std::string& path,
                          const tools_detail::FileFailure& failure) {
  if (failure.refused) return tools_detail::refusal_text(tool, *failure.refused);
  return fmt::format(kWriteFailed, path, failure.text);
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
  if (!text) return std::unexpected(read_failure("read", path, text.error()));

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

  // Judged before any folder is made: a refused write leaves nothing behind.
  if (auto why = tools_detail::opens_secret_file("write", path)) {
    return std::unexpected(tools_detail::refusal_text("write", *why));
  }
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && !token.is_cancelled()) {
    std::error_code ignored;  // a failure here shows in the write that follows
    std::filesystem::create_directories(parent, ignored);
  }
  auto written = replace_file(path, *content, token);
  if (!written) return std::unexpected(write_failure("write", path, written.error()));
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
  if (!text) return std::unexpected(read_failure("edit", path, text.error()));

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
  if (!written) return std::unexpected(write_failure("edit", path, written.error()));
  return fmt::format(kEdited, path);
}

}  // namespace tools_detail

}  // namespace fw
