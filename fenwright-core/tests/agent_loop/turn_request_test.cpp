/*
 * Checks that prompt_request carries a turn's prompt fields over as they are set or absent, that
 * its input is a view into the request, and that a cloned request gives the same prompt text.
 */
#include "agent_loop/turn_request.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

TurnRequest full_request() {
  TurnRequest r;
  r.session_id = "s-1";
  r.input = "帮我重构整个项目";
  r.agent_id = "corvane-desktop";
  r.system_prompt = "You are a desktop agent.";
  r.tier = Tier::Deep;
  r.mode = "auto";
  r.work_dir = "/tmp/work";
  r.attachments = std::vector<Attachment>{{"aGVsbG8=", "image/png"}};
  r.budget_cap = 1.5;
  r.api_key = "sk-test";
  r.model = "";
  r.base_url = std::nullopt;
  return r;
}

TEST(TurnRequest, PromptRequestBorrowsTheFieldsTheBuilderReads) {
  TurnRequest r = full_request();
  PromptRequest p = prompt_request(r);
  EXPECT_EQ(p.agent_id, "corvane-desktop");
  EXPECT_EQ(p.system_prompt, "You are a desktop agent.");
  EXPECT_EQ(p.mode, "auto");
  EXPECT_EQ(p.input, r.input);
  EXPECT_EQ(p.tier, Tier::Deep);
  EXPECT_EQ(p.work_dir, "/tmp/work");
  EXPECT_EQ(p.input.data(), r.input.data());  // borrowed, not copied

  r.system_prompt.reset();
  r.work_dir.reset();
  p = prompt_request(r);
  EXPECT_FALSE(p.system_prompt.has_value());
  EXPECT_FALSE(p.work_dir.has_value());
  // The clone is a temporary that lives to the end of this expression, just long enough for what
  // the PromptRequest borrows from it.
  EXPECT_EQ(system_prompt_text(p), system_prompt_text(prompt_request(clone_turn_request(r))));
}

}  // namespace
}  // namespace fw
