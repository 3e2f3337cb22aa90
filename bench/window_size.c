/* A GTK module for the start-up bench's yardstick browser: its first top-level window opens at
 * the size in BENCH_WINDOW_SIZE ("WIDTHxHEIGHT"), so that it shows a page in a window as big as
 * the app's main window. The size is set before the window maps, as the app sets its own, so
 * neither program is resized after its first frame. Nothing else about the browser changes.
 *
 * The hook watches widgets being shown: a window's own "show" hook runs only after the window
 * has mapped, but its children are shown while it is still hidden. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static int width, height, done;

static gboolean on_show(GSignalInvocationHint* hint, guint n, const GValue* params, gpointer data) {
  (void)hint;
  (void)data;
  if (done || n < 1) return TRUE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(g_value_get_object(&params[0])));
  if (!GTK_IS_WINDOW(top) || gtk_window_get_window_type(GTK_WINDOW(top)) != GTK_WINDOW_TOPLEVEL) return TRUE;
  if (gtk_widget_get_visible(top)) return TRUE;
  gtk_window_resize(GTK_WINDOW(top), width, height);
  done = 1;
  return FALSE; /* one window is enough: drop the hook */
}

G_MODULE_EXPORT void gtk_module_init(gint* argc, gchar*** argv) {
  (void)argc;
  (void)argv;
  const char* size = getenv("BENCH_WINDOW_SIZE");
  if (!size || sscanf(size, "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
    fprintf(stderr, "window_size: BENCH_WINDOW_SIZE is not WIDTHxHEIGHT\n");
    return;
  }
  /* The class must exist before its signals can be looked up; GTK keeps it for the process. */
  g_type_class_ref(GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), 0, on_show, NULL, NULL);
}
