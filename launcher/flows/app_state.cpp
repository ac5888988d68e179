#include "launcher/flows/app_state.h"

#include <utility>

namespace flow {

Result<std::shared_ptr<AppState>> build_state(const StateConfig& config, std::shared_ptr<tasks::Runtime> runtime) {
  auto logger = std::make_shared<Logger>(config.data_dir / "launcher.log");
  if (config.log_start) {
    std::string site = config.base ? "TEST MODE base " + config.base->href() : "official site";
    logger->log("INFO", "NORVA 7316 Launcher 0.3.0 starting on macos (" + site + ")");
  }
  auto store = std::make_shared<const GameStore>(config.game_root, config.public_key,
                                                 [logger](std::string_view line) { logger->log("INFO", line); });
  if (config.log_start) logger->log("INFO", "game folder " + store->root().string());
  auto client = net::build_client(config.base, config.client_options);
  if (!client) return std::unexpected(client.error());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto log = [logger](std::string_view line) { logger->log("INFO", line); };
  auto state = std::make_shared<AppState>(Settings::load(config.config_dir / "settings.json"));
  state->manifest_cache = config.data_dir / "cache" / "manifest.json";
  state->news_cache = config.data_dir / "cache" / "news.json";
  state->settings_path = config.config_dir / "settings.json";
  state->ctx = Ctx{config.downloads_dir, config.base, *client, store, cancel, log, std::move(runtime)};
  state->logger = logger;
  return state;
}

}  // namespace flow
