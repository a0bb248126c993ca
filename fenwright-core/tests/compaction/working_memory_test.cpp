/*
 * Checks how a folder's STATE.md is read and written, using real files in a temporary directory.
 * The read tests plant raw bytes with put and expect nullopt, or the exact text back, from
 * read_state_file. The write tests call write_state_file under a replaced wall clock and look at
 * the bytes on disk, since the footer's seconds come from that clock.
 */
#include "compaction/working_memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

class StateFile : public ::testing::Test {
 protected:
  void put(const std::string& content) {
    std::ofstream(dir_ / "STATE.md", std::ios::binary) << content;
  }
  std::string slurp() { return fw::testing::read_file(dir_ / "STATE.md"); }
  std::string folder() const { return dir_.string(); }

  fw::testing::TempDir temp_{"fw-state"};
  // Must stay below temp_: members are initialised in declaration order and this one calls
  // temp_.path().
  const fs::path dir_ = temp_.path();
};

TEST_F(StateFile, ReadGivesNothingForMissingShortOrInvalidFiles) {
  EXPECT_EQ(read_state_file(folder()), std::nullopt);
  // Only three bytes remain once trimmed, so padding does not help a short file pass.
  put("          abc");
  EXPECT_EQ(read_state_file(folder()), std::nullopt);
  put(" \n0123456789\u3000");  // 10 bytes once trimmed
  EXPECT_EQ(read_state_file(folder()), std::nullopt);
  // 0xFF and 0xFE occur in no UTF-8 text, so the length is fine and only the encoding is at fault.
  put("# 状态 \xff\xfe 更多的内容");
  EXPECT_EQ(read_state_file(folder()), std::nullopt);
  fs::remove(dir_ / "STATE.md");
  fs::create_directory(dir_ / "STATE.md");
  EXPECT_EQ(read_state_file(folder()), std::nullopt);
}

TEST_F(StateFile, ReadGivesNothingForPipesAndHugeFiles) {
  // A FIFO with no writer would block the prompt build for ever.
  ASSERT_EQ(::mkfifo((dir_ / "STATE.md").c_str(), 0600), 0);
  EXPECT_EQ(read_state_file(folder()), std::nullopt);
  fs::remove(dir_ / "STATE.md");
  // A sparse 64 MiB + 1 file of NULs is valid UTF-8 and long enough, yet too big to hold.
  put("");
  fs::resize_file(dir_ / "STATE.md", (std::uintmax_t{64} << 20) + 1);
  EXPECT_EQ(read_state_file(folder()), std::nullopt);
}

TEST_F(StateFile, ReadKeepsSurroundingWhiteSpace) {
  // One byte more than the refused ten-byte case: together they fix the bound at more than 10
  // trimmed bytes. Trimming serves the measurement only; the text comes back untrimmed.
  const std::string content = "  \n0123456789A\n\n";  // 11 bytes once trimmed
  put(content);
  EXPECT_EQ(read_state_file(folder()), content);
}

TEST_F(StateFile, WriteReplacesTheWholeFile) {
  log::CaptureSink logs;
  {
    // Milliseconds: 1700000000123 gives 1700000000 in the footer, the fraction dropped.
    clock::ScopedWallClock at([] { return std::int64_t{1700000000123}; });
    ASSERT_TRUE(write_state_file(folder(), "## 当前任务\n第一版很长的一段内容").has_value());
  }
  EXPECT_EQ(slurp(),
            "# Halvorn · 工作记忆\n\n"
            "> 本文件记录对话的关键状态，压缩后 AI 会重新读取以恢复上下文。\n\n"
            "## 当前状态\n\n"
            "## 当前任务\n第一版很长的一段内容\n\n---\n*最后更新: UTC 1700000000*\n");
  {
    clock::ScopedWallClock at([] { return std::int64_t{1700000999000}; });
    ASSERT_TRUE(write_state_file(folder(), "短").has_value());
  }
  std::string second = slurp();
  EXPECT_EQ(second.find("第一版"), std::string::npos);
  EXPECT_TRUE(second.ends_with("## 当前状态\n\n短\n\n---\n*最后更新: UTC 1700000999*\n")) << second;
  EXPECT_EQ(read_state_file(folder()), second);

  // Nothing but the file itself is left behind.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "STATE.md");
  }
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(logs.contains(log::kCompaction,
                            "[compaction] STATE.md 已更新: " + (dir_ / "STATE.md").string()));
}

TEST_F(StateFile, WriteGoesThroughANewFile) {
  // A reader that opened the old file keeps the old bytes: the new content
  // goes to a new file renamed into place, never into the old one.
  ASSERT_TRUE(write_state_file(folder(), "第一版").has_value());
  const std::string first = slurp();
  // The link keeps the first file's inode reachable. An overwrite in place would change the bytes
  // under both names.
  fs::create_hard_link(dir_ / "STATE.md", dir_ / "reader-view");
  ASSERT_TRUE(write_state_file(folder(), "第二版").has_value());
  EXPECT_EQ(fw::testing::read_file(dir_ / "reader-view"), first);
  EXPECT_NE(slurp().find("第二版"), std::string::npos);
}

TEST_F(StateFile, ClockBefore1970WritesZero) {
  // Five seconds before the epoch would be -5; the footer is held at 0 instead.
  clock::ScopedWallClock at([] { return std::int64_t{-5000}; });
  ASSERT_TRUE(write_state_file(folder(), "x").has_value());
  EXPECT_TRUE(slurp().ends_with("*最后更新: UTC 0*\n"));
}

TEST_F(StateFile, WriteIntoMissingFolderFails) {
  fs::path missing = dir_ / "nope";
  auto r = write_state_file(missing.string(), "body");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "写入 STATE.md 失败: No such file or directory");
  // The writer reports the absent folder and does not create it.
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace fw
