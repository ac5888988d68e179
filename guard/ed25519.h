// Ed25519 public-key decoding and signature verification.
//
// Both functions are pure and may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <span>

namespace integrity::ed25519 {

// True when the 32 bytes are the compressed encoding of a point of the curve: the y coordinate
// (bit 255 cleared) is below p = 2^255 - 19, an x with x^2 = (y^2 - 1) / (d y^2 + 1) exists,
// and the sign bit is not set for x = 0. Points of small order are accepted.
bool is_valid_public_key(std::span<const uint8_t, 32> key);

// Cofactorless Ed25519 verification of `sig` = R || S over `message`: the key must decode (as
// above), S must be below the group order L, and the encoding of [S]B - [k]A, with
// k = SHA-512(R || key || message) mod L, must equal R byte for byte. Nothing else is checked:
// keys and R values of small order are not refused. Returns false for any failure.
bool verify(std::span<const uint8_t, 32> key, std::span<const uint8_t, 64> sig,
            std::span<const uint8_t> message);

}  // namespace integrity::ed25519
