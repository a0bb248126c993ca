/*
 * Checks where log records go as capture sinks are attached and removed. A CaptureSink listens
 * from its construction to its destruction, so the scopes in these tests decide which records it
 * holds. Several may be attached at once, and each gets its own copy of a record, whichever thread
 * logged it.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace fw::log {
namespace {

TEST(Log, NothingPrintedWithoutSink) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  info(kAgentLoop, "dropped {}", 1);
  warn(kLlmClient, "dropped {}", 2);
  // This target name appears in no other call here, so the silence is also checked for a name that
  // is not one of the constants.
  error("fenwright_core::new_target_without_sink", "dropped {}", 3);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Log, CaptureSeesTargetLevelAndText) {
  info(kCompaction, "before the capture");
  CaptureSink capture;
  info(kAgentLoop, "turn {} started", 7);
  warn(kLlmClient, "retry {}", "中文");
  debug(kSubagent, "debug detail");
  error(kEventStore, "failed: {}", 42);
  info("fenwright_core::created_during_capture", "late logger");

  const auto records = capture.records();
  // Five, not six: the record logged before the capture is absent, while the debug one counts, so
  // the capture does not filter out that level.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].target, kAgentLoop);
  EXPECT_EQ(records[0].level, spdlog::level::info);
  EXPECT_EQ(records[0].text, "turn 7 started");
  EXPECT_EQ(records[1].level, spdlog::level::warn);
  EXPECT_EQ(records[1].text, "retry 中文");
  EXPECT_EQ(records[2].level, spdlog::level::debug);
  EXPECT_EQ(records[3].level, spdlog::level::err);

  EXPECT_TRUE(capture.contains(kAgentLoop, "started"));
  EXPECT_FALSE(capture.contains(kSubagent, "started"));  // text of another target
  EXPECT_FALSE(capture.contains(kCompaction, "before"));
  EXPECT_TRUE(capture.contains("fenwright_core::created_during_capture", "late"));
}

TEST(Log, DetachedCaptureSeesNoMore) {
  std::vector<Record> first;
  {
    CaptureSink a;
    {
      CaptureSink b;
      info(kTools, "both");
      EXPECT_TRUE(b.contains(kTools, "both"));
    }
    info(kTools, "only a");
    // Taken while a is still attached, so the records outlive the sink. They number two: "both",
    // which a and b each received, and "only a", logged after b had gone.
    first = a.records();
  }
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].text, "only a");

  CaptureSink fresh;
  info(kTools, "fresh");
  ASSERT_EQ(fresh.records().size(), 1u);
  EXPECT_EQ(fresh.records()[0].text, "fresh");
}

TEST(Log, ConcurrentLoggingAndAttaching) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  CaptureSink capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string target = "fenwright_core::thread_" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) info(target, "record {}", i);
    });
  }
  // Other captures come and go while the threads log.
  for (int i = 0; i < 50; ++i) {
    CaptureSink passing;
    info(kRouting, "passing {}", i);
  }
  // Counting must wait for the joins, or records still being logged would be missed.
  for (auto& th : threads) th.join();
  int thread_records = 0;
  for (const auto& r : capture.records()) {
    // The capture also receives the passing records of the main thread, so the prefix keeps them
    // out of the expected 4 * 500 = 2000.
    if (r.target.starts_with("fenwright_core::thread_")) ++thread_records;
  }
  EXPECT_EQ(thread_records, kThreads * kPerThread);
}

}  // namespace
}  // namespace fw::log
