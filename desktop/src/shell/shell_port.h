// The shell port: what the desktop asks of its window host. The application
// hands the host its managed states, a command handler, window-event hooks
// and a setup hook (AppBuilder); the host delivers page commands with a
// one-answer reply handle, sends named window events to the page, evaluates
// scripts in a window and reports window events. Two hosts implement it: the
// GTK/WebKit window (gtk_host.h) and a headless host that tests drive
// directly (headless_host.h).
//
// Thread rules. Managed states are registered before the host runs and are
// read-only afterwards, so lookups need no lock. AppHandle, Reply and
// everything reached through them may be used from any thread; the host
// carries the work over to its own thread (one FIFO queue on the GTK host, so
// the page sees replies and events in the order they were sent). The command
// handler, the window-event hooks and the setup hook run on the host's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <variant>
#include <vector>

#include "base/json.h"

namespace corvane::shell {

using fw::json;

// The label of the application's one window.
inline constexpr std::string_view kMainWindow = "main";

// The shell's own rejection texts; they name the command and the parameter.
std::string command_not_found_text(std::string_view command);
std::string state_not_managed_text(std::string_view command, std::string_view param);
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);
// Given to a call whose last reply handle was dropped unanswered.
inline constexpr std::string_view kReplyDropped = "the command ended without a reply";
// Given to a call still unanswered when its window closes.
inline constexpr std::string_view kWindowClosed = "the window closed before the command answered";

// The answer channel of one page call: exactly one answer reaches the page.
// Copies share one state; the first resolve or reject wins, later ones are
// ignored (and give false). When the last copy goes away unanswered, the call
// is rejected with kReplyDropped. Thread-safe.
class Reply {
 public:
  // ok: resolve with value; !ok: reject with value (a JSON string holding the
  // error text). Called once, on whatever thread answers.
  using Deliver = std::function<void(bool ok, json value)>;

  Reply() = default;  // an empty handle: answers go nowhere
  explicit Reply(Deliver deliver);

  bool resolve(json value) const;
  bool reject(std::string text) const;
  bool answered() const;

 private:
  friend class App;  // keeps a weak handle on every delivered call
  struct State;
  std::shared_ptr<State> state_;
};

// A page payload that was not JSON: raw bytes.
struct RawBytes {
  std::string bytes;
};

// One command call as the host delivers it.
struct CommandCall {
  std::string name;
  // The argument object; JSON null when the page sent no arguments.
  std::variant<json, RawBytes> payload = json();
  Reply reply;
};

// Window events the hooks hear about. A hook cannot hold a close back.
// PageReloaded: the window's page is being loaded again after its web process
// ended; what the page showed is gone, and it starts afresh.
enum class WindowEventKind : std::uint8_t {
  CloseRequested,
  Destroyed,
  Focused,
  Resized,
  PageReloaded,
  Other
};
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
};

// Values kept for the commands, one per type.
class ManagedStates {
 public:
  // false (and nothing changes) when a value of this type is registered already.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    return put(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  // The registered value, or null.
  template <typename T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }

 private:
  bool put(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find(std::type_index type) const;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// What a host does for the application. Every operation may be called from
// any thread and must not block on the host's own thread.
class Host {
 public:
  virtual ~Host() = default;
  // Sends the event, payload given as JSON text, to the page of every window.
  virtual std::expected<void, std::string> emit_to_windows(std::string_view event,
                                                           std::string_view payload_json) = 0;
  // Evaluates the script in the page of the window; the result is dropped.
  // Fails when there is no such window.
  virtual std::expected<void, std::string> eval(std::string_view window, std::string script) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Closes the window as the user would: the window-event hooks hear the
  // close request first. Nothing happens when there is no such window.
  virtual void request_close(std::string_view window) = 0;
};

class App;

// The application handle: a cheap shared handle that commands, sinks and
// self-test threads hold. A default-constructed handle is empty.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<App> app) : app_(std::move(app)) {}
  explicit operator bool() const { return app_ != nullptr; }

  // The managed value of type T, or null.
  template <typename T>
  std::shared_ptr<T> state() const;

  // Sends a window event to every window and to every in-program listener.
  // Fails with the host's error text ("no window host" once the host is gone).
  std::expected<void, std::string> emit(std::string_view event, const json& payload) const;
  std::expected<void, std::string> emit_json_text(std::string_view event,
                                                  std::string_view payload_json) const;

  // Evaluates script in the window labelled `window` (kMainWindow).
  std::expected<void, std::string> eval(std::string_view window, std::string script) const;
  bool has_window(std::string_view label) const;
  void close_window(std::string_view label) const;

  // In-program listeners of window events (the payload as JSON text). They
  // run on the emitting thread, after the event was handed to the host.
  using Listener = std::function<void(std::string_view event, std::string_view payload_json)>;
  std::uint64_t listen(std::string event, Listener fn) const;
  void unlisten(std::uint64_t id) const;

  const std::shared_ptr<App>& app() const { return app_; }

 private:
  std::shared_ptr<App> app_;
};

