// Work under a time limit, with abandonment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/limit.h"
#include "testing/cancel_after.h"
#include "testing/eventually.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;

TEST(RunWithLimit, FinishedWorkGivesItsValue) {
  auto r = run_with_limit<std::unique_ptr<std::string>>(
      "quick", 10s, CancelToken(),
      [](const CancelToken&) { return std::make_unique<std::string>("done"); });
  ASSERT_EQ(r.outcome, WaitOutcome::Ready);
  EXPECT_EQ(**r.value, "done");
}

TEST(RunWithLimit, AbandonsAtTheDeadlineWhileTheWorkRunsOn) {
  struct Shared {
    std::atomic<bool> saw_cancel{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::string scribble;
  };
  auto shared = std::make_shared<Shared>();
  std::weak_ptr<Shared> watch = shared;
  auto start = Clock::now();
  auto r = run_with_limit<int>("slow", 50ms, CancelToken(), [shared](const CancelToken& t) {
    // Stubborn work: notices the cancel but goes on until the test lets it
    // (or a few seconds pass, which a caller that waited would show).
    while (!t.is_cancelled()) std::this_thread::sleep_for(1ms);
    shared->saw_cancel = true;
    (void)eventually([&] { return shared->release.load(); }, 3s, 1ms);
    shared->scribble.assign(1000, 'x');  // touches only what it keeps alive
    shared->finished = true;
    return 1;
  });
  auto took = Clock::now() - start;
  EXPECT_EQ(r.outcome, WaitOutcome::TimedOut);
  EXPECT_FALSE(r.value.has_value());
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 2s) << "the caller waited for the work";
  EXPECT_FALSE(shared->finished.load());

  shared->release = true;
  shared.reset();  // the caller lets go; the work still holds its copy
  (void)eventually([&] { return watch.expired(); }, 5s, 5ms);
  ASSERT_TRUE(watch.expired()) << "the abandoned work never ended";
}

TEST(RunWithLimit, OuterCancelEndsTheWaitAndReachesTheWork) {
  struct Shared {
    std::atomic<bool> saw_cancel{false};
    std::atomic<bool> release{false};
  };
  CancelToken outer;
  auto shared = std::make_shared<Shared>();
  testing::CancelAfter canceller(outer, 30ms);
  auto start = Clock::now();
  auto r = run_with_limit<int>("cancelled", 10s, outer, [shared](const CancelToken& t) {
    sleep_for(10s, t);
    shared->saw_cancel = t.is_cancelled();
    // A result would win over the cancel, so none comes before the caller
    // has returned, however late a busy machine wakes it.
    (void)eventually([&] { return shared->release.load(); }, 5s, 1ms);
    return 0;
  });
  shared->release = true;
  canceller.join();
  EXPECT_EQ(r.outcome, WaitOutcome::Cancelled);
  EXPECT_LT(Clock::now() - start, 1s);
  (void)eventually([&] { return shared->saw_cancel.load(); }, 5s, 1ms);
  EXPECT_TRUE(shared->saw_cancel.load());
}

TEST(RunWithLimit, ThrowingWorkFailsAtOnce) {
  auto start = Clock::now();
  auto r = run_with_limit<int>("thrower", 10s, CancelToken(), [](const CancelToken&) -> int {
    throw std::runtime_error("broken");
  });
  EXPECT_EQ(r.outcome, WaitOutcome::Gone);
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace fw
