// Ed25519 test keys and signing, for building signed integrity manifests in tests.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace test_support {

using Seed = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;
using Sig = std::array<uint8_t, 64>;

// The publisher's test key, and a second key that the launcher does not trust.
const Seed& test_seed();
const Seed& other_seed();

PublicKey public_key_of(const Seed& seed);
Sig sign(const Seed& seed, std::string_view message);

}  // namespace test_support
