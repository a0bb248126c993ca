// Asks a top-level window to close the way a window manager does: finds the
// window whose title is the given text (WM_NAME or _NET_WM_NAME) on the
// display DISPLAY names and sends it a WM_DELETE_WINDOW client message.
// x_close_window <title>. Exits 0 once sent, 1 when no such window exists
// (or it does not take WM_DELETE_WINDOW), 2 on a usage or display error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

std::optional<std::string> title_of(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr) {
    std::string t(reinterpret_cast<char*>(data), n);
    XFree(data);
    if (type == utf8) return t;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    std::string t(name);
    XFree(name);
    return t;
  }
  return std::nullopt;
}

// Depth-first through the tree: without a window manager the top-level
// windows are the root's children; with one they sit inside its frames.
Window find_titled(Display* d, Window w, const std::string& title) {
  if (auto t = title_of(d, w); t && *t == title) return w;
  Window root_ret = 0, parent = 0;
  Window* kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root_ret, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && found == 0; ++i) found = find_titled(d, kids[i], title);
  if (kids) XFree(kids);
  return found;
}

bool takes_delete(Display* d, Window w, Atom del) {
  Atom* protocols = nullptr;
  int n = 0;
  if (!XGetWMProtocols(d, w, &protocols, &n)) return false;
  bool yes = false;
  for (int i = 0; i < n; ++i) yes = yes || protocols[i] == del;
  XFree(protocols);
  return yes;
}

// A window may go away while the tree is walked: its errors are not ours.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x_close_window <title>\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "x_close_window: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(&ignore_errors);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window w = find_titled(d, DefaultRootWindow(d), argv[1]);
  if (w == 0 || !takes_delete(d, w, del)) {
    std::fprintf(stderr, "x_close_window: no window titled \"%s\" takes WM_DELETE_WINDOW\n",
                 argv[1]);
    XCloseDisplay(d);
    return 1;
  }
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(del);
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
