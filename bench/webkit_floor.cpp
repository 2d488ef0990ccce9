// The floor under the desktop program's memory: a GTK window of the same size
// with a WebKitGTK view set up as the program's (cache model, drawing by the
// processor, no DMA-BUF renderer) on a one-line page, and nothing else: no
// core, no page of ours. bench/desktop_memory.sh measures it as it measures
// the program. Runs until SIGTERM.

#include <csignal>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  // As zentaro::set_web_engine_environment() sets it.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  if (!gtk_init_check(&argc, &argv)) return 1;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, "<p>Hello</p>", "about:blank");
  gtk_widget_show_all(window);
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
}
