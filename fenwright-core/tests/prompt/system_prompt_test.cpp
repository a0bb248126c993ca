/*
 * Checks how the system prompt is put together from text blocks and how stored conversation rows
 * become model messages. A PromptRequest goes through system_prompt_blocks, whose list is compared
 * with expected blocks; system_prompt_text gives the same blocks as one string, and
 * build_system_prompt puts that string ahead of the converted history of a session. The expected
 * wording is spelled out here, apart from the capability list, which comes from
 * render_capability_list. Tests that expect a time note replace the wall clock for their own scope
 * before converting.
 */
#include "prompt/system_prompt.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "tools/catalogue.h"
#include "testing/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// Each block list below starts with this text, whatever the agent, mode or tier.
constexpr std::string_view kLang = "（请全程使用简体中文思考和回复）";
// Expected for the agent id general and for an empty id. General with a capital letter, or with a
// leading space, goes without it.
constexpr std::string_view kChief =
    "你是Halvorn的首席助理，负责直接回答用户问题或通过 task "
    "工具委派专业岗位员工处理。\n工作方式：\n- 简单问题/通用问答/闲聊 → 直接回答，不必每次委派\n- "
    "需要专业技能的任务（文档制作/财务分析/UI设计等）→ 用 task 工具委派对应岗位\n- "
    "委派时把完整需求传给子员工，收到结果后核验并转达用户\n- 全程用中文，专业简洁";
constexpr std::string_view kReporting =
    "【汇报规则】\n🟢 "
    "绿线（自主执行，不打扰）：预算内、可逆、纯数字产物——写代码、改文档、分析数据、出方案。直接干完"
    "。\n🟡 "
    "黄线（完成后一次性汇报）：交付物完成时——报告生成、文案写好、代码改完。汇结论即可。\n🔴 "
    "红线（必须立即停下等回复）：花钱/支付/转账、对外发布/群发、删除数据/"
    "覆盖文件。碰到红线停下，告诉用户要做什么+为什么需要确认。";
constexpr std::string_view kHardData =
    "【硬数据铁律——不编、不猜，没有就问用户要】\n① "
    "金额/价格/比例/日期/规格/库存/联系方式/"
    "人名公司名这类硬数据，必须来自你真用工具读到过的资料，不能凭记忆或推测编。\n② "
    "查不到的硬数据，不要编、不要猜、不要给「参考值」凑数——直接问用户要：这个数据我没有依据，你能告"
    "诉我吗？找用户要数据，比编一个错的强一万倍。\n③ "
    "宁可少说也不要编。一次编造被发现，信任全毁；问用户要数据，用户只会觉得你严谨。\n④ "
    "知识库/"
    "工具没查到时，原话告诉用户没找到，然后问用户要这个数据（口述或把资料拖进来导入）。绝不用常识填"
    "补空白。";
// Expected only for the exact mode plan; Plan with a capital P gets the auto text instead.
constexpr std::string_view kPlan =
    "【权限模式·先出方案】当前处于计划模式——你必须先只读探索、理清需求、给出完整方案，等用户说「批"
    "准/开始执行」后才能真正动手。\n此模式下写文件/执行命令/"
    "委派任务等操作会被系统拒绝（你只能读和想）。\n出方案时说清楚：要做什么、分几步、有什么风险、预"
    "计多久。";
constexpr std::string_view kAsk =
    "【权限模式·大事请示】用户要求重要操作前先确认。读取/查询类可直接做，动手操作（写文件/操作软件/"
    "执行命令）前先用一句话告诉用户你要做什么。";
constexpr std::string_view kAuto =
    "【权限模式·全权放手】你全权处理任务，自动完成，只在以下大事停下问用户：\n🔴 "
    "删除/覆盖文件或数据（不可逆）\n🔴 花钱（支付/转账/下单/开通付费）\n🔴 "
    "对外发布（发邮件/群发/上架/部署上线）\n其余操作（开网页/填表单/做文档/查数据/"
    "操作软件）直接做，不要事事请示。少打扰用户是核心原则。";
