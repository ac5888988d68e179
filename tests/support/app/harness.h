// Test harness for the command surface: a managed state on temporary folders and a loopback
// server, the page without a window, and an application handle that records what it was asked.
// Header only; included by tests, and by the install benchmark for launcher_state.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/digest.h"
#include "launcher/app/commands.h"
#include "launcher/app/run.h"
#include "launcher/server/security.h"
#include "tests/support/keys.h"
#include "tests/support/loopback_server.h"
#include "tests/support/release.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window/fake_page.h"
#include "tests/support/window/recording_opener.h"

namespace test_support {

class RecordingApp final : public flow::AppControl {
 public:
  std::expected<void, std::string> minimize_window(std::string_view label) override {
    std::lock_guard lock(mu_);
    minimized_.emplace_back(label);
    return {};
  }
  void exit(int code) override { exit_code_.store(code); }
  opener::Opener& opener() override { return opener_; }

  std::vector<std::string> minimized() const {
    std::lock_guard lock(mu_);
    return minimized_;
  }
  int exit_code() const { return exit_code_.load(); }
  opener::RecordingOpener& recording_opener() { return opener_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> minimized_;
  std::atomic<int> exit_code_{-1};
  opener::RecordingOpener opener_;
};

// A launcher's state as setup builds it, on folders under `dir`: "data/" (log, caches, settings,
// whose saved settings it starts with), "caches/downloads" and the game folder "NORVA 7316",
// whose store trusts the test key. `base` is the test base. Fails only when the client cannot be
// built.
inline Result<std::shared_ptr<AppState>> launcher_state(const std::filesystem::path& dir,
                                                        const std::optional<url::Url>& base,
                                                        const std::shared_ptr<tasks::Runtime>& runtime,
                                                        net::ClientOptions options = {}) {
  return flow::build_state({.data_dir = dir / "data",
                            .config_dir = dir / "data",
                            .downloads_dir = dir / "caches/downloads",
                            .game_root = dir / "NORVA 7316",
                            .public_key = public_key_of(test_seed()),
                            .base = base,
                            .client_options = options,
                            .log_start = false},
                           runtime);
}

// A launcher as setup builds it, on temporary folders, talking to a loopback server.
struct CommandHarness {
  TempDir dir;
  LoopbackServer server;
  std::shared_ptr<tasks::Runtime> runtime = std::make_shared<tasks::Runtime>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  FakePage page;

  explicit CommandHarness(bool with_test_base = true, net::ClientOptions options = {}) {
    std::optional<url::Url> base;
    if (with_test_base) base = security::parse_base(server.base());
    state = *launcher_state(dir.path(), base, runtime, options);
  }

  // The runtime's threads end before anything they may still hold goes away: a command's task
  // can outlive its answer by a moment, and must never be the one that drops the last reference
  // to the state, and with it to the runtime, on one of the runtime's own threads.
  ~CommandHarness() { runtime->shutdown(); }
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

  // Sends one call through the command handler; nullopt when the handler did not take it.
  std::optional<FakePage::Answer> call(const std::string& command, const std::string& args = "{}") {
    webview::Invocation inv = page.invoke(command, args);
    uint64_t id = page.last_call();
    if (!commands::invoke_handler(inv, state, app)) return std::nullopt;
    return page.answer(id);
  }

  std::string log_text() const { return read_file(dir / "data/launcher.log"); }

  // Serves `r` from the download endpoint and makes it the latest release of a release manifest
  // that names nothing else.
  void publish(const SignedRelease& r) {
    const std::string pkg = server.url("launch/api/download.php?platform=macos&version=" + r.version);
    server.set_download("macos", r.version, "integrity", r.integrity);
    server.set_download("macos", r.version, "archive", r.package);
    auto entry = [](const std::string& url, const std::string& bytes) {
      return json::Object{{"url", url}, {"sha256", integrity::sha256_hex(bytes)}, {"size", bytes.size()}};
    };
    auto macos = [](json::Value e) { return json::Object{{"macos", std::move(e)}, {"windows", nullptr}}; };
    server.set_manifest(json::to_string(json::Value(json::Object{
        {"schema", 2},
        {"latest", json::Object{{"version", r.version},
                                {"downloads", macos(entry(pkg, r.package))},
                                {"integrity", macos(entry(pkg + "&file=integrity", r.integrity))}}}})));
  }
};

}  // namespace test_support
