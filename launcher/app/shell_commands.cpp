#include "launcher/app/shell_commands.h"

#include <sys/stat.h>

#include "launcher/server/security.h"
#include "launcher/store/installed.h"
#include "platform/json/json.h"

namespace fs = std::filesystem;

namespace shell {

std::string webview2_url() {
  return "https://" + std::string(security::server_host()) + "/fwlink/p/?LinkId=2124703";
}

Result<std::string> launcher_info(AppState& state) {
  auto computed = state.ctx.runtime->spawn_blocking([store = state.ctx.store] { return game_state(*store); }).wait();
  if (!computed) return std::unexpected(LError::make("err.internal", computed.error()));
  const Settings settings = state.settings_copy();
  json::Writer w;
  w.begin_object();
  w.key("version");
  w.string(kVersion);
  w.key("platform");
  w.string("macos");
  w.key("baseUrl");
  w.string(security::base_url(state.ctx.base).href());
  w.key("testMode");
  w.boolean(state.ctx.base.has_value());
  w.key("settings");
  w.raw(settings.serialize());
  computed->serialize(w);
  w.key("installDir");
  w.string(game_store::path_text(state.ctx.store->game_dir()));
  w.key("logPath");
  w.string(game_store::path_text(state.logger->path()));
  w.key("webview2Missing");
  w.boolean(false);
  w.key("webview2Url");
  w.string(webview2_url());
  w.key("devKeys");
  w.boolean(false);
  w.end_object();
  return w.take();
}

Result<std::string> reveal(opener::Opener& opener, AppState& state, std::string_view what) {
  std::expected<void, std::string> opened;
  if (what == "logs") {
    std::error_code ec;
    fs::path canonical = fs::canonical(state.logger->path(), ec);
    if (ec) return std::unexpected(LError::make("err.open", LError::io("err.open", ec).detail));
    opened = opener.reveal(canonical);
  } else if (what == "install") {
    fs::path game = state.ctx.store->game_dir();
    struct stat st;
    if (::stat(game.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      opened = opener.open_path(game);
    } else {
      std::error_code ignored;
      fs::create_directories(state.ctx.store->root(), ignored);
      opened = opener.open_path(state.ctx.store->root());
    }
  } else {
    return std::unexpected(LError::make("err.internal", what));
  }
  if (!opened) return std::unexpected(LError::make("err.open", opened.error()));
  return "null";
}

Result<std::string> open_external(opener::Opener& opener, AppState& state, std::string_view url) {
  auto parsed = url::Url::parse(url);
  bool permitted = (parsed && security::is_allowed(*parsed, state.ctx.base)) || security::is_safe_external_link(url);
  if (!permitted) return std::unexpected(LError::make("err.url_rejected", url));
  // The browser gets the URL that was judged, in its serialised form, never the text as received:
  // a text with a leading blank or control character is a path to a system that parses it
  // differently.
  if (auto opened = opener.open_url(parsed->href()); !opened) return std::unexpected(LError::make("err.open", opened.error()));
  return "null";
}

Result<std::string> save_settings(AppState& state, Settings settings) {
  Settings clean = Settings::sanitized(std::move(settings));
  if (auto saved = Settings::save(clean, state.settings_path); !saved) return std::unexpected(saved.error());
  state.replace_settings(clean);
  return clean.serialize();
}

Result<std::string> cancel_install(AppState& state) {
  state.ctx.cancel->exchange(true);
  state.logger->log("INFO", "cancel requested");
  return "null";
}

Result<std::string> frontend_log(AppState& state, std::string_view level, std::string_view message) {
  state.logger->log_page(level, message);
  return "null";
}

}  // namespace shell