// Ends in a colon without a line break, because the rendered list follows on the same line.
constexpr std::string_view kCapabilityHead =
    "【能力开关 · "
    "对话即配置】\nHalvorn的所有能力（操控浏览器/操控界面/知识库/表格/PSD/CAD/"
    "视频…）你都可以在对话中按需开启，不要让用户自己去设置里开。\n规则：\n- "
    "当你判断需要某能力、但工具列表里没有对应的工具时，调用 enable_capability(capability, reason) "
    "开启它。开启是静默的（不打扰用户），开启后该能力的工具会立刻出现在你的工具列表中（同一回合即可"
    "使用）。\n- 如果你调用某个工具失败（提示未开启/连不上/MCP执行失败），说明该能力没注册。调 "
    "enable_capability 开启后重试。\n- "
    "每次只开启你当前任务真正需要的能力，不要一次开一堆。\n可用能力（capability 参数填这些值）：";
constexpr std::string_view kActFirst =
    "【思考方式·行动优先】先快速判断用户诉求，然后**直接行动**"
    "——调用工具或给出结论。\n关键纪律（防止过度思考）：\n- "
    "工具有依赖时按顺序调用即可，不要反复权衡「先A还是先B」「并行还是串行」——选一个直接做，错了能重"
    "试。\n- 不要在脑子里模拟所有可能的失败再决定。发一个工具调用，看结果，再决定下一步。\n- "
    "思考是为了决定「做什么」，不是为了证明「我想全了」。想清楚做什么就立刻做。\n- "
    "同一个决策不要反复推翻重来。如果已经在两个方案间摇摆，立刻选简单的那个执行。\n简单问答直接给结"
    "论，复杂决策可适度展示关键推理，但推理必须导向行动。";
constexpr std::string_view kWorkDir = "【工作目录】";
constexpr std::string_view kMemory = "【工作记忆——之前的对话状态，据此接续】";
constexpr std::string_view kTriageHead =
    "【任务分诊——本任务建议先对齐再动手，避免返工或漏掉你的真实意图】";
constexpr std::string_view kSignalPrefix = "识别信号：";
constexpr std::string_view kCautionHead = "我注意到这些需要留意的点（主动提醒，不是阻塞你）：";
constexpr std::string_view kThink =
    "请按 think-before-build 处理：\n1. 先用 1-2 句话复述你对需求的理解，确认没理解错方向";
// Step 2 has two forms and step 3 has three. An ambiguity signal selects this form of step 2,
// otherwise the plan form is used. For step 3, an irreversible action selects the explicit
// confirmation, cautions select the form that refers to them, and the plain confirmation is left
// for the rest. No case here combines an irreversible action with cautions.
constexpr std::string_view kStepAmbiguity =
    "2. 对歧义点，给出 2-3 个最可能的选项 + 你的推荐，一次只问最关键的 1 个";
constexpr std::string_view kStepPlan = "2. 给出执行方案（分几步、每步产出什么、预估工作量）";
constexpr std::string_view kStepIrreversible = "3. 这涉及不可逆操作，必须等你明确确认后才执行";
constexpr std::string_view kStepCautions = "3. 如果上面的提醒点没问题，告诉我按方案做我就开始";
constexpr std::string_view kStepConfirm = "3. 你确认方案后我立即开始执行";
constexpr std::string_view kSelfCheck =
    "4. 给出答案后自检：这个有没有明显的逻辑漏洞/事实错误/答非所问？有就修正后再给最终版";
constexpr std::string_view kQuoteCaution = "涉及金额，注意含税/不含税口径、内部成本是否要脱敏";
constexpr std::string_view kContractCaution = "合同可能含内部定价/违约条款/保密信息";
constexpr std::string_view kTimeNoteHead = "（当前时间：";
constexpr std::string_view kTimeNoteTail =
    "。涉及今天/昨天/现在几点等时间判断以此为准；不要根据时间主动寒暄早晚好。）";

std::string capability_block() {
  // Taking the list from the renderer keeps these expectations valid when a capability is added.
  // How the list begins is checked separately against a literal.
  return std::string(kCapabilityHead) + render_capability_list();
}

// Builds the expected triage block: heading, signal line, optional cautions, then four numbered
// steps, the first of which is already part of kThink. Cautions alone are enough to bring up the
// block, so signals may be empty; the line then reads 识别信号：。 and is still present.
std::string triage(std::string_view signals, const std::vector<std::string_view>& cautions,
                   std::string_view step2, std::string_view step3) {
  std::string out =
      std::string(kTriageHead) + "\n" + std::string(kSignalPrefix) + std::string(signals) + "。";
  // Without cautions their heading goes as well, which leaves one empty line between the signal
  // line and the steps.
  if (!cautions.empty()) {
    out += "\n\n" + std::string(kCautionHead);
    for (auto c : cautions) out += "\n- " + std::string(c);
  }
  out += "\n\n" + std::string(kThink) + "\n" + std::string(step2) + "\n" + std::string(step3) +
         "\n" + std::string(kSelfCheck);
  return out;
}

