/*
 * Signs the user in to the hosted service and asks it for balance and earnings. The three commands
 * share one path: hosted_request builds the request, send_hosted performs it, reply_json decodes
 * the body, and the first failure ends the command with its text. Signing in fills the state the
 * other two read: the login token for earnings, and the hosted key, through write_default_config,
 * for the balance.
 */
#include "app/account_commands.h"

#include <utility>

#include "app/config_commands.h"
#include "base/cancel.h"

namespace corvane::app {

namespace {

constexpr std::string_view kDesktopKeyName = "desktop";

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// When status_text yields just the number, as "799" would be for 799, the marker is added and the
// text ends "HTTP 799 <unknown status code>".
std::string balance_failed_text(int status) {
  std::string code = fw::http::status_text(status);
  if (code == std::to_string(status)) code += " <unknown status code>";
  return "balance query failed: HTTP " + code;
}

fw::http::Request hosted_request(std::string method, std::string url, Millis timeout,
                                 const std::optional<std::string>& bearer,
                                 const std::optional<fw::json>& body) {
  fw::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.total_timeout = timeout;
  // An empty but present credential would still send the header, so the balance and earnings
  // commands refuse empty text before they get here.
  if (bearer) r.headers.emplace_back("Authorization", "Bearer " + *bearer);
  if (body) fw::http::set_json_body(r, fw::dump_json(*body));
  return r;
}

// Fails only when fetch gives no reply; an HTTP error status comes back as a normal response for
// the caller to judge.
std::expected<fw::http::Response, std::string> send_hosted(const fw::http::Request& request) {
  auto reply = fw::http::fetch(request, fw::CancelToken::none());
  if (!reply) return std::unexpected(reply.error().text);
  return std::move(*reply);
}

std::expected<fw::json, std::string> reply_json(const fw::http::Response& response) {
  auto value = fw::parse_json(response.body);
  if (!value) return std::unexpected("error decoding response body: " + value.error());
  return std::move(*value);
}

CommandResult account_login(const std::shared_ptr<DesktopState>& state, const std::string& email,
                            const std::string& password) {
  const auto& settings = state->settings;
  const std::string root = api_root(state->api_base);

  auto login = send_hosted(hosted_request("POST", root + "/api/auth/login",
                                          settings.login_timeout, std::nullopt,
                                          fw::json{{"email", email}, {"password", password}}));
  if (!login) return std::unexpected(login.error());
  auto body = reply_json(*login);
  if (!body) return std::unexpected(body.error());

  // Points into body, which must stay alive and unchanged until the token is copied out below.
  const fw::json* token = nullptr;
  if (body->is_object()) {
    auto it = body->find("token");
    if (it != body->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      token = &*it;
    }
  }
  // The body decides, not the HTTP status: without a non-empty string token, the service's own
  // "error" text is preferred over the fixed message.
  if (token == nullptr) {
    if (body->is_object()) {
      auto err = body->find("error");
      if (err != body->end() && err->is_string()) return std::unexpected(err->get<std::string>());
    }
    return std::unexpected(std::string(kLoginFailed));
  }
  const std::string token_text = token->get<std::string>();
  std::string username;
  static const fw::json::json_pointer kUserName("/user/username");
  // Checked before at(), which throws on a missing path; without a string there, the username is
  // stored and returned empty.
  if (body->contains(kUserName) && body->at(kUserName).is_string()) {
    username = body->at(kUserName).get<std::string>();
  }

  // Stored before the key request, so an error from here on leaves the state signed in.
  state->auth_token.set(token_text);
  state->username.set(username);

  auto keys = send_hosted(hosted_request("POST", root + "/api/keys", settings.keys_timeout,
                                         token_text, fw::json{{"name", kDesktopKeyName}}));
  if (!keys) return std::unexpected(keys.error());
  auto key_body = reply_json(*keys);
  if (!key_body) return std::unexpected(key_body.error());
  if (key_body->is_object()) {
    auto key = key_body->find("key");
    if (key != key_body->end() && key->is_string()) {
      const auto& text = key->get_ref<const std::string&>();
      // Applies write_default_config's own form rule first, so a key of another form is skipped
      // and sign-in still succeeds instead of returning the key-form error.
      if (text.size() >= 4 && text.starts_with(settings.key_prefix)) {
        if (auto w = write_default_config(*state, text); !w) return std::unexpected(w.error());
      }
    }
  }
  return fw::json{{"username", username}};
}

CommandResult get_balance(const std::shared_ptr<DesktopState>& state) {
  const std::string key = state->api_key.get();
  if (key.empty()) return std::unexpected(std::string(kNoApiKey));
  auto reply =
      send_hosted(hosted_request("GET", without_trailing_slashes(state->api_base) + "/balance",
                                 state->settings.balance_timeout, key));
  if (!reply) return std::unexpected(reply.error());
  // Tested before decoding, so a refusal is reported by its status even if its body is not JSON.
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(balance_failed_text(reply->status));
  }
  return reply_json(*reply);
}

CommandResult get_earnings(const std::shared_ptr<DesktopState>& state) {
  const std::string token = state->auth_token.get();
  if (token.empty()) return std::unexpected(std::string(kSignInFirst));
  auto reply = send_hosted(hosted_request("GET", api_root(state->api_base) + "/api/my/earnings",
                                          state->settings.earnings_timeout, token));
  if (!reply) return std::unexpected(reply.error());
  return reply_json(*reply);
}

}  // namespace corvane::app
