// Session commands: new_chat, switch_session, list_sessions, load_session.
// Bodies follow the convention of dispatcher.h; all four run as tasks. They
// read the event store and never write to it.
//
// Thread rules: current_session's lock is taken only for the write of the
// value, never across a store call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/dispatcher.h"

namespace corvane::app {

struct DesktopState;

// switch_session accepts only ids of the store's own form, since a session id
// later names a transcript file.
inline constexpr std::string_view kBadSessionId =
    "invalid session id: expected letters, digits, '-' or '_' (1 to 64 characters)";
// list_sessions and load_session on a desktop state without a store.
inline constexpr std::string_view kStoreNotOpen = "the event store is not open";

CommandResult new_chat(const std::shared_ptr<DesktopState>& state);
CommandResult list_sessions(const std::shared_ptr<DesktopState>& state);
CommandResult load_session(const std::shared_ptr<DesktopState>& state, const std::string& sid);
CommandResult switch_session(const std::shared_ptr<DesktopState>& state, const std::string& sid);

}  // namespace corvane::app