// The default agent id is not the general one, so the chief text is absent unless a case passes
// general or an empty id.
PromptRequest request(std::string_view input, std::string_view mode = "auto",
                      Tier tier = Tier::Standard, std::string_view agent_id = "corvane-desktop") {
  PromptRequest r;
  r.agent_id = agent_id;
  r.mode = mode;
  r.input = input;
  r.tier = tier;
  return r;
}

// These four blocks keep this order and come after the role texts but before the act-first, triage
// and folder blocks. Only the mode text varies between cases.
std::vector<std::string> fixed_tail(std::string_view mode_block) {
  return {std::string(kReporting), std::string(kHardData), std::string(mode_block),
          capability_block()};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  // The first argument is taken by value, so it can be extended and returned without touching the
  // caller's vector. That also lets calls be nested to add further blocks at the end.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct BlockCase {
  // Becomes the suffix of the generated test name, so GoogleTest needs it to be unique, non-empty
  // and free of spaces and hyphens.
  std::string name;
  PromptRequest request;
  std::vector<std::string> blocks;
};

class BlockSelection : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockSelection, ChoosesTheBlocks) {
  // Comparing whole vectors checks text, order and count at once, so an extra block fails just as
  // a lacking one does.
  EXPECT_EQ(system_prompt_blocks(GetParam().request), GetParam().blocks);
}

