// The game store: the one folder in which the game is installed, and every operation on it.
//
// Layout under root: "integrity.json" (the exact bytes of the installed release's signed
// integrity manifest), "verify-cache.json" (the hash cache of the installed tree), "game" (the
// installed tree), "packages" (the package of the last install), and during an install the
// staging and backup folders "game.new-XXXXXXXX" and "game.old-XXXXXXXX".
//
// A GameStore is immutable and shared between threads. Install, repair and launch never overlap
// (the flows' busy flag within a process, the folder's lock "folder.lock" between processes, see
// launcher/store/game_lock.h), and only they, and a game state taken under the lock, write the
// folder; the read-only queries may run at any time and then see whatever state the folder is in.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guard/manifest.h"
#include "guard/verify.h"
#include "launcher/shell/error.h"
#include "platform/fd/disk.h"

// The installed game (or a legacy bundle): its version and the path of its main executable.
struct Installed {
  std::string version;
  std::string path;  // invalid UTF-8 replaced by U+FFFD

  bool operator==(const Installed&) const = default;

  static constexpr std::string_view json_name = "Installed";
  static constexpr auto json_fields =
      std::make_tuple(json::field("version", &Installed::version), json::field("path", &Installed::path));
};

// The result of a check of the installed tree.
struct VerifyReport {
  std::vector<integrity::Problem> problems;
  std::string version;  // of the integrity manifest used
  uint64_t files = 0;
  uint64_t hashed = 0;
  bool ok = false;  // no problems
};

// A check's report with the manifest it used and that manifest's digest.
struct VerifyResult {
  VerifyReport report;
  integrity::IntegrityManifest manifest;
  std::string digest;
};

// The local integrity manifest and the SHA-256 of its file.
struct LocalManifest {
  integrity::IntegrityManifest manifest;
  std::string digest;
};

// A package opened once: its checks and its extraction all read this open file, so nothing put at
// its path afterwards (another file, a link) is read in its place. Copies share the one file.
struct Package {
  std::filesystem::path path;  // where it was found: its name when it is kept, and for messages
  std::shared_ptr<const fd::File> file;
  // The folder it was found in, opened once: keeping it moves it out of this folder, never out of
  // whatever the folder's path leads to later. None: it is copied when kept.
  std::shared_ptr<const fd::File> folder = {};

  // Opens the regular file at `path`: a link at its name is refused, and so is one standing in
  // place of the folder that holds it (what lies above that folder is the player's to choose).
  // "err.disk" (or "err.permission") with the system's text when it cannot be opened.
  static Result<Package> open(const std::filesystem::path& path);
};

// Progress of install and repair: ("verify", 0, 1), ("install", 0, 1), ("integrity", done, total).
using StoreProgress = std::function<void(std::string_view phase, uint64_t done, uint64_t total)>;

// Where the store says why it did not do something that it does not report as a failure (a
// package not kept, for instance): the launcher's log.
using StoreLog = std::function<void(std::string_view line)>;

class GameStore {
 public:
  // Every flush, rename and removal in the game folder goes through `disk`, which must outlive
  // the store.
  GameStore(std::filesystem::path root, integrity::PublicKey verifying_key, StoreLog log = {},
            fd::Disk& disk = fd::real_disk())
      : root_(std::move(root)), verifying_key_(verifying_key), log_(std::move(log)), disk_(&disk) {}

  const std::filesystem::path& root() const { return root_; }
  const integrity::PublicKey& verifying_key() const { return verifying_key_; }
  std::filesystem::path game_dir() const { return root_ / "game"; }

  // "integrity.json" read and verified; none when the file does not exist. "err.disk" /
  // "err.permission" when it cannot be read, "err.integrity_manifest" when it does not verify.
  Result<std::optional<LocalManifest>> manifest() const;
  // The installed game: a verifying manifest whose main executable is a regular file (links
  // followed). Never fails.
  std::optional<Installed> installed() const;
  // The same for `local`, the manifest read and verified already.
  std::optional<Installed> installed(const LocalManifest& local) const;
  // True when "integrity.json" exists but does not verify, or verifies while its main executable
  // is not a regular file. Never fails.
  bool damaged() const;
  // Replaces "integrity.json" with verified new bytes unless the same version, platform and
  // bytes are in place already (false). "err.integrity_manifest" when the bytes do not verify.
  Result<bool> refresh_manifest(std::string_view bytes) const;

  // Checks the installed tree with the hash cache; writes a fresh cache after a clean check.
  // "err.not_installed" ("no integrity manifest") without a local manifest.
  Result<VerifyResult> verify(const integrity::VerifyProgress& progress) const;
  // Writes "verify-cache.json"; a failure is ignored.
  void write_verify_cache(const integrity::VerifyCache& cache) const;
  // The package's size, then its digest, against the manifest's archive entry. `known_sha256`
  // is the digest of the package's bytes when the caller has just computed it (a download hashes
  // what it writes): when it equals the manifest's, the package is not read again; otherwise the
  // file is hashed as usual, so the outcome and its texts are those of a full read.
  static Result<void> check_archive(const integrity::IntegrityManifest& manifest,
                                    const std::filesystem::path& package,
                                    const std::optional<std::string>& known_sha256 = std::nullopt);
  // The same for an open package, read from its start.
  static Result<void> check_archive(const integrity::IntegrityManifest& manifest, const Package& package,
                                    const std::optional<std::string>& known_sha256 = std::nullopt);
  // A kept package that passes check_archive, if any, opened: a regular file in the game folder's
  // own "packages" folder (a link in its place is not followed). Passed on to repair or install
  // with the manifest's digest, it is not read again before its extraction.
  std::optional<Package> cached_package(const integrity::IntegrityManifest& manifest) const;
  // Moves (or copies) the package into "packages", flushes it, and then removes every other file
  // there. A link in place of "packages" is neither followed nor replaced: nothing is kept, and the
  // log says why. The move renames the package's name in the folder it was found in
  // (`package.folder`) only when that name is the file that was checked (`package.file`), and
  // checks what arrived: another file that took the name meanwhile is put back where it stood, and
  // the checked file is copied instead; a file that was not checked is never removed. Older
  // packages stay when the kept one or "packages" cannot be flushed, and the log says so.
  void keep_package(const Package& package) const;

