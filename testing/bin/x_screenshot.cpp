// Saves the whole screen of an X display (the root window) as a PNG, for a
// person to look at after a window test: x_screenshot <file.png> [x y w h].
// With a rectangle it also prints the mean colour of those pixels
// ("mean R G B", 0-255), so a test can tell how an area was drawn. The display
// is the one DISPLAY names. Exits 1 when the display cannot be opened or the
// image cannot be written, 2 on bad arguments.
#include <gdk/gdk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The mean colour of a rectangle of the image, clipped to it; false when
// nothing of it lies inside.
bool mean_colour(GdkPixbuf* img, int x, int y, int w, int h, double rgb[3]) {
  const int iw = gdk_pixbuf_get_width(img), ih = gdk_pixbuf_get_height(img);
  const int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
  const int x1 = x + w > iw ? iw : x + w, y1 = y + h > ih ? ih : y + h;
  if (x0 >= x1 || y0 >= y1) return false;
  const int stride = gdk_pixbuf_get_rowstride(img), n = gdk_pixbuf_get_n_channels(img);
  const guchar* px = gdk_pixbuf_read_pixels(img);
  double sum[3] = {0, 0, 0};
  for (int row = y0; row < y1; ++row)
    for (int col = x0; col < x1; ++col)
      for (int c = 0; c < 3; ++c) sum[c] += px[row * stride + col * n + c];
  const double count = double(x1 - x0) * double(y1 - y0);
  for (int c = 0; c < 3; ++c) rgb[c] = sum[c] / count;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: x_screenshot <file.png> [x y w h]\n");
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
  if (!saved) {
    std::fprintf(stderr, "x_screenshot: %s\n", err ? err->message : "cannot write the file");
    if (err) g_error_free(err);
    g_object_unref(shot);
    return 1;
  }
  std::printf("%dx%d\n", w, h);
  int status = 0;
  if (argc == 6) {
    double rgb[3];
    if (mean_colour(shot, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                    std::atoi(argv[5]), rgb)) {
      std::printf("mean %.0f %.0f %.0f\n", rgb[0], rgb[1], rgb[2]);
    } else {
      std::fprintf(stderr, "x_screenshot: the rectangle lies outside the screen\n");
      status = 2;
    }
  }
  g_object_unref(shot);
  return status;
}
