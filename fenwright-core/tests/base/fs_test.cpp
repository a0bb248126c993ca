/*
 * Runs the file helpers against a fresh temporary folder and checks contents, modes, leftovers and
 * the errno or text a failure carries. The writes come in two kinds: a replacement that must leave
 * either the old or the new content and no temporary beside it, and writes to the file itself,
 * which may stop part way. Failures are provoked with real kernel limits, pipes, links and
 * folders. Process-wide settings such as the umask and the file-size limit are changed within a
 * test and later put back.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

namespace sfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  // Counts direct entries, hidden ones included, so a temporary left by a write shows as one more;
  // a subfolder counts as one.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(sfs::directory_iterator(dir_), {}));
  }
  fw::testing::TempDir temp_{"fw-fs"};
  // Initialised from temp_, so it has to stay declared after it.
  const sfs::path dir_ = temp_.path();
};

// Writes past `bytes` fail with EFBIG (rather than a signal) while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process at the first write past the limit; once it is ignored,
    // the write returns EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit small = old_;
    // Lowers the soft limit and keeps the hard one, because a process without privileges could not
    // raise a hard limit again in the destructor.
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
};

// What start-up removes as a rewrite's leftover is what the rewrite names its
// temporary, a long file name (cut in the temporary's name) included, and
// nothing of another file.
TEST(FsTemporaryName, TheCheckKnowsTheWritersNames) {
  const std::string long_name = std::string(120, 'n') + ".json";
  for (const std::string& name : {std::string("config.toml"), long_name}) {
    const std::string temp = fw::fs::rewrite_temporary_name(name);
    EXPECT_TRUE(fw::fs::is_rewrite_temporary(temp, name)) << temp;
    // The check ties a temporary to its target at both ends: another target's name, a missing
    // first character or an added suffix makes it someone else's file.
    EXPECT_FALSE(fw::fs::is_rewrite_temporary(temp, "other.json")) << temp;
    EXPECT_FALSE(fw::fs::is_rewrite_temporary(temp.substr(1), name)) << temp;
    EXPECT_FALSE(fw::fs::is_rewrite_temporary(temp + ".bak", name)) << temp;
  }
}

TEST_F(FsTest, ReplaceCreatesAndOverwritesWithoutLeftovers) {
  auto p = dir_ / "a.txt";
  ASSERT_TRUE(fw::fs::replace_file(p, "one"));
  ASSERT_TRUE(fw::fs::replace_file(p, "two, longer"));
  EXPECT_EQ(*fw::fs::read_file(p), "two, longer");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FsTest, ExactModeIgnoresTheUmask) {
  auto p = dir_ / "secret.toml";
  mode_t old = ::umask(022);
  auto r = fw::fs::replace_file(p, "k", {.mode = 0600, .exact_mode = true});
  ::umask(old);
  ASSERT_TRUE(r);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

mode_t mode_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the set-id and sticky bits along with the permissions and drops the file type.
  return st.st_mode & 07777;
}

TEST_F(FsTest, PrivateFoldersAreOwnerOnlyAndExistingOnesAreNarrowed) {
  // A fixed umask makes the expected modes independent of the environment, for example 0666 & ~022
  // = 0644 for plain.txt below.
  const mode_t saved = ::umask(022);
  const auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(fw::fs::create_private_folders(deep));
  // The missing parents must be private too, not just the last folder.
  for (const auto& p : {dir_ / "a", dir_ / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
  // Folders already there are left alone; a file in the way is not a folder.
  sfs::permissions(dir_ / "a", sfs::perms::owner_all | sfs::perms::group_read |
                                   sfs::perms::group_exec | sfs::perms::others_read |
                                   sfs::perms::others_exec);
  ASSERT_TRUE(fw::fs::create_private_folders(deep / "d"));
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
  ASSERT_TRUE(fw::fs::replace_file(dir_ / "file", "x"));
  EXPECT_EQ(fw::fs::create_private_folders(dir_ / "file").error(), ENOTDIR);
  EXPECT_EQ(fw::fs::create_private_folders(dir_ / "file" / "below").error(), ENOTDIR);

  ASSERT_TRUE(fw::fs::restrict_folder_to_owner(dir_ / "a"));
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(fw::fs::restrict_folder_to_owner(dir_ / "file").error(), ENOTDIR);
  EXPECT_EQ(fw::fs::restrict_folder_to_owner(dir_ / "none").error(), ENOENT);

  // A file appended to is created with the mode asked for, through the umask.
  ASSERT_TRUE(fw::fs::append_to_file(dir_ / "private.jsonl", "x\n", 0600));
  ASSERT_TRUE(fw::fs::append_to_file(dir_ / "plain.txt", "x\n"));
  EXPECT_EQ(mode_of(dir_ / "private.jsonl"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "plain.txt"), 0644u);
  // umask has no plain getter: it returns the previous mask while setting a new one, so this call
  // both restores the saved mask and checks the one in force.
  EXPECT_EQ(::umask(saved), 022) << "the umask is never changed";
}

TEST_F(FsTest, HandingTheFileToAnotherOwnerKeepsSetIdBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  auto p = dir_ / "tool";
  // On Linux a change of owner clears the set-id bits of an executable, even for root, so 04755
  // survives only if the mode is applied after the owner.
  auto r = fw::fs::replace_file(
      p, "x", {.mode = 04755, .exact_mode = true, .owner = std::pair<uid_t, gid_t>{65534, 65534}});
  ASSERT_TRUE(r);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
}

TEST_F(FsTest, FailedWriteKeepsTheOriginal) {
  auto p = dir_ / "keep.txt";
  ASSERT_TRUE(fw::fs::replace_file(p, "original"));
  // A file-size limit makes the write of the new content fail part way.
  auto r = [&] {
    // The limit lives just for this call: of the 25 new bytes 4 fit and the rest fail. It has to
    // be lifted before gtest reports, since that output may itself go to a file.
    FileSizeLimit limit(4);
    return fw::fs::replace_file(p, "a much longer replacement");
  }();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EFBIG);
  EXPECT_EQ(*fw::fs::read_file(p), "original");
  // Just keep.txt is left: the temporary was removed on the failure path.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FsTest, ReadErrorsCarryErrno) {
  auto missing = fw::fs::read_file(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  // Opening a folder for reading succeeds on Linux and the read then fails, so errors after the
  // open have to be passed on as well.
  auto folder = fw::fs::read_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), EISDIR);
  auto no_folder = fw::fs::replace_file(dir_ / "no" / "x", "y");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), ENOENT);
}

// Every name, each once, read again from the start at a second call: the
// caller's descriptor is neither closed nor moved along.
TEST_F(FsTest, TheNamesInAFolderAreEachOnceAndTheFolderStaysOpen) {
  std::ofstream(dir_ / "a") << "x";
  sfs::create_directory(dir_ / "sub");
  // A link to nothing still counts as a name, so the listing must not drop what it cannot follow.
  sfs::create_symlink(dir_ / "gone", dir_ / "link");
  fw::Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.fd, 0);
  // A duplicated descriptor shares its read position with the original, so without going back to
  // the start the second round would find no names.
  for (int round = 0; round < 2; ++round) {
    auto names = fw::fs::names_in(dir.fd);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "link", "sub"})) << round;
  }
  EXPECT_EQ(::fcntl(dir.fd, F_GETFD), FD_CLOEXEC);
  fw::Fd file(::open((dir_ / "a").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fw::fs::names_in(file.fd).empty());
}

TEST_F(FsTest, AppendAndInPlaceWritesCreateExtendAndTruncate) {
  auto log = dir_ / "t.jsonl";
  ASSERT_TRUE(fw::fs::append_to_file(log, "one\n"));
  ASSERT_TRUE(fw::fs::append_to_file(log, "two\n"));
  EXPECT_EQ(*fw::fs::read_file(log), "one\ntwo\n");

  auto p = dir_ / "in_place.txt";
  ASSERT_TRUE(fw::fs::write_in_place(p, "a longer first content"));
  // Without truncation the file would now read "shortger first content".
  ASSERT_TRUE(fw::fs::write_in_place(p, "short"));
  EXPECT_EQ(*fw::fs::read_file(p), "short");
  EXPECT_EQ(entries(), 2u);  // no temporaries: both wrote the file itself

  using Write =
      std::function<std::expected<void, int>(const std::filesystem::path&, std::string_view)>;
  // append_to_file has a further parameter with a default, which std::function cannot supply,
  // hence the lambda around it.
  const Write writes[] = {
      [](const auto& path, auto bytes) { return fw::fs::append_to_file(path, bytes); },
      fw::fs::write_in_place};
  for (const Write& write : writes) {
    auto no_folder = write(dir_ / "no" / "x", "y");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), ENOENT);
    auto folder = write(dir_, "y");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), EISDIR);
  }
}

TEST_F(FsTest, ShortInPlaceWriteReportsTheFailure) {
  auto p = dir_ / "cut.txt";
  std::expected<void, int> in_place, appended;
  {
    // Both results are declared outside so they can be checked after the limit is gone; each write
    // offers 20 bytes against a limit of 4.
    FileSizeLimit limit(4);
    in_place = fw::fs::write_in_place(p, "more than four bytes");
    appended = fw::fs::append_to_file(p, "more than four bytes");
  }
  ASSERT_FALSE(in_place);
  EXPECT_EQ(in_place.error(), EFBIG);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), EFBIG);
}

TEST_F(FsTest, GuardedReadReadsRegularFilesWhole) {
  auto p = dir_ / "a.txt";
  // The explicit length 3 keeps the zero byte and what follows; as a plain C string the content
  // would end after x.
  ASSERT_TRUE(fw::fs::replace_file(p, std::string("x\0y", 3)));
  EXPECT_EQ(fw::fs::read_regular_file(p), std::string("x\0y", 3));
  ASSERT_TRUE(fw::fs::replace_file(p, ""));
  EXPECT_EQ(fw::fs::read_regular_file(p), "");
  // The limit itself is allowed; one byte more is not.
  ASSERT_TRUE(fw::fs::replace_file(p, "12345678"));
  EXPECT_EQ(fw::fs::read_regular_file(p, 8), "12345678");
  EXPECT_EQ(fw::fs::read_regular_file(p, 7).error(), "File is larger than 7 bytes");

  EXPECT_EQ(fw::fs::read_regular_file(dir_ / "nope").error(), "No such file or directory");
  EXPECT_EQ(fw::fs::read_regular_file(dir_).error(), "Is a directory");
}

TEST_F(FsTest, GuardedReadRefusesDevicesPipesAndHugeFiles) {
  // Each of these grows memory without end or blocks for ever when read whole.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // a pipe whose writer stays open, like a waiting stdin
  // Opening this path gives the read end of the same pipe, and as fds[1] stays open, a read to the
  // end would not return.
  const auto pipe_path = "/proc/self/fd/" + std::to_string(fds[0]);
  // Here a plain open for reading would itself block, before there is a descriptor to check.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // a FIFO with no writer
  auto sparse = dir_ / "huge.bin";
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // One byte over the limit, as a hole that takes no disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(fw::fs::kWholeFileLimit) + 1), 0);
    ::close(fd);
  }
  const std::string not_regular(fw::fs::kNotRegularFileText);
  const struct {
    sfs::path path;
    std::string want;
  } cases[] = {
      {"/dev/zero", not_regular},   {"/dev/urandom", not_regular},
      {"/dev/null", not_regular},   {pipe_path, not_regular},
      {dir_ / "fifo", not_regular}, {sparse, "File is larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    // launch::async is needed: a deferred read would start in get(), and wait_for would report it
    // as deferred instead of timing it.
    auto read = std::async(std::launch::async, [&] { return fw::fs::read_regular_file(c.path); });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // The blocked reader cannot be joined: end the run loudly.
      std::fprintf(stderr, "reading %s blocked\n", c.path.c_str());
      // _Exit skips destructors; that of the future would wait for the blocked thread.
      std::_Exit(1);
    }
    auto result = read.get();
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.want) << c.path;
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(FsTest, GuardedReadStopsAFileThatReportsNoSize) {
  // Kernel files report size 0 but have content; the bound holds while reading.
  auto maps = fw::fs::read_regular_file("/proc/self/maps", 16);
  ASSERT_FALSE(maps);
  EXPECT_EQ(maps.error(), "File is larger than 16 bytes");
  EXPECT_TRUE(fw::fs::read_regular_file("/proc/self/maps").has_value());
}

TEST_F(FsTest, AWriteTargetIsTheEntryAtTheEndOfEveryLink) {
  std::ofstream(dir_ / "file") << "x";
  sfs::create_directories(dir_ / "sub");
  sfs::create_symlink(dir_ / "file", dir_ / "abs");
  // A relative target counts from the folder holding the link; rel leads to abs and that to file,
  // so two links are walked.
  sfs::create_symlink("abs", dir_ / "rel");
  sfs::create_symlink("sub/new", dir_ / "dangling");
  sfs::create_symlink("loop", dir_ / "loop");
  sfs::create_symlink(dir_ / "sub", dir_ / "folder-link");
  const int file_fd = ::open((dir_ / "file").c_str(), O_RDONLY | O_CLOEXEC);
  int pipe_fds[2];
  // A pipe end has no name in a real folder, so its target stays the entry in the process's own fd
  // folder under /proc, marked open_only.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const std::string in_sub = (dir_ / "sub").string();
  const struct {
    std::string path;
    std::string folder;  // what /proc shows for the folder held; "" for a failure
    std::string name;
    bool open_only;
    int error;
  } cases[] = {
      {(dir_ / "file").string(), dir_.string(), "file", false, 0},
      {(dir_ / "none").string(), dir_.string(), "none", false, 0},
      {(dir_ / "rel").string(), dir_.string(), "file", false, 0},
      {(dir_ / "dangling").string(), in_sub, "new", false, 0},
      {(dir_ / "folder-link" / "x").string(), in_sub, "x", false, 0},
      {(dir_ / "sub" / ".." / "file").string(), dir_.string(), "file", false, 0},
      {"/dev/fd/" + std::to_string(file_fd), dir_.string(), "file", false, 0},
      {"/dev/fd/" + std::to_string(pipe_fds[1]), "/proc/" + std::to_string(::getpid()) + "/fd",
       std::to_string(pipe_fds[1]), true, 0},
      {(dir_ / "loop").string(), "", "", false, ELOOP},
      {(dir_ / "no" / "x").string(), "", "", false, ENOENT},
      {(dir_ / "sub/").string(), "", "", false, EISDIR},
  };
  for (const auto& c : cases) {
    auto t = fw::fs::resolve_write_target(c.path);
    if (c.error != 0) {
      ASSERT_FALSE(t) << c.path;
      EXPECT_EQ(t.error(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(t) << c.path << ": " << fw::fs::errno_text(t.error());
    // Asks where the held descriptor really is, which shows that links and .. were walked and not
    // just cut from the text.
    EXPECT_EQ(fw::fs::descriptor_path(t->folder.fd), c.folder) << c.path;
    EXPECT_EQ(t->name, c.name) << c.path;
    EXPECT_EQ(t->open_only, c.open_only) << c.path;
  }
  EXPECT_TRUE(
      fw::fs::is_proc_file(fw::fs::resolve_write_target("/proc/self/environ").value().folder.fd));
  EXPECT_FALSE(fw::fs::is_proc_file(file_fd));
  ::close(file_fd);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(FsTest, AWriteOverCutsARegularFileOnly) {
  const sfs::path p = dir_ / "f";
  std::ofstream(p) << "a longer first content";
  const fw::Fd folder(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The last argument says whether a link at the name may be followed.
  auto opened = fw::fs::open_to_write_at(folder.fd, "f", false);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(fw::fs::write_over(std::move(*opened), "short", fw::CancelToken::none()));
  EXPECT_EQ(*fw::fs::read_file(p), "short");
  // A link at the name is followed only when asked.
  sfs::create_symlink(p, dir_ / "link");
  auto refused = fw::fs::open_to_write_at(folder.fd, "link", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ELOOP);
  ASSERT_TRUE(fw::fs::open_to_write_at(folder.fd, "link", true));
  // A new file is created; a pipe with a reader takes the bytes uncut.
  auto made = fw::fs::open_to_write_at(folder.fd, "made", false);
  ASSERT_TRUE(made);
  ASSERT_TRUE(fw::fs::write_over(std::move(*made), "new", fw::CancelToken::none()));
  EXPECT_EQ(*fw::fs::read_file(dir_ / "made"), "new");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // write_over takes over its descriptor, so it gets a duplicate and fds[1] is left for the close
  // below. Five bytes fit the pipe's buffer, so the write can finish before the read further down.
  ASSERT_TRUE(fw::fs::write_over(fw::Fd(::dup(fds[1])), "piped", fw::CancelToken::none()));
  // Zeroed because read adds no terminator and EXPECT_STREQ needs one.
  char buf[16] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "piped");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
