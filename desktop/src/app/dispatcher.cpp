#include "app/dispatcher.h"

#include <exception>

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

#include "node/state.h"

namespace corvane::app {


namespace {

// The commands grouped by name length, built at compile time: a name is
// matched by picking its length's group, then comparing whole names.
struct LengthGroup {
  std::size_t length = 0;
  std::size_t count = 0;
  std::array<std::size_t, 6> index{};  // no length has more than six names
};

constexpr std::array<LengthGroup, 9> kByLength = [] {
  std::array<LengthGroup, 9> groups{};
  std::size_t used = 0;
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    std::size_t g = 0;
    while (g < used && groups[g].length != kCommands[i].name.size()) ++g;
    if (g == used) groups[used++].length = kCommands[i].name.size();
    groups[g].index[groups[g].count++] = i;
  }
  return groups;
}();

}  // namespace

std::optional<std::size_t> find_command(std::string_view name) {
  for (const auto& group : kByLength) {
    if (group.length != name.size()) continue;
    for (std::size_t k = 0; k < group.count; ++k)
      if (kCommands[group.index[k]].name == name) return group.index[k];
    return std::nullopt;
  }
  return std::nullopt;
}

std::string json_type_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", fw::format_double(v.get<double>()));
    case json::value_t::string: return fmt::format("string {}", fw::dump_json(v));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

// The argument value under `key`, or the invalid-arguments text.
std::expected<const json*, std::string> argument_value(std::string_view command,
                                                       const shell::CommandCall& call,
                                                       std::string_view key) {
  auto fail = [&](std::string reason) {
    return std::unexpected(shell::invalid_args_text(command, key, reason));
  };
  if (std::holds_alternative<shell::RawBytes>(call.payload))
    return fail("expected a JSON object of arguments, got raw bytes");
  const json& payload = std::get<json>(call.payload);
  if (payload.is_null()) return fail(fmt::format("command {} missing required key {}", command, key));
  if (!payload.is_object())
    return fail(fmt::format("invalid type: {}, expected a map", json_type_text(payload)));
  auto it = payload.find(key);
  if (it == payload.end()) return fail(fmt::format("command {} missing required key {}", command, key));
  return &*it;
}

}  // namespace

std::expected<std::string, std::string> text_argument(std::string_view command,
                                                      const shell::CommandCall& call,
                                                      std::string_view key) {
  auto v = argument_value(command, call, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string())
    return std::unexpected(shell::invalid_args_text(
        command, key, fmt::format("invalid type: {}, expected a string", json_type_text(**v))));
  return (*v)->get<std::string>();
}

std::expected<double, std::string> number_argument(std::string_view command,
                                                   const shell::CommandCall& call,
                                                   std::string_view key) {
  auto v = argument_value(command, call, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number())
    return std::unexpected(shell::invalid_args_text(
        command, key, fmt::format("invalid type: {}, expected a number", json_type_text(**v))));
  return (*v)->get<double>();
}

