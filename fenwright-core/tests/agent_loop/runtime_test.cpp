/*
 * Checks how an agent runtime is put together and what its tables do, on a real event store in a
 * temporary folder. The tests cover a new runtime with empty tables, a subagent runtime that
 * shares its parent's store and registry but has its own tables and settings, and the pending
 * permission table. Tables are reached through with, which hands the table to a callback. For
 * permissions the path runs from a one-shot sender stored under a request id, through an answer
 * given by session, to the receiver that waits for it.
 */
#include "agent_loop/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "event_store/event_store.h"
#include "mcp_bridge/mcp_bridge.h"
#include "testing/temp_dir.h"

namespace fw {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class RuntimeTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp before store_ is set, and the error text of the store becomes the
  // failure message.
  void SetUp() override {
    auto s = open_event_store(dir_ / "agent.db");
    ASSERT_TRUE(s) << s.error();
    store_ = *s;
  }
  // First, so the store closes before its folder goes.
  fw::testing::TempDir temp_{"fw-runtime"};
  const std::filesystem::path dir_ = temp_.path();
  std::shared_ptr<EventStore> store_;
};

TEST_F(RuntimeTest, FreshRuntimeIsEmpty) {
  auto rt = new_agent_runtime(store_);
  EXPECT_EQ(rt->event_store, store_);
  EXPECT_TRUE(rt->llm.base_url.empty() && rt->llm.api_key.empty() && rt->llm.model.empty());
  ASSERT_TRUE(rt->mcp_registry);
  EXPECT_TRUE(mcp_server_names(*rt->mcp_registry).empty());
  // A generic lambda, because the five tables asked below need not have the same type.
  auto empty = [](const auto& table) { return table.empty(); };
  EXPECT_TRUE(rt->cancel_tokens.with(empty));
  EXPECT_TRUE(rt->running_sessions.with(empty));
  EXPECT_TRUE(rt->pending_permissions.with(empty));
  EXPECT_TRUE(rt->agent_sessions.with(empty));
  EXPECT_TRUE(rt->plan_states.with(empty));
  EXPECT_EQ(rt->settings.max_steps, 50u);
}

TEST_F(RuntimeTest, SubagentRuntimeSharesStoreAndRegistryButNotTables) {
  auto parent = new_agent_runtime(store_);
  parent->llm = LlmSettings{"http://127.0.0.1:1/v1", "sk-parent", "m"};
  // Gives the parent a plan entry, so that the child's empty table further down proves separate
  // tables and not merely two unused ones.
  parent->plan_states.with(
      [](PlanStateTable& t) { plan_state_entry(t, "sess-1").approval_armed = true; });
  auto child = new_subagent_runtime(clone_llm_settings(parent->llm), parent->event_store,
                                    parent->mcp_registry, parent->settings);
  EXPECT_EQ(child->event_store, parent->event_store);
  EXPECT_EQ(child->mcp_registry, parent->mcp_registry);
  EXPECT_EQ(child->llm.api_key, "sk-parent");
  EXPECT_TRUE(child->plan_states.with([](const PlanStateTable& t) { return t.empty(); }));
  child->plan_states.with(
      [](PlanStateTable& t) { plan_state_entry(t, "child").phase = PlanPhase::Planning; });
  EXPECT_FALSE(
      parent->plan_states.with([](const PlanStateTable& t) { return t.contains("child"); }));
  // The copy is independent of the parent's settings.
  child->llm.api_key = "changed";
  EXPECT_EQ(parent->llm.api_key, "sk-parent");
  // Dropping the child leaves the shared parts usable.
  child.reset();
  // Writing a session after the child is gone shows that the store was not closed along with it.
  EXPECT_TRUE(create_session(*parent->event_store, "s", std::nullopt, "a", std::nullopt));
  EXPECT_TRUE(mcp_server_names(*parent->mcp_registry).empty());
}

TEST_F(RuntimeTest, PendingTableInsertRemoveAndSessionAnswers) {
  auto rt = new_agent_runtime(store_);
  auto [tx1, rx1] = make_oneshot<std::string>();
  auto [tx2, rx2] = make_oneshot<std::string>();
  auto [tx3, rx3] = make_oneshot<std::string>();
  rt->pending_permissions.with([&](PendingPermissionTable& t) {
    // The insert returns the entry it pushed out, so a new id gives an empty result.
    EXPECT_FALSE(insert_pending_permission(t, "r1", PendingPermission{"a", std::move(tx1)}));
    EXPECT_FALSE(insert_pending_permission(t, "r2", PendingPermission{"b", std::move(tx2)}));
    // A second insert under one id displaces the first entry.
    auto displaced = insert_pending_permission(t, "r1", PendingPermission{"a", std::move(tx3)});
    // Inside a lambda this ASSERT leaves the lambda and not the test. The displaced entry dies
    // when the lambda ends, and its sender tx1 with it, which is what rx1 notices below.
    ASSERT_TRUE(displaced);
    EXPECT_THAT(pending_permission_ids(t, "a"), ElementsAre("r1"));
    EXPECT_THAT(pending_permission_ids(t, "b"), ElementsAre("r2"));
  });
  // The displaced entry was dropped with its sender: its waiter sees it go.
  EXPECT_EQ(rx1.recv(deadline_in(Millis(100)), CancelToken()).outcome, WaitOutcome::Gone);

  // Session "a" now owns r1 with the sender tx3, so rx3 gets the answer. r2 belongs to "b" and
  // stays in the table.
  answer_session_permissions(*rt, "a", "reject");
  auto got = rx3.recv(deadline_in(Millis(100)), CancelToken());
  EXPECT_EQ(got.outcome, WaitOutcome::Ready);
  EXPECT_EQ(got.value, "reject");
  rt->pending_permissions.with([](PendingPermissionTable& t) {
    // Answering took r1 out of the table, so there is nothing left to remove, while r2 is still
    // there to be returned.
    EXPECT_FALSE(remove_pending_permission(t, "r1"));
    EXPECT_TRUE(remove_pending_permission(t, "r2"));
    EXPECT_TRUE(t.empty());
  });
}

}  // namespace
}  // namespace fw
