/*
 * Turns a named command call into one run of a command body and one answer on the call's reply.
 * dispatch_command looks the name up through an index built at compile time, then runs the table
 * row's handler on the calling thread or in a detached task. The handler pulls the managed states
 * and the page's arguments out of CommandArgs, and the first value that cannot be had ends it with
 * a refusal text. Results, refusals and caught exceptions meet in run_and_answer, which settles
 * the reply. The table and its index are constants, so concurrent tasks read them without a lock.
 */
#include "app/dispatcher.h"

#include <array>
#include <exception>
#include <iterator>

#include <fmt/format.h>

#include "app/account_commands.h"
#include "app/agent_run.h"
#include "app/config_commands.h"
#include "app/custom_providers.h"
#include "app/desktop_state.h"
#include "app/hardware.h"
#include "app/model_commands.h"
#include "app/node_commands.h"
#include "app/session_commands.h"
#include "app/topup_commands.h"
#include "base/task.h"
#include "base/value_kind.h"

#include "node/state.h"

namespace corvane::app {

namespace {

// The argument value under `key`, or the invalid-arguments text.
std::expected<const json*, std::string> argument_value(std::string_view command,
                                                       const shell::CommandCall& call,
                                                       std::string_view key) {
  // Each refusal goes through here, so it names both the command and the key, whatever the reason.
  auto fail = [&](std::string reason) {
    return std::unexpected(shell::invalid_args_text(command, key, reason));
  };
  if (std::holds_alternative<shell::RawBytes>(call.payload))
    return fail("expected a JSON object of arguments, got raw bytes");
  const json& payload = std::get<json>(call.payload);
  // A null payload counts as a call without arguments, so it gets the same text as an object that
  // lacks the key rather than a type error.
  if (payload.is_null()) return fail(fmt::format("command {} missing required key {}", command, key));
  if (!payload.is_object())
    return fail(fw::invalid_type_text(fw::json_type_text(payload), "a map"));
  auto it = payload.find(key);
  if (it == payload.end()) return fail(fmt::format("command {} missing required key {}", command, key));
  // The pointer refers into the call's own payload: it is good only while the call lives and its
  // payload is unchanged. Both callers copy the value out at once.
  return &*it;
}

}  // namespace

// Accepts a JSON string only: a number or a null under the key is refused, not converted. An empty
// string passes, so a rule against blank values belongs to the command body.
std::expected<std::string, std::string> text_argument(std::string_view command,
                                                      const shell::CommandCall& call,
                                                      std::string_view key) {
  auto v = argument_value(command, call, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string())
    return std::unexpected(shell::invalid_args_text(
        command, key, fw::invalid_type_text(fw::json_type_text(**v), "a string")));
  return (*v)->get<std::string>();
}

// Works as text_argument does for numbers. An integer is accepted too, so 5 arrives as 5.0; no
// sign or range is checked here.
std::expected<double, std::string> number_argument(std::string_view command,
                                                   const shell::CommandCall& call,
                                                   std::string_view key) {
  auto v = argument_value(command, call, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number())
    return std::unexpected(shell::invalid_args_text(
        command, key, fw::invalid_type_text(fw::json_type_text(**v), "a number")));
  return (*v)->get<double>();
}

// The values a handler takes, each named after the shell's parameter or the
// page's key, for the refusal texts.
struct CommandArgs {
  // This and the two references below borrow from run_and_answer's frame, so a handler must not
  // keep the CommandArgs beyond its own return; what has to live longer must be copied.
  std::string_view name;
  const shell::AppHandle& app;
  const shell::CommandCall& call;

