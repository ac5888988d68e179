// Signal Lights, the small game that the demo publishes: a harbour of 4 × 4 signal lamps.
// Pressing a lamp switches every lamp in its row and its column (itself once); the harbour is
// done when every lamp is lit. On a board of even size any pattern can be lit this way: pressing
// every lamp of one row and one column switches exactly the lamp where they cross.
//
// The harbours come from "data/levels.txt" and the version shown in the title from
// "data/version.txt", both found beside the folder of the executable ("bin/").
#include <gtk/gtk.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Side length of the square board; the parser, the press loop and the lamp grid all rely on it.
constexpr int kSize = 4;
// The harbour played when the levels file is missing or holds none.
constexpr const char* kFirstHarbour = "#.##\n....\n#.##\n#.##\n";
using Board = std::array<std::array<bool, kSize>, kSize>;

// Returns the whole file as one string; a missing or unreadable file gives an empty string,
// because inserting a stream buffer that yields nothing leaves the output empty.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Paragraphs of four rows of four '#' or '.'; lines starting with '#' followed by a blank are
// comments. Malformed paragraphs are skipped.
std::vector<Board> parse_levels(const std::string& text) {
  // Rows of the paragraph being read; each blank line or the end of the text hands them to flush.
  std::vector<Board> levels;
  std::vector<std::string> rows;
  // Turns the collected rows into a board only when there are exactly kSize rows of exactly kSize
  // characters. For example, the row "#.##" becomes lit, dark, lit, lit. Any other character
  // counts as dark.
  auto flush = [&] {
    if (rows.size() == kSize) {
      Board b{};
      bool ok = true;
      for (int r = 0; r < kSize; ++r) {
        // Once a row has the wrong length, ok stays false for the rest of the loop and the
        // half-filled board is dropped.
        ok = ok && rows[r].size() == kSize;
        for (int c = 0; ok && c < kSize; ++c) b[r][c] = rows[r][c] == '#';
      }
      if (ok) levels.push_back(b);
    }
    rows.clear();
  };
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only "# " marks a comment, so board rows such as "#.##" that start with '#' are kept.
    if (line.starts_with("# ")) continue;
    if (line.empty()) {
      flush();
    } else {
      rows.push_back(line);
    }
  }
  // Handles a last paragraph with no blank line after it, as in kFirstHarbour.
  flush();
  return levels;
}

// Holds the levels, the current board and the widgets that show it. The lamp callbacks reach it
// through press, and the command buttons through start.
struct Game {
  std::vector<Board> levels;
  size_t level = 0;
  Board board{};
  int presses = 0;
  // Filled in by main before start(0), because show dereferences every entry.
  GtkWidget* lamps[kSize][kSize] = {};
  GtkWidget* status = nullptr;
  GtkWidget* next = nullptr;

  bool solved() const {
    for (const auto& row : board)
      for (bool lit : row)
        if (!lit) return false;
    return true;
  }

  void start(size_t index) {
    // The modulo wraps "Next harbour" from the last level back to the first; levels is never
    // empty, since main falls back to kFirstHarbour.
    level = index % levels.size();
    board = levels[level];
    presses = 0;
    show();
  }

  void press(int r, int c) {
    // A solved board takes no more presses until start is called again.
    if (solved()) return;
    for (int i = 0; i < kSize; ++i) {
      board[r][i] = !board[r][i];
      // board[r][c] is already switched by the row step when i == c, so the column step skips i ==
      // r to switch it only once.
      if (i != r) board[i][c] = !board[i][c];
    }
    ++presses;
    show();
  }

  // Swaps each lamp's style class between "lit" and "dark" to match the board, then rewrites the
  // status line and enables "Next harbour" only once the board is solved.
  void show() {
    for (int r = 0; r < kSize; ++r)
      for (int c = 0; c < kSize; ++c) {
        GtkStyleContext* style = gtk_widget_get_style_context(lamps[r][c]);
        gtk_style_context_remove_class(style, board[r][c] ? "dark" : "lit");
        gtk_style_context_add_class(style, board[r][c] ? "lit" : "dark");
      }
    std::string text = "Harbour " + std::to_string(level + 1) + " of " + std::to_string(levels.size()) +
                       " — " + std::to_string(presses) + (presses == 1 ? " press" : " presses");
    if (solved()) text += " — every lamp is lit!";
    gtk_label_set_text(GTK_LABEL(status), text.c_str());
    gtk_widget_set_sensitive(next, solved());
  }
};

