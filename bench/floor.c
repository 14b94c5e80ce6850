/* The floor of the benchmarks: the least a WebKitGTK program can be that shows a page in a
 * window. One GtkWindow of the client's main window size holding one WebKitWebView on the
 * address given, nothing else: no menu, no tray icon, no scripts, no settings. A second
 * address opens a second such window, for the idle comparison with the client's main and
 * child windows.
 *
 *   floor URL [URL2]
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void open_window(const char* url) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    g_printerr("usage: floor URL [URL2]\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) open_window(argv[i]);
  gtk_main();
  return 0;
}
