#include "compaction/working_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/utf8.h"

namespace fw {
namespace {

constexpr std::string_view kHeading = "# Halvorn · 工作记忆";
constexpr std::string_view kNote = "> 本文件记录对话的关键状态，压缩后 AI 会重新读取以恢复上下文。";
constexpr std::string_view kStateSection = "## 当前状态";
constexpr std::size_t kMinTrimmedBytes = 11;

std::string os_error_text(int err) {
  return std::system_category().message(err);
}

std::string write_error(int err) {
  return "写入 STATE.md 失败: " + os_error_text(err);
}

std::filesystem::path state_path(std::string_view folder) {
  return std::filesystem::path(std::string(folder)) / kStateFileName;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close error (0 when fine).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> read_state_file(std::string_view folder) {
  Fd fd(::open(state_path(folder).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // e.g. a folder named STATE.md
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  if (!utf8::is_valid(content)) return std::nullopt;
  if (utf8::trim(content).size() < kMinTrimmedBytes) return std::nullopt;
  return content;
}

std::expected<void, std::string> write_state_file(std::string_view folder, std::string_view body) {
  std::int64_t now = clock::now_seconds();
  std::string content = fmt::format("{}\n\n{}\n\n{}\n\n{}\n\n---\n*最后更新: UTC {}*\n", kHeading,
                                    kNote, kStateSection, body, now < 0 ? 0 : now);

  // Whole-file replacement: readers see the old file or the new one, never a
  // half-written one.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path target = state_path(folder);
  std::filesystem::path temp = target;
  temp += fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1));

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(write_error(errno));
  int err = 0;
  if (!write_all(fd.get(), content)) err = errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  int close_err = fd.close();
  if (err == 0) err = close_err;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(write_error(err));
  }
  log::info(log::kCompaction, "[compaction] STATE.md 已更新: {}", target.string());
  return {};
}

}  // namespace fw
