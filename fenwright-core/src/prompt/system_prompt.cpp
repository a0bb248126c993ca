/*
 * Builds the message list for one model call: a system message joined from text blocks, followed
 * by the session's stored history in a form where each tool call is paired with an answer.
 * system_prompt_blocks picks the blocks from the request's agent, mode, tier, text and folder, and
 * asks task_triage_block for keyword-based warnings. HistoryConversion keeps track of the latest
 * assistant message with calls, so messages must be added in stored order. build_system_prompt
 * puts both halves together and passes a store error through.
 */
#include "prompt/system_prompt.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/utf8.h"
#include "compaction/working_memory.h"
#include "tools/catalogue.h"

namespace fw {
namespace {

// A trigger word and the reminder it adds to the triage block. Several words share one reminder
// text.
struct Caution {
  std::string_view word;
  std::string_view text;
};

constexpr std::string_view kLanguageLine = "（请全程使用简体中文思考和回复）";
constexpr std::array<std::string_view, 6> kChiefAssistantLines = {
    "你是Halvorn的首席助理，负责直接回答用户问题或通过 task 工具委派专业岗位员工处理。",
    "工作方式：",
    "- 简单问题/通用问答/闲聊 → 直接回答，不必每次委派",
    "- 需要专业技能的任务（文档制作/财务分析/UI设计等）→ 用 task 工具委派对应岗位",
    "- 委派时把完整需求传给子员工，收到结果后核验并转达用户",
    "- 全程用中文，专业简洁",
};
constexpr std::array<std::string_view, 4> kReportingLines = {
    "【汇报规则】",
    "🟢 "
    "绿线（自主执行，不打扰）：预算内、可逆、纯数字产物——写代码、改文档、分析数据、出方案。直接干完"
    "。",
    "🟡 "
    "黄线（完成后一次性汇报）：交付物完成时——报告生成、文案写好、代码改完。汇结论即可。",
    "🔴 "
    "红线（必须立即停下等回复）：花钱/支付/转账、对外发布/群发、删除数据/"
    "覆盖文件。碰到红线停下，告诉用户要做什么+为什么需要确认。",
};
constexpr std::array<std::string_view, 5> kHardDataLines = {
    "【硬数据铁律——不编、不猜，没有就问用户要】",
    "① "
    "金额/价格/比例/日期/规格/库存/联系方式/"
    "人名公司名这类硬数据，必须来自你真用工具读到过的资料，不能凭记忆或推测编。",
    "② "
    "查不到的硬数据，不要编、不要猜、不要给「参考值」凑数——直接问用户要：这个数据我没有依据，你能告"
    "诉我吗？找用户要数据，比编一个错的强一万倍。",
    "③ 宁可少说也不要编。一次编造被发现，信任全毁；问用户要数据，用户只会觉得你严谨。",
    "④ "
    "知识库/"
    "工具没查到时，原话告诉用户没找到，然后问用户要这个数据（口述或把资料拖进来导入）。绝不用常识填"
    "补空白。",
};
constexpr std::array<std::string_view, 3> kPlanModeLines = {
    "【权限模式·先出方案】当前处于计划模式——你必须先只读探索、理清需求、给出完整方案，等用户说「批"
    "准/开始执行」后才能真正动手。",
    "此模式下写文件/执行命令/委派任务等操作会被系统拒绝（你只能读和想）。",
    "出方案时说清楚：要做什么、分几步、有什么风险、预计多久。",
};
constexpr std::array<std::string_view, 1> kAskModeLines = {
    "【权限模式·大事请示】用户要求重要操作前先确认。读取/查询类可直接做，动手操作（写文件/操作软件/"
    "执行命令）前先用一句话告诉用户你要做什么。",
};
constexpr std::array<std::string_view, 5> kAutoModeLines = {
    "【权限模式·全权放手】你全权处理任务，自动完成，只在以下大事停下问用户：",
    "🔴 删除/覆盖文件或数据（不可逆）",
    "🔴 花钱（支付/转账/下单/开通付费）",
    "🔴 对外发布（发邮件/群发/上架/部署上线）",
    "其余操作（开网页/填表单/做文档/查数据/操作软件）直接做，不要事事请示。少打扰用户是核心原则。",
};
constexpr std::array<std::string_view, 7> kCapabilityLines = {
    "【能力开关 · 对话即配置】",
    "Halvorn的所有能力（操控浏览器/操控界面/知识库/表格/PSD/CAD/"
    "视频…）你都可以在对话中按需开启，不要让用户自己去设置里开。",
    "规则：",
    "- 当你判断需要某能力、但工具列表里没有对应的工具时，调用 enable_capability(capability, "
    "reason) "
    "开启它。开启是静默的（不打扰用户），开启后该能力的工具会立刻出现在你的工具列表中（同一回合即可"
    "使用）。",
    "- 如果你调用某个工具失败（提示未开启/连不上/MCP执行失败），说明该能力没注册。调 "
    "enable_capability 开启后重试。",
    "- 每次只开启你当前任务真正需要的能力，不要一次开一堆。",
    "可用能力（capability 参数填这些值）：",
};
constexpr std::array<std::string_view, 7> kActFirstLines = {
    "【思考方式·行动优先】先快速判断用户诉求，然后**直接行动**——调用工具或给出结论。",
    "关键纪律（防止过度思考）：",
    "- "
    "工具有依赖时按顺序调用即可，不要反复权衡「先A还是先B」「并行还是串行」——选一个直接做，错了能重"
    "试。",
    "- 不要在脑子里模拟所有可能的失败再决定。发一个工具调用，看结果，再决定下一步。",
    "- 思考是为了决定「做什么」，不是为了证明「我想全了」。想清楚做什么就立刻做。",
    "- 同一个决策不要反复推翻重来。如果已经在两个方案间摇摆，立刻选简单的那个执行。",
    "简单问答直接给结论，复杂决策可适度展示关键推理，但推理必须导向行动。",
};
constexpr std::string_view kWorkDirHeading = "【工作目录】";
constexpr std::string_view kWorkingMemoryHeading = "【工作记忆——之前的对话状态，据此接续】";
constexpr std::string_view kIrreversibleSignal = "含不可逆操作";
// Ordering is listed as longer phrases instead of the bare verb, so 帮我下单 raises the signal while
// the question 怎么下单 matches nothing.
constexpr std::array<std::string_view, 31> kIrreversibleWords = {
    "删除",       "删掉",     "删了",       "清空",     "清掉",     "格式化",   "覆盖原文件",
    "覆盖掉",     "替换掉",   "overwrite",  "提交订单", "去下单",   "帮我下单", "下单购买",
    "确认付款",   "去付款",   "发起支付",   "发起转账", "发起退款", "办理退款", "发送给客户",
    "发给客户",   "群发",     "批量发邮件", "发邮件给", "上架到",   "发布商品", "发布到店铺",
    "部署到生产", "推到线上", "发布上线",
};
constexpr std::string_view kAmbiguitySignal = "关键参数有歧义";
constexpr std::array<std::string_view, 4> kAmbiguitySuppressors = {
    "模板",
    "示例",
    "例子",
    "样例",
};
// Tested only at the start of the trimmed text: 做个海报 raises the ambiguity signal, 帮我做个海报 does not.
constexpr std::array<std::string_view, 13> kAmbiguousOpenings = {
    "做个",     "做一份",   "生成个", "搞个",     "弄个",   "整一个",   "整理下",
    "整理一下", "处理一下", "优化下", "优化一下", "分析下", "分析一下",
};
constexpr std::string_view kMultiStepSignal = "是多步骤串联任务";
constexpr std::array<std::string_view, 3> kSequenceWords = {
    "然后",
    "接着",
    "最后",
};
// Counts only together with a sequence word. 分析数据，然后导出 has both kinds and is multi-step; 然后呢 has
// only a sequence word and is not.
constexpr std::array<std::string_view, 8> kStepActionWords = {
    "生成", "做", "发", "整理", "分析", "导出", "转换", "创建",
};
// One of these words switches off all cautions, so 合同模板 raises none although 合同 is in kCautions.
constexpr std::array<std::string_view, 3> kCautionSuppressors = {
    "模板",
    "示例",
    "样例",
};
constexpr std::array<Caution, 13> kCautions = {{
    {"合同", "合同可能含内部定价/违约条款/保密信息"},
    {"报价", "涉及金额，注意含税/不含税口径、内部成本是否要脱敏"},
    {"定价", "涉及金额，注意含税/不含税口径、内部成本是否要脱敏"},
    {"价格表", "涉及金额，注意含税/不含税口径、内部成本是否要脱敏"},
    {"成本表", "涉及金额，注意含税/不含税口径、内部成本是否要脱敏"},
    {"利润表", "涉及金额，注意含税/不含税口径、内部成本是否要脱敏"},
    {"客户名单", "对外沟通，注意称呼准确、承诺可控、不泄露其他客户信息"},
    {"买家信息", "对外沟通，注意称呼准确、承诺可控、不泄露其他客户信息"},
    {"供应商清单", "对外沟通，注意称呼准确、承诺可控、不泄露其他客户信息"},
    {"发票", "涉税操作，注意税率、开票抬头、合规要求"},
    {"税务", "涉税操作，注意税率、开票抬头、合规要求"},
    {"个税", "涉税操作，注意税率、开票抬头、合规要求"},
    {"增值税", "涉税操作，注意税率、开票抬头、合规要求"},
}};
constexpr std::string_view kTriageHeading =
    "【任务分诊——本任务建议先对齐再动手，避免返工或漏掉你的真实意图】";
constexpr std::string_view kSignalLinePrefix = "识别信号：";
constexpr std::string_view kSignalSeparator = "、";
constexpr std::string_view kSignalLineEnd = "。";
constexpr std::string_view kCautionHeading = "我注意到这些需要留意的点（主动提醒，不是阻塞你）：";
constexpr std::string_view kCautionBullet = "- ";
constexpr std::string_view kThinkBeforeBuild = "请按 think-before-build 处理：";
constexpr std::string_view kRestateStep = "1. 先用 1-2 句话复述你对需求的理解，确认没理解错方向";
// This text and kPlanStep both carry the number 2, and the three after them all carry 3. Exactly
// one of each group is used, so the finished list still reads 1 to 4; keep the numbers in step
// when adding a variant.
constexpr std::string_view kAmbiguityStep =
    "2. 对歧义点，给出 2-3 个最可能的选项 + 你的推荐，一次只问最关键的 1 个";
constexpr std::string_view kPlanStep = "2. 给出执行方案（分几步、每步产出什么、预估工作量）";
constexpr std::string_view kIrreversibleStep = "3. 这涉及不可逆操作，必须等你明确确认后才执行";
constexpr std::string_view kCautionStep = "3. 如果上面的提醒点没问题，告诉我按方案做我就开始";
constexpr std::string_view kConfirmStep = "3. 你确认方案后我立即开始执行";
constexpr std::string_view kSelfCheckStep =
    "4. 给出答案后自检：这个有没有明显的逻辑漏洞/事实错误/答非所问？有就修正后再给最终版";
constexpr std::string_view kTimeNoteBefore = "（当前时间：";
constexpr std::string_view kTimeNoteAfter =
    "。涉及今天/昨天/现在几点等时间判断以此为准；不要根据时间主动寒暄早晚好。）";
// 北京时间 {hour}时{minute}分（星期{weekday}）
constexpr std::string_view kTimeLineFormat = "北京时间 {}时{:02}分（星期{}）";
// One character per day, Sunday first. Each takes three bytes in UTF-8, so a day has to be turned
// into a byte offset before it can be cut out.
constexpr std::string_view kWeekdayChars = "日一二三四五六";

// Answer of a tool call whose result never reached the store.
constexpr std::string_view kCancelledCallFormat = "（操作已被取消：{}）";

// Counted in characters, unlike the two limits below, which are in bytes.
constexpr std::size_t kActFirstMinChars = 8;
// Three bytes are one Chinese character but three ASCII letters.
constexpr std::size_t kTriageMinBytes = 3;
// Six bytes are two Chinese characters, the length of the shortest openings, such as 做个.
constexpr std::size_t kAmbiguityMinBytes = 6;

// Leaves no newline at the end, so the caller decides what follows the last line.
template <std::size_t N>
std::string join_lines(const std::array<std::string_view, N>& lines) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// A plain byte search is enough for Chinese words: in valid UTF-8 an encoded character cannot
// match starting in the middle of another.
template <typename Words>
bool contains_any(std::string_view text, const Words& words) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return text.find(w) != text.npos; });
}

