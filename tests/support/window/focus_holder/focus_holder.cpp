// Another application's window for the window tests: it shows in the top left corner, takes the
// keyboard focus and keeps it until some other window takes it, as the terminal a person starts the
// tests from does. Run as
//   norva_focus_holder <file>
// Each time the window gains or loses the focus it appends "focused" or "lost" as a line to <file>,
// so that a test can wait until the focus is held, then see it taken. It runs until it is ended.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/webview/focus.h"

namespace {

int log_fd = -1;

void note(const std::string& line) {
  const std::string text = line + "\n";
  if (write(log_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::perror("norva_focus_holder: write");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: norva_focus_holder <file>\n");
    return 2;
  }
  log_fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "norva_focus_holder: cannot open the display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "focus holder");
  gtk_window_set_default_size(GTK_WINDOW(window), 240, 120);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  // Takes the focus once on screen, as the launcher's driven window does.
  webview::take_focus_when_shown(GTK_WINDOW(window));
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer) {
                     note(gtk_window_is_active(GTK_WINDOW(object)) ? "focused" : "lost");
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  close(log_fd);
  return 0;
}
