// A release as its publisher makes it from a game tree: the game package (a gzip-compressed tar)
// and the signed integrity manifest that lists the tree and describes the package.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tests/support/keys.h"
#include "tests/support/manifests.h"

namespace test_support {

struct SignedRelease {
  std::string version;
  TreeFiles files;
  std::string package;    // gzip tar bytes
  std::string integrity;  // the signed integrity manifest (JSON)
};

// A gzip tar of `files`: each folder gets its entry before its first file; `main` and files whose
// name ends in ".sh" get mode 0755, the others 0644.
std::string package_of(const TreeFiles& files, const std::string& main);

// The package of `files` and its integrity manifest (schema 1, main file `main`) whose archive
// entry describes the package, signed with `seed`. The package also holds `unlisted`, files that
// the manifest does not know.
SignedRelease signed_release(const std::string& version, TreeFiles files, const std::string& main,
                             const Seed& seed = test_seed(), const std::string& platform = "macos",
                             const TreeFiles& unlisted = {});

// Every regular file under `root`, by its "/"-separated path below it. A symbolic link or any
// other kind of entry is refused with a text naming it, as is a folder that cannot be read.
std::expected<TreeFiles, std::string> read_tree(const std::filesystem::path& root);

}  // namespace test_support
