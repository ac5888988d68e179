#include "launcher/store/installed.h"

#include <cerrno>
#include <cstdlib>

#include "launcher/server/version.h"
#include "launcher/store/game_lock.h"
#include "platform/fd/regular.h"
#include "platform/plist/plist.h"
#include "platform/text/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundleName = "NORVA 7316.app";
constexpr std::string_view kBundleId = "com.norva7316.game";
// A bundle's property list holds a few kilobytes; it is bounded as the other small documents
// read whole (settings, the server's answers and their cached copies).
constexpr size_t kMaxInfoPlistBytes = 2 * 1024 * 1024;

std::optional<std::string> non_empty_trimmed(const plist::Value* v) {
  if (!v || !v->as_string()) return std::nullopt;
  std::string_view t = text::trim_unicode(*v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

namespace installed {

std::optional<std::string> parse_info_plist(std::string_view bytes, std::optional<std::string_view> expected) {
  auto value = plist::parse(bytes);
  if (!value || !value->as_dictionary()) return std::nullopt;
  if (expected) {
    const plist::Value* id = value->find("CFBundleIdentifier");
    if (!id || !id->as_string() || *id->as_string() != *expected) return std::nullopt;
  }
  if (auto v = non_empty_trimmed(value->find("CFBundleShortVersionString"))) return v;
  return non_empty_trimmed(value->find("CFBundleVersion"));
}

}  // namespace installed

namespace install {

std::vector<fs::path> legacy_folders() {
  std::vector<fs::path> out{fs::path("/Applications")};
  if (const char* home = std::getenv("HOME")) out.push_back(fs::path(home) / "Applications");
  return out;
}

std::optional<Installed> probe_legacy_bundle(const fs::path& bundle) {
  auto bytes = fd::read_file(bundle / "Contents" / "Info.plist", kMaxInfoPlistBytes);
  if (!bytes) return std::nullopt;
  auto version = installed::parse_info_plist(*bytes, kBundleId);
  if (!version) return std::nullopt;
  return Installed{std::move(*version), game_store::path_text(bundle)};
}

std::optional<Installed> find_legacy_install(const std::vector<fs::path>& folders) {
  std::optional<Installed> best;
  for (const fs::path& folder : folders) {
    auto found = probe_legacy_bundle(folder / kBundleName);
    if (!found) continue;
    if (!best || version::compare(best->version, found->version) != std::weak_ordering::greater)
      best = std::move(found);
  }
  return best;
}

Result<bool> cleanup_legacy(const Installed& legacy, const std::function<void(std::string_view)>& log,
                            const std::vector<fs::path>& folders) {
  fs::path bundle(legacy.path);
  std::string name = bundle.filename().string();
  size_t dot = name.rfind('.');
  bool is_app = dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app";
  auto again = find_legacy_install(folders);
  if (!is_app || !again || again->version != legacy.version || again->path != legacy.path)
    return std::unexpected(LError::make("err.internal", "not a legacy install: " + legacy.path));
  if (log) log("removing legacy install " + legacy.path);
  std::error_code ec;
  fs::remove_all(bundle, ec);
  if (!ec) return true;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return false;
  return std::unexpected(LError::io("err.disk", ec));
}

}  // namespace install

void GameState::serialize(json::Writer& w) const {
  w.key("installed");
  json::write(w, installed);
  w.key("damaged");
  w.boolean(damaged);
  w.key("legacy");
  json::write(w, legacy);
}

std::string GameState::to_json() const {
  json::Writer w;
  w.begin_object();
  serialize(w);
  w.end_object();
  return w.take();
}

GameState game_state(const GameStore& store, const std::vector<fs::path>& folders) {
  // When no one works on the folder, what a killed install left is settled first. The lock is
  // let go before the state is read, so that an operation that starts meanwhile in this
  // launcher is not refused for a look at the state; a read may see another launcher's install
  // at work, as any read may.
  std::optional<LocalManifest> settled;
  if (auto held = game_lock::lock(store.root())) settled = store.recover_interrupted_install();
  GameState s;
  s.installed = settled ? store.installed(*settled) : store.installed();
  s.damaged = s.installed ? false : store.damaged();
  s.legacy = install::find_legacy_install(folders);
  return s;
}
