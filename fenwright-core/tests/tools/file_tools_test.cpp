// read, write and edit on real files in a temporary folder.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "testing/eventually.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"
#include "tools/executor.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using fw::testing::read_file;

class FileToolsTest : public ::testing::Test {
 protected:
  // Creates the parent folders as needed and replaces earlier content. Binary mode keeps CR and
  // BOM bytes as given, and the temporary stream closes at the end of its statement, so the file
  // is complete before its path is returned.
  std::string put(const std::string& name, const std::string& content) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  }
  // Sends the arguments as JSON text, so they pass through the tool's own parsing. There is no
  // working folder here, which is why the tests pass absolute paths.
  ToolOutcome call(const char* tool, json args) {
    return execute_builtin_tool(tool, dump_json(args), std::nullopt, CancelToken::none());
  }
  // Lists the top level of the folder. The names are sorted because directory iteration has no
  // fixed order; tests use the list to spot leftover temporary files.
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // temp_ must stay declared before dir_, because members are initialised in that order and dir_
  // reads its path.
  fw::testing::TempDir temp_{"fw-files"};
  const fs::path dir_ = temp_.path();
};

TEST_F(FileToolsTest, ReadNumbersLines) {
  struct Case {
    const char* what;
    std::string content;
    json extra;
    std::string want;
  };
  const Case cases[] = {
      {"CRLF and a final LF", "a\r\nb\n", json::object(), "    1\ta\n    2\tb"},
      {"offset 1 limit 1", "a\r\nb\n", {{"offset", 1}, {"limit", 1}}, "    2\tb"},
      {"offset past the end", "a\nb\n", {{"offset", 9}}, ""},
      {"limit 0", "a\nb\n", {{"limit", 0}}, ""},
      {"huge limit does not overflow",
       "a\nb\n",
       {{"offset", 1}, {"limit", 18446744073709551615ull}},
       "    2\tb"},
      {"empty file", "", json::object(), ""},
      {"lone CR is no line break", "a\rb", json::object(), "    1\ta\rb"},
      {"CR kept at the very end", "a\r", json::object(), "    1\ta\r"},
      {"BOM stays on line 1", "\xEF\xBB\xBFhi\n", json::object(), "    1\t\xEF\xBB\xBFhi"},
      {"blank lines count", "\n\nx", json::object(), "    1\t\n    2\t\n    3\tx"},
      {"Chinese text", "你好\n世界", {{"offset", 1}}, "    2\t世界"},
  };
  for (const auto& c : cases) {
    // The case is const, so its extra arguments are copied before the path is added. The same file
    // is rewritten for each case.
    json args = c.extra;
    args["path"] = put("f.txt", c.content);
    auto r = call("read", args);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.what;
  }
}

TEST_F(FileToolsTest, ReadWideLineNumbersAreNotCut) {
  std::string content(100001, '\n');
  content += "last";
  json args = {{"path", put("many.txt", content)}, {"offset", 100000}};
  EXPECT_EQ(call("read", args).value(), "100001\t\n100002\tlast");
}

TEST_F(FileToolsTest, ReadCutsAt100000BytesOnACharacterBoundary) {
  // "    1\t" is 6 bytes; then three-byte characters, so byte 100000 falls
  // inside one: 6 + 3 * 33331 = 99999.
  std::string line;
  // 40000 characters of three bytes are 120000 bytes, well past the limit, on a single line.
  for (int i = 0; i < 40000; ++i) line += "字";
  auto r = call("read", {{"path", put("big.txt", line)}});
  ASSERT_TRUE(r.has_value());
  // The notice comes after the cut text and is not counted in the limit, so its length is
  // subtracted before the size is checked.
  const std::string notice = "...\n（文件过大，已截断到 100000 字符）";
  ASSERT_TRUE(r->ends_with(notice));
  EXPECT_EQ(r->size() - notice.size(), 99999u);

  // Exactly 100000 bytes is not cut.
  std::string exact(100000 - 6, 'x');
  // The six-byte number prefix counts towards the limit: 6 + 99994 bytes is exactly 100000 and
  // passes without a notice.
  EXPECT_EQ(call("read", {{"path", put("exact.txt", exact)}}).value(), "    1\t" + exact);
}