template <typename Words>
bool starts_with_any(std::string_view text, const Words& words) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return text.starts_with(w); });
}

// Role text other than these three, including an empty one, becomes System.
MessageRole role_from_text(std::string_view role) {
  if (role == "user") return MessageRole::User;
  if (role == "assistant") return MessageRole::Assistant;
  if (role == "tool") return MessageRole::Tool;
  return MessageRole::System;
}

ChatMessage convert(const StoredMessage& m) {
  ChatMessage out;
  out.role = role_from_text(m.role);
  out.content = m.content;
  out.tool_call_id = m.tool_call_id;
  // Call text that does not parse is dropped and the message goes on without calls.
  // HistoryConversion then opens no answer slots for it, so its stored tool answers are left out
  // as well.
  if (m.tool_calls) {
    auto calls = parse_tool_calls(*m.tool_calls);
    if (calls) out.tool_calls = std::move(*calls);
  }
  return out;
}

}  // namespace

// Signals and cautions are gathered separately, and either alone is enough to produce the block.
// Example: 删除合同 has the irreversible signal and the contract caution, so it gets one signal, one
// reminder, the plan as step 2 and the irreversible wording as step 3.
std::optional<std::string> task_triage_block(std::string_view user_text) {
  std::string_view text = utf8::trim(user_text);

  std::vector<std::string_view> signals;
  bool irreversible = contains_any(text, kIrreversibleWords);
  if (irreversible) signals.push_back(kIrreversibleSignal);
  bool ambiguous = !contains_any(text, kAmbiguitySuppressors) &&
                   text.size() >= kAmbiguityMinBytes && starts_with_any(text, kAmbiguousOpenings);
  if (ambiguous) signals.push_back(kAmbiguitySignal);
  if (contains_any(text, kSequenceWords) && contains_any(text, kStepActionWords)) {
    signals.push_back(kMultiStepSignal);
  }

  std::vector<std::string_view> cautions;
  if (!contains_any(text, kCautionSuppressors)) {
    for (const Caution& c : kCautions) {
      if (text.find(c.word) != text.npos) cautions.push_back(c.text);
    }
  }
  if (signals.empty() && cautions.empty()) return std::nullopt;

  std::string out(kTriageHeading);
  out.append("\n").append(kSignalLinePrefix);
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (i > 0) out.append(kSignalSeparator);
    out.append(signals[i]);
  }
  out.append(kSignalLineEnd);
  if (!cautions.empty()) {
    out.append("\n\n").append(kCautionHeading);
    for (std::string_view c : cautions) out.append("\n").append(kCautionBullet).append(c);
  }
  out.append("\n\n").append(kThinkBeforeBuild);
  out.append("\n").append(kRestateStep);
  // An ambiguous request is offered options to choose from in place of a plan.
  out.append("\n").append(ambiguous ? kAmbiguityStep : kPlanStep);
  // Irreversible takes precedence over cautions, and the general confirmation is left for texts
  // with neither. The reminders stay listed above whichever wording is chosen.
  out.append("\n").append(irreversible        ? kIrreversibleStep
                          : !cautions.empty() ? kCautionStep
                                              : kConfirmStep);
  out.append("\n").append(kSelfCheckStep);
  return out;
}

