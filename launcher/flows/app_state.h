// The managed state every command receives, the flow context it holds, and the one function that
// builds it (start-up and the tests alike).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/server/net.h"
#include "launcher/shell/logging.h"
#include "launcher/shell/settings.h"
#include "launcher/store/game_store.h"
#include "platform/tasks/tasks.h"
#include "platform/url/url.h"

namespace flow {

// How long a launch waits for the server's copy of the integrity manifest.
inline constexpr std::chrono::seconds kRefreshLimit{6};

// What the install, launch and repair flows work with. Built once at start-up; read only.
struct Ctx {
  std::filesystem::path downloads_dir;
  std::optional<url::Url> base;  // the test base, if any
  net::ClientHandle client;
  std::shared_ptr<const GameStore> store;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::function<void(std::string_view)> log;  // writes one line at "INFO"
  // The async runtime whose blocking pool runs the flows' long steps.
  std::shared_ptr<tasks::Runtime> runtime;
  // The launch's wait for the integrity refresh; kRefreshLimit unless a test shortens it.
  std::chrono::milliseconds refresh_limit = kRefreshLimit;

  // The "version" string of the local "integrity.json", read as any JSON object without
  // checking its signature; none for any problem with the file.
  std::optional<std::string> cached_manifest_version() const;
};

}  // namespace flow

struct AppState {
  std::filesystem::path manifest_cache;  // cache/manifest.json in the data directory
  std::filesystem::path news_cache;      // cache/news.json
  std::filesystem::path settings_path;
  // The test base, the HTTP client, the game store and the cancel flag live here, once.
  flow::Ctx ctx;
  std::shared_ptr<Logger> logger;
  std::atomic<bool> busy{false};

  // The settings are read and replaced under their mutex, never held during file work.
  Settings settings_copy() const {
    std::lock_guard lock(settings_mu_);
    return settings_;
  }
  void replace_settings(Settings s) {
    std::lock_guard lock(settings_mu_);
    settings_ = std::move(s);
  }

  explicit AppState(Settings initial) : settings_(std::move(initial)) {}

 private:
  mutable std::mutex settings_mu_;
  Settings settings_;
};

namespace flow {

// Where a launcher keeps its files and what it trusts.
struct StateConfig {
  std::filesystem::path data_dir;       // "launcher.log", "cache/manifest.json", "cache/news.json"
  std::filesystem::path config_dir;     // "settings.json"
  std::filesystem::path downloads_dir;  // the packages being downloaded
  std::filesystem::path game_root;      // the game store's folder
  integrity::PublicKey public_key;      // what integrity manifests must be signed with
  std::optional<url::Url> base;         // the test base, if any
  net::ClientOptions client_options;
  // Start-up's two lines, "NORVA 7316 Launcher 0.3.0 starting on macos ({site})" once the log is
  // open and "game folder {root}" once the store is made; tests leave them out.
  bool log_start = false;
};

// The log, the game store, the HTTP client, the settings (read from their file) and the flow
// context on `runtime`, in that order. Writes nothing but the log lines. Fails only when the
// client cannot be built.
Result<std::shared_ptr<AppState>> build_state(const StateConfig& config, std::shared_ptr<tasks::Runtime> runtime);

}  // namespace flow
