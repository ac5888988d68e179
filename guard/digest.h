// Digests, hexadecimal text, request signatures and random bytes shared by the whole program.
//
// Everything the program writes as a digest is lower-case hexadecimal made by `hex`. All
// functions are pure and keep no state; they may run on any thread at the same time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace integrity {

// A SHA-256 digest.
using Digest = std::array<uint8_t, 32>;

// SHA-256 of the whole input. Never fails.
Digest sha256(std::string_view bytes);
Digest sha256(std::span<const uint8_t> bytes);

// `hex` of `sha256`: 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Two lower-case hexadecimal digits per byte, high half first; empty input gives "".
std::string hex(std::span<const uint8_t> bytes);
std::string hex(std::string_view bytes);
// The same digits written to `out`, which has room for twice as many characters as there are
// bytes; no string is made.
void write_hex(std::span<const uint8_t> bytes, char* out);

// HMAC-SHA256 with a 64-byte block: a key longer than 64 bytes is replaced by its SHA-256
// digest; a key of 64 bytes or less (exactly 64 included) is used as it is. Never fails.
Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// The request signature: `hex` of the HMAC-SHA256 of the text "{time}|{a}|{b}", the time in
// decimal and `a`, `b` exactly as given (nothing trimmed, escaped or encoded).
std::string download_signature(std::span<const uint8_t> key, uint64_t time, std::string_view a,
                               std::string_view b);

// Byte i of the result is first[i] XOR second[i]. The combination happens at run time on every
// call, so that a key split into two compiled-in arrays never stands whole in the executable.
std::array<uint8_t, 32> combine_key(const std::array<uint8_t, 32>& first,
                                    const std::array<uint8_t, 32>& second);

// `n` bytes from the operating system's random source. When the source fails this does not
// return: it throws std::runtime_error("OS random number generator unavailable: <error>"), which
// the task boundary reports as a failed task. Callers do not catch it.
std::vector<uint8_t> random_bytes(size_t n);

// True when two digest texts have the same length and the same characters, ASCII letter case
// ignored: digests read from outside may use either case.
bool digests_equal(std::string_view a, std::string_view b);

}  // namespace integrity
