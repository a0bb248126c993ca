#include "base/fs.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace sfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sfs::temp_directory_path() /
           ("fw_fs_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    sfs::remove_all(dir_);
    sfs::create_directories(dir_);
  }
  void TearDown() override { sfs::remove_all(dir_); }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(sfs::directory_iterator(dir_), {}));
  }
  sfs::path dir_;
};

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

TEST_F(FsTest, HandingTheFileToAnotherOwnerKeepsSetIdBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  auto p = dir_ / "tool";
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
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = fw::fs::replace_file(p, "a much longer replacement");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EFBIG);
  EXPECT_EQ(*fw::fs::read_file(p), "original");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FsTest, ReadErrorsCarryErrno) {
  auto missing = fw::fs::read_file(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  auto folder = fw::fs::read_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), EISDIR);
  auto no_folder = fw::fs::replace_file(dir_ / "no" / "x", "y");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), ENOENT);
}

}  // namespace