TEST_F(FileToolsTest, ReadFailures) {
  // The bytes FF and FE cannot occur in UTF-8, so the read fails instead of returning damaged
  // text.
  const std::string bad = put("bad.txt", "ok\xFF\xFE");
  auto invalid = call("read", {{"path", bad}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().starts_with("读取文件失败 " + bad + ": ")) << invalid.error();

  auto folder = call("read", {{"path", dir_.string()}});
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().starts_with("读取文件失败 " + dir_.string() + ": "));

  const std::string missing = (dir_ / "none.txt").string();
  // The system's own error text follows the path, so the wording here is that of ENOENT.
  EXPECT_EQ(call("read", {{"path", missing}}).error(),
            "读取文件失败 " + missing + ": No such file or directory");
}

TEST_F(FileToolsTest, ReadAndEditRefuseDevicesPipesAndHugeFiles) {
  // Read whole, each of these would grow memory without end or block for ever.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = put("huge.txt", "");
  // One byte above 64 MiB, the smallest size that is refused. Resizing writes no data, so the file
  // takes up almost no disk space.
  fs::resize_file(huge, (std::uintmax_t{64} << 20) + 1);  // sparse
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/zero", "Not a regular file"},
      {"/dev/urandom", "Not a regular file"},
      {fifo, "Not a regular file"},
      {huge, "File is larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    // edit reads the file before it changes anything, so its refusal carries the same reading
    // prefix as that of read.
    const std::string want = "读取文件失败 " + c.path + ": " + c.error;
    EXPECT_EQ(call("read", {{"path", c.path}}), std::unexpected(want));
    EXPECT_EQ(call("edit", {{"path", c.path}, {"old_string", "a"}, {"new_string", "b"}}),
              std::unexpected(want));
  }
  EXPECT_EQ(fs::file_size(huge), (std::uintmax_t{64} << 20) + 1);
}

TEST_F(FileToolsTest, WriteToAPipeWithNoReaderFailsAtOnceAndDevicesStillTakeWrites) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for writing without a reader fails with ENXIO only in non-blocking mode; a
  // blocking open would hang here until a reader came.
  EXPECT_EQ(call("write", {{"path", fifo}, {"content", "x"}}),
            std::unexpected("写入文件失败 " + fifo + ": No such device or address"));
  EXPECT_TRUE(fs::is_fifo(fifo)) << "the pipe is not replaced";
  // A device is written through, not replaced by a new file, and the count is that of the content:
  // "gone" is 4 bytes.
  EXPECT_EQ(call("write", {{"path", "/dev/null"}, {"content", "gone"}}).value(),
            "已写入 /dev/null（4 字节）");
}