  // Installs a release: verified manifest, package checked, what a killed install left settled
  // (recover_interrupted_install) and cleared, extracted into a staging folder, staged tree
  // verified, its manifest written to "integrity.tmp", swapped in with a backup of the old tree,
  // the manifest put in place; every failing step puts the old tree and manifest back. On
  // success "verify-cache.json" and "packages" follow and the backup is removed.
  // `package_sha256`: see check_archive.
  Result<Installed> install(std::string_view manifest_bytes, const Package& package, const StoreProgress& progress,
                            const std::optional<std::string>& package_sha256 = std::nullopt) const;
  // The same for the package at `package`, opened as Package::open opens it.
  Result<Installed> install(std::string_view manifest_bytes, const std::filesystem::path& package,
                            const StoreProgress& progress,
                            const std::optional<std::string>& package_sha256 = std::nullopt) const;
  // Mends the installed tree in place from its release's package: extra entries deleted, a folder
  // standing where a modified or missing file belongs deleted, and anything but a real folder
  // where a folder on their way belongs, those files extracted again, then a full check. The
  // report may still list problems; that is no error. What stands in the way and cannot be
  // removed fails the repair before anything is extracted: "err.disk" ("err.permission" when
  // refused), the detail its path, ": " and the system's text.
  Result<VerifyReport> repair(const Package& package, const std::vector<integrity::Problem>& problems,
                              const StoreProgress& progress,
                              const std::optional<std::string>& package_sha256 = std::nullopt) const;
  Result<VerifyReport> repair(const std::filesystem::path& package, const std::vector<integrity::Problem>& problems,
                              const StoreProgress& progress,
                              const std::optional<std::string>& package_sha256 = std::nullopt) const;

  // Settles what an install that was killed left, proving by content what it keeps rather than
  // trusting names or sizes: a temporary manifest is committed only when the swap was cut short
  // after its second rename and "game" holds it by content (all of it when no committed manifest
  // verifies, else the files in which the two manifests differ); a backup is removed only once
  // "game" is shown by content to be the committed manifest's tree and the folder was flushed; a
  // backup shown to be that tree returns when "game" is not; with no "game", the newest backup
  // returns. In every state it cannot prove, whole trees stay and the normal check and repair
  // decide. A full proof leaves its hash cache. Leftovers at the folder's own names (staging
  // folders, a temporary manifest that is no regular file, the hash cache's temporary file, a
  // killed extraction's temporary files and folders in "game" after a repair cut short) are
  // removed without following links. With nothing to settle nothing below "game" is listed. Only
  // while holding the folder's lock (game_lock): an install at work in another process leaves the
  // same states. Failures are ignored and leave a state that the next call settles. Returns the
  // committed manifest as the settling leaves it when it read one that verifies (it reads it only
  // when something is to be proven), so that the caller need not read it again.
  std::optional<LocalManifest> recover_interrupted_install() const;

  // Turns the tree check's (done, total) calls into ("integrity", done, total).
  static integrity::VerifyProgress integrity_progress(const StoreProgress& progress);

 private:
  // install and repair, with the package's open reported where its check comes.
  Result<Installed> install_from(std::string_view manifest_bytes, const Result<Package>& package,
                                 const StoreProgress& progress, const std::optional<std::string>& package_sha256) const;
  Result<VerifyReport> repair_from(const Result<Package>& package, const std::vector<integrity::Problem>& problems,
                                   const StoreProgress& progress,
                                   const std::optional<std::string>& package_sha256) const;
  void note(std::string_view line) const;
  // Writes "verify-cache.json" through the disk; a failure is ignored.
  void store_cache(std::string_view bytes) const;
  // "verify-cache.json" read and parsed; none when it is missing or not a hash cache.
  std::optional<integrity::VerifyCache> read_verify_cache() const;

  std::filesystem::path root_;
  integrity::PublicKey verifying_key_;
  StoreLog log_;
  fd::Disk* disk_;
};

namespace game_store {

// HOME/Library/Application Support/NORVA 7316, else XDG_DATA_HOME/NORVA 7316, else the temporary
// folder's "NORVA 7316". Nothing is created or tested.
std::filesystem::path default_root();

// files::write_atomic with its failure as "err.disk".
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// One line for error details and logs: the first six problems as "kind: path" joined by "; ",
// then "… (+N)" for the rest.
std::string describe(const std::vector<integrity::Problem>& problems);

// Runs "xattr -dr com.apple.quarantine <folder>" and ignores whatever happens.
void clear_quarantine(const std::filesystem::path& folder);

// What read_file accepts: far more than the largest integrity manifest or hash cache (20,000
// entries) needs, and little enough that a stray huge file cannot exhaust memory.
inline constexpr size_t kMaxReadBytes = 64u << 20;

// The whole of a regular file of at most kMaxReadBytes, or the error of fd::read_file (a symbolic
// link, pipe or device is refused without blocking; a larger file is FileError::too_large).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// The same for the entry `name` of the open folder `folder`, opened through `disk`.
std::expected<std::string, std::error_code> read_file_at(fd::Disk& disk, int folder, const std::string& name);

// The path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);

}  // namespace game_store