namespace {

// Takes one value out of an expected or leaves the runner with its error.
#define CV_TAKE(var, expr)                                    \
  auto var##_taken = (expr);                                  \
  if (!var##_taken) return std::unexpected(var##_taken.error()); \
  auto& var = *var##_taken

template <typename T>
std::expected<std::shared_ptr<T>, std::string> managed(const shell::AppHandle& app,
                                                       std::string_view command,
                                                       std::string_view param) {
  auto value = app.state<T>();
  if (!value) return std::unexpected(shell::state_not_managed_text(command, param));
  return value;
}

std::expected<node::SharedNode, std::string> node_state(const shell::AppHandle& app,
                                                        std::string_view command,
                                                        std::string_view param) {
  return managed<node::Node>(app, command, param);
}

// Takes the arguments of the command at `index` in the table's order and
// runs its body.
CommandResult run_command(std::size_t index, const shell::AppHandle& app,
                          const shell::CommandCall& call) {
  const std::string_view name = kCommands[index].name;
  auto state = [&](std::string_view param = "state") {
    return managed<DesktopState>(app, name, param);
  };
  auto text = [&](std::string_view key) { return text_argument(name, call, key); };
  switch (index) {
    case 0: {
      CV_TAKE(s, state());
      return get_config(s);
    }
    case 1: {
      CV_TAKE(s, state());
      CV_TAKE(model, text("model"));
      return set_model(s, model);
    }
    case 2: {
      CV_TAKE(s, state());
      CV_TAKE(key, text("key"));
      return save_api_key(s, key);
    }
    case 3: {
      CV_TAKE(s, state());
      return get_account(s);
    }
    case 4: {
      CV_TAKE(s, state());
      return account_logout(s);
    }
    case 5: {
      CV_TAKE(s, state());
      CV_TAKE(pname, text("name"));
      CV_TAKE(base_url, text("baseUrl"));
      CV_TAKE(api_key, text("apiKey"));
      CV_TAKE(model, text("model"));
      return add_custom_provider(s, pname, base_url, api_key, model);
    }
    case 6: {
      CV_TAKE(s, state());
      CV_TAKE(pname, text("name"));
      return remove_custom_provider(s, pname);
    }
    case 7: {
      // The page supplies nothing; the state carries the probe's settings.
      CV_TAKE(s, state());
      return get_node_info(s);
    }
    case 8: {
      CV_TAKE(st, node_state(app, name, "st"));
      return node_catalog(st);
    }
    case 9: {
      CV_TAKE(st, node_state(app, name, "st"));
      return node_stop(st);
    }
    case 10: {
      CV_TAKE(s, state());
      CV_TAKE(ns, node_state(app, name, "ns"));
      CV_TAKE(message, text("message"));
      return agent_run(app, s, ns, message);
    }
    case 11: {
      CV_TAKE(s, state());
      return new_chat(s);
    }
    case 12: {
      CV_TAKE(s, state());
      return list_sessions(s);
    }
    case 13: {
      CV_TAKE(s, state());
      CV_TAKE(sid, text("sid"));
      return load_session(s, sid);
    }
    case 14: {
      CV_TAKE(s, state());
      CV_TAKE(sid, text("sid"));
      return switch_session(s, sid);
    }
    case 15: {
      CV_TAKE(s, state());
      CV_TAKE(ns, node_state(app, name, "ns"));
      return get_models(s, ns);
    }
    case 16: {
      CV_TAKE(s, state());
      CV_TAKE(email, text("email"));
      CV_TAKE(password, text("password"));
      return account_login(s, email, password);
    }
    case 17: {
      CV_TAKE(s, state());
      return get_balance(s);
    }
    case 18: {
      CV_TAKE(s, state());
      return get_earnings(s);
    }
    case 19: {
      CV_TAKE(s, state());
      CV_TAKE(amount, number_argument(name, call, "amountUsd"));
      return topup_create(s, amount);
    }
    case 20: {
      CV_TAKE(s, state());
      CV_TAKE(order_id, text("orderId"));
      return topup_status(s, order_id);
    }
    case 21: {
      CV_TAKE(st, node_state(app, name, "st"));
      CV_TAKE(model_id, text("modelId"));
      return node_download(app, st, model_id);
    }
    case 22: {
      CV_TAKE(st, node_state(app, name, "st"));
      CV_TAKE(ds, state("ds"));
      CV_TAKE(model_id, text("modelId"));
      return node_start(app, st, ds, model_id);
    }
    default:
      return std::unexpected(shell::command_not_found_text(name));
  }
}

#undef CV_TAKE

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
  CommandResult result;
  try {
    result = run_command(index, app, call);
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format("{} failed: {}", kCommands[index].name, e.what()));
  }
  answer(call.reply, std::move(result));
}

}  // namespace

bool dispatch_command(const shell::AppHandle& app, shell::CommandCall& call) {
  auto index = find_command(call.name);
  if (!index) return false;
  if (kCommands[*index].run == CommandRun::Inline) {
    run_and_answer(*index, app, call);
    return true;
  }
  auto reply = call.reply;
  try {
    fw::spawn_task(std::string(kCommands[*index].name),
                   [i = *index, app, call = std::move(call)] { run_and_answer(i, app, call); })
        .detach();
  } catch (const std::exception& e) {
    reply.reject(fmt::format("cannot start the task of {}: {}", kCommands[*index].name, e.what()));
  }
  return true;
}

}  // namespace corvane::app
