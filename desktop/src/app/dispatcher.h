// The command dispatcher: the page's 23 commands by name, their arguments
// taken out of the call's JSON object, and the split between commands that
// answer inside the call (inline, on the host's thread) and commands that run
// as a task and answer when it ends.
//
// Command body convention (every body of every command module follows it):
//
//   CommandResult <command>(<shell values in the table's order>,
//                           <page arguments in the table's order>);
//
// - The result is the reply: a JSON value (JSON null for "nothing") or the
//   error text that rejects the page's call unchanged.
// - Shell values: `const std::shared_ptr<DesktopState>&` ("state"/"ds"),
//   `const node::SharedNode&` ("st"/"ns"), `const shell::AppHandle&` ("app").
// - Page arguments: texts as `const std::string&`, numbers as `double`.
// - Bodies never throw; a body may block (tasks) but inline bodies must stay
//   short (in-memory work, one small file, the bounded hardware probe).
// - Objects the bodies build are `fw::json` (keys in ascending byte order).
//
// The bodies the dispatcher calls, by module (namespace corvane::app):
//   config_commands.h   get_config(state) set_model(state, model)
//                       save_api_key(state, key) get_account(state)
//                       account_logout(state)
//   custom_providers.h  add_custom_provider(state, name, base_url, api_key, model)
//                       remove_custom_provider(state, name)
//   hardware.h          get_node_info(state)   [state: for its probe settings]
//   node_commands.h     node_catalog(st) node_stop(st)
//                       node_download(app, st, model_id)
//                       node_start(app, st, ds, model_id)
//   agent_run.h         agent_run(app, state, ns, message)
//   session_commands.h  new_chat(state) list_sessions(state)
//                       load_session(state, sid) switch_session(state, sid)
//   model_commands.h    get_models(state, ns)
//   account_commands.h  account_login(state, email, password)
//                       get_balance(state) get_earnings(state)
//   topup_commands.h    topup_create(state, amount_usd) topup_status(state, order_id)
//
// Thread rules: dispatch_command runs on the host's thread. Inline bodies
// run there; each task command runs on its own task (fw::spawn_task) and the
// dispatcher keeps no handle to it. The dispatcher has no state.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "shell/shell_port.h"

namespace corvane::app {

using fw::json;

using CommandResult = std::expected<json, std::string>;

enum class CommandRun { Inline, Task };

// What a command's handler takes its values from: the shell's managed values
// and the call's arguments (defined with the table, dispatcher.cpp).
struct CommandArgs;
// Takes the command's values in the table's order (shell values first, then
// page arguments; the first failure is the reply) and runs its body.
using CommandHandler = CommandResult (*)(const CommandArgs& args);

struct CommandInfo {
  std::string_view name;
  CommandRun run;
  CommandHandler handler;
};

// The 23 commands, one row each: name, how it runs, its handler. Adding a
// command is adding its row (dispatcher.cpp).
extern const std::span<const CommandInfo> kCommands;

// Index into kCommands of the command named exactly `name` (byte for byte,
// case-sensitive, whole), or none.
std::optional<std::size_t> find_command(std::string_view name);

// Argument extraction, shared by every command. Errors are the shell's
// invalid-arguments text naming the command and the key.
std::expected<std::string, std::string> text_argument(std::string_view command,
                                                      const shell::CommandCall& call,
                                                      std::string_view key);
std::expected<double, std::string> number_argument(std::string_view command,
                                                   const shell::CommandCall& call,
                                                   std::string_view key);

// The shell's command handler: true when the name is one of the 23 (the call
// is then answered, now or by its task); false leaves the call untouched.
bool dispatch_command(const shell::AppHandle& app, shell::CommandCall& call);

}  // namespace corvane::app
