/*
 * Routes traffic between the application and whichever host is attached. A command call enters
 * App::deliver_command, goes to the single handler and is answered through its Reply, whose shared
 * State lets just one answer through. Events and scripts leave through AppHandle, which asks App
 * for the current host on each call, so windows are reached only between attach and detach. App's
 * mutex guards the host, the open calls and the listeners; handler and hooks are set at
 * construction and read without it.
 */
#include "shell/shell_port.h"

#include <fmt/format.h>

namespace corvane::shell {

std::string command_not_found_text(std::string_view command) {
  return fmt::format("command {} not found", command);
}

std::string state_not_managed_text(std::string_view command, std::string_view param) {
  return fmt::format("state not managed for parameter `{}` of command {}", param, command);
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// ---- Reply ----

struct Reply::State {
  Deliver deliver;
  std::atomic<bool> answered{false};

  bool answer(bool ok, json value) {
    // The exchange picks one winner when threads race: if a window close rejects first, a later
    // resolve gets false and its value is dropped.
    if (answered.exchange(true)) return false;
    if (deliver) deliver(ok, std::move(value));
    return true;
  }
  // When the last Reply copy goes away unanswered, the caller still gets an error, so a handler
  // that forgets its reply does not leave the call pending.
  ~State() {
    if (!answered.load() && deliver) deliver(false, json(std::string(kReplyDropped)));
  }
};

Reply::Reply(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

bool Reply::resolve(json value) const {
  return state_ ? state_->answer(true, std::move(value)) : false;
}

bool Reply::reject(std::string text) const {
  return state_ ? state_->answer(false, json(std::move(text))) : false;
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

// ---- ManagedStates ----

bool ManagedStates::put(std::type_index type, std::shared_ptr<void> value) {
  // emplace keeps the first value: a second put of the same type returns false and leaves the
  // stored one in place.
  return values_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> ManagedStates::find(std::type_index type) const {
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

// ---- AppBuilder ----

AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
  window_hooks_.push_back(std::move(hook));
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

// ---- App ----

App::App(AppBuilder builder)
    : states_(std::move(builder.states_)),
      window_hooks_(std::move(builder.window_hooks_)),
      handler_(std::move(builder.handler_)),
      setup_(std::move(builder.setup_)) {}

std::shared_ptr<App> App::make(AppBuilder builder) {
  return std::shared_ptr<App>(new App(std::move(builder)));
}

void App::attach(std::shared_ptr<Host> host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}

void App::detach() {
  // Declared outside the locked block, so if this was the last reference, the host's destructor
  // runs after mu_ is released.
  std::shared_ptr<Host> old;
  {
    std::lock_guard lock(mu_);
    old.swap(host_);
  }
}

std::shared_ptr<Host> App::host() const {
  std::lock_guard lock(mu_);
  return host_;
}

void App::deliver_command(CommandCall call) {
  if (call.reply.state_) {
    std::lock_guard lock(mu_);
    // Answered and dropped calls are pruned at each delivery, so they do not pile up. The entries
    // are weak because a strong one would keep State alive and hold back its dropped-reply answer.
    std::erase_if(open_calls_, [](const std::weak_ptr<Reply::State>& w) {
      auto s = w.lock();
      return !s || s->answered.load();
    });
    // Listed before the handler runs, so a window close during the call can already reject it.
    open_calls_.push_back(call.reply.state_);
  }
  auto self = handle();
  if (handler_ && handler_(self, call)) return;
  // A handler that answered and still returned false is not overruled: this reject finds the reply
  // answered and does nothing.
  call.reply.reject(command_not_found_text(call.name));
}

void App::window_event(std::string_view window, const WindowEvent& event) {
  auto self = handle();
  // Hooks run first, in the order they were added, so one of them can still answer an open call
  // before the rest are rejected.
  for (const auto& hook : window_hooks_) hook(self, window, event);
  if (event.kind == WindowEventKind::CloseRequested || event.kind == WindowEventKind::Destroyed) {
    reject_open_calls(kWindowClosed);
  }
}

void App::reject_open_calls(std::string_view text) {
  std::vector<std::shared_ptr<Reply::State>> open;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : open_calls_) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
    open_calls_.clear();
  }
  // Outside the lock: an answer goes to the host, which may call back in.
  for (const auto& s : open) s->answer(false, json(std::string(text)));
}

std::expected<void, std::string> App::run_setup() {
  if (!setup_) return {};
  return setup_(handle());
}

std::uint64_t App::add_listener(std::string event, AppHandle::Listener fn) {
  std::lock_guard lock(mu_);
  auto id = next_listener_++;
  listeners_.push_back({id, std::move(event), std::make_shared<AppHandle::Listener>(std::move(fn))});
  return id;
}

void App::remove_listener(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [id](const ListenerEntry& e) { return e.id == id; });
}

void App::notify_listeners(std::string_view event, std::string_view payload_json) {
  // Holds shared pointers, so a listener removed during the round stays alive and may still be
  // called once.
  std::vector<std::shared_ptr<AppHandle::Listener>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : listeners_)
      if (e.event == event) targets.push_back(e.fn);
  }
  // Outside the lock: a listener may emit or unlisten.
  for (const auto& fn : targets) (*fn)(event, payload_json);
}

// ---- AppHandle ----

namespace {
constexpr std::string_view kNoHost = "no window host";
}

std::expected<void, std::string> AppHandle::emit(std::string_view event,
                                                 const json& payload) const {
  return emit_json_text(event, fw::dump_json(payload));
}

std::expected<void, std::string> AppHandle::emit_json_text(std::string_view event,
                                                           std::string_view payload_json) const {
  if (!app_) return std::unexpected(std::string(kNoHost));
  std::expected<void, std::string> result;
  if (auto host = app_->host()) {
    result = host->emit_to_windows(event, payload_json);
  } else {
    result = std::unexpected(std::string(kNoHost));
  }
  // Listeners inside the program hear the event even when the host failed or is absent; the result
  // speaks for the window side alone.
  app_->notify_listeners(event, payload_json);
  return result;
}

std::expected<void, std::string> AppHandle::eval(std::string_view window,
                                                 std::string script) const {
  auto host = app_ ? app_->host() : nullptr;
  if (!host) return std::unexpected(std::string(kNoHost));
  return host->eval(window, std::move(script));
}

bool AppHandle::has_window(std::string_view label) const {
  auto host = app_ ? app_->host() : nullptr;
  return host && host->has_window(label);
}

void AppHandle::close_window(std::string_view label) const {
  if (auto host = app_ ? app_->host() : nullptr) host->request_close(label);
}

// Without an app nothing is registered and the id is 0.
std::uint64_t AppHandle::listen(std::string event, Listener fn) const {
  return app_ ? app_->add_listener(std::move(event), std::move(fn)) : 0;
}

void AppHandle::unlisten(std::uint64_t id) const {
  if (app_) app_->remove_listener(id);
}

}  // namespace corvane::shell
