// Drags a link onto another window the way a user does, with real pointer
// input through the X server (XTest) on the display DISPLAY names. It opens a
// small window of its own at the right edge of the screen that offers the
// link as any drag source does (text/uri-list, _NETSCAPE_URL, text/plain),
// presses the first button on it, moves to the given point, waits there until
// the target accepts the drop or `hold-ms` has passed, and releases.
//
// x_drag_source [--drop] <uri> <x> <y> [hold-ms]   (x, y: root coordinates; hold 4000)
//   --drop: drops even when the target has not accepted the drag (sends the
//   drop itself before releasing, as a source that ignores the target's
//   answer would), so what the target does with a drop it refused is seen.
// x_drag_source --pointer <from-x> <from-y> <x> <y>
//   only the pointer: presses at the first point, moves to the second (a drag
//   within another program's window, if it starts one there), rests there two
//   seconds (moving a pixel to and fro, so a drag that began late still hears
//   where it is) and releases; prints {"done":true}.
//
// Prints one JSON line: {"began":…,"over_target":…,"accepted":…,"data_asked":…,
// "dropped":…,"drop_answered":…,"failed":…} (over_target: the pointer was over
// a window that takes drops when it was released; accepted: that window had
// accepted the drop; dropped: the drop was sent anyway (--drop);
// drop_answered: the target said it had finished with that drop; failed:
// GTK's drag result when the drop did not happen, else ""). Exits 0 when the
// drag ran to its end, 1 when it never began, 2 on a usage or display error,
// 3 when it did not end in time.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kWidth = 160, kHeight = 120;
constexpr int kSteps = 30;
constexpr guint kStepMs = 20;

enum Target : guint { kUriList, kNetscapeUrl, kText };

struct Drag {
  bool pointer_only = false;
  bool drop_anyway = false;
  std::string uri;
  int to_x = 0, to_y = 0;
  int hold_ms = 4000;
  Display* x = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GdkDragContext* context = nullptr;
  int from_x = 0, from_y = 0;
  int step = 0;
  int held_ms = 0;
  bool began = false, over_target = false, accepted = false;
  bool dropped = false, drop_answered = false;
  int answer_wait_ms = 0;
  int data_asked = 0;
  std::string failed;
};

void move_to(Drag& d, int x, int y) {
  XTestFakeMotionEvent(d.x, -1, x, y, CurrentTime);
  XFlush(d.x);
}

void button(Drag& d, bool down) {
  XTestFakeButtonEvent(d.x, 1, down ? True : False, CurrentTime);
  XFlush(d.x);
}

void finish(Drag& d, int code) {
  std::printf(
      "{\"began\":%s,\"over_target\":%s,\"accepted\":%s,\"data_asked\":%d,\"dropped\":%s,"
      "\"drop_answered\":%s,\"failed\":\"%s\"}\n",
      d.began ? "true" : "false", d.over_target ? "true" : "false", d.accepted ? "true" : "false",
      d.data_asked, d.dropped ? "true" : "false", d.drop_answered ? "true" : "false",
      d.failed.c_str());
  std::fflush(stdout);
  std::exit(code);
}

gboolean release_pointer(gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  button(d, false);
  XSync(d.x, False);
  std::printf("{\"done\":true}\n");
  std::fflush(stdout);
  std::exit(0);
}

gboolean release_after_answer(gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  d.answer_wait_ms += 50;
  if (!d.drop_answered && d.answer_wait_ms < 2000) return G_SOURCE_CONTINUE;
  button(d, false);
  return G_SOURCE_REMOVE;
}

gboolean hover(gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  if (d.pointer_only && d.held_ms >= d.hold_ms) return release_pointer(p);
  bool taken = d.context && gdk_drag_context_get_selected_action(d.context) != 0;
  if (d.pointer_only || (!taken && d.held_ms < d.hold_ms)) {
    // A small jiggle keeps positions going to the target while it decides.
    d.held_ms += 100;
    move_to(d, d.to_x + (d.held_ms / 100) % 2, d.to_y);
    return G_SOURCE_CONTINUE;
  }
  d.accepted = taken;
  d.over_target = d.context && gdk_drag_context_get_dest_window(d.context) != nullptr;
  if (d.drop_anyway && !taken && d.over_target) {
    // The drop goes out as if the target had taken the drag; the button is
    // released once the target has answered it (or after two seconds).
    gdk_drag_drop(d.context, GDK_CURRENT_TIME);
    d.dropped = true;
    g_timeout_add(50, &release_after_answer, &d);
    return G_SOURCE_REMOVE;
  }
  button(d, false);
  return G_SOURCE_REMOVE;
}

gboolean travel(gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  ++d.step;
  move_to(d, d.from_x + (d.to_x - d.from_x) * d.step / kSteps,
          d.from_y + (d.to_y - d.from_y) * d.step / kSteps);
  if (d.step < kSteps) return G_SOURCE_CONTINUE;
  g_timeout_add(100, &hover, &d);
  return G_SOURCE_REMOVE;
}

gboolean press(gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  button(d, true);
  g_timeout_add(kStepMs, &travel, &d);
  return G_SOURCE_REMOVE;
}

