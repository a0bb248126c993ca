/*
 * Gathers three model lists into one reply: the node's models reshaped one by one, the hosted list
 * as the service sent it, and the custom providers. get_models takes the node's status before it
 * starts the request, so the slow step works on no node data. A failed request never rejects the
 * command, because fetch_cloud_models puts a substitute list in its place.
 */
#include "app/model_commands.h"

#include <utility>

#include "app/custom_providers.h"
#include "base/cancel.h"
#include "base/http.h"
#include "base/wait.h"
#include "node/state.h"

namespace corvane::app {

namespace {

// A value that is not an object also gives null, so an odd model still yields an entry with its
// full set of keys.
fw::json member_or_null(const fw::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? fw::json(nullptr) : *it;
}

}  // namespace

fw::json cloud_fallback_models() {
  return {{"data", fw::json::array({{{"id", "vane-lite"}, {"name", "vane-lite (edge-first)"}},
                                   {{"id", "vane-pro"}, {"name", "vane-pro (flagship)"}}})}};
}

fw::json local_model_to_json(const fw::json& model) {
  const fw::json id = member_or_null(model, "id");
  // An id "m1" gives "local:m1" with name "m1". An id that is not a string leaves the bare prefix,
  // while "name" carries it unchanged.
  return {{"downloaded", member_or_null(model, "downloaded")},
          {"id", "local:" + (id.is_string() ? id.get<std::string>() : std::string())},
          {"name", id},
          {"size_mb", member_or_null(model, "size_mb")},
          {"tier", member_or_null(model, "tier")}};
}

fw::json fetch_cloud_models(const std::string& api_base, Millis timeout) {
  std::string_view base = api_base;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  fw::http::Request request;
  request.url = std::string(base) + "/models";
  request.total_timeout = timeout;
  const auto token = fw::CancelToken::none();
  // The stream separates a request that failed (fallback) from a body that
  // could not be read in time (an empty list).
  auto stream = fw::http::Stream::open(request, token);
  if (!stream || (*stream)->status() < 200 || (*stream)->status() > 299) {
    return cloud_fallback_models();
  }
  // This deadline counts from here, not from the opening of the request.
  auto body = (*stream)->read_all(fw::deadline_in(timeout), token);
  if (!body) return {{"data", fw::json::array()}};
  auto value = fw::parse_json(*body);
  if (!value) return {{"data", fw::json::array()}};
  // Any valid JSON is passed on; its shape is not checked here.
  return std::move(*value);
}

CommandResult get_models(const std::shared_ptr<DesktopState>& state, const node::SharedNode& ns) {
  fw::json local = fw::json::array();
  const fw::json status = node::node_status_json(ns);
  if (auto models = status.find("models"); models != status.end() && models->is_array()) {
    for (const auto& m : *models) local.push_back(local_model_to_json(m));
  }
  fw::json cloud = fetch_cloud_models(state->api_base, state->settings.models_timeout);
  fw::json custom = fw::json::array();
  for (auto& entry : custom_providers_json(*state)) custom.push_back(std::move(entry));
  return fw::json{{"cloud", std::move(cloud)}, {"custom", std::move(custom)}, {"local", std::move(local)}};
}

}  // namespace corvane::app