  // The state is looked up by type; the parameter name serves only the refusal text. node_start
  // passes "ds" so that its text names the right one of its two states.
  std::expected<std::shared_ptr<DesktopState>, std::string> state(
      std::string_view param = "state") const {
    auto value = app.state<DesktopState>();
    if (!value) return std::unexpected(shell::state_not_managed_text(name, param));
    return value;
  }
  // The lookup uses the type node::Node while the result is the shared pointer, which keeps the
  // node state alive for the length of the command.
  std::expected<node::SharedNode, std::string> node(std::string_view param) const {
    auto value = app.state<node::Node>();
    if (!value) return std::unexpected(shell::state_not_managed_text(name, param));
    return value;
  }
  std::expected<std::string, std::string> text(std::string_view key) const {
    return text_argument(name, call, key);
  }
  std::expected<double, std::string> number(std::string_view key) const {
    return number_argument(name, call, key);
  }
};

namespace {

// Takes one value out of an expected or leaves the handler with its error.
#define CV_TAKE(var, expr)                                    \
  auto var##_taken = (expr);                                  \
  if (!var##_taken) return std::unexpected(var##_taken.error()); \
  auto& var = *var##_taken

using A = const CommandArgs&;
using R = CommandResult;
constexpr CommandRun kInline = CommandRun::Inline;
// Rows marked this way run away from the caller's thread, so their bodies may overlap with one
// another and with inline commands.
constexpr CommandRun kTask = CommandRun::Task;

// The table: each row takes its command's values in the order of its
// parameters (shell values, then page arguments) and calls its body.
constexpr CommandInfo kTable[] = {
    {"get_config", kInline, [](A a) -> R {
       // CV_TAKE keeps the expected in a local named s_taken and binds s as a reference into it,
       // so s lasts until the handler returns. On an error the macro itself returns from the
       // handler, and the body is never called.
       CV_TAKE(s, a.state());
       return get_config(s);
     }},
    {"set_model", kInline, [](A a) -> R {
       CV_TAKE(s, a.state());
       CV_TAKE(model, a.text("model"));
       return set_model(s, model);
     }},
    {"save_api_key", kInline, [](A a) -> R {
       CV_TAKE(s, a.state());
       CV_TAKE(key, a.text("key"));
       return save_api_key(s, key);
     }},
    {"get_account", kInline, [](A a) -> R {
       CV_TAKE(s, a.state());
       return get_account(s);
     }},
    {"account_logout", kInline, [](A a) -> R {
       CV_TAKE(s, a.state());
       return account_logout(s);
     }},
    {"add_custom_provider", kInline, [](A a) -> R {
       CV_TAKE(s, a.state());
       // The keys are the page's spelling (baseUrl, apiKey) and must match it exactly. All four
       // must be present as strings, so a provider without a key still has to send an empty
       // apiKey.
       CV_TAKE(pname, a.text("name"));
       CV_TAKE(base_url, a.text("baseUrl"));
       CV_TAKE(api_key, a.text("apiKey"));
       CV_TAKE(model, a.text("model"));
       return add_custom_provider(s, pname, base_url, api_key, model);
     }},
    {"remove_custom_provider", kInline, [](A a) -> R {
       CV_TAKE(s, a.state());
       CV_TAKE(pname, a.text("name"));
       return remove_custom_provider(s, pname);
     }},
    {"get_node_info", kInline, [](A a) -> R {
       // The page supplies nothing; the state carries the probe's settings.
       CV_TAKE(s, a.state());
       return get_node_info(s);
     }},
    {"node_catalog", kInline, [](A a) -> R {
       CV_TAKE(st, a.node("st"));
       return node_catalog(st);
     }},
    {"node_stop", kInline, [](A a) -> R {
       CV_TAKE(st, a.node("st"));
       return node_stop(st);
     }},
    {"agent_run", kTask, [](A a) -> R {
       CV_TAKE(s, a.state());
       CV_TAKE(ns, a.node("ns"));
       CV_TAKE(message, a.text("message"));
       // The app handle is passed on as well, as in node_download and node_start; the other bodies
       // get only states and arguments.
       return agent_run(a.app, s, ns, message);
     }},
    {"new_chat", kTask, [](A a) -> R {
       CV_TAKE(s, a.state());
       return new_chat(s);
     }},
    {"list_sessions", kTask, [](A a) -> R {
       CV_TAKE(s, a.state());
       return list_sessions(s);
     }},
    {"load_session", kTask, [](A a) -> R {
       CV_TAKE(s, a.state());
       CV_TAKE(sid, a.text("sid"));
       return load_session(s, sid);
     }},
    {"switch_session", kTask, [](A a) -> R {
       CV_TAKE(s, a.state());
       CV_TAKE(sid, a.text("sid"));
       return switch_session(s, sid);
     }},
    {"get_models", kTask, [](A a) -> R {
       CV_TAKE(s, a.state());
       CV_TAKE(ns, a.node("ns"));
       return get_models(s, ns);
     }},
    {"account_login", kTask, [](A a) -> R {
       CV_TAKE(s, a.state());
       CV_TAKE(email, a.text("email"));
       CV_TAKE(password, a.text("password"));
       return account_login(s, email, password);
     }},
    {"get_balance", kTask, [](A a) -> R {
       CV_TAKE(s, a.state());
       return get_balance(s);
     }},
    {"get_earnings", kTask, [](A a) -> R {
       CV_TAKE(s, a.state());
       return get_earnings(s);
     }},
    {"topup_create", kTask, [](A a) -> R {
       CV_TAKE(s, a.state());
       CV_TAKE(amount, a.number("amountUsd"));
       return topup_create(s, amount);
     }},
    {"topup_status", kTask, [](A a) -> R {
       CV_TAKE(s, a.state());
       CV_TAKE(order_id, a.text("orderId"));
       return topup_status(s, order_id);
     }},
    {"node_download", kTask, [](A a) -> R {
       CV_TAKE(st, a.node("st"));
       CV_TAKE(model_id, a.text("modelId"));
       return node_download(a.app, st, model_id);
     }},
    {"node_start", kTask, [](A a) -> R {
       CV_TAKE(st, a.node("st"));
       CV_TAKE(ds, a.state("ds"));
       CV_TAKE(model_id, a.text("modelId"));
       return node_start(a.app, st, ds, model_id);
     }},
};

#undef CV_TAKE

// Adding or removing a row stops the build until this number is changed as well.
static_assert(std::size(kTable) == 23);

// The commands grouped by name length, built at compile time: a name is
// matched by picking its length's group, then comparing whole names.
struct LengthGroup {
  std::size_t length = 0;
  std::size_t count = 0;
  // Holds positions in kTable. Length 12 fills all six places (save_api_key, node_catalog,
  // load_session, get_earnings, topup_create, topup_status); a seventh name of that length would
  // index past the array during constant evaluation, which fails the build, so the size must grow
  // first.
  std::array<std::size_t, 6> index{};  // no length has more than six names
};

// Counts the distinct name lengths, since the array below needs its size as a constant before it
// can be filled. The scratch array has one place per row, enough even if no two lengths were
// equal.
constexpr std::size_t kLengthGroups = [] {
  std::array<std::size_t, std::size(kTable)> lengths{};
  std::size_t used = 0;
  for (const auto& c : kTable) {
    std::size_t g = 0;
    while (g < used && lengths[g] != c.name.size()) ++g;
    if (g == used) lengths[used++] = c.name.size();
  }
  return used;
}();

// Groups appear in the order their length is first met, and rows keep table order within a group.
// For example get_config (row 0) opens the group for length 10, then get_models (row 15) and
// node_start (row 22) join it, giving count 3 and index {0, 15, 22}.
constexpr std::array<LengthGroup, kLengthGroups> kByLength = [] {
  std::array<LengthGroup, kLengthGroups> groups{};
  std::size_t used = 0;
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    std::size_t g = 0;
    while (g < used && groups[g].length != kTable[i].name.size()) ++g;
    if (g == used) groups[used++].length = kTable[i].name.size();
    groups[g].index[groups[g].count++] = i;
  }
  return groups;
}();

// Takes the result by value so that the JSON or the error text can be moved into the reply instead
// of copied.
void answer(const shell::Reply& reply, CommandResult result) {
  if (result)
    reply.resolve(std::move(*result));
  else
    reply.reject(std::move(result.error()));
}

// Runs the command and answers its call. Bodies report failures as values;
// an exception that escapes one anyway (a library's) still answers the call
// instead of ending the program.
void run_and_answer(std::size_t index, const shell::AppHandle& app,
                    const shell::CommandCall& call) {
  // Declared outside the try so that the normal and the exceptional path both reach the single
  // answer below, and the reply is settled once.
  CommandResult result;
  try {
    result = kTable[index].handler(CommandArgs{kTable[index].name, app, call});
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format("{} failed: {}", kTable[index].name, e.what()));
  }
  answer(call.reply, std::move(result));
}

}  // namespace