std::vector<std::string> system_prompt_blocks(const PromptRequest& request) {
  std::vector<std::string> blocks;
  blocks.emplace_back(kLanguageLine);
  // The chief-assistant text does not replace a system prompt from the request; with both present,
  // the request's own text follows it.
  if (request.agent_id.empty() || request.agent_id == "general") {
    blocks.push_back(join_lines(kChiefAssistantLines));
  }
  if (request.system_prompt) blocks.emplace_back(*request.system_prompt);
  blocks.push_back(join_lines(kReportingLines));
  blocks.push_back(join_lines(kHardDataLines));
  if (request.mode == "plan") {
    blocks.push_back(join_lines(kPlanModeLines));
  } else if (request.mode == "ask") {
    blocks.push_back(join_lines(kAskModeLines));
  } else {
    blocks.push_back(join_lines(kAutoModeLines));
  }
  // No separator is added here, so any line break in front of the list has to come from
  // render_capability_list itself.
  blocks.push_back(join_lines(kCapabilityLines) + render_capability_list());

  std::string_view text = utf8::trim(request.input);
  // Measured after trimming, so surrounding blanks do not help a short text over the limit.
  if (request.tier != Tier::Quick && utf8::char_count(text) >= kActFirstMinChars) {
    blocks.push_back(join_lines(kActFirstLines));
  }
  // Plan mode is left out, as its own block already demands a plan before any action. Quick turns
  // can still get triage; Deep turns cannot.
  if (text.size() >= kTriageMinBytes && request.tier != Tier::Deep && request.mode != "plan") {
    if (auto triage = task_triage_block(text)) blocks.push_back(std::move(*triage));
  }
  if (request.work_dir) {
    blocks.push_back(std::string(kWorkDirHeading).append(*request.work_dir));
    // The folder block stands on its own when there is no memory to read. Without a folder, no
    // memory is looked for.
    if (auto memory = read_state_file(*request.work_dir)) {
      blocks.push_back(std::string(kWorkingMemoryHeading).append("\n").append(*memory));
    }
  }
  return blocks;
}

