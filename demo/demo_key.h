// The demo's signing key: an Ed25519 seed made on this machine the first time the demo runs and
// kept in a file of the demo's own folder. Only the demo build of the launcher trusts it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tests/support/keys.h"

namespace demo {

// The seed kept in `file` (64 hex digits); when the file does not exist, a new random seed is
// written there first (mode 0600, parent folders created). A file that holds anything else is
// refused, never replaced.
std::expected<test_support::Seed, std::string> load_or_create_key(const std::filesystem::path& file);

// The public key of `seed` as 64 lower-case hex digits: the value of the build's NORVA_PUBLIC_KEY.
std::string public_key_hex(const test_support::Seed& seed);

}  // namespace demo