gboolean start(gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(d.box), &ox, &oy);
  d.from_x = ox + kWidth / 2;
  d.from_y = oy + kHeight / 2;
  move_to(d, d.from_x, d.from_y);
  g_timeout_add(150, &press, &d);
  return G_SOURCE_REMOVE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer p) {
  g_timeout_add(300, &start, p);
  return FALSE;
}

void on_dnd_finished(GdkDragContext*, gpointer p) {
  static_cast<Drag*>(p)->drop_answered = true;
}

void on_begin(GtkWidget*, GdkDragContext* context, gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  d.began = true;
  d.context = GDK_DRAG_CONTEXT(g_object_ref(context));
  g_signal_connect(d.context, "dnd-finished", G_CALLBACK(&on_dnd_finished), &d);
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint,
                 gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  ++d.data_asked;
  if (info == kUriList) {
    gchar* uris[] = {const_cast<gchar*>(d.uri.c_str()), nullptr};
    gtk_selection_data_set_uris(data, uris);
  } else if (info == kNetscapeUrl) {
    std::string v = d.uri + "\n" + d.uri;
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(v.data()), static_cast<gint>(v.size()));
  } else {
    gtk_selection_data_set_text(data, d.uri.c_str(), -1);
  }
}

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  switch (result) {
    case GTK_DRAG_RESULT_NO_TARGET:
      d.failed = "no-target";
      break;
    case GTK_DRAG_RESULT_USER_CANCELLED:
      d.failed = "cancelled";
      break;
    case GTK_DRAG_RESULT_TIMEOUT_EXPIRED:
      d.failed = "timeout";
      break;
    case GTK_DRAG_RESULT_GRAB_BROKEN:
      d.failed = "grab-broken";
      break;
    default:
      d.failed = "error";
      break;
  }
  return TRUE;  // no "snap back" animation
}

gboolean after_end(gpointer p) {
  finish(*static_cast<Drag*>(p), 0);
  return G_SOURCE_REMOVE;
}

void on_end(GtkWidget*, GdkDragContext*, gpointer p) {
  // drag-failed, when it comes, comes right after drag-end.
  g_timeout_add(200, &after_end, p);
}

gboolean give_up(gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  button(d, false);
  finish(d, d.began ? 3 : 1);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  Drag d;
  d.pointer_only = argc == 6 && std::string(argv[1]) == "--pointer";
  if (!d.pointer_only && argc > 1 && std::string(argv[1]) == "--drop") {
    d.drop_anyway = true;
    argv[1] = argv[0];  // the rest as without the flag
    --argc;
    ++argv;
  }
  if (!d.pointer_only && (argc < 4 || argc > 5)) {
    std::fprintf(stderr,
                 "usage: x_drag_source [--drop] <uri> <x> <y> [hold-ms]\n"
                 "       x_drag_source --pointer <from-x> <from-y> <x> <y>\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "x_drag_source: cannot open the display\n");
    return 2;
  }
  d.x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d.x, &ev, &err, &major, &minor)) {
    std::fprintf(stderr, "x_drag_source: the display has no XTest\n");
    return 2;
  }
  if (d.pointer_only) {
    d.from_x = std::atoi(argv[2]);
    d.from_y = std::atoi(argv[3]);
    d.to_x = std::atoi(argv[4]);
    d.to_y = std::atoi(argv[5]);
    d.hold_ms = 2000;
    move_to(d, d.from_x, d.from_y);
    g_timeout_add(150, &press, &d);
    g_timeout_add(30000, &give_up, &d);
    gtk_main();
    return 0;
  }
  d.uri = argv[1];
  d.to_x = std::atoi(argv[2]);
  d.to_y = std::atoi(argv[3]);
  if (argc == 5) d.hold_ms = std::atoi(argv[4]);

  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(d.window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(d.window), kWidth, kHeight);
  GdkRectangle area{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  gtk_window_move(GTK_WINDOW(d.window), area.x + area.width - kWidth - 10, area.y + 10);
  d.box = gtk_event_box_new();
  gtk_widget_set_size_request(d.box, kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(d.window), d.box);

  GtkTargetEntry targets[] = {
      {const_cast<gchar*>("text/uri-list"), 0, kUriList},
      {const_cast<gchar*>("_NETSCAPE_URL"), 0, kNetscapeUrl},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kText},
      {const_cast<gchar*>("UTF8_STRING"), 0, kText},
      {const_cast<gchar*>("text/plain"), 0, kText},
  };
  gtk_drag_source_set(
      d.box, GDK_BUTTON1_MASK, targets, G_N_ELEMENTS(targets),
      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
  g_signal_connect(d.box, "drag-begin", G_CALLBACK(&on_begin), &d);
  g_signal_connect(d.box, "drag-data-get", G_CALLBACK(&on_data_get), &d);
  g_signal_connect(d.box, "drag-failed", G_CALLBACK(&on_failed), &d);
  g_signal_connect(d.box, "drag-end", G_CALLBACK(&on_end), &d);
  g_signal_connect(d.window, "map-event", G_CALLBACK(&on_mapped), &d);
  gtk_widget_add_events(d.window, GDK_STRUCTURE_MASK);
  g_timeout_add(30000 + static_cast<guint>(d.hold_ms), &give_up, &d);
  gtk_widget_show_all(d.window);
  gtk_main();
  return 0;
}
