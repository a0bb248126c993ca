// Saves the whole screen of an X display (the root window) as a PNG, for a
// person to look at after a window test: x_screenshot <file.png>. The display
// is the one DISPLAY names. Exits 1 when the display cannot be opened or the
// image cannot be written.
#include <gdk/gdk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x_screenshot <file.png>\n");
    return 2;
  }
  if (!gdk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "x_screenshot: cannot open the display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root);
  const int h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (shot == nullptr) {
    std::fprintf(stderr, "x_screenshot: cannot read the screen\n");
    return 1;
  }
  GError* err = nullptr;
  const bool saved = gdk_pixbuf_save(shot, argv[1], "png", &err, nullptr);
  g_object_unref(shot);
  if (!saved) {
    std::fprintf(stderr, "x_screenshot: %s\n", err ? err->message : "cannot write the file");
    if (err) g_error_free(err);
    return 1;
  }
  std::printf("%dx%d\n", w, h);
  return 0;
}
