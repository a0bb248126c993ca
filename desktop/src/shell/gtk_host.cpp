#include "shell/gtk_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "shell/page_message.h"

namespace corvane::shell {

bool is_page_uri(std::string_view uri, std::string_view page_address) {
  if (!uri.starts_with(page_address)) return false;
  uri.remove_prefix(page_address.size());
  return uri.empty() || uri.front() == '#';
}

namespace {

constexpr std::string_view kHostEnded = "the window host has ended";
constexpr std::string_view kForeignSender = "refused: the call did not come from the program's page";

// What ended the page's web process, for the log.
const char* termination_cause(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended on request";
  }
  return "ended";
}

bool is_web_uri(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://");
}

bool is_navigation_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      return true;
    default:
      return false;
  }
}

// Drops the navigation entries of the web view's own menu; the editing ones (cut, copy,
// paste, select all…) stay. A reload would start the page afresh while the program's turn runs
// on, and the page has no history to go back or forward in.
void drop_navigation_entries(WebKitContextMenu* menu) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (is_navigation_action(webkit_context_menu_item_get_stock_action(item)))
      webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
}

// Everything the GTK thread owns, plus the queue other threads feed.
struct GtkHost final : Host, std::enable_shared_from_this<GtkHost> {
  // ---- queue (any thread) ----
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  bool scheduled = false;  // an idle call of drain is pending (idle_source)
  guint idle_source = 0;
  bool ended = false;

  // ---- GTK thread only ----
  std::shared_ptr<App> app;
  AppContext ctx;
  GtkHostSettings settings;
  std::string page;  // the page's address, the one document the bridge is for
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> window_alive{false};
  std::expected<void, std::string> outcome;
  int ending_signal = 0;  // the signal that closed the window, if one did
  // Scripts (event deliveries, evaluations) that come while the page loads:
  // evaluated then, they would run in a document that is about to be
  // replaced and be lost. They run in order once the load finishes. Once the
  // web process has ended for good they are dropped.
  enum class PageState : std::uint8_t { Loading, Loaded, Ended };
  PageState page_state = PageState::Loading;
  std::vector<std::string> held_scripts;
  // When the page was last loaded again after its web process ended.
  std::optional<std::chrono::steady_clock::time_point> reloaded_at;