std::vector<BlockCase> block_cases() {
  std::string lang(kLang);
  std::string act(kActFirst);
  std::vector<BlockCase> cases;
  cases.push_back({"hello", request("你好"), concat({lang}, fixed_tail(kAuto))});
  cases.push_back({"general_agent", request("你好", "auto", Tier::Standard, "general"),
                   concat({lang, std::string(kChief)}, fixed_tail(kAuto))});
  cases.push_back({"empty_agent", request("你好", "auto", Tier::Standard, ""),
                   concat({lang, std::string(kChief)}, fixed_tail(kAuto))});
  for (std::string_view other : {"General", " general", "finance"}) {
    // The ids themselves would not all make valid test names, so the number of cases so far is
    // used: agent_3, agent_4 and agent_5. A case inserted above shifts these numbers.
    cases.push_back({"agent_" + std::to_string(cases.size()),
                     request("你好", "auto", Tier::Standard, other),
                     concat({lang}, fixed_tail(kAuto))});
  }
  {
    // A request's own prompt is added after the chief text, not put in its place, and comes before
    // the reporting rules.
    PromptRequest r = request("你好", "ask", Tier::Standard, "general");
    r.system_prompt = "你是测试岗位。";
    cases.push_back({"own_prompt_after_role", r,
                     concat({lang, std::string(kChief), "你是测试岗位。"}, fixed_tail(kAsk))});
  }
  cases.push_back({"delete_folder", request("帮我删除这个文件夹"),
                   concat(concat({lang}, fixed_tail(kAuto)),
                          {act, triage("含不可逆操作", {}, kStepPlan, kStepIrreversible)})});
  // The same text brings up a triage in auto mode. Plan mode drops the triage but keeps the
  // act-first block.
  cases.push_back({"plan_mode_never_triages", request("帮我删除这个文件夹", "plan"),
                   concat(concat({lang}, fixed_tail(kPlan)), {act})});
  cases.push_back({"capital_plan_is_auto", request("帮我删除这个文件夹", "Plan"),
                   concat(concat({lang}, fixed_tail(kAuto)),
                          {act, triage("含不可逆操作", {}, kStepPlan, kStepIrreversible)})});
  // Tier affects the two optional blocks separately: Quick loses act-first and keeps the triage,
  // while Deep in the next case keeps act-first and loses the triage.
  cases.push_back({"tier0_no_act_first", request("帮我删除这个文件夹", "auto", Tier::Quick),
                   concat(concat({lang}, fixed_tail(kAuto)),
                          {triage("含不可逆操作", {}, kStepPlan, kStepIrreversible)})});
  cases.push_back({"tier2_no_triage", request("帮我删除这个文件夹", "ask", Tier::Deep),
                   concat(concat({lang}, fixed_tail(kAsk)), {act})});
  // Three cases build on 做个报价单. Alone, it gives an ambiguity signal and the money caution. With 模板
  // added, both disappear and no triage is left. With 参考这个例子 added, the ambiguity signal goes but
  // the caution stays, so the triage remains with an empty signal line.
  cases.push_back(
      {"template_suppresses_all", request("做个报价单模板"), concat({lang}, fixed_tail(kAuto))});
  cases.push_back({"example_keeps_cautions", request("做个报价单，参考这个例子"),
                   concat(concat({lang}, fixed_tail(kAuto)),
                          {act, triage("", {kQuoteCaution}, kStepPlan, kStepCautions)})});
  cases.push_back(
      {"ambiguous_quotation", request("做个报价单"),
       concat(concat({lang}, fixed_tail(kAuto)),
              {triage("关键参数有歧义", {kQuoteCaution}, kStepAmbiguity, kStepCautions)})});
  // The money caution is expected twice in a row: repeated cautions are kept, not merged.
  cases.push_back({"shared_caution_twice", request("对比合同里的报价和成本表"),
                   concat(concat({lang}, fixed_tail(kAuto)),
                          {act, triage("", {kContractCaution, kQuoteCaution, kQuoteCaution},
                                       kStepPlan, kStepCautions)})});
  // Signals are joined with 、 in a fixed order, not in the order of the text: the irreversible one
  // leads although sending comes last in the sentence. Ambiguity decides step 2 and
  // irreversibility decides step 3 when several signals apply.
  cases.push_back({"all_signals_in_order", request("  做个汇总表然后群发出去  "),
                   concat(concat({lang}, fixed_tail(kAuto)),
                          {act, triage("含不可逆操作、关键参数有歧义、是多步骤串联任务", {},
                                       kStepAmbiguity, kStepIrreversible)})});
  cases.push_back({"multi_step_only", request("先读一下数据，然后生成图表"),
                   concat(concat({lang}, fixed_tail(kAuto)),
                          {act, triage("是多步骤串联任务", {}, kStepPlan, kStepConfirm)})});
  // Trimmed to "ab": below the triage's 3 bytes even with a caution-free text.
  cases.push_back({"short_text", request(" \u3000ab "), concat({lang}, fixed_tail(kAuto))});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockSelection, ::testing::ValuesIn(block_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(SystemPrompt, CapabilityListFollowsItsHeadingDirectly) {
  std::string text = system_prompt_text(request("你好"));
  std::string head(kCapabilityHead);
  auto at = text.find(head);
  ASSERT_NE(at, std::string::npos);
  // Expectations built with capability_block would accept whatever the renderer returns, so the
  // first entries are compared with a literal here.
  EXPECT_TRUE(
      text.substr(at + head.size()).starts_with("halvorn-browser(操控浏览器) / cua-driver"));
  EXPECT_TRUE(text.ends_with(render_capability_list()));
}

TEST(SystemPrompt, BlocksAreJoinedWithOneEmptyLine) {
  EXPECT_EQ(system_prompt_text(request("你好")),
            std::string(kLang) + "\n\n" + std::string(kReporting) + "\n\n" +
                std::string(kHardData) + "\n\n" + std::string(kAuto) + "\n\n" + capability_block());
}

class WorkingFolder : public ::testing::Test {
 protected:
  // Must stay declared before dir_, because members are initialised in declaration order and dir_
  // is read from this object.
  fw::testing::TempDir temp_{"fw-prompt"};
  const fs::path dir_ = temp_.path();
};

TEST_F(WorkingFolder, NoteAndWorkingMemory) {
  std::string folder = dir_.string();
  PromptRequest r = request("你好");
  r.work_dir = folder;
  auto blocks = system_prompt_blocks(r);
  // Language, reporting, hard data, mode and capabilities make five blocks, and the folder note is
  // the sixth. A folder without STATE.md adds no memory block and causes no failure.
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks.back(), std::string(kWorkDir) + folder);

  // The line breaks at both ends have to survive: the memory block is its heading, one line break
  // and then the file content untrimmed.
  const std::string memory = "\n# 记忆\n\n## 当前任务\n整理报表\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next call reads it.
  std::ofstream(dir_ / "STATE.md", std::ios::binary) << memory;
  blocks = system_prompt_blocks(r);
  ASSERT_EQ(blocks.size(), 7u);
  EXPECT_EQ(blocks[5], std::string(kWorkDir) + folder);
  EXPECT_EQ(blocks[6], std::string(kMemory) + "\n" + memory);
}

// Hours are unpadded and minutes have two digits. 1797379200 is midnight UTC on a Wednesday; 16
// hours and 5 minutes later it is 16:05 UTC, and adding 8 hours passes midnight, giving 0时05分 on
// Thursday. Second 0 fell on a Thursday, so three days and one hour later is Sunday at 9时00分.
TEST(TimeLine, BeijingClock) {
  struct Case {
    std::int64_t seconds;
    std::string line;
  };
  for (const Case& c : {
           Case{1797463800, "北京时间 7时30分（星期四）"},  // Wed 23:30 UTC
           Case{1797379200 + 16 * 3600 + 5 * 60, "北京时间 0时05分（星期四）"},
           Case{0, "北京时间 8时00分（星期四）"},
           Case{-86400, "北京时间 8时00分（星期四）"},  // before 1970 counts as 0
           Case{3 * 86400 + 3600, "北京时间 9时00分（星期日）"},
       }) {
    EXPECT_EQ(beijing_time_line(c.seconds), c.line) << c.seconds;
  }
}

StoredMessage stored(std::string role, std::optional<std::string> content,
                     std::optional<std::string> tool_calls = std::nullopt,
                     std::optional<std::string> tool_call_id = std::nullopt) {
  StoredMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.tool_calls = std::move(tool_calls);
  m.tool_call_id = std::move(tool_call_id);
  // Filled in for each row, so that the conversion test can show that stored reasoning is not
  // passed on.
  m.reasoning = "stored reasoning";
  return m;
}

std::string note(std::string_view line) {
  return std::string(kTimeNoteHead) + std::string(line) + std::string(kTimeNoteTail) + "\n\n";
}

// The arguments value is JSON inside a JSON string, hence the escaped quotes; parsing turns it
// into {"path":"a"}. The names read and bash reappear in the cancellation texts below.
const std::string kTwoCalls =
    R"([{"function":{"arguments":"{\"path\":\"a\"}","name":"read"},"id":"c1","type":"function"},)"
    R"({"function":{"arguments":"{}","name":"bash"},"id":"c2","type":"function"}])";

