#include "guard/digest.h"

#include "platform/text/text.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace integrity {

namespace {

constexpr size_t kHmacBlock = 64;

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

Digest sha256(std::span<const uint8_t> bytes) {
  // The one-shot call works on the caller's buffer without allocating, so it cannot fail.
  Digest out;
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

void write_hex(std::span<const uint8_t> bytes, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  write_hex(bytes, out.data());
  return out;
}

std::string hex(std::string_view bytes) { return hex(as_bytes(bytes)); }

Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, kHmacBlock> block{};
  if (key.size() > kHmacBlock) {
    const Digest hashed = sha256(key);
    std::copy(hashed.begin(), hashed.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }

  std::vector<uint8_t> inner(kHmacBlock + data.size());
  for (size_t i = 0; i < kHmacBlock; ++i) inner[i] = block[i] ^ 0x36;
  std::copy(data.begin(), data.end(), inner.begin() + kHmacBlock);
  const Digest inner_digest = sha256(inner);

  std::array<uint8_t, kHmacBlock + sizeof(Digest)> outer;
  for (size_t i = 0; i < kHmacBlock; ++i) outer[i] = block[i] ^ 0x5c;
  std::copy(inner_digest.begin(), inner_digest.end(), outer.begin() + kHmacBlock);
  return sha256(outer);
}

std::string download_signature(std::span<const uint8_t> key, uint64_t time, std::string_view a,
                               std::string_view b) {
  const std::string text = fmt::format("{}|{}|{}", time, a, b);
  return hex(hmac_sha256(key, as_bytes(text)));
}

std::array<uint8_t, 32> combine_key(const std::array<uint8_t, 32>& first,
                                    const std::array<uint8_t, 32>& second) {
  // The two halves are usually compile-time constants. Reading them through volatile pointers
  // forces a real load of every byte, so the optimiser cannot XOR them ahead of time and store
  // the finished key in the executable, even when this function is inlined into the caller.
  const volatile uint8_t* a = first.data();
  const volatile uint8_t* b = second.data();
  std::array<uint8_t, 32> out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
  return out;
}

std::vector<uint8_t> random_bytes(size_t n) {
  // getentropy delivers at most 256 bytes per call.
  constexpr size_t kMaxChunk = 256;
  std::vector<uint8_t> out(n);
  for (size_t done = 0; done < n;) {
    const size_t chunk = std::min(kMaxChunk, n - done);
    if (getentropy(out.data() + done, chunk) != 0) {
      // A machine without a working random source is broken; there is no sensible value to
      // return, so the calling task ends here.
      throw std::runtime_error(fmt::format("OS random number generator unavailable: {}",
                                           std::system_category().message(errno)));
    }
    done += chunk;
  }
  return out;
}

bool digests_equal(std::string_view a, std::string_view b) {
  // Digests of the same case (the usual) compare byte for byte at once.
  return a == b || text::ascii_iequals(a, b);
}

}  // namespace integrity