std::string system_prompt_text(const PromptRequest& request) {
  std::string out;
  for (const std::string& b : system_prompt_blocks(request)) {
    if (!out.empty()) out.append("\n\n");
    out.append(b);
  }
  return out;
}

// For 0 the result is 北京时间 8时00分（星期四）: the epoch is midnight UTC on a Thursday, and Beijing is
// eight hours ahead. Minutes are padded to two digits, hours are not.
std::string beijing_time_line(std::int64_t unix_seconds) {
  clock::BeijingTime t = clock::beijing_time(std::max<std::int64_t>(unix_seconds, 0));
  // kWeekdayChars starts with Sunday; beijing_time counts from Monday.
  std::size_t day = static_cast<std::size_t>((t.weekday + 1) % 7);
  // Thursday is 3 counted from Monday, so day is 4, the byte offset 12, and the character found
  // there 四. Sunday is 6 and wraps to 0, which gives 日.
  std::string_view weekday = utf8::first_chars(
      std::string_view(kWeekdayChars).substr(utf8::byte_len_of_chars(kWeekdayChars, day)), 1);
  return fmt::format(kTimeLineFormat, t.hour, t.minute, weekday);
}

// The closing blank line keeps the note apart from the user's own words.
std::string time_note() {
  const std::int64_t now = clock::now_seconds();
  return fmt::format("{}{}{}\n\n", kTimeNoteBefore, beijing_time_line(now), kTimeNoteAfter);
}

