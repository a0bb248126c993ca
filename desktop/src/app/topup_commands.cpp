/*
 * Sends the top-up requests with the stored login token and turns the replies into command
 * results. Both commands return a failed send or an unparsable body as error text. topup_create
 * also judges the parsed body and lets only a confirmed order through, while topup_status hands
 * the body on for its caller to interpret.
 */
#include "app/topup_commands.h"

#include <utility>

#include "app/account_commands.h"
#include "base/http.h"

namespace corvane::app {

namespace {
constexpr std::string_view kAppName = "corvane";
}  // namespace

CommandResult topup_create(const std::shared_ptr<DesktopState>& state, double amount_usd) {
  const std::string token = state->auth_token.get();
  const std::string username = state->username.get();
  if (token.empty()) return std::unexpected(std::string(kSignInFirst));

  // A float value: a whole amount is written "20.0".
  fw::json order = {{"amountUsd", fw::json(amount_usd)}, {"app", kAppName}, {"username", username}};
  auto reply = send_hosted(hosted_request("POST", state->settings.web_app_origin + "/api/usdt/order",
                                          state->settings.order_timeout, token, order));
  if (!reply) return std::unexpected(reply.error());
  auto body = reply_json(*reply);
  if (!body) return std::unexpected(body.error());
  if (body->is_object()) {
    auto ok = body->find("success");
    // The type is tested first because get<bool> throws on a non-boolean; "success": 1 or "true"
    // therefore counts as not confirmed.
    if (ok != body->end() && ok->is_boolean() && ok->get<bool>()) return std::move(*body);
    // A text from the server replaces the general error: {"success": false, "message": "limit"}
    // gives "limit", and an array body gives kOrderFailed.
    auto message = body->find("message");
    if (message != body->end() && message->is_string()) {
      return std::unexpected(message->get<std::string>());
    }
  }
  return std::unexpected(std::string(kOrderFailed));
}

CommandResult topup_status(const std::shared_ptr<DesktopState>& state,
                           const std::string& order_id) {
  const std::string token = state->auth_token.get();
  // Encoding keeps the id within one path segment: "a/b" is sent as "a%2Fb".
  auto reply = send_hosted(hosted_request("GET",
                                          state->settings.web_app_origin + "/api/usdt/status/" +
                                              fw::http::encode_path_segment(order_id),
                                          state->settings.order_status_timeout, token));
  if (!reply) return std::unexpected(reply.error());
  return reply_json(*reply);
}

}  // namespace corvane::app
