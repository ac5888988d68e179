// Builders of game trees and signed integrity manifests for tests.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "guard/manifest.h"
#include "tests/support/keys.h"

namespace test_support {

// Path → content of the files of a game tree.
using TreeFiles = std::map<std::string, std::string>;

// An unsigned manifest (schema 1) listing `files` with their real digests and sizes.
integrity::IntegrityManifest manifest_for(const TreeFiles& files, const std::string& main,
                                          const std::string& version = "1.0.0",
                                          const std::string& platform = "macos");

// Signs the manifest's payload with `seed` (key id of that key) and returns the JSON document.
std::string signed_json(integrity::IntegrityManifest manifest, const Seed& seed = test_seed());

// Writes the files under `root`; files whose name ends in ".sh" or that equal `exec` get mode 0755.
void write_tree(const std::filesystem::path& root, const TreeFiles& files, const std::string& exec = "");

}  // namespace test_support