// Works as a small state machine. An assistant message with calls opens a group: the message at
// position open_, then one slot per call in call order. Tool messages fill the slots, and a
// message of another role closes the group, so answers arriving after it are dropped. A tool
// message that fits no slot changes nothing and leaves the group open.
std::size_t HistoryConversion::add(const StoredMessage& stored) {
  ChatMessage m = convert(stored);
  if (m.role == MessageRole::Tool) {
    // Only the tool messages right after an assistant message with calls
    // answer it; each call takes the first unclaimed answer carrying its id.
    if (!open_ || !m.tool_call_id) return out_.size();
    const std::vector<ToolCall>& calls = *out_[*open_].tool_calls;
    // With the assistant message at 3 and calls a and b, the slots are 4 and 5. An answer to b
    // overwrites 5 and returns 5, even while a is still waiting. The flags let two calls sharing
    // an id take two answers in turn; a third finds no slot.
    for (std::size_t k = 0; k < calls.size(); ++k) {
      if (!answered_[k] && calls[k].id == *m.tool_call_id) {
        answered_[k] = true;
        out_[*open_ + 1 + k] = std::move(m);
        return *open_ + 1 + k;
      }
    }
    return out_.size();
  }
  // Calls of the previous group that are still unanswered keep their cancellation notes for good.
  open_.reset();
  const std::size_t at = out_.size();
  // Must be worked out before m is moved from on the next line. An empty call list counts as no
  // calls and opens no group.
  const bool has_calls = m.role == MessageRole::Assistant && m.tool_calls && !m.tool_calls->empty();
  out_.push_back(std::move(m));
  if (!has_calls) return at;
  // Every call has its answer right after the message: a cancellation note
  // until (unless) a stored answer takes its place.
  open_ = at;
  const std::vector<ToolCall>& calls = *out_[at].tool_calls;
  // Also clears the flags left over from the previous group.
  answered_.assign(calls.size(), false);
  // The notes are collected outside out_ because calls refers to data of a message inside it.
  // Pushing to out_ during the loop could reallocate the vector and leave that reference dangling,
  // so calls must not be used once the pushes below begin.
  std::vector<ChatMessage> notes;
  notes.reserve(calls.size());
  for (const ToolCall& call : calls) {
    ChatMessage cancelled;
    cancelled.role = MessageRole::Tool;
    cancelled.content = fmt::format(kCancelledCallFormat, call.function.name);
    cancelled.tool_call_id = call.id;
    notes.push_back(std::move(cancelled));
  }
  for (ChatMessage& n : notes) out_.push_back(std::move(n));
  return at;
}

