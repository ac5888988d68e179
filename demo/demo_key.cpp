/*
 * Loads the demo's seed from a hex text file, or makes a new random one there, and gives its
 * public key as hex. load_or_create_key reads an existing file through read_key; otherwise it
 * creates the parent folders, takes the seed from RAND_bytes and writes it with O_EXCL.
 */
#include "demo/demo_key.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <system_error>

#include "guard/digest.h"

namespace demo {

namespace fs = std::filesystem;

namespace {

std::string os_error(const fs::path& file, int err) { return file.string() + ": " + std::strerror(err); }

std::expected<test_support::Seed, std::string> read_key(const fs::path& file) {
  std::ifstream in(file);
  std::string text, rest;
  in >> text;
  // The first read must succeed and a second must fail, so an empty file or one with a trailing
  // word such as "extra" is refused.
  const bool one_word = static_cast<bool>(in) && !(in >> rest);
  test_support::Seed seed{};
  bool ok = one_word && text.size() == 2 * seed.size();
  for (size_t i = 0; ok && i < seed.size(); ++i) {
    auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, seed[i], 16);
    // Both digits must be consumed: for "0g", from_chars stops after "0", so end falls short and
    // ok turns false.
    ok = ec == std::errc() && end == text.data() + 2 * i + 2;
  }
  if (!ok) return std::unexpected(file.string() + ": not a demo key (64 hex digits expected)");
  return seed;
}

}  // namespace

std::expected<test_support::Seed, std::string> load_or_create_key(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(file, ec)) return read_key(file);
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(file.parent_path().string() + ": " + ec.message());
  test_support::Seed seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
    return std::unexpected("no random bytes for a new demo key");
  const std::string text = integrity::hex(std::span<const uint8_t>(seed)) + "\n";
  // O_EXCL: a key that appeared meanwhile is read, not overwritten.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // EEXIST means another process made the file after the exists check.
  if (fd < 0) return errno == EEXIST ? read_key(file) : std::unexpected(os_error(file, errno));
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // errno is saved before close, which may change it.
  int err = errno;
  ::close(fd);
  if (!written) {
    // A partly written key would later be refused as not a key, so it is removed.
    fs::remove(file, ec);
    return std::unexpected(os_error(file, err));
  }
  return seed;
}

std::string public_key_hex(const test_support::Seed& seed) {
  const test_support::PublicKey key = test_support::public_key_of(seed);
  return integrity::hex(std::span<const uint8_t>(key));
}

}  // namespace demo