constinit const std::span<const CommandInfo> kCommands{kTable};

// Returns the row in kTable, or nothing for an unknown name. "node_start" has 10 characters, so
// only the three names of that group are compared, and the result is 22.
std::optional<std::size_t> find_command(std::string_view name) {
  for (const auto& group : kByLength) {
    if (group.length != name.size()) continue;
    for (std::size_t k = 0; k < group.count; ++k)
      if (kTable[group.index[k]].name == name) return group.index[k];
    // Each length has just one group, so a miss here is final and the other groups need no look.
    return std::nullopt;
  }
  return std::nullopt;
}

// False means the name is unknown and the call was left untouched and unanswered, for the caller
// to deal with. True means the command has answered, its task will, or the failed start was
// reported.
bool dispatch_command(const shell::AppHandle& app, shell::CommandCall& call) {
  auto index = find_command(call.name);
  if (!index) return false;
  if (kTable[*index].run == CommandRun::Inline) {
    run_and_answer(*index, app, call);
    return true;
  }
  // Copied before the call is moved into the task's closure: if spawning throws, the call here has
  // already been emptied, and this copy is what can still carry the rejection.
  auto reply = call.reply;
  try {
    // The closure owns copies of the index and the app handle and the moved call, because the task
    // can outlive this function and its references. Nobody joins the detached task; its outcome
    // travels through the reply alone.
    fw::spawn_task(std::string(kTable[*index].name),
                   [i = *index, app, call = std::move(call)] { run_and_answer(i, app, call); })
        .detach();
  } catch (const std::exception& e) {
    reply.reject(fmt::format("cannot start the task of {}: {}", kTable[*index].name, e.what()));
  }
  return true;
}

}  // namespace corvane::app