TEST_F(FileToolsTest, AStoppedCallChangesNoFile) {
  const std::string kept = put("kept.txt", "原来的内容");
  // The token is cancelled before the first call, so each tool has to notice it before it touches
  // the file system.
  CancelToken stopped;
  stopped.cancel();
  auto run = [&](const char* tool, json args) {
    return execute_builtin_tool(tool, dump_json(args), std::nullopt, stopped);
  };
  // The folder "sub" does not exist. Its absence at the end shows that write looks at the token
  // before it creates parent folders.
  const std::string fresh = (dir_ / "sub" / "new.txt").string();
  struct Case {
    const char* tool;
    json args;
    std::string error;
  };
  // edit is stopped in its reading step, so its message has the reading prefix, not the writing
  // one.
  const Case cases[] = {
      {"read", {{"path", kept}}, "读取文件失败 " + kept + ": Operation canceled"},
      {"write",
       {{"path", fresh}, {"content", "x"}},
       "写入文件失败 " + fresh + ": Operation canceled"},
      {"write",
       {{"path", kept}, {"content", "x"}},
       "写入文件失败 " + kept + ": Operation canceled"},
      {"edit",
       {{"path", kept}, {"old_string", "原来"}, {"new_string", "新"}},
       "读取文件失败 " + kept + ": Operation canceled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.tool, c.args), std::unexpected(c.error)) << c.tool;
  }
  EXPECT_EQ(read_file(kept), "原来的内容");
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
}

TEST_F(FileToolsTest, AWriteIntoAPipeNobodyDrainsEndsOnTheToken) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that never reads: the pipe fills and the write must wait.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // A non-blocking open for reading succeeds without a writer. Holding this descriptor lets the
  // tool's open succeed, so the test reaches the write itself.
  ASSERT_GE(reader, 0);
  CancelToken token;
  std::promise<ToolOutcome> done;
  auto result = done.get_future();
  // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so the write cannot finish
  // while nobody reads.
  std::thread call([&] {
    done.set_value(execute_builtin_tool(
        "write", dump_json(json{{"path", fifo}, {"content", std::string(1 << 20, 'x')}}),
        std::nullopt, token));
  });
  // Stopped once the write is under way (the pipe holds its first bytes).
  int queued = 0;
  (void)testing::eventually([&] { return ::ioctl(reader, FIONREAD, &queued) != 0 || queued > 0; },
                            std::chrono::seconds(10), std::chrono::milliseconds(5));
  // This check is not fatal on purpose: returning here would destroy a thread that has not been
  // joined, which ends the process.
  EXPECT_GT(queued, 0) << "the write did not begin";
  token.cancel();
  // The outcome is only noted here and asserted after the join. If the write ignored the token,
  // the loop below empties the pipe so that the thread can still end.
  const bool ended = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!ended) {
    // Drain the pipe so the blocked write can finish and the thread ends.
    char buf[65536];
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      (void)::read(reader, buf, sizeof buf);
    }
  }
  // The reader stays open until the thread has ended; closing it sooner would make the write fail
  // for lack of a reader and hide whether the token worked.
  call.join();
  ::close(reader);
  ASSERT_TRUE(ended) << "the write went on after the call was stopped";
  EXPECT_EQ(result.get(), std::unexpected("写入文件失败 " + fifo + ": Operation canceled"));
}

TEST_F(FileToolsTest, WriteCreatesFoldersAndReportsBytes) {
  const std::string path = (dir_ / "new" / "deep" / "f.txt").string();
  // The count is in bytes, not characters: two Chinese characters of three bytes plus CR and LF
  // are 8. The line ending is stored as given.
  EXPECT_EQ(call("write", {{"path", path}, {"content", "你好\r\n"}}).value(),
            "已写入 " + path + "（8 字节）");
  EXPECT_EQ(read_file(path), "你好\r\n");

  const std::string empty = (dir_ / "empty.txt").string();
  // Empty content is a valid argument, unlike a missing one, and creates an empty file.
  EXPECT_EQ(call("write", {{"path", empty}, {"content", ""}}).value(),
            "已写入 " + empty + "（0 字节）");
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);

  // Relative to the working folder.
  auto rel = execute_builtin_tool("write", R"({"path":"rel/x.txt","content":"r"})", dir_.string(),
                                  CancelToken::none());
  // The report names the resolved path although the call gave a relative one.
  EXPECT_EQ(rel.value(), "已写入 " + (dir_ / "rel/x.txt").string() + "（1 字节）");
  EXPECT_EQ(read_file((dir_ / "rel/x.txt").string()), "r");
}

