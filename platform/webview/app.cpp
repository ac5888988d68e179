#include "platform/webview/app.h"

#include "platform/webview/focus.h"
#include "platform/webview/page_origin.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <exception>
#include <map>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace webview {

namespace {

constexpr const char* kScheme = "norva";

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeChars {
  void operator()(char* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeChars>;

// Keeps what the system libraries allocate while it lives out of the leak check of a build with
// AddressSanitizer; nothing elsewhere.
class LeakCheckPause {
 public:
  LeakCheckPause() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
  }
  ~LeakCheckPause() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }
  LeakCheckPause(const LeakCheckPause&) = delete;
  LeakCheckPause& operator=(const LeakCheckPause&) = delete;
};

std::string page_url(const AppConfig& config) {
  if (config.dev_url) return *config.dev_url;
  return std::string(kPageOrigin) + "/index.html";
}

}  // namespace

bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) return true;
  }
  return false;
}

namespace detail {

// What the App shares with its handles, responders and channels.
struct Shared {
  std::shared_ptr<PageLink> link;
  std::shared_ptr<opener::Opener> opener;
  std::string identifier;
  std::string window_label;
  App::Impl* impl = nullptr;  // read and written only on the main thread

  mutable std::mutex state_mu;
  std::map<std::type_index, std::shared_ptr<void>> states;
};

}  // namespace detail

struct App::Impl {
  AppConfig config;
  std::shared_ptr<detail::Shared> shared;
  SetupHook setup;
  CommandHandler handler;
  PageLostHook page_lost;
  bool ran = false;

  GRef<WebKitWebContext> context;
  GRef<WebKitUserContentManager> content;
  GtkWidget* window = nullptr;  // owned by GTK: alive until its "destroy"
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  int exit_code = 0;

  // The last button press on the page, which a window drag starts from.
  struct Press {
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> press;

  ~Impl() {
    shared->impl = nullptr;
    shared->link->close();
    if (window) gtk_widget_destroy(window);
    if (context) g_signal_handlers_disconnect_by_data(context.get(), this);
    if (loop) g_main_loop_unref(loop);
  }

  void quit(int code) {
    exit_code = code;
    if (loop) g_main_loop_quit(loop);
  }

  void create_view();
  void create_context();
  void allow_automation();
  void create_bridge();
  void create_window();
  void serve(WebKitURISchemeRequest* request);
  void receive(const std::string& message);
  void start_drag();

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_close(WebKitWebView*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer self);
};

// ---------------------------------------------------------------------------------------------
// Serving the embedded page.

void App::Impl::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = find_asset(config.assets, path ? path : "");
  guint status = 200;
  std::string mime;
  std::string body;
  if (asset == nullptr) {
    status = 404;
    mime = "text/plain";
    body = "not found";
  } else if (auto bytes = decompress(asset->brotli)) {
    mime = asset->mime;
    body = std::move(*bytes);
  } else {
    status = 500;
    mime = "text/plain";
    body = "damaged asset: " + bytes.error();
  }
  auto* owned = new std::string(std::move(body));
  size_t size = owned->size();
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
  g_bytes_unref(data);
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!config.csp.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", config.csp.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---------------------------------------------------------------------------------------------
// Messages of the injected script.

void App::Impl::receive(const std::string& text) {
  // Only the page of our own origin may call: a message that arrives while the view shows
  // anything else (it was sent just before a navigation, say) has no one to answer and is dropped.
  const char* shown = view ? webkit_web_view_get_uri(view) : nullptr;
  const std::string url = page_url(config);
  if (shown == nullptr || !in_origin(origin_of(url), shown)) return;
  auto message = json::parse<json::Value>(text);
  if (!message) return;  // not from our script
  const std::string* kind = message->find("kind") ? message->find("kind")->as_string() : nullptr;
  if (kind == nullptr) return;
  if (*kind == "drag") {
    start_drag();
    return;
  }
  if (*kind != "invoke") return;
  const json::Value* cmd = message->find("cmd");
  const json::Value* id = message->find("callbackId");
  const json::Value* args = message->find("args");
  if (!cmd || !cmd->as_string() || !id || !id->as_u64()) return;
  uint64_t generation = shared->link->generation();
  Invocation inv{
      .command = *cmd->as_string(),
      .args_json = args && args->as_string() ? *args->as_string() : std::string("{}"),
      .responder = Responder(shared->link, generation, *id->as_u64()),
      .link = shared->link,
      .generation = generation,
  };
  bool taken = false;
  try {
    if (handler) taken = handler(inv);
  } catch (const std::exception& e) {
    inv.responder.reject(json::Value(e.what()));
    taken = true;
  } catch (...) {
    inv.responder.reject(json::Value("the command failed"));
    taken = true;
  }
  if (!taken) inv.responder.reject(json::Value(command_not_found(inv.command)));
}

void App::Impl::start_drag() {
  if (!window || !press) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(press->button), press->x_root,
                             press->y_root, press->time);
  press.reset();
}

