// A window that asks for the keyboard focus whenever it shows, as the window a person has just
// started would get it from the desktop.
#pragma once

#include <gtk/gtk.h>

namespace webview {

// From now on, each time `window` is mapped it asks for the keyboard focus. The request carries
// the X server's present time: a window manager that refuses the focus to a request older than
// the last input lets it through.
void take_focus_when_shown(GtkWindow* window);

}  // namespace webview
