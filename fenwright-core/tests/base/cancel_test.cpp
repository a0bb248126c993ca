// Cancel tokens, waits, tasks and the one-shot channel.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/oneshot.h"
#include "base/task.h"
#include "base/wait.h"
#include "testing/cancel_after.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CancelAfter;

// The cast rounds toward zero, so a lower bound checked with this never passes early: 59.9 ms
// counts as 59.
Millis since(Clock::time_point t) {
  return std::chrono::duration_cast<Millis>(Clock::now() - t);
}

TEST(CancelToken, ChildrenFollowTheirParentButNotTheOtherWayRound) {
  CancelToken root;
  CancelToken child = root.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = root.child();

  // The sibling goes first, while root is still live, so the checks below catch a cancel that
  // leaks upwards or sideways.
  sibling.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  CancelToken copy = child;  // copies share state
  root.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancelToken, CallbacksRunOnceEvenWhenCancelledFromManyThreads) {
  CancelToken root;
  CancelToken child = root.child();
  std::atomic<int> on_root{0}, on_child{0};
  auto r1 = root.on_cancel([&] { ++on_root; });
  auto r2 = child.on_cancel([&] { ++on_child; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Odd threads cancel root and even ones child, four each, so child is reached both directly
    // and through its parent while its callback may still run only once.
    threads.emplace_back([&, i] { (i % 2 ? root : child).cancel(); });
  }
  for (auto& t : threads) t.join();
  root.cancel();
  EXPECT_EQ(on_root.load(), 1);
  EXPECT_EQ(on_child.load(), 1);
}

TEST(CancelToken, RegisteringOnACancelledTokenRunsAtOnceOnTheCallingThread) {
  CancelToken t;
  t.cancel();
  // A default id stands for no thread, so the comparison below also fails if the callback never
  // ran.
  std::thread::id ran_on;
  auto reg = t.on_cancel([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(CancelToken, DroppedRegistrationDoesNotRun) {
  CancelToken t;
  bool ran = false;
  {
    auto reg = t.on_cancel([&] { ran = true; });
    // The registration moves along with its ownership: resetting the new holder has to drop the
    // callback, and the emptied one then has nothing left to drop.
    CancelRegistration moved = std::move(reg);
    moved.reset();
  }
  t.cancel();
  EXPECT_FALSE(ran);
}

TEST(CancelToken, DroppingARegistrationWaitsForItsRunningCallback) {
  CancelToken t;
  std::atomic<bool> started{false};
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared by value and set only after the sleep, so a reset that returned too early
  // would find it still false.
  auto reg = t.on_cancel([&started, finished] {
    started = true;
    std::this_thread::sleep_for(100ms);
    *finished = true;
  });
  std::thread canceller([&] { t.cancel(); });
  while (!started) std::this_thread::yield();
  // The spin above makes sure the callback has begun; without it the reset could drop the callback
  // before it ran, and there would be nothing to wait for.
  reg.reset();
  EXPECT_TRUE(finished->load()) << "reset returned while the callback still ran";
  canceller.join();
}

TEST(CancelToken, CallbacksMayUseTheTokenAndDropTheLastHandleOfAChild) {
  CancelToken root;
  auto child = std::make_unique<CancelToken>(root.child());
  bool nested_ran = false;
  // Declared before reg, hence destroyed after it, because reg's callback assigns to it.
  CancelRegistration nested;
  auto reg = root.on_cancel([&] {
    EXPECT_TRUE(root.is_cancelled());
    nested = root.on_cancel([&] { nested_ran = true; });  // runs at once
    child.reset();  // destroys the child's link to root, from inside root's cancel
  });
  // The exception has to stop inside cancel(); if it came out of root.cancel() below, the test
  // would fail there.
  auto throwing = root.on_cancel([] { throw std::runtime_error("ignored"); });
  root.cancel();
  EXPECT_TRUE(nested_ran);
  EXPECT_EQ(child, nullptr);
}

// A callback may free the object that owns a token and its registrations (a
// pending entry erased on cancel); the cancel in progress must not touch the
// freed stop state afterwards.
TEST(CancelToken, CallbackMayFreeTheTokenItIsCancelling) {
  // Members are destroyed in reverse order, so both registrations go before the token they hang
  // on.
  struct Entry {
    CancelToken token;
    CancelRegistration other;
    CancelRegistration eraser;
  };
  for (const bool through_parent : {true, false}) {
    SCOPED_TRACE(through_parent ? "cancelled through the parent" : "cancelled directly");
    CancelToken root;
    auto entry = std::make_unique<Entry>();
    // The token is replaced before anything registers on it, since callbacks belong to the state
    // the token shares at that moment.
    if (through_parent) entry->token = root.child();
    int erased = 0;
    entry->other = entry->token.on_cancel([] {});
    // Freeing the entry drops this callback's own registration from inside the callback. That drop
    // cannot wait for the callback to finish, as one from another thread does, or it would wait
    // for itself forever.
    entry->eraser = entry->token.on_cancel([&] {
      ++erased;
      entry.reset();
    });
    if (through_parent) {
      root.cancel();
    } else {
      // Here the token whose cancel() is running is itself a member of the freed entry; in the
      // other branch root outlives the call.
      entry->token.cancel();
    }
    EXPECT_EQ(erased, 1);
    EXPECT_EQ(entry, nullptr);
  }
}

TEST(Wait, CancelWakesAConditionWaitQuickly) {
  std::mutex m;
  std::condition_variable_any cv;
  CancelToken t;
  CancelAfter canceller(t, 50ms);
  std::unique_lock l(m);
  // With no deadline and a predicate that is never true, only the cancel can end this wait.
  auto st = wait_until(cv, l, clock::MonoTime::max(), t, [] { return false; });
  // Taken before the join, so that the time spent joining does not count as waking time.
  auto woke = Clock::now();
  canceller.join();
  EXPECT_EQ(st, WaitOutcome::Cancelled);
  EXPECT_TRUE(l.owns_lock());
  // Well short of the wait's own end; roomy for a loaded machine.
  EXPECT_LT(woke - canceller.cancelled_at(), 3s);
}

TEST(Wait, OutcomesOfAConditionWait) {
  std::mutex m;
  std::condition_variable_any cv;
  {  // already cancelled: no deadlock although the caller holds the lock
    CancelToken t;
    t.cancel();
    std::unique_lock l(m);
    EXPECT_EQ(wait_until(cv, l, deadline_in(10s), t, [] { return false; }), WaitOutcome::Cancelled);
  }
  {  // pred itself cancels the token, on the waiting thread, under the lock
    CancelToken t;
    std::unique_lock l(m);
    int calls = 0;
    // The first call only returns false; the second cancels while this thread holds m. Whatever
    // the cancel does to wake the wait must not lock m again here, as a std::mutex is not
    // recursive.
    auto st = wait_until(cv, l, deadline_in(10s), t, [&] {
      if (++calls == 2) t.cancel();
      return false;
    });
    EXPECT_EQ(st, WaitOutcome::Cancelled);
  }
  {  // deadline
    std::unique_lock l(m);
    auto start = Clock::now();
    EXPECT_EQ(wait_until(cv, l, deadline_in(60ms), CancelToken(), [] { return false; }),
              WaitOutcome::TimedOut);
    EXPECT_GE(since(start), 60ms);
  }
  {  // a result that is there at the deadline wins
    std::unique_lock l(m);
    auto deadline = deadline_in(30ms);
    // The predicate turns true exactly when the time runs out, so the wait has to ask it once more
    // after the deadline before it reports a timeout.
    auto st = wait_until(cv, l, deadline, CancelToken(), [&] { return Clock::now() >= deadline; });
    EXPECT_EQ(st, WaitOutcome::Ready);
  }
  {  // notified
    bool ready = false;
    std::thread setter([&] {
      std::this_thread::sleep_for(20ms);
      // The flag changes under the mutex, so the change cannot slip in between the waiter's check
      // of the predicate and its going to sleep, where the notify would be lost.
      std::lock_guard g(m);
      ready = true;
      cv.notify_all();
    });
    std::unique_lock l(m);
    EXPECT_EQ(wait_until(cv, l, deadline_in(10s), CancelToken(), [&] { return ready; }),
              WaitOutcome::Ready);
    // Released before the join: if the wait had ended without the flag, the setter could still
    // need the mutex and the join would hang.
    l.unlock();
    setter.join();
  }
}

TEST(Wait, SleepEndsEarlyOnCancel) {
  CancelToken t;
  auto start = Clock::now();
  EXPECT_TRUE(sleep_for(30ms, t));
  EXPECT_GE(since(start), 30ms);

  // The same token served the full sleep above, which returned true; now the cancel comes some 30
  // ms into a 10 s sleep, and false reports the early end.
  CancelAfter canceller(t, 30ms);
  start = Clock::now();
  EXPECT_FALSE(sleep_for(10s, t));
  EXPECT_LT(since(start), 1s);
  canceller.join();
}

TEST(Wait, DeadlinesSaturate) {
  // Adding the largest duration to the current time would overflow, so the result is held at the
  // clock's maximum.
  EXPECT_EQ(deadline_in(Millis::max()), clock::MonoTime::max());
  EXPECT_GT(deadline_in(kForever), Clock::now() + std::chrono::hours(24 * 365));
  auto past = deadline_in(Millis(-5));
  EXPECT_LE(past, Clock::now());
}

TEST(Task, RunsOnANamedThreadAndSurvivesAnException) {
  std::string name;
  auto t = spawn_task("a-rather-long-task-name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  });
  t.join();
  // Linux allows 16 bytes for a thread name, terminator included, and refuses longer ones instead
  // of cutting them. The name must therefore be cut to its first 15 characters before it is set.
  EXPECT_EQ(name, "a-rather-long-t");
  EXPECT_FALSE(t.joinable());

  auto done = std::make_shared<std::atomic<bool>>(false);
  // An exception that leaves a thread's function ends the whole program, so the task has to catch
  // it. The flag is set before the throw to prove that the body ran.
  auto thrower = spawn_task("thrower", [done] {
    done->store(true);
    throw std::runtime_error("boom");
  });
  thrower.join();  // the program is still alive
  EXPECT_TRUE(done->load());
}

TEST(OneShot, ReceiverTellsOutcomesApart) {
  struct Case {
    const char* name;
    // Runs to its end on the receiving thread before recv starts, so each case meets a settled
    // channel and no timing between threads is involved.
    std::function<void(OneShotSender<int>&, CancelToken&)> act;  // before recv
    Millis limit;
    WaitOutcome want;
  };
  const Case cases[] = {
      {"answered", [](auto& tx, auto&) { EXPECT_TRUE(tx.send(7)); }, 1000ms, WaitOutcome::Ready},
      {"answered although the deadline passed", [](auto& tx, auto&) { tx.send(7); }, 0ms,
       WaitOutcome::Ready},
      {"timed out", [](auto&, auto&) {}, 30ms, WaitOutcome::TimedOut},
      {"sender gone", [](auto& tx, auto&) { tx = OneShotSender<int>(); }, 1000ms,
       WaitOutcome::Gone},
      {"cancelled", [](auto&, auto& t) { t.cancel(); }, 1000ms, WaitOutcome::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sender stays in scope until the iteration ends, so the case that does nothing times out
    // instead of finding its sender gone.
    auto [tx, rx] = make_oneshot<int>();
    CancelToken t;
    c.act(tx, t);
    auto r = rx.recv(deadline_in(c.limit), t);
    EXPECT_EQ(r.outcome, c.want);
    EXPECT_EQ(r.value.has_value(), c.want == WaitOutcome::Ready);
    if (r.value) {
      EXPECT_EQ(*r.value, 7);
    }
  }
}

TEST(OneShot, AnswerFromAnotherThreadAndSenderSideChecks) {
  auto [tx, rx] = make_oneshot<std::unique_ptr<std::string>>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.send(std::make_unique<std::string>("yes")));
    EXPECT_FALSE(tx.send(std::make_unique<std::string>("again")));
  });
  auto r = rx.recv(deadline_in(10s), CancelToken());
  sender.join();
  ASSERT_EQ(r.outcome, WaitOutcome::Ready);
  EXPECT_EQ(**r.value, "yes");
  // The one value has been taken and the sender ended with its thread, so the channel reports Gone
  // even with a deadline that has already passed.
  EXPECT_EQ(rx.recv(deadline_in(0ms), CancelToken()).outcome, WaitOutcome::Gone);

  auto [tx2, rx2] = make_oneshot<int>();
  EXPECT_FALSE(tx2.receiver_gone());
  rx2 = OneShotReceiver<int>();  // replacing the receiver lets go of the channel
  EXPECT_TRUE(tx2.receiver_gone());
  EXPECT_FALSE(tx2.send(1));
}

TEST(OneShot, CancelWakesAWaitingReceiver) {
  // The sender is kept but never used; were it dropped, the wait could end as Gone before the
  // cancel arrives.
  auto [tx, rx] = make_oneshot<int>();
  CancelToken t;
  CancelAfter canceller(t, 30ms);
  auto r = rx.recv(deadline_in(10s), t);
  auto woke = Clock::now();
  canceller.join();
  EXPECT_EQ(r.outcome, WaitOutcome::Cancelled);
  // Well short of the wait's own end; roomy for a loaded machine.
  EXPECT_LT(woke - canceller.cancelled_at(), 3s);
}

}  // namespace
}  // namespace fw