// Handles one command call. Gives true when it took the call over (it then
// owns call.reply and answers it, now or later); false leaves the call as it
// was and the shell rejects it with command_not_found_text.
using CommandHandler = std::function<bool(const AppHandle& app, CommandCall& call)>;
// Runs once on the host's thread after the window "main" exists. An error
// ends the application.
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle& app)>;
// Runs on the host's thread for every event of every window.
using WindowEventHook =
    std::function<void(const AppHandle& app, std::string_view window, const WindowEvent& event)>;

// What the application gives the host, in the order start-up fills it.
class AppBuilder {
 public:
  // Refused (false) for a second value of the same type.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    return states_.manage<T>(std::move(value));
  }
  AppBuilder& on_window_event(WindowEventHook hook);
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& setup(SetupHook hook);

 private:
  friend class App;
  ManagedStates states_;
  std::vector<WindowEventHook> window_hooks_;
  CommandHandler handler_;
  SetupHook setup_;
};

// The running application as both hosts share it: the states and hooks of
// the builder and the link to the host. Hosts create it with make and detach
// it when they end.
class App : public std::enable_shared_from_this<App> {
 public:
  static std::shared_ptr<App> make(AppBuilder builder);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() { return AppHandle(shared_from_this()); }
  const ManagedStates& states() const { return states_; }

  // Host side. attach before the first delivery; detach when the host ends
  // (later emits and evals fail, replies go nowhere).
  void attach(std::shared_ptr<Host> host);
  void detach();
  std::shared_ptr<Host> host() const;

  // Hands the call to the command handler; rejects it as not found when the
  // handler does not take it (or there is none).
  void deliver_command(CommandCall call);
  // Runs the window-event hooks. A close request (after the hooks) and the
  // window's end reject every delivered call still unanswered with
  // kWindowClosed, so no page call is left without a text.
  void window_event(std::string_view window, const WindowEvent& event);
  std::expected<void, std::string> run_setup();

  // Listener table (AppHandle::listen / emit).
  std::uint64_t add_listener(std::string event, AppHandle::Listener fn);
  void remove_listener(std::uint64_t id);
  void notify_listeners(std::string_view event, std::string_view payload_json);

 private:
  explicit App(AppBuilder builder);

  const ManagedStates states_;
  const std::vector<WindowEventHook> window_hooks_;
  const CommandHandler handler_;
  const SetupHook setup_;

  mutable std::mutex mu_;  // guards host_, listeners_ and open_calls_
  std::shared_ptr<Host> host_;
  // Delivered calls, held weakly (a dropped call still gets kReplyDropped);
  // answered and gone ones are pruned at each delivery.
  std::vector<std::weak_ptr<Reply::State>> open_calls_;
  void reject_open_calls(std::string_view text);
  struct ListenerEntry {
    std::uint64_t id;
    std::string event;
    std::shared_ptr<AppHandle::Listener> fn;
  };
  std::vector<ListenerEntry> listeners_;
  std::uint64_t next_listener_ = 1;
};

template <typename T>
std::shared_ptr<T> AppHandle::state() const {
  return app_ ? app_->states().get<T>() : nullptr;
}

}  // namespace corvane::shell
