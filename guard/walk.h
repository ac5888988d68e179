// Looking at a game tree on disk: listing it, reaching a manifest path under a root, telling
// whether a file could carry runnable code, and hashing a file.
//
// None of these functions keeps state; they run on the calling thread. The tree may change
// while it is walked or hashed: no snapshot is taken and no lock is held.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "guard/digest.h"

namespace integrity {

// One entry of a tree that is not a folder.
struct TreeItem {
  // The path relative to the walk root: the names on the way joined by "/", no leading or
  // trailing "/". Each name is decoded as UTF-8 with invalid sequences replaced by U+FFFD.
  std::string rel;
  // The root joined with the raw (undecoded) names: it reaches the entry even when `rel` had to
  // be repaired.
  std::filesystem::path full_path;
  // lstat of the entry itself; for a symbolic link it describes the link, not its target.
  struct stat meta;
  bool is_symlink = false;
};

// Every entry beneath `root` that is not a folder (regular files, symbolic links, pipes, sockets,
// devices), sorted by `rel` in byte order (stable: equal `rel`s keep the order they were found
// in). The root itself is opened following a symbolic link; nothing beneath it is followed: a
// link to a folder is one item. Empty folders leave no trace. Any error (the root missing or not
// a folder, a folder that cannot be opened or read, an lstat failure) fails the whole walk and is
// returned as it is; there is no partial result. Each entry costs one lstat; no content is read.
std::expected<std::vector<TreeItem>, std::error_code> walk(const std::filesystem::path& root);

// What walk_unsorted reports for each entry that is not a folder: its relative path (as in
// TreeItem), the path of the folder holding it and its raw name there, and its lstat. The views
// last only for the call.
using WalkVisitor = std::function<void(std::string_view rel, const std::filesystem::path& folder,
                                       std::string_view name, const struct stat& meta)>;

// Entries for which it returns true are passed over without an lstat (see walk_unsorted).
using WalkSkip = std::function<bool(std::string_view rel)>;

// The walk without the list: every entry that walk would list goes to `visit`, in the order the
// folders give them (not sorted), folders depth first. Fails when walk fails, possibly after some
// entries were visited. An entry that the folder's listing already shows not to be a folder,
// whose relative path is its path below the root byte for byte (no name on the way needed a
// replacement character), and for which `skip` (when given) returns true, costs no lstat and is
// not visited.
std::expected<void, std::error_code> walk_unsorted(const std::filesystem::path& root, const WalkVisitor& visit,
                                                   const WalkSkip& skip = {});

// `root` with the parts of `rel` (split at every "/") appended one by one. Nothing is validated
// or normalised: `rel` must already be a safe relative path (no empty, "." or ".." parts, no
// leading "/").
std::filesystem::path join_rel(const std::filesystem::path& root, std::string_view rel);

// True when a file could carry runnable code: it has an execute permission bit (0o111), or its
// ASCII-lower-cased `rel` lies inside an application bundle ("/contents/macos/",
// "/contents/frameworks/", "/contents/plugins/", "/contents/library/"), or the text after the
// last "." of the whole `rel` is an executable extension (so, dll, exe, dylib, app, ...).
bool is_executable_like(std::string_view rel, const struct stat& meta);

// SHA-256 of the file's content as 64 lower-case hexadecimal digits, read in 65,536-byte chunks
// through one buffer. Only a regular file is read: a symbolic link, pipe or device is refused
// as fd::open_regular says, without blocking. An open or read error is returned as
// it is; never a digest of part of the file.
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);
// The same for `path` relative to the open folder `folder` (see fd::open_regular_at).
std::expected<std::string, std::error_code> sha256_file_at(int folder, const char* path);
// The same for the rest of the open file `fd`, from its current offset to its end.
std::expected<std::string, std::error_code> sha256_open_file(int fd);

// The same digest for many files one after another, as a thread that hashes a whole tree does:
// one digest context and one buffer serve every file. One hasher per thread.
class FileHasher {
 public:
  FileHasher();
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // The digest of `path` relative to the open folder `folder`, as sha256_file_at reads it.
  std::expected<Digest, std::error_code> sha256_at(int folder, const char* path);
  // The digest of the rest of the open file `fd`.
  std::expected<Digest, std::error_code> sha256_of(int fd);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace integrity