TEST_F(FileToolsTest, WriteReplacesContentKeepingModeAndLinks) {
  // The old content is longer than the new, so a write that failed to shorten the file would leave
  // a visible tail.
  const std::string path = put("keep.sh", "old content that is longer");
  // The set-id bits are part of the mode too.
  for (mode_t mode : {0751, 04755, 02750}) {
    // Each round sets the mode again and then checks it after a write and after an edit. The edit
    // turns "new" back into "old", so the next round's write has something to replace.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(call("write", {{"path", path}, {"content", "new"}}).has_value());
    EXPECT_EQ(read_file(path), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 includes the set-id and sticky bits. Linux can clear the set-id bits when a
    // file is written or changes owner, so keeping them takes an extra step.
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    ASSERT_TRUE(
        call("edit", {{"path", path}, {"old_string", "new"}, {"new_string", "old"}}).has_value());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
  }

  // Through a symbolic link: the target changes, the link stays a link.
  const std::string target = put("target.txt", "t");
  const fs::path link = dir_ / "link.txt";
  fs::create_symlink(target, link);
  ASSERT_TRUE(call("write", {{"path", link.string()}, {"content", "via link"}}).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "via link");
  // A link loop fails as opening it would; the link is not replaced.
  const fs::path loop = dir_ / "loop";
  // The target is relative to the link's own folder, so the link points at itself.
  fs::create_symlink("loop", loop);
  EXPECT_EQ(call("write", {{"path", loop.string()}, {"content", "x"}}),
            ToolOutcome(std::unexpected("写入文件失败 " + loop.string() +
                                        ": Too many levels of symbolic links")));
  EXPECT_TRUE(fs::is_symlink(loop));
  // The loop is removed so that the listing below holds just the files that should remain.
  fs::remove(loop);
  // No temporary file is left behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{"keep.sh", "link.txt", "target.txt"}));
}

TEST_F(FileToolsTest, WriteReplacesAFileWithALongName) {
  // Common Linux file systems allow 255 bytes per name. With 250 already used, a temporary name
  // made by adding more than five would be too long, so the replacement must cope with that.
  const std::string path = put(std::string(250, 'n'), "old");
  ASSERT_TRUE(call("write", {{"path", path}, {"content", "new"}}).has_value());
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(FileToolsTest, FailedWriteKeepsTheOriginal) {
  const std::string path = put("precious.txt", "original");
  // Writes past 1000 bytes fail with EFBIG (SIGXFSZ ignored) for this process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again afterwards.
  rlimit small = old_limit;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both calls need 5000 bytes against a limit of 1000 and so fail partway through their data. The
  // edit finds "original" first, so its failure is one of writing, not of matching.
  auto w = call("write", {{"path", path}, {"content", std::string(5000, 'x')}});
  auto e = call(
      "edit", {{"path", path}, {"old_string", "original"}, {"new_string", std::string(5000, 'y')}});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  // The checks wait until the limit and the signal handler are restored, so a failed assertion
  // cannot leave later tests with the small limit.
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().starts_with("写入文件失败 " + path + ": ")) << w.error();
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().starts_with("写入文件失败 " + path + ": ")) << e.error();
  EXPECT_EQ(read_file(path), "original");
  // A temporary file that the failed calls had begun would show up here as a second name.
  EXPECT_EQ(entries(), (std::vector<std::string>{"precious.txt"}));
}