// Per-button callback data, naming the game and the lamp's cell.
struct Lamp {
  Game* game;
  int r, c;
};

constexpr const char* kCss =
    "window { background: #02040a; }"
    "label { color: #c8d4e6; font-size: 15px; }"
    "button.command { background: #1d2a40; border: 1px solid #3a4a66; }"
    "button.command:disabled label { color: #5a6a86; }"
    "button.lamp { min-width: 72px; min-height: 72px; border-radius: 36px; border: 2px solid #3a4a66;"
    "  background-image: none; }"
    "button.lit { background-color: #ffcc33; box-shadow: 0 0 18px #ffcc33; }"
    "button.dark { background-color: #141c2c; }";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::error_code ec;
  // Goes from the executable's real path to the data folder beside its parent. For example,
  // X/bin/signal-lights gives X/data. If the link cannot be read, ec is set, the path is empty,
  // and home becomes the relative "data".
  const std::filesystem::path home =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "data";
  // The trailing newlines and spaces are trimmed next; an empty result makes the title say "(no
  // version)".
  std::string version = read_text(home / "version.txt");
  while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();

  auto game = std::make_unique<Game>();
  game->levels = parse_levels(read_text(home / "levels.txt"));
  // An empty or malformed levels file still leaves one playable harbour.
  if (game->levels.empty()) game->levels = parse_levels(kFirstHarbour);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title = "Signal Lights " + (version.empty() ? std::string("(no version)") : version);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_container_set_border_width(GTK_CONTAINER(window), 24);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_container_add(GTK_CONTAINER(window), column);
  GtkWidget* heading = gtk_label_new(("<b>" + title + "</b>\nSwitch a lamp to switch its row and column. Light them all.").c_str());
  gtk_label_set_use_markup(GTK_LABEL(heading), TRUE);
  gtk_label_set_justify(GTK_LABEL(heading), GTK_JUSTIFY_CENTER);
  gtk_box_pack_start(GTK_BOX(column), heading, FALSE, FALSE, 0);

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 10);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 10);
  gtk_widget_set_halign(grid, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(column), grid, FALSE, FALSE, 0);
  // Each Lamp lives on the heap, so the pointer given to its signal stays valid while the vector
  // grows; the vector lasts until main returns, after gtk_main.
  std::vector<std::unique_ptr<Lamp>> lamps;
  for (int r = 0; r < kSize; ++r)
    for (int c = 0; c < kSize; ++c) {
      GtkWidget* button = gtk_button_new();
      gtk_style_context_add_class(gtk_widget_get_style_context(button), "lamp");
      gtk_grid_attach(GTK_GRID(grid), button, c, r, 1, 1);
      game->lamps[r][c] = button;
      lamps.push_back(std::make_unique<Lamp>(Lamp{game.get(), r, c}));
      // The unary + turns the captureless lambda into a plain function pointer that G_CALLBACK can
      // cast.
      g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         auto* lamp = static_cast<Lamp*>(data);
                         lamp->game->press(lamp->r, lamp->c);
                       }),
                       lamps.back().get());
    }

  game->status = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(column), game->status, FALSE, FALSE, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);
  GtkWidget* again = gtk_button_new_with_label("Start over");
  game->next = gtk_button_new_with_label("Next harbour");
  for (GtkWidget* b : {again, game->next}) gtk_style_context_add_class(gtk_widget_get_style_context(b), "command");
  gtk_box_pack_start(GTK_BOX(row), again, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), game->next, FALSE, FALSE, 0);
  // "Start over" restarts the current harbour with zero presses.
  g_signal_connect(again, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* g = static_cast<Game*>(data);
                     g->start(g->level);
                   }),
                   game.get());
  g_signal_connect(game->next, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* g = static_cast<Game*>(data);
                     g->start(g->level + 1);
                   }),
                   game.get());

  // Draws the first harbour before the window is shown; this needs every widget pointer in Game to
  // be set.
  game->start(0);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