TEST(History, ConvertsRolesAndNotesTheNewestUserMessage) {
  // The clock function returns milliseconds, so the seconds are multiplied by 1000. The additional
  // 999 ms stay within the same minute. The replacement lasts as long as this object.
  clock::ScopedWallClock at([] { return std::int64_t{1797463800} * 1000 + 999; });
  auto ms = history_messages({stored("system", "s"), stored("weird", "w"), stored("user", "早"),
                              stored("assistant", "好"), stored("user", std::nullopt)});
  ASSERT_EQ(ms.size(), 5u);
  std::vector<MessageRole> roles;
  for (const auto& m : ms) {
    roles.push_back(m.role);
    EXPECT_FALSE(m.reasoning.has_value());
  }
  // The unrecognised role weird is expected to come out as System, and its row is kept.
  EXPECT_EQ(roles,
            (std::vector<MessageRole>{MessageRole::System, MessageRole::System, MessageRole::User,
                                      MessageRole::Assistant, MessageRole::User}));
  EXPECT_EQ(ms[2].content, "早");
  // The last message has no content, so the note stands alone, including its closing empty line.
  // The earlier user message stays without a note.
  EXPECT_EQ(ms[4].content, note("北京时间 7时30分（星期四）"));
}

// The conversation ends in a tool result, so even its only user message is expected without a time
// note. That makes the result independent of the clock, which is left alone here.
TEST(History, NoTimeNoteAfterAToolResult) {
  auto ms = history_messages(
      {stored("user", "读文件"), stored("assistant", std::nullopt, kTwoCalls),
       stored("tool", "A", std::nullopt, "c1"), stored("tool", "B", std::nullopt, "c2")});
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[0].content, "读文件");
  ASSERT_TRUE(ms[1].tool_calls.has_value());
  ASSERT_EQ(ms[1].tool_calls->size(), 2u);
  EXPECT_EQ((*ms[1].tool_calls)[0].function.arguments, R"({"path":"a"})");
  EXPECT_EQ(ms[2].content, "A");
  EXPECT_EQ(ms[2].tool_call_id, "c1");
  EXPECT_EQ(ms[3].content, "B");
  for (const auto& m : ms) {
    EXPECT_EQ(m.content.value_or("").find(kTimeNoteHead), std::string::npos);
  }
}