// ---------------------------------------------------------------------------------------------
// The view and the window.

void App::Impl::create_view() {
  create_context();
  if (config.automation) allow_automation();
  create_bridge();

  GRef<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), config.dev_url.has_value());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  if (!config.composited) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  {
    // The web engine builds part of a new view from a few small objects that refer to one another
    // and that it never frees: they outlive the view and are found unreachable at the end of every
    // run. Only the engine's own allocations happen here (no handler of ours is connected yet).
    LeakCheckPause engine_only;
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                        "user-content-manager", content.get(), "settings",
                                        settings.get(), "is-controlled-by-automation",
                                        config.automation ? TRUE : FALSE, nullptr));
  }

  GdkRGBA background{((config.window.background_rgb >> 16) & 0xff) / 255.0,
                     ((config.window.background_rgb >> 8) & 0xff) / 255.0,
                     (config.window.background_rgb & 0xff) / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  if (!config.window.file_drop) gtk_drag_dest_unset(GTK_WIDGET(view));

  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "close", G_CALLBACK(on_close), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), this);
}

void App::Impl::create_context() {
  context.reset(webkit_web_context_new_ephemeral());  // the page keeps nothing on disk
  webkit_web_context_register_uri_scheme(
      context.get(), kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<App::Impl*>(self)->serve(request); },
      this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context.get()), kScheme);
}

void App::Impl::allow_automation() {
  webkit_web_context_set_automation_allowed(context.get(), TRUE);
  g_signal_connect(context.get(), "automation-started", G_CALLBACK(on_automation_started), this);
}

// The bridge exists only in the main frame of the page's own origin: both scripts are limited
// to it, and the message handler lives in a script world of its own that no page script can
// enter, so other pages and frames (of any origin) have nothing to post to.
void App::Impl::create_bridge() {
  content.reset(webkit_user_content_manager_new());
  std::string signal = fmt::format("script-message-received::{}", ipc_handler_name());
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(on_script_message), this);
  const std::string world(ipc_world_name());
  webkit_user_content_manager_register_script_message_handler_in_world(
      content.get(), ipc_handler_name().data(), world.c_str());
  const std::string own_pages = std::string(origin_of(page_url(config))) + "/*";
  const char* const allowed[] = {own_pages.c_str(), nullptr};
  const std::string page_script(ipc_script());
  const std::string relay_script(ipc_relay_script());
  WebKitUserScript* scripts[] = {
      webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr),
      webkit_user_script_new_for_world(relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
                                       allowed, nullptr),
  };
  for (WebKitUserScript* script : scripts) {
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
}

// ---------------------------------------------------------------------------------------------
// Signal handlers; `self` is the App::Impl that connected them.

void App::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* impl = static_cast<App::Impl*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->config.window.title.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* App::Impl::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<App::Impl*>(self)->view;
}

void App::Impl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  GChars text(jsc_value_to_string(value));
  static_cast<App::Impl*>(self)->receive(text.get());
}

// A new document replaces the page: what was sent to the old one must not reach the new one.
void App::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<App::Impl*>(self)->shared->link->new_page();
}

// Without its web process the view stays blank: the page starts again from its entry (the
// calls of the old one are answered nowhere).
void App::Impl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
  auto* impl = static_cast<App::Impl*>(self);
  impl->shared->link->new_page();
  impl->shared->link->post([shared = impl->shared] {
    if (shared->impl && shared->impl->view)
      webkit_web_view_load_uri(shared->impl->view, page_url(shared->impl->config).c_str());
  });
  if (impl->page_lost) {
    impl->page_lost(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "ended by the application"
                                                                    : "crashed");
  }
}