// Runs fn in a child process as an unprivileged user (dropping root when the
// tests run as root, who may write any file) and gives its exit code.
int exit_code_as_unprivileged(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, because a process that has given up root may no longer change
    // it. Exit code 100 marks a failed drop, apart from the codes that fn returns.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  // -1 covers a failed fork, a failed wait and a child ended by a signal, so a crash is not taken
  // for one of fn's codes.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(FileToolsTest, PermissionsOfTheFileAndTheFolderAreThoseOfAnInPlaceWrite) {
  // The other user must be able to enter the temporary folder; otherwise the calls would be
  // refused there and not at the files under test.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // A read-only file in a folder anyone may add to: refused, although a
  // rename over it would be allowed.
  const std::string locked = put("open/locked.txt", "keep me");
  ASSERT_EQ(::chmod((dir_ / "open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
  // A writable file in a folder nobody may add to: written in place.
  const std::string shared = put("shut/shared.txt", "old");
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  // Without write permission on the folder no temporary file can be created in it, so replacing by
  // rename is impossible and the file must be written directly.
  ASSERT_EQ(::chmod((dir_ / "shut").c_str(), 0555), 0);

  const std::string denied = "写入文件失败 " + locked + ": Permission denied";
  // Test macros in the child would not reach this process's results, so each failed step returns
  // its own number and the parent compares the exit code with 0.
  const int code = exit_code_as_unprivileged([&] {
    auto w = call("write", {{"path", locked}, {"content", "lost"}});
    if (w.has_value() || w.error() != denied) return 1;
    auto e = call("edit", {{"path", locked}, {"old_string", "keep"}, {"new_string", "lost"}});
    if (e.has_value() || e.error() != denied) return 2;
    if (!call("write", {{"path", shared}, {"content", "new text"}}).has_value()) return 3;
    // This works on what the write just stored: "new text" becomes "edited text", the content
    // checked at the end.
    auto edited = call("edit", {{"path", shared}, {"old_string", "new"}, {"new_string", "edited"}});
    if (!edited.has_value()) return 4;
    return 0;
  });
  ::chmod((dir_ / "shut").c_str(), 0755);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(locked), "keep me");
  EXPECT_EQ(read_file(shared), "edited text");
  // The refused calls must not have loosened the mode in order to get their write through.
  EXPECT_EQ(fs::status(locked).permissions(), static_cast<fs::perms>(0444));
}

TEST_F(FileToolsTest, WriteUnderAFileFails) {
  const std::string blocker = put("plain", "x");
  // The parent of this path is a regular file, so the folder for it can neither be found nor
  // created.
  const std::string path = blocker + "/child.txt";
  auto r = call("write", {{"path", path}, {"content", "c"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("写入文件失败 " + path + ": ")) << r.error();
}

// An edit needs exactly one match. Each case also compares the file afterwards, so a refused edit
// is shown to leave the content as it was.
TEST_F(FileToolsTest, EditCases) {
  struct Case {
    const char* what;
    std::string content;
    std::string old_string;
    std::string new_string;
    std::optional<std::string> error;  // else success
    std::string after;
  };
  std::string long_chinese;
  for (int i = 0; i < 20; ++i) long_chinese += "改";  // 60 bytes
  // Sixteen characters of three bytes are exactly 48 bytes, so the quoted text is cut between two
  // characters.
  std::string prefix48;
  for (int i = 0; i < 16; ++i) prefix48 += "改";
  // An empty old_string matches before each character and at the end: "a字c" gives 4 places and is
  // refused, an empty file gives 1 and is filled. Matches do not overlap, so "aa" is found once in
  // "aaa" and the result is "Xa".
  const Case cases[] = {
      {"unique", "hello world", "world", "there", std::nullopt, "hello there"},
      {"ambiguous", "ab ab", "ab", "x", "找到 2 处匹配，old_string 不唯一", "ab ab"},
      {"not found", "abc", "zzz", "x", "未找到匹配的文本: zzz", "abc"},
      {"Chinese prefix cut at 48 bytes", "abc", long_chinese, "x", "未找到匹配的文本: " + prefix48,
       "abc"},
      {"empty old on empty file", "", "", "new", std::nullopt, "new"},
      {"empty old counts characters plus one", "a字c", "", "x", "找到 4 处匹配，old_string 不唯一",
       "a字c"},
      {"overlap counts once", "aaa", "aa", "X", std::nullopt, "Xa"},
      {"CRLF must match raw", "one\r\ntwo", "one\ntwo", "x", "未找到匹配的文本: one\ntwo",
       "one\r\ntwo"},
      {"CRLF matched raw", "one\r\ntwo", "one\r\ntwo", "x", std::nullopt, "x"},
      {"empty new deletes", "keep cut", " cut", "", std::nullopt, "keep"},
  };
  for (const auto& c : cases) {
    const std::string path = put("e.txt", c.content);
    auto r =
        call("edit", {{"path", path}, {"old_string", c.old_string}, {"new_string", c.new_string}});
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, "已编辑 " + path + "（替换了 1 处）") << c.what;
    }
    EXPECT_EQ(read_file(path), c.after) << c.what;
  }
  const std::string missing = (dir_ / "missing.txt").string();
  auto r = call("edit", {{"path", missing}, {"old_string", "a"}, {"new_string", "b"}});
  EXPECT_TRUE(r.error().starts_with("读取文件失败 " + missing + ": ")) << r.error();
  // edit does not create a missing file, unlike write.
  EXPECT_FALSE(fs::exists(missing));
}

// Replaces at most the given number of matches from the left; a larger number than there are
// matches does no harm. An empty pattern matches at character boundaries, so "字c" has three places
// and none inside the three-byte character.
TEST(StrReplacen, FirstNOccurrences) {
  EXPECT_EQ(str_replacen("a-a-a", "a", "b", 2), "b-b-a");
  EXPECT_EQ(str_replacen("aaa", "aa", "X", 5), "Xa");
  EXPECT_EQ(str_replacen("abc", "", "-", 1), "-abc");
  EXPECT_EQ(str_replacen("字c", "", "-", 5), "-字-c-");
  EXPECT_EQ(str_replacen("abc", "x", "y", 1), "abc");
  EXPECT_EQ(str_replacen("abc", "b", "y", 0), "abc");
}

}  // namespace
}  // namespace fw