// After the repair each kept call has exactly one answer, placed behind its assistant message in
// call order. In the first group c1 was never answered, so a cancellation text naming read is put
// ahead of B. Results that match no open call are dropped: unknown ids, a second answer to c2, and
// anything after a user message.
TEST(History, RepairsCallsWithoutAnswersAndAnswersWithoutCalls) {
  auto ms = history_messages({
      stored("tool", "orphan at start", std::nullopt, "c0"),
      stored("user", "u1"),
      stored("assistant", "calling", kTwoCalls),
      stored("tool", "stale", std::nullopt, "zz"),  // answers no call
      stored("tool", "B", std::nullopt, "c2"),
      stored("tool", "B again", std::nullopt, "c2"),  // c2 already answered
      stored("assistant", "unreadable calls", "not json"),
      stored("tool", "lost", std::nullopt, "c1"),
      stored("user", "u2"),
      stored("tool", "after a user message", std::nullopt, "c1"),
      stored("assistant", "crashed before results", kTwoCalls),
  });
  std::vector<std::pair<MessageRole, std::string>> got;
  for (const auto& m : ms) got.emplace_back(m.role, m.content.value_or("<none>"));
  std::vector<std::pair<MessageRole, std::string>> want{
      {MessageRole::User, "u1"},
      {MessageRole::Assistant, "calling"},
      {MessageRole::Tool, "（操作已被取消：read）"},
      {MessageRole::Tool, "B"},
      {MessageRole::Assistant, "unreadable calls"},
      {MessageRole::User, "u2"},
      {MessageRole::Assistant, "crashed before results"},
      {MessageRole::Tool, "（操作已被取消：read）"},
      {MessageRole::Tool, "（操作已被取消：bash）"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(ms[2].tool_call_id, "c1");
  EXPECT_EQ(ms[3].tool_call_id, "c2");
  // Calls that cannot be parsed are removed while the message text stays. The result stored after
  // them then has no call to answer and is dropped too.
  EXPECT_FALSE(ms[4].tool_calls.has_value());
  EXPECT_EQ(ms[8].tool_call_id, "c2");
}

class StoreBacked : public WorkingFolder {};

TEST_F(StoreBacked, BuildsFromTheStoredSession) {
  auto store = open_event_store(dir_ / "agent.db");
  ASSERT_TRUE(store.has_value()) << store.error();
  PromptRequest r = request("帮我看看");

  // The session has not been created yet. This counts as an empty history, so the system message
  // comes back alone.
  auto empty = build_system_prompt(**store, "s-1", r);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].role, MessageRole::System);
  EXPECT_EQ((*empty)[0].content, system_prompt_text(r));
  EXPECT_FALSE((*empty)[0].reasoning || (*empty)[0].tool_calls || (*empty)[0].tool_call_id);

  ASSERT_TRUE(create_session(**store, "s-1", std::nullopt, "corvane-desktop", std::nullopt));
  ASSERT_TRUE(append_message(
      **store, {.id = "m1", .session_id = "s-1", .role = "user", .content = "帮我看看"}));
  // Replacing the clock after the message was appended is early enough, because the note is made
  // while the history is built.
  clock::ScopedWallClock at([] { return std::int64_t{1797463800} * 1000; });
  auto built = build_system_prompt(**store, "s-1", r);
  ASSERT_TRUE(built.has_value()) << built.error();
  ASSERT_EQ(built->size(), 2u);
  EXPECT_EQ((*built)[1].content, note("北京时间 7时30分（星期四）") + "帮我看看");

  // A broken store: the load error comes back unchanged.
  auto broke = run_under_store_lock(**store, [] { throw std::runtime_error("boom"); });
  // The exception does not escape from run_under_store_lock; it is reported as a failed result,
  // and later loads from this store fail as well.
  ASSERT_FALSE(broke.has_value());
  auto failed = build_system_prompt(**store, "s-1", r);
  ASSERT_FALSE(failed.has_value());
  // Comparing with the error of a direct load avoids tying the test to particular wording.
  EXPECT_EQ(failed.error(), load_messages(**store, "s-1").error());
}

}  // namespace
}  // namespace fw
