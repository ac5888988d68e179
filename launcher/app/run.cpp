#include "launcher/app/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "launcher/app/app_config.h"
#include "launcher/app/commands.h"
#include "launcher/server/security.h"
#include "platform/webview/paths.h"

namespace run {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Builds the configuration on a thread with an 8 MiB stack, as the page's assets are set up
// there; the main thread waits for it.
webview::AppConfig build_context(int argc, char** argv) {
  struct Job {
    int argc;
    char** argv;
    std::optional<webview::AppConfig> config;
  } job{argc, argv, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->config = app_config::make(j->argc, j->argv);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::exit(101);
  }
  return std::move(*job.config);
}

// The window's handle as the flows and commands see the running application.
class WindowControl final : public flow::AppControl {
 public:
  explicit WindowControl(webview::AppHandle handle) : handle_(std::move(handle)) {}
  std::expected<void, std::string> minimize_window(std::string_view label) override {
    return handle_.minimize_window(label);
  }
  void exit(int code) override { handle_.exit(code); }
  opener::Opener& opener() override { return handle_.opener(); }
  const webview::AppHandle& handle() const { return handle_; }

 private:
  webview::AppHandle handle_;
};

}  // namespace

integrity::PublicKey public_key() {
  constexpr std::string_view kHex = NORVA_PUBLIC_KEY;
  static_assert(kHex.size() == 64, "NORVA_PUBLIC_KEY must be 64 hex digits");
  integrity::PublicKey key{};
  for (size_t i = 0; i < key.size(); ++i) {
    int hi = hex_value(kHex[2 * i]), lo = hex_value(kHex[2 * i + 1]);
    if (hi < 0 || lo < 0) fatal("valid built-in public key");
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return key;
}

Result<std::shared_ptr<AppState>> setup(const std::shared_ptr<tasks::Runtime>& runtime) {
  auto data = webview::app_data_dir(app_config::kIdentifier);
  if (!data) return std::unexpected(LError::make("err.internal", data.error()));
  auto cache = webview::app_cache_dir(app_config::kIdentifier);
  auto config = webview::app_config_dir(app_config::kIdentifier);
  flow::StateConfig state_config{
      .data_dir = *data,
      .config_dir = config ? *config : *data,
      .downloads_dir = (cache ? *cache : *data / "cache") / "downloads",
      .game_root = game_store::default_root(),
      .public_key = public_key(),
      .base = security::test_base(),
      .client_options = {},
      .log_start = true,
  };
  return flow::build_state(state_config, runtime);
}

int run(int argc, char** argv) {
  webview::App app(build_context(argc, argv));
  auto runtime = std::make_shared<tasks::Runtime>();
  auto control = std::make_shared<WindowControl>(app.handle());
  app.on_setup([runtime](webview::AppHandle& handle) -> std::expected<void, std::string> {
    auto state = setup(runtime);
    if (!state) return std::unexpected(state.error().text());
    handle.manage(*state);
    return {};
  });
  app.on_page_lost([control](std::string_view reason) {
    if (auto state = control->handle().state<AppState>())
      state->logger->log("INFO", "web process ended (" + std::string(reason) + "), reloading the page");
  });
  app.on_command([control](webview::Invocation& inv) {
    auto state = control->handle().state<AppState>();
    if (!state) return false;
    return commands::invoke_handler(inv, state, control);
  });
  auto ran = app.run();
  if (!ran) fatal("error while running the NORVA 7316 Launcher: " + ran.error());
  // The game may have been started with "close": end at once, without waiting for work that
  // still runs on the runtime's threads.
  std::fflush(nullptr);
  std::_Exit(*ran);
}

}  // namespace run
