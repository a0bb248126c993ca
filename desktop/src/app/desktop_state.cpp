/*
 * Moves the values assembled at start-up from their init record into a new shared state, and
 * returns the compiled-in key prefix and addresses as strings.
 */
#include "app/desktop_state.h"

#include "agent_loop/runtime.h"

namespace corvane::app {

std::string built_in_key_prefix() { return CV_HOSTED_KEY_PREFIX; }
std::string built_in_key_page_host() { return CV_KEY_PAGE_HOST; }
std::string built_in_web_app_origin() { return CV_WEB_APP_ORIGIN; }

std::shared_ptr<DesktopState> make_desktop_state(DesktopStateInit init) {
  auto state = std::make_shared<DesktopState>();
  // Only the pointer moves, so the flag set below reaches whoever else holds this runtime; a null
  // runtime is accepted and skips it.
  state->runtime = std::move(init.runtime);
  // Before the runtime is shared: its settings are read-only afterwards.
  if (state->runtime) state->runtime->settings.cannot_ask = true;
  state->api_base = std::move(init.api_base);
  state->default_model = std::move(init.default_model);
  state->api_key.set(std::move(init.api_key));
  state->model.set(std::move(init.model));
  state->custom_providers.set(std::move(init.custom_providers));
  state->start_notices.set(std::move(init.start_notices));
  state->settings = std::move(init.settings);
  return state;
}

}  // namespace corvane::app
