// Context compaction inside a turn: before a model request whose message
// list has grown past the trigger, the older part of the conversation is
// replaced by a summary that the turn's model writes in a separate request
// (not shown, not counted), and the recent part goes in word for word. Only
// the step's request changes; the store is never rewritten. With a working
// folder the summary also goes to STATE.md. Runs on the turn's task and
// holds no lock. The summary request is bounded by its own whole-exchange
// limit and ends early when the turn's token is cancelled (a stop, or the
// abandonment of the turn): the compaction then fails and the list stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/events.h"
#include "agent_loop/turn_context.h"
#include "llm_client/chat.h"

namespace fw {

inline constexpr std::string_view kCompactionStartLog = "[agent] 触发上下文压缩（{} 条消息超阈值）";
inline constexpr std::string_view kCompactionStartNotice = "\n\n📦 上下文较长，正在压缩历史对话…\n";
inline constexpr std::string_view kTranscriptCutNote = "{}\n…（历史过长已截断，以上为较早部分）";
inline constexpr std::string_view kSummaryBrokenLog = "[compaction] 摘要生成出错: {}";
inline constexpr std::string_view kSummaryFallback = "（摘要生成失败，使用最后几条消息作为上下文）";
inline constexpr std::string_view kSummaryMessageHead =
    "【对话摘要——之前的早期对话已压缩，以下是关键信息，请据此接续】\n{}";
inline constexpr std::string_view kCompactionDoneLog =
    "[compaction] 压缩完成：{} 条 → {} 条（早期{}条压缩为摘要{}字，保留最近{}条原文）";
inline constexpr std::string_view kStateFileBody =
    "## 当前任务\n{}\n\n## 之前对话的关键信息（已压缩）\n{}";
inline constexpr std::string_view kCompactionDoneNotice =
    "✅ 对话历史已压缩（关键信息已保留），继续工作。\n";
inline constexpr std::string_view kCompactionFailedLog =
    "[agent] 上下文压缩失败: {}（继续用未压缩历史）";
inline constexpr std::string_view kSummaryPrompt =
    "你是对话压缩助手。把以下早期对话压缩成结构化摘要，供后续对话接续使用。\n"
    "必须按以下 8 个维度输出（没有的维度写\"无\"，不要省略维度标题）：\n"
    "\n"
    "1. 【用户核心目标】用户想达成的最终目的和核心需求\n"
    "2. 【已完成的工作】已经做完的事 + 关键决策（决策的理由也要记）\n"
    "3. 【涉及的文件和资源】精确到文件路径（和行号，如有）；创建/修改/读取的文件清单\n"
    "4. 【进行中的任务】当前正在做什么，做到哪一步，下一步计划\n"
    "5. 【错误与修复】遇到过的错误/报错 + 是怎么解决的（防止重复踩坑）\n"
    "6. 【被否决或失败的方案】尝试过但行不通的做法 + 为什么不行（防止重走回头路）\n"
    "7. 【用户约束与偏好】用户明确提过的要求、限制、风格偏好、纠正过的点\n"
    "8. 【关键上下文】后续对话需要知道的背景信息（如环境配置、版本号、外部依赖状态）\n"
    "\n"
    "要求：用简洁要点，不要复述对话原文；保留所有文件路径和具体数值，不要笼统化。";

inline constexpr std::size_t kCompactionKeepUsers = 8;  // the recent part starts here
inline constexpr std::size_t kCompactionSmallList = 3;  // lists this short are kept whole
inline constexpr std::size_t kTranscriptMaxBytes = 50'000;

struct CompactedMessages {
  std::vector<ChatMessage> messages;
  std::string summary;
};

// "[{label}]: {content}\n" per message with content, then "[工具调用]:
// {name}({arguments})\n" per tool call; cut to max_bytes on a character
// boundary with the truncation note.
std::string compaction_transcript(std::span<const ChatMessage* const> older,
                                  std::size_t max_bytes = kTranscriptMaxBytes);

// The new list for a list that needs compaction: the system messages, the
// summary message, then the recent part; an error only when the summary
// request could not be made. The summary is asked of `model` (the turn's
// decision model) at the turn's endpoint with its key, under
// settings().summary_request and the turn's token.
std::expected<CompactedMessages, std::string> compact_messages(
    const std::vector<ChatMessage>& messages, const TurnContext& turn, std::string_view model);

// The whole step for a list whose estimated size (message_size_estimate
// summed) the caller keeps: when it is over the trigger, announce it,
// compact and write STATE.md (through the turn's gate, with the working
// request's input). The step's new list, or nothing when the list stays as
// it is (below the trigger, or the compaction failed).
std::optional<std::vector<ChatMessage>> compact_step(const TurnContext& turn,
                                                     std::string_view model,
                                                     const std::vector<ChatMessage>& messages,
                                                     std::uint64_t estimated_size);

}  // namespace fw