std::vector<ChatMessage> history_messages(const std::vector<StoredMessage>& stored) {
  std::vector<ChatMessage> out;
  // Only an estimate: cancellation notes can make the result longer, and dropped tool messages can
  // make it shorter.
  out.reserve(stored.size());
  HistoryConversion conversion(out);
  for (const StoredMessage& m : stored) conversion.add(m);
  // Looks at the last message alone. A history that ends in a tool answer, as in the middle of a
  // turn, gets no time note.
  if (!out.empty() && out.back().role == MessageRole::User) {
    // A user message without content ends up holding just the note.
    out.back().content = time_note() + out.back().content.value_or("");
  }
  return out;
}

std::expected<std::vector<ChatMessage>, std::string> build_system_prompt(
    EventStore& store, std::string_view session_id, const PromptRequest& request) {
  ChatMessage system;
  system.role = MessageRole::System;
  system.content = system_prompt_text(request);
  // A failed load returns before the list is put together, so a caller never receives the system
  // message without its history.
  auto stored = load_messages(store, session_id);
  if (!stored) return std::unexpected(stored.error());
  std::vector<ChatMessage> history = history_messages(*stored);
  std::vector<ChatMessage> out;
  out.reserve(history.size() + 1);
  out.push_back(std::move(system));
  for (ChatMessage& m : history) out.push_back(std::move(m));
  return out;
}

}  // namespace fw
