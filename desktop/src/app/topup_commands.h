// Top-up commands: topup_create places a USDT order for an amount in US
// dollars, topup_status asks for one order's state; both at the web
// application's origin (settings.web_app_origin) with the login token.
//
// Thread rules: run as tasks; locks are held only to copy a text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/desktop_state.h"
#include "app/dispatcher.h"

namespace corvane::app {

inline constexpr std::string_view kOrderFailed = "order failed";

CommandResult topup_create(const std::shared_ptr<DesktopState>& state, double amount_usd);
CommandResult topup_status(const std::shared_ptr<DesktopState>& state,
                           const std::string& order_id);

}  // namespace corvane::app
