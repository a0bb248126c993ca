// Sign-in and account commands against the hosted service: account_login
// (login, then a hosted key named "desktop" stored like save_api_key),
// get_balance (hosted key) and get_earnings (login token). Each call builds
// its own client; every request has its whole-exchange limit from the
// state's settings. Nothing here is logged.
//
// Thread rules: run as tasks; each DesktopState lock is held only to copy or
// replace its text, never across a request.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_state.h"
#include "app/dispatcher.h"
#include "base/http.h"
#include "base/json.h"

namespace corvane::app {

inline constexpr std::string_view kLoginFailed = "login failed";
inline constexpr std::string_view kNoApiKey = "no API key configured";
inline constexpr std::string_view kSignInFirst = "sign in first";
// "balance query failed: HTTP {}" with "401 Unauthorized" and the like.
std::string balance_failed_text(int status);

// Shared by the hosted-service commands: a request with the whole-exchange
// limit, "Authorization: Bearer <credential>" when `bearer` is set, and a
// compact JSON body when `body` is set.
fw::http::Request hosted_request(std::string method, std::string url, Millis timeout,
                                 const std::optional<std::string>& bearer,
                                 const std::optional<fw::json>& body = std::nullopt);
// Sends it; failures give the client's text.
std::expected<fw::http::Response, std::string> send_hosted(const fw::http::Request& request);
// The reply body as JSON, or the decoding text.
std::expected<fw::json, std::string> reply_json(const fw::http::Response& response);

CommandResult account_login(const std::shared_ptr<DesktopState>& state, const std::string& email,
                            const std::string& password);
CommandResult get_balance(const std::shared_ptr<DesktopState>& state);
CommandResult get_earnings(const std::shared_ptr<DesktopState>& state);

}  // namespace corvane::app
