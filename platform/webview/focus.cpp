#include "platform/webview/focus.h"

#include <gdk/gdkx.h>

namespace webview {

void take_focus_when_shown(GtkWindow* window) {
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) {
                     GdkWindow* shown = gtk_widget_get_window(widget);
                     const guint32 now = GDK_IS_X11_WINDOW(shown) ? gdk_x11_get_server_time(shown)
                                                                  : GDK_CURRENT_TIME;
                     gtk_window_present_with_time(GTK_WINDOW(widget), now);
                     return FALSE;
                   }),
                   nullptr);
}

}  // namespace webview
