// The model list command: the local catalogue models, the hosted service's
// models (or two built-in tiers when it cannot be asked) and the custom
// providers, as the page's model selector offers them.
//
// Thread rules: runs as a task; the node lock and the custom-provider lock
// are each held only while their part is built, never across the request.
#pragma once

#include <memory>
#include <string>

#include "app/desktop_state.h"
#include "app/dispatcher.h"
#include "node/state.h"
#include "base/json.h"


namespace corvane::app {

// {"data": [vane-lite (edge-first), vane-pro (flagship)]}: the hosted list
// when the service cannot be asked or refuses.
fw::json cloud_fallback_models();

// One node-status model object as a selector entry: "downloaded", "id"
// ("local:" + catalogue id), "name", "size_mb", "tier" (null when missing).
fw::json local_model_to_json(const fw::json& model);

// The hosted list: GET <api_base without trailing "/">/models, no
// credentials, within `timeout`; the parsed body on a 2xx answer, {"data": []}
// when that body is not JSON, the fallback otherwise.
fw::json fetch_cloud_models(const std::string& api_base, Millis timeout);

CommandResult get_models(const std::shared_ptr<DesktopState>& state, const node::SharedNode& ns);

}  // namespace corvane::app
