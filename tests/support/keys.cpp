#include "tests/support/keys.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace test_support {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr private_key(const Seed& seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
              &EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot load the Ed25519 test key");
  return key;
}

}  // namespace

const Seed& test_seed() {
  static const Seed seed = {0x4e, 0x6f, 0x72, 0x76, 0x61, 0x20, 0x37, 0x33, 0x31, 0x36, 0x20,
                            0x74, 0x65, 0x73, 0x74, 0x20, 0x6b, 0x65, 0x79, 0x20, 0x6f, 0x6e,
                            0x6c, 0x79, 0x2c, 0x20, 0x6e, 0x6f, 0x74, 0x20, 0x66, 0x6f};
  return seed;
}

const Seed& other_seed() {
  static const Seed seed = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32, 0x54,
                            0x76, 0x98, 0xba, 0xdc, 0xfe, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                            0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};
  return seed;
}

PublicKey public_key_of(const Seed& seed) {
  PkeyPtr key = private_key(seed);
  PublicKey out{};
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("cannot derive the Ed25519 public key");
  return out;
}

Sig sign(const Seed& seed, std::string_view message) {
  PkeyPtr key = private_key(seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Sig out{};
  size_t len = out.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  return out;
}

}  // namespace test_support
