// The application shell: one native window whose content is a web page carried by the
// executable, the page's commands, and the few things commands may ask of the running
// application (minimise the window, exit, open links and folders).
//
// Run order (App::run, on the thread that owns the GTK main loop, the "main thread"):
//   1. the window and its web view are created (not yet showing the page);
//   2. the setup hook runs, once; a failure ends run() with its text and the page is never served;
//   3. the page is loaded: the entry asset through the scheme "norva" ("norva://localhost/…"),
//      every response carrying the configured content-security policy, or the development URL;
//   4. the main loop runs until the window closes (exit code 0) or exit(code) is asked. When the
//      page's web process ends under it (a crash, the memory limit), the page is loaded again
//      from its entry and the page-lost hook is told why.
// The page's calls reach the command handler on the main thread, so none arrives before setup
// has returned. Create, run and destroy an App on the main thread; its handles, responders and
// channels may be used from any thread, also after the App is gone (they then do nothing).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "platform/opener/opener.h"
#include "platform/webview/asset.h"
#include "platform/webview/ipc.h"

namespace webview {

// The origin the embedded page is served from.
inline constexpr std::string_view kPageOrigin = "norva://localhost";

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 1100;  // inner size, logical pixels
  int height = 680;
  int min_width = 960;  // no maximum
  int min_height = 600;
  bool resizable = true;
  bool maximizable = false;  // the window manager is asked to offer no maximise action
  bool center = true;
  uint32_t background_rgb = 0x02040a;  // shown before the page paints
  bool file_drop = false;              // false: files dropped onto the window are refused
};

struct AppConfig {
  std::string identifier;  // names the per-user folders (paths.h)
  WindowConfig window;
  Assets assets;    // the embedded page; "index.html" is the entry
  std::string csp;  // Content-Security-Policy of every asset response ("" for none)
  // When set, the page is loaded from this URL (a development server) instead of the assets.
  std::optional<std::string> dev_url;
  // Lets WebKit's WebDriver drive the window (the command line's "--automation"). The window
  // then asks for the keyboard focus each time it shows, as the window a person has just started.
  bool automation = false;
  // True: WebKit composites the page (its default), each moving or filtered part on a layer of
  // its own, drawn through GL. False: the page is drawn in one piece on the CPU, as a still page
  // is best drawn: without a GPU (software GL) the layers' textures and the GL state cost the web
  // process well over 100 MB and every new picture costs more CPU. The engine then ignores
  // `backdrop-filter` (it needs a layer); `filter` still applies.
  bool composited = true;
};

// True when the command line asks for automation ("--automation" among the arguments).
bool automation_requested(int argc, char** argv);

namespace detail {
struct Shared;
}

// A copyable handle to the running application, usable from any thread and for as long as the
// caller likes: after the application ended, minimize_window and exit do nothing. It is what
// commands may ask of the running application.
class AppHandle final {
 public:
  explicit AppHandle(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}

  // Minimises the window with this label. Fails with "window `{label}` not found" for a label
  // that names no window. Any thread; the window changes shortly after on the main thread.
  std::expected<void, std::string> minimize_window(std::string_view label);
  // Ends the application: run() returns `code`. Any thread.
  void exit(int code);
  // The opener the application was given (links, folders, reveal).
  opener::Opener& opener();

  const std::string& identifier() const;

  // Managed state: one object per type, registered once (usually by the setup hook) and shared
  // by every command. manage() refuses a second object of the same type (returns false).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::move(state));
  }
  // The object of type T, or nullptr when none was registered.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<detail::Shared> shared_;
};

class App {
 public:
  using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;
  // Returns whether it took the call. A handler that takes it answers it (now or later, from any
  // thread, through inv.responder, which it may move away). For a call it does not take, the
  // page's promise rejects with command_not_found(). Exceptions thrown by the handler reject the
  // call with their text.
  using CommandHandler = std::function<bool(Invocation& inv)>;

  // `opener` serves AppHandle::opener(); nullptr gives a SystemOpener.
  explicit App(AppConfig config, std::shared_ptr<opener::Opener> opener = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Told, on the main thread, that the web process of the page ended and the page is being
  // loaded again; `reason` is "crashed", "exceeded its memory limit" or "ended by the
  // application".
  using PageLostHook = std::function<void(std::string_view reason)>;

  void on_setup(SetupHook hook);
  void on_command(CommandHandler handler);
  void on_page_lost(PageLostHook hook);

  // Runs the application (see the top of this file) and returns its exit code. Fails when GTK
  // cannot start (no display: "cannot open the display") or with the setup hook's text. Call
  // once, on the thread that will own the GTK main loop.
  std::expected<int, std::string> run();

  AppHandle handle() const;

 private:
  friend struct detail::Shared;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace webview