  // Runs fn on the GTK thread, after everything posted before it.
  bool post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (ended) return false;
    queue.push_back(std::move(fn));
    if (!scheduled) {
      scheduled = true;
      idle_source = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkHost::drain, this, nullptr);
    }
    return true;
  }

  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<GtkHost*>(self_ptr);
    {
      std::lock_guard lock(self->mu);
      self->scheduled = false;
    }
    self->run_queued();
    return G_SOURCE_REMOVE;
  }

  // Runs what is queued now, in order (GTK thread).
  void run_queued() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(queue);
    }
    for (auto& fn : batch) fn();
  }

  // After the loop: stops taking work and runs what was queued (answers
  // reach their calls), leaves no idle call behind, and answers every call
  // still open with a text instead of releasing it unanswered.
  void end() {
    guint idle = 0;
    {
      std::lock_guard lock(mu);
      ended = true;
      if (scheduled) idle = idle_source;
      scheduled = false;
    }
    if (idle != 0) g_source_remove(idle);
    run_queued();
    for (auto& [id, entry] : pending)
      entry->answer(reply_text(false, json(std::string(kWindowClosed))));
    pending.clear();  // their WebKit objects are released here, on this thread
  }

  std::expected<void, std::string> emit_to_windows(std::string_view event,
                                                   std::string_view payload_json) override {
    std::string script = event_delivery_script(event, payload_json);
    if (!post([this, script = std::move(script)] { run_script(script); }))
      return std::unexpected(std::string(kHostEnded));
    return {};
  }

  std::expected<void, std::string> eval(std::string_view label, std::string script) override {
    if (!has_window(label)) return std::unexpected("no window " + std::string(label));
    if (!post([this, script = std::move(script)] { run_script(script); }))
      return std::unexpected(std::string(kHostEnded));
    return {};
  }

  bool has_window(std::string_view label) const override {
    return label == ctx.window.label && window_alive.load();
  }

  void request_close(std::string_view label) override {
    if (!has_window(label)) return;
    post([this] { close_now(); });
  }

  // As the window manager's close button does: delete-event, then destroy.
  void close_now() {
    if (!window) return;
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    ev->any.send_event = TRUE;
    gboolean stop = FALSE;
    g_signal_emit_by_name(window, "delete-event", ev, &stop);
    gdk_event_free(ev);
    if (!stop && window) gtk_widget_destroy(window);
  }

  // ---- ending signals ----

  // The handler glib installs only wakes the loop; this runs on it.
  struct SignalRoute {
    std::weak_ptr<GtkHost> host;  // expired once run_gtk_host has returned
    int signal;
  };
  static gboolean on_signal(gpointer route_ptr) {
    auto* route = static_cast<SignalRoute*>(route_ptr);
    if (auto host = route->host.lock()) {
      if (host->ending_signal == 0) host->ending_signal = route->signal;
      host->close_now();
    }
    // Kept: a later one is then taken here too, not by the default action.
    return G_SOURCE_CONTINUE;
  }
  void catch_ending_signals() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add_full(G_PRIORITY_HIGH, sig, &GtkHost::on_signal,
                             new SignalRoute{weak_from_this(), sig},
                             [](gpointer p) { delete static_cast<SignalRoute*>(p); });
    }
  }

  void run_script(const std::string& script) {
    if (!view || page_state == PageState::Ended) return;
    if (page_state == PageState::Loading) {
      held_scripts.push_back(script);
      return;
    }
    // Only the program's page hears events and runs evaluations.
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !is_page_uri(uri, page)) return;
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // The one address the host loads.
  void load_page() {
    page_state = PageState::Loading;
    webkit_web_view_load_uri(view, page.c_str());
  }

  // ---- commands ----

  struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    void answer(const std::string& text) const {
      JSCValue* v = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    }
  };
  // Calls waiting for their answer; GTK thread only (WebKit objects are
  // released on that thread, also when the host ends with calls unanswered).
  std::map<std::uint64_t, std::unique_ptr<PendingReply>> pending;
  std::uint64_t next_pending = 1;

  void answer_pending(std::uint64_t id, const std::string& text) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    it->second->answer(text);
    pending.erase(it);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<GtkHost*>(self_ptr);
    auto entry = std::make_unique<PendingReply>(
        webkit_script_message_reply_ref(reply),
        JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));

    const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    if (!uri || !is_page_uri(uri, self->page)) {
      entry->answer(reply_text(false, json(std::string(kForeignSender))));
      return TRUE;
    }
    CommandCall call;
    if (!parse_message(value, call)) {
      entry->answer(reply_text(false, json(std::string(kBadMessage))));
      return TRUE;
    }
    auto id = self->next_pending++;
    self->pending.emplace(id, std::move(entry));
    std::weak_ptr<GtkHost> weak = self->weak_from_this();
    call.reply = Reply([weak, id](bool ok, json v) {
      auto host = weak.lock();
      if (!host) return;
      auto text = reply_text(ok, v);
      host->post([weak, id, text = std::move(text)] {
        if (auto h = weak.lock()) h->answer_pending(id, text);
      });
    });
    self->app->deliver_command(std::move(call));
    return TRUE;
  }

  static bool parse_message(JSCValue* value, CommandCall& call) {
    if (!jsc_value_is_string(value)) return false;
    char* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    g_free(raw);
    return parse_command_message(text, call);
  }

  // ---- page assets ----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkHost*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto bytes = load_asset(self->ctx.assets, path ? path : "");
    if (!bytes) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto size = static_cast<gint64>(bytes->size());
    GBytes* gb = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
    std::string_view p(path);
    const char* mime = p.ends_with(".html") ? "text/html; charset=utf-8" : "application/octet-stream";
    webkit_uri_scheme_request_finish(request, stream, size, mime);
    g_object_unref(stream);
    g_bytes_unref(gb);
  }

  // ---- navigation ----

  static void open_outside(const char* uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
      if (err) g_error_free(err);
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self_ptr) {
    auto* self = static_cast<GtkHost*>(self_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(req);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri, self->page)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    bool clicked = webkit_navigation_action_get_navigation_type(action) ==
                   WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    bool gesture = webkit_navigation_action_is_user_gesture(action);
    if (is_web_uri(uri) && (clicked || gesture)) open_outside(uri.c_str());
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkHost*>(self_ptr);
    if (event != WEBKIT_LOAD_FINISHED || self->page_state != PageState::Loading) return;
    self->page_state = PageState::Loaded;
    for (const auto& script : std::exchange(self->held_scripts, {})) self->run_script(script);
  }

  // ---- drops ----

  // A drag from outside the page: another program's, or another widget's.
  static bool dragged_in(GtkWidget* view, GdkDragContext* context) {
    return gtk_drag_get_source_widget(context) != view;
  }

  // These run before the web view's own drop handling and end the signal for
  // what is dragged in, so the web view never sees it: the drop is refused.
  static gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time,
                                 gpointer) {
    if (!dragged_in(view, context)) return FALSE;
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  static gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time,
                               gpointer) {
    if (!dragged_in(view, context)) return FALSE;
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  static void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
    if (dragged_in(view, context)) g_signal_stop_emission_by_name(view, "drag-leave");
  }
  static void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint,
                                    GtkSelectionData*, guint, guint, gpointer) {
    if (dragged_in(view, context)) g_signal_stop_emission_by_name(view, "drag-data-received");
  }

  // ---- the web process ----

  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason,
                                        gpointer self_ptr) {
    auto* self = static_cast<GtkHost*>(self_ptr);
    if (view != self->view) return;
    const auto now = std::chrono::steady_clock::now();
    if (self->reloaded_at && now - *self->reloaded_at < self->settings.reload_settle) {
      auto after = std::chrono::duration_cast<std::chrono::milliseconds>(now - *self->reloaded_at);
      fw::log::error(fw::log::kDesktop,
                     "[shell] the page's web process {} again {} ms after the page was loaded "
                     "again; not loading it again",
                     termination_cause(reason), after.count());
      self->page_state = PageState::Ended;
      self->held_scripts.clear();
      return;
    }
    fw::log::warn(fw::log::kDesktop, "[shell] the page's web process {}; loading the page again",
                  termination_cause(reason));
    self->reloaded_at.emplace(now);
    // Before the load: the page starts afresh, and the hooks make the
    // program's state match it before the page can send anything.
    self->app->window_event(self->ctx.window.label, {WindowEventKind::PageReloaded});
    // Scripts held for a load that had not finished stay held for this one.
    self->load_page();
  }

  // The web view's menu without its navigation entries; none at all when nothing is left.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    drop_navigation_entries(menu);
    return webkit_context_menu_get_n_items(menu) == 0;
  }

  // ---- window ----

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkHost*>(self_ptr);
    self->app->window_event(self->ctx.window.label, {WindowEventKind::CloseRequested});
    // The close rejected the calls still open: their texts reach the page
    // while it is still there.
    self->run_queued();
    return FALSE;  // the window closes as usual
  }

  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkHost*>(self_ptr);
    self->window_alive = false;
    self->view = nullptr;
    self->window = nullptr;
    self->app->window_event(self->ctx.window.label, {WindowEventKind::Destroyed});
    gtk_main_quit();
  }

  static gboolean on_focus(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkHost*>(self_ptr);
    self->app->window_event(self->ctx.window.label, {WindowEventKind::Focused});
    return FALSE;
  }

  static gboolean run_setup(gpointer self_ptr) {
    auto* self = static_cast<GtkHost*>(self_ptr);
    auto r = self->app->run_setup();
    if (!r) {
      self->outcome = std::unexpected("setup hook failed: " + r.error());
      if (self->window) gtk_widget_destroy(self->window);
    }
    return G_SOURCE_REMOVE;
  }

  void build_window() {
    const auto& w = ctx.window;
    page = page_address(w);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The page's ground from the first frame: of the window (the theme's is light) here, of
    // the web view (white by default) below.
    GtkCssProvider* css = gtk_css_provider_new();
    std::string ground = "window { background-color: rgb(" + std::to_string(w.background.r) + "," +
                         std::to_string(w.background.g) + "," + std::to_string(w.background.b) +
                         "); }";
    gtk_css_provider_load_from_data(css, ground.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(w.width),
                                static_cast<int>(w.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(w.min_width);
    hints.min_height = static_cast<int>(w.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), w.closable);

    GBytes* px = g_bytes_new(ctx.icon.rgba.data(), ctx.icon.rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, WindowIcon::kSize,
                                                WindowIcon::kSize, WindowIcon::kSize * 4);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    g_bytes_unref(px);

    WebKitWebContext* web = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web, std::string(kPageScheme).c_str(),
                                           &GtkHost::on_scheme_request, this, nullptr);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const char* allow[] = {page.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        ctx.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    std::string handler(kBridgeHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler.c_str(),
                                                                           nullptr);
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&GtkHost::on_message), this);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                        "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_object_unref(web);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, w.javascript);
    webkit_settings_set_enable_developer_extras(settings, w.developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&GtkHost::on_context_menu), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkHost::on_load_changed), this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(&GtkHost::on_web_process_terminated), this);
    g_signal_connect(view, "drag-motion", G_CALLBACK(&GtkHost::on_drag_motion), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(&GtkHost::on_drag_drop), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(&GtkHost::on_drag_leave), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&GtkHost::on_drag_data_received), this);
    const GdkRGBA view_ground{w.background.r / 255.0, w.background.g / 255.0,
                              w.background.b / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &view_ground);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkHost::on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkHost::on_destroy), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkHost::on_focus), this);

    load_page();
    if (w.visible) gtk_widget_show_all(window);
    window_alive = true;
  }
};

}  // namespace

std::expected<HostEnd, std::string> run_gtk_host(AppBuilder builder, AppContext context,
                                                 GtkHostSettings settings) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open display"));
  auto host = std::make_shared<GtkHost>();
  host->ctx = std::move(context);
  host->settings = settings;
  host->app = App::make(std::move(builder));
  host->app->attach(host);
  host->build_window();
  host->catch_ending_signals();
  g_idle_add(&GtkHost::run_setup, host.get());
  gtk_main();
  host->end();
  host->app->detach();
  if (!host->outcome) return std::unexpected(host->outcome.error());
  return HostEnd{.signal = host->ending_signal};
}

}  // namespace corvane::shell