// The page may only show itself: navigation elsewhere and new windows are refused.
gboolean App::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  auto* impl = static_cast<App::Impl*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = page_url(impl->config);
  if (navigation_allowed(origin_of(url), uri ? uri : "")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void App::Impl::on_close(WebKitWebView*, gpointer self) {
  auto* impl = static_cast<App::Impl*>(self);
  if (impl->window) gtk_widget_destroy(impl->window);
}

gboolean App::Impl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* impl = static_cast<App::Impl*>(self);
  if (event->type == GDK_BUTTON_PRESS) {
    impl->press = Press(event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  }
  return FALSE;  // the page gets the press as usual
}

// A drag starts only while the button that pressed is still down.
gboolean App::Impl::on_button_release(GtkWidget*, GdkEventButton*, gpointer self) {
  static_cast<App::Impl*>(self)->press.reset();
  return FALSE;
}

void App::Impl::create_window() {
  const WindowConfig& w = config.window;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
  if (w.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  GRef<GtkCssProvider> css(gtk_css_provider_new());
  std::string rule = fmt::format("window {{ background-color: #{:06x}; }}", w.background_rgb);
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  if (!w.maximizable) {
    // Asks the window manager to offer every action but maximise (GDK_FUNC_ALL plus a flag
    // means "all except"), and undoes a maximise that happens anyway.
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       gdk_window_set_functions(
                           gtk_widget_get_window(widget),
                           static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
                     }),
                     nullptr);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEventWindowState* event, gpointer) {
                       if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) &&
                           (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED)) {
                         gtk_window_unmaximize(GTK_WINDOW(widget));
                       }
                       return FALSE;
                     }),
                     nullptr);
  }

  if (config.automation) {
    // A driven window is started by a test, not from a desktop that hands a new window the
    // keyboard focus; the focus it lacks then stays with another window, and the page neither
    // has focus nor draws focus rings. So it asks for the focus once it is on screen.
    take_focus_when_shown(GTK_WINDOW(window));
  }

  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* impl = static_cast<App::Impl*>(self);
                     impl->window = nullptr;
                     impl->view = nullptr;
                     if (impl->loop) g_main_loop_quit(impl->loop);
                   }),
                   this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
}

// ---------------------------------------------------------------------------------------------

App::App(AppConfig config, std::shared_ptr<opener::Opener> opener)
    : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->shared = std::make_shared<detail::Shared>();
  auto& shared = *impl_->shared;
  shared.opener = opener ? std::move(opener) : std::make_shared<opener::SystemOpener>();
  shared.identifier = impl_->config.identifier;
  shared.window_label = impl_->config.window.label;
  shared.impl = impl_.get();
  Impl* impl = impl_.get();
  shared.link = PageLink::create([impl](const std::string& script) {
    if (!impl->view) return;
    webkit_web_view_evaluate_javascript(impl->view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

App::~App() = default;

void App::on_setup(SetupHook hook) { impl_->setup = std::move(hook); }
void App::on_command(CommandHandler handler) { impl_->handler = std::move(handler); }
void App::on_page_lost(PageLostHook hook) { impl_->page_lost = std::move(hook); }

AppHandle App::handle() const { return AppHandle(impl_->shared); }

std::expected<int, std::string> App::run() {
  Impl& impl = *impl_;
  if (impl.ran) return std::unexpected(std::string("the application has already run"));
  impl.ran = true;
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display"));
  }
  impl.loop = g_main_loop_new(nullptr, FALSE);
  impl.create_view();
  impl.create_window();

  if (impl.setup) {
    AppHandle handle(impl.shared);
    std::expected<void, std::string> ready;
    try {
      ready = impl.setup(handle);
    } catch (const std::exception& e) {
      ready = std::unexpected(std::string(e.what()));
    }
    if (!ready) {
      impl.shared->link->close();
      if (impl.window) gtk_widget_destroy(impl.window);
      return std::unexpected(std::move(ready.error()));
    }
  }

  if (impl.window) {
    webkit_web_view_load_uri(impl.view, page_url(impl.config).c_str());
    g_main_loop_run(impl.loop);
  }
  // The page is gone from here on: late answers and messages are dropped.
  impl.shared->link->close();
  if (impl.window) gtk_widget_destroy(impl.window);
  return impl.exit_code;
}

// ---------------------------------------------------------------------------------------------

std::expected<void, std::string> AppHandle::minimize_window(std::string_view label) {
  if (label != shared_->window_label) {
    return std::unexpected(fmt::format("window `{}` not found", label));
  }
  shared_->link->post([shared = shared_] {
    if (shared->impl && shared->impl->window) gtk_window_iconify(GTK_WINDOW(shared->impl->window));
  });
  return {};
}

void AppHandle::exit(int code) {
  shared_->link->post([shared = shared_, code] {
    if (shared->impl) shared->impl->quit(code);
  });
}

opener::Opener& AppHandle::opener() { return *shared_->opener; }

const std::string& AppHandle::identifier() const { return shared_->identifier; }

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(shared_->state_mu);
  return shared_->states.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::lock_guard lock(shared_->state_mu);
  auto it = shared_->states.find(type);
  return it == shared_->states.end() ? nullptr : it->second;
}

}  // namespace webview
