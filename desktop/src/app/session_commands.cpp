/*
 * Changes which conversation is current and turns event-store rows into JSON replies. Starting or
 * switching a chat touches only the shared desktop state; listing and loading first get the store
 * through store_of and pass a store failure on as the command's error text. Switching checks the
 * id's form but does not look it up, so a well-formed id with no stored rows is accepted, and its
 * messages come only from a separate load.
 */
#include "app/session_commands.h"

#include "agent_loop/runtime.h"
#include "app/desktop_state.h"
#include "base/utf8.h"
#include "event_store/event_store.h"


namespace corvane::app {
namespace {

constexpr std::size_t kPreviewChars = 8;

// Returns a shared owner, so the store object outlives the query even if the runtime lets it go
// meanwhile.
std::expected<std::shared_ptr<fw::EventStore>, std::string> store_of(const DesktopState& state) {
  if (state.runtime && state.runtime->event_store) return state.runtime->event_store;
  return std::unexpected(std::string(kStoreNotOpen));
}

}  // namespace

CommandResult new_chat(const std::shared_ptr<DesktopState>& state) {
  state->current_session.set(std::nullopt);
  return json();
}

CommandResult switch_session(const std::shared_ptr<DesktopState>& state, const std::string& sid) {
  // The id names the transcript file of every later turn.
  if (!fw::is_transcript_safe_session_id(sid)) return std::unexpected(std::string(kBadSessionId));
  state->current_session.set(sid);
  return json();
}

CommandResult list_sessions(const std::shared_ptr<DesktopState>& state) {
  auto store = store_of(*state);
  if (!store) return std::unexpected(store.error());
  auto rows = fw::list_active_sessions(**store);
  if (!rows) return std::unexpected(rows.error());
  json sessions = json::array();
  for (const auto& row : *rows) {
    // The preview is cut from the id, not from the conversation: "3f2a91c7-55d0" shows as
    // "3f2a91c7".
    sessions.push_back(json{{"id", row.id},
                            {"preview", std::string(fw::utf8::first_chars(row.id, kPreviewChars))},
                            {"updated_at", row.updated_at}});
  }
  return json{{"sessions", std::move(sessions)}};
}

CommandResult load_session(const std::shared_ptr<DesktopState>& state, const std::string& sid) {
  auto store = store_of(*state);
  if (!store) return std::unexpected(store.error());
  auto rows = fw::load_messages(**store, sid);
  if (!rows) return std::unexpected(rows.error());
  json messages = json::array();
  for (const auto& m : *rows) {
    // Absent content or reasoning becomes "", so both keys are present in each message.
    messages.push_back(json{{"content", m.content.value_or("")},
                            {"reasoning", m.reasoning.value_or("")},
                            {"role", m.role}});
  }
  return json{{"messages", std::move(messages)}, {"session_id", sid}};
}

}  // namespace corvane::app
