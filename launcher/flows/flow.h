// The install, launch and repair flows, the exclusive frame they run in, and the steps they share
// (release and integrity manifest fetches, the package download, the tree check).
//
// Each flow runs as one task of the async runtime; its long steps (install, repair, verification,
// the start of the game) run on the runtime's blocking pool and are awaited. Only one flow runs
// at a time: the busy flag of the managed state. Each also holds the game folder's lock
// (game_lock) from before its first write (the partial download, "integrity.json", the game
// folder) to its end, so that another launcher with the same home cannot work on the game
// meanwhile: when one does, the flow fails with "err.busy" and writes nothing; when the lock file
// cannot be opened, with the disk error. Taking the lock settles what a killed install left
// (GameStore::recover_interrupted_install) before the flow reads the folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guard/manifest.h"
#include "guard/verify.h"
#include "launcher/flows/app_control.h"
#include "launcher/flows/app_state.h"
#include "launcher/server/manifest.h"
#include "launcher/shell/error.h"
#include "launcher/shell/progress.h"

namespace flow {

// The page's progress channel as a callable; any thread may call it; a failed send is dropped.
using ProgressFn = std::function<void(const Progress&)>;

inline constexpr std::string_view kPlatform = "macos";

// The launch reply: whether the game started, and the problems that kept it from starting.
struct LaunchResult {
  bool launched = false;
  std::vector<integrity::Problem> problems;

  // {"launched":…,"problems":[…]}
  std::string serialize() const;
};

// Takes the busy flag (or fails with "err.busy"), clears the cancel flag, runs the body,
// releases the flag and logs "{op} failed: {error}" at "ERROR" when the body failed.
template <class T>
Result<T> run_exclusive(AppState& state, std::string_view operation, const std::function<Result<T>()>& body);

// GameStore::verify on the blocking pool (the caller holds the game folder's lock), with
// "integrity" records to the page and the line
// "integrity check {ok|FAILED}: {files} files, {hashed} hashed".
Result<VerifyResult> run_integrity_check(const Ctx& ctx, const ProgressFn& progress);

// The store's (phase, done, total) and (done, total) calls as progress records.
StoreProgress forward_progress(ProgressFn progress);
integrity::VerifyProgress integrity_progress(ProgressFn progress);

// The server's release manifest, or its cached copy when the server's cannot be had (logging
// "manifest fetch failed: {}" at "ERROR"). Never writes the cache.
Result<manifest::Manifest> fetch_release_manifest(const AppState& state);

// The raw bytes and the verified manifest, checked against the expected digest (when given),
// then for the expected platform and version.
struct FetchedManifest {
  std::string bytes;
  integrity::IntegrityManifest manifest;
};
Result<FetchedManifest> fetch_integrity_manifest(const Ctx& ctx, const url::Url& url, std::string_view platform,
                                                 std::string_view version,
                                                 const std::optional<std::string>& expected_sha256);

// Downloads the package that the manifest's archive entry describes into the downloads folder.
Result<std::filesystem::path> download_package(const Ctx& ctx, std::string url,
                                               const integrity::IntegrityManifest& manifest,
                                               const ProgressFn& progress);

// The three flow bodies (without the exclusive frame, which the commands add).
Result<Installed> install_game(AppState& state, const ProgressFn& progress);
Result<Installed> repair_game(AppState& state, const ProgressFn& progress);
// `app` minimises the window or ends the application after a start, by the after-launch setting.
Result<LaunchResult> launch_game(std::shared_ptr<AppControl> app, AppState& state, const ProgressFn& progress);

// ---------------------------------------------------------------------------------------------

// Releases a busy flag that its owner took, however the owner's scope ends.
class BusyHold {
 public:
  explicit BusyHold(std::atomic<bool>& flag) : flag_(flag) {}
  ~BusyHold() { flag_.store(false); }
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;

 private:
  std::atomic<bool>& flag_;
};

template <class T>
Result<T> run_exclusive(AppState& state, std::string_view operation, const std::function<Result<T>()>& body) {
  if (state.busy.exchange(true))
    return std::unexpected(LError::make("err.busy", "an operation is already running"));
  Result<T> result = [&]() -> Result<T> {
    BusyHold hold(state.busy);  // released when the body is done, before the failure is logged
    state.ctx.cancel->exchange(false);
    try {
      return body();
    } catch (const std::exception& e) {
      return std::unexpected(LError::make("err.internal", e.what()));
    }
  }();
  if (!result) state.logger->log("ERROR", std::string(operation) + " failed: " + result.error().text());
  return result;
}

}  // namespace flow
