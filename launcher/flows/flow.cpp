#include "launcher/flows/flow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <time.h>

#include "guard/digest.h"
#include "guard/walk.h"
#include "launcher/flows/install.h"
#include "launcher/server/api.h"
#include "launcher/server/catalogue.h"
#include "launcher/server/download.h"
#include "launcher/server/security.h"
#include "launcher/store/game_lock.h"

namespace fs = std::filesystem;

namespace flow {

namespace {

std::optional<std::string> read_file(const fs::path& path) {
  auto bytes = game_store::read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Runs `f` on the blocking pool and waits for it; a task that fails to complete is
// "err.internal" with the runtime's text.
template <class F>
auto on_blocking_pool(const Ctx& ctx, F&& f) -> std::invoke_result_t<std::decay_t<F>&> {
  auto done = ctx.runtime->spawn_blocking(std::forward<F>(f)).wait();
  if (!done) return std::unexpected(LError::make("err.internal", done.error()));
  return std::move(*done);
}

// The progress phases as the constants whose text outlives every record.
std::string_view phase_constant(std::string_view phase) {
  for (std::string_view p : {Progress::kDownload, Progress::kVerify, Progress::kInstall, Progress::kIntegrity})
    if (p == phase) return p;
  return Progress::kInstall;
}

// Ends the application 900 ms after a start with the "close" setting, from its own thread.
void delayed_exit(std::shared_ptr<AppControl> app) {
  struct timespec left = {0, 900'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  app->exit(0);
}

url::Url integrity_url(const Ctx& ctx, std::string_view version) {
  return api::download_url(security::base_url(ctx.base), kPlatform, version, "integrity");
}

// The game folder's lock for one flow, held until the flow ends. A flow takes it at its start
// when the folder is there, so that what a killed install left is settled before anything is
// read; one that finds no folder takes it when it creates the folder, before its first write.
// Taking it settles the folder on the blocking pool (the removal of a backup is a whole tree).
class FolderHold {
 public:
  explicit FolderHold(const Ctx& ctx) : ctx_(ctx) {}

  bool held() const { return lock_.has_value(); }

  // Takes the lock when the folder exists; without one there is nothing to guard or settle.
  Result<void> take_if_there() {
    std::error_code ec;
    if (held() || (!fs::exists(ctx_.store->root(), ec) && !ec)) return {};
    return take();
  }

  // Creates the folder when missing and takes the lock, unless it is held already.
  Result<void> take_creating() {
    if (held()) return {};
    std::error_code ec;
    fs::create_directories(ctx_.store->root(), ec);
    if (ec) return std::unexpected(LError::io("err.disk", ec));
    return take();
  }

 private:
  Result<void> take() {
    auto lock = game_lock::lock(ctx_.store->root());
    if (!lock) return std::unexpected(lock.error());
    lock_.emplace(std::move(*lock));
    return on_blocking_pool(ctx_, [store = ctx_.store]() -> Result<void> {
      store->recover_interrupted_install();
      return {};
    });
  }

  const Ctx& ctx_;
  std::optional<GameLock> lock_;
};

}  // namespace

std::optional<std::string> Ctx::cached_manifest_version() const {
  auto bytes = read_file(store->root() / "integrity.json");
  if (!bytes) return std::nullopt;
  auto value = json::parse<json::Value>(*bytes);
  if (!value) return std::nullopt;
  const json::Value* v = value->find("version");
  if (!v || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

std::string LaunchResult::serialize() const {
  json::Writer w;
  w.begin_object();
  w.key("launched");
  w.boolean(launched);
  integrity::Problem::serialize(w, "problems", problems);
  w.end_object();
  return w.take();
}

StoreProgress forward_progress(ProgressFn progress) {
  return [progress = std::move(progress)](std::string_view phase, uint64_t done, uint64_t total) {
    if (progress) progress(Progress::step(phase_constant(phase), done, total));
  };
}

integrity::VerifyProgress integrity_progress(ProgressFn progress) {
  return [progress = std::move(progress)](uint64_t done, uint64_t total) {
    if (progress) progress(Progress::step(Progress::kIntegrity, done, total));
  };
}

Result<VerifyResult> run_integrity_check(const Ctx& ctx, const ProgressFn& progress) {
  auto verified = on_blocking_pool(ctx, [store = ctx.store, each = integrity_progress(progress)]() -> Result<VerifyResult> {
    return store->verify(each);
  });
  if (!verified) return verified;
  const VerifyReport& r = verified->report;
  ctx.log("integrity check " + std::string(r.ok ? "ok" : "FAILED") + ": " + std::to_string(r.files) + " files, " +
          std::to_string(r.hashed) + " hashed");
  return verified;
}

Result<manifest::Manifest> fetch_release_manifest(const AppState& state) {
  url::Url u = api::endpoint(security::base_url(state.ctx.base), api::kManifestPath);
  auto fetched = net::fetch_bytes(u, state.ctx.base, *state.ctx.client);
  Result<manifest::Manifest> parsed = fetched ? manifest::parse_manifest(*fetched, state.ctx.base)
                                              : Result<manifest::Manifest>(std::unexpected(fetched.error()));
  if (parsed) return parsed;
  state.logger->log("ERROR", "manifest fetch failed: " + parsed.error().text());
  if (auto cached = catalogue::read_cache(state.manifest_cache)) {
    if (auto from_cache = manifest::parse_manifest(*cached, state.ctx.base)) return from_cache;
  }
  return parsed;
}

Result<FetchedManifest> fetch_integrity_manifest(const Ctx& ctx, const url::Url& u, std::string_view platform,
                                                 std::string_view version,
                                                 const std::optional<std::string>& expected_sha256) {
  auto bytes = net::fetch_bytes(u, ctx.base, *ctx.client);
  if (!bytes) return std::unexpected(bytes.error());
  if (expected_sha256 && !integrity::digests_equal(integrity::sha256_hex(*bytes), *expected_sha256))
    return std::unexpected(LError::make("err.checksum", "integrity manifest differs from the release manifest"));
  auto m = integrity::IntegrityManifest::parse_verified(*bytes, ctx.store->verifying_key());
  if (!m) return std::unexpected(LError::make("err.integrity_manifest", m.error().text()));
  if (m->version != version || m->platform != platform)
    return std::unexpected(LError::make("err.integrity_manifest", "manifest is for " + m->platform + " " + m->version +
                                                                      ", expected " + std::string(platform) + " " +
                                                                      std::string(version)));
  return FetchedManifest{std::move(*bytes), std::move(*m)};
}

Result<fs::path> download_package(const Ctx& ctx, std::string url, const integrity::IntegrityManifest& m,
                                  const ProgressFn& progress) {
  manifest::DownloadFile file{std::move(url), m.archive.sha256, m.archive.size};
  ctx.log("downloading " + file.url + " (" + std::to_string(file.size) + " bytes) for version " + m.version);
  std::string name = m.platform == "macos" ? "NORVA_7316_" + m.version + "_macos-universal.tar.gz"
                                           : "NORVA_7316_" + m.version + "_windows-x64.zip";
  ProgressFn forward = progress;  // each record passed on unchanged
  return download::download_file(*ctx.client, file, ctx.downloads_dir, name, forward, ctx.cancel, ctx.base,
                                 *ctx.runtime);
}

Result<Installed> install_game(AppState& state, const ProgressFn& progress) {
  const Ctx& ctx = state.ctx;
  FolderHold folder(ctx);
  if (auto held = folder.take_if_there(); !held) return std::unexpected(held.error());
  auto release = fetch_release_manifest(state);
  if (!release) return std::unexpected(release.error());
  const std::string version = release->latest.version;
  const auto& package = release->latest.downloads.macos;
  if (!package)
    return std::unexpected(LError::make("err.no_download", std::string(kPlatform) + " not in manifest " + version));
  const auto& integrity_entry = release->latest.integrity.macos;
  if (!integrity_entry)
    return std::unexpected(
        LError::make("err.no_integrity", "no integrity manifest for " + std::string(kPlatform) + " " + version));
  if (progress) progress(Progress::step(Progress::kVerify, 0, 0));
  auto checked_url = security::check_url(integrity_entry->url, ctx.base);
  if (!checked_url) return std::unexpected(checked_url.error());
  auto fetched = fetch_integrity_manifest(ctx, *checked_url, kPlatform, version, integrity_entry->sha256);
  if (!fetched) return std::unexpected(fetched.error());
  // The partial download is the install's first write.
  if (auto held = folder.take_creating(); !held) return std::unexpected(held.error());
  auto pkg = download_package(ctx, package->url, fetched->manifest, progress);
  if (!pkg) return std::unexpected(pkg.error());
  ctx.log("verified " + pkg->string() + " (sha256 " + fetched->manifest.archive.sha256 + ")");
  // The download has just checked the package's bytes against this digest: the store need not
  // read them again to check it.
  auto installed = on_blocking_pool(ctx, [bytes = std::move(fetched->bytes), path = *pkg, store = ctx.store,
                                          sha = fetched->manifest.archive.sha256,
                                          each = forward_progress(progress)]() -> Result<Installed> {
    return store->install(bytes, path, each, sha);
  });
  if (!installed) return installed;
  ctx.log("installed " + installed->version + " at " + installed->path);
  return installed;
}

Result<Installed> repair_game(AppState& state, const ProgressFn& progress) {
  const Ctx& ctx = state.ctx;
  FolderHold folder(ctx);
  if (auto held = folder.take_if_there(); !held) return std::unexpected(held.error());
  std::optional<std::string> release_version;
  if (!ctx.cached_manifest_version()) {
    if (auto release = fetch_release_manifest(state)) release_version = release->latest.version;
  }
  std::optional<std::string> version = ctx.cached_manifest_version();
  if (!version) version = release_version;
  if (!version) return std::unexpected(LError::make("err.not_installed", "no installed version to repair"));
  if (progress) progress(Progress::step(Progress::kVerify, 0, 0));

  auto server_copy = fetch_integrity_manifest(ctx, integrity_url(ctx, *version), kPlatform, *version, std::nullopt);
  if (server_copy) {
    // Creates the folder when it is missing.
    if (auto held = folder.take_creating(); !held) return std::unexpected(held.error());
    auto local = ctx.store->manifest();
    if (local && *local) {
      (void)ctx.store->refresh_manifest(server_copy->bytes);
    } else {
      if (auto w = game_store::write_file_atomic(ctx.store->root() / "integrity.json", server_copy->bytes); !w)
        return std::unexpected(w.error());
    }
  } else {
    ctx.log("repair: server copy of the manifest unavailable: " + server_copy.error().text());
    if (auto held = folder.take_if_there(); !held) return std::unexpected(held.error());
    auto local = ctx.store->manifest();
    if (!local || !*local) return std::unexpected(LError::make("err.need_network", server_copy.error().detail));
  }

  auto checked = run_integrity_check(ctx, progress);
  if (!checked) return std::unexpected(checked.error());
  if (checked->report.ok) {
    ctx.log("repair: nothing to repair");
    auto installed = ctx.store->installed();
    if (!installed) return std::unexpected(LError::make("err.install_check", "game not found"));
    return *installed;
  }
  ctx.log("repair: " + game_store::describe(checked->report.problems));
  auto bytes = game_store::read_file(ctx.store->root() / "integrity.json");
  if (!bytes) return std::unexpected(LError::io("err.disk", bytes.error()));
  // A kept package is opened once, and that open file is what is checked and extracted.
  std::optional<Package> package = ctx.store->cached_package(checked->manifest);
  if (!package) {
    url::Url u = api::download_url(security::base_url(ctx.base), kPlatform, checked->manifest.version, "archive");
    auto downloaded = download_package(ctx, u.href(), checked->manifest, progress);
    if (!downloaded) return std::unexpected(downloaded.error());
    auto opened = Package::open(*downloaded);
    if (!opened) return std::unexpected(opened.error());
    package = std::move(*opened);
  }
  // Either package (kept or downloaded) has just been checked against this digest.
  auto repaired = on_blocking_pool(ctx, [path = *package, problems = checked->report.problems,
                                         manifest_bytes = std::move(*bytes), store = ctx.store,
                                         sha = checked->manifest.archive.sha256,
                                         each = forward_progress(progress)]() -> Result<Installed> {
    auto report = store->repair(path, problems, each, sha);
    if (!report) return std::unexpected(report.error());
    if (report->ok) {
      auto installed = store->installed();
      if (!installed) return std::unexpected(LError::make("err.install_check", "game not found after repair"));
      return *installed;
    }
    return store->install(manifest_bytes, path, each, sha);
  });
  if (!repaired) return repaired;
  ctx.log("repaired " + repaired->version + " at " + repaired->path);
  return repaired;
}

Result<LaunchResult> launch_game(std::shared_ptr<AppControl> app, AppState& state, const ProgressFn& progress) {
  const Ctx& ctx = state.ctx;
  FolderHold folder(ctx);
  if (auto held = folder.take_if_there(); !held) return std::unexpected(held.error());
  // Without the folder there is no manifest: what the check would say, without an unguarded look.
  if (!folder.held()) return std::unexpected(LError::make("err.not_installed", "no integrity manifest"));
  if (auto version = ctx.cached_manifest_version()) {
    // The fetch runs on the blocking pool so that waiting for it can be abandoned at the deadline;
    // an abandoned fetch finishes on its own and its result is dropped.
    // The job holds no reference to the runtime: a job that outlives everyone else's must not
    // end the runtime from one of its own threads.
    Ctx detached = ctx;
    detached.runtime.reset();
    auto fetch = ctx.runtime->spawn_blocking([job = std::move(detached), u = integrity_url(ctx, *version), v = *version] {
      return fetch_integrity_manifest(job, u, kPlatform, v, std::nullopt);
    });
    auto outcome = fetch.wait_for(ctx.refresh_limit);
    if (!outcome) {
      ctx.log("integrity refresh skipped: timeout");
    } else if (!*outcome) {
      ctx.log("integrity refresh skipped: " + LError::make("err.internal", outcome->error()).text());
    } else if (!**outcome) {
      ctx.log("integrity refresh skipped: " + (**outcome).error().text());
    } else {
      auto refreshed = ctx.store->refresh_manifest((**outcome)->bytes);
      if (!refreshed) {
        ctx.log("integrity refresh: " + refreshed.error().text());
      } else if (*refreshed) {
        ctx.log("integrity manifest refreshed from the server");
      }
    }
  }
  auto checked = run_integrity_check(ctx, progress);
  if (!checked) return std::unexpected(checked.error());
  if (!checked->report.ok) {
    ctx.log("launch refused: " + game_store::describe(checked->report.problems));
    return LaunchResult{false, checked->report.problems};
  }
  fs::path exe = integrity::join_rel(ctx.store->game_dir(), checked->manifest.main);
  state.logger->log("INFO", "launching " + exe.string());
  auto started = on_blocking_pool(ctx, [exe] { return install::launch(exe); });
  if (!started) return std::unexpected(started.error());
  const std::string after = state.settings_copy().afterLaunch;
  if (after == "minimize") {
    (void)app->minimize_window("main");
  } else if (after == "close") {
    std::thread(delayed_exit, std::move(app)).detach();
  }
  return LaunchResult{true, {}};
}

}  // namespace flow
