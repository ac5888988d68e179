#include "guard/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace integrity::ed25519 {

namespace {

// ---------------------------------------------------------------------------------------------
// Arithmetic modulo p = 2^255 - 19 on five 51-bit limbs, little-endian. It is used only to
// decode a public key, once per check, so it favours plainness over speed and is not
// constant-time (public keys are not secret).

__extension__ typedef unsigned __int128 u128;
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

struct Fe {
  std::array<uint64_t, 5> v{};
};

Fe fe_small(uint64_t n) {
  Fe r;
  r.v[0] = n;
  return r;
}

// Brings every limb below 2^51 (plus a tiny excess in limb 0), keeping the value mod p.
Fe fe_carry(Fe a) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= kMask51;
    }
    a.v[0] += 19 * (a.v[4] >> 51);
    a.v[4] &= kMask51;
  }
  return a;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return fe_carry(r);
}

// a - b computed as a + 4p - b, so that no limb goes negative for carried inputs.
Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr uint64_t k4p0 = 4 * ((uint64_t{1} << 51) - 19);
  constexpr uint64_t k4pi = 4 * kMask51;
  Fe r;
  r.v[0] = a.v[0] + k4p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4pi - b.v[i];
  return fe_carry(r);
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const auto m = [](uint64_t x, uint64_t y) { return static_cast<u128>(x) * y; };
  const uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  std::array<u128, 5> t = {
      m(a.v[0], b.v[0]) + m(a.v[1], b4) + m(a.v[2], b3) + m(a.v[3], b2) + m(a.v[4], b1),
      m(a.v[0], b.v[1]) + m(a.v[1], b.v[0]) + m(a.v[2], b4) + m(a.v[3], b3) + m(a.v[4], b2),
      m(a.v[0], b.v[2]) + m(a.v[1], b.v[1]) + m(a.v[2], b.v[0]) + m(a.v[3], b4) + m(a.v[4], b3),
      m(a.v[0], b.v[3]) + m(a.v[1], b.v[2]) + m(a.v[2], b.v[1]) + m(a.v[3], b.v[0]) +
          m(a.v[4], b4),
      m(a.v[0], b.v[4]) + m(a.v[1], b.v[3]) + m(a.v[2], b.v[2]) + m(a.v[3], b.v[1]) +
          m(a.v[4], b.v[0]),
  };
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    t[i] &= kMask51;
  }
  t[0] += 19 * (t[4] >> 51);
  t[4] &= kMask51;
  t[1] += t[0] >> 51;
  t[0] &= kMask51;
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = static_cast<uint64_t>(t[i]);
  return fe_carry(r);
}

Fe fe_sq(const Fe& a) { return fe_mul(a, a); }

// a^e for an exponent given as 32 little-endian bytes.
Fe fe_pow(const Fe& a, const std::array<uint8_t, 32>& e) {
  Fe r = fe_small(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_sq(r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

// The 255 low bits of the bytes; bit 255 is ignored.
Fe fe_from_bytes(std::span<const uint8_t, 32> s) {
  const auto load64 = [&](int offset) {
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | s[offset + i];
    return x;
  };
  Fe r;
  r.v[0] = load64(0) & kMask51;
  r.v[1] = (load64(6) >> 3) & kMask51;
  r.v[2] = (load64(12) >> 6) & kMask51;
  r.v[3] = (load64(19) >> 1) & kMask51;
  r.v[4] = (load64(24) >> 12) & kMask51;
  return r;
}

// The canonical encoding (the unique representative below p), 32 little-endian bytes.
std::array<uint8_t, 32> fe_to_bytes(const Fe& a) {
  Fe h = fe_carry(a);
  // Now h < 2p. h >= p exactly when h + 19 carries out of bit 255.
  uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;

  std::array<uint8_t, 32> out{};
  int bit = 0;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 51; ++j, ++bit) {
      if ((h.v[i] >> j) & 1) out[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  return out;
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_to_bytes(a) == fe_to_bytes(b); }

bool fe_is_zero(const Fe& a) { return fe_to_bytes(a) == std::array<uint8_t, 32>{}; }

// Exponents, little-endian: p - 2 (inversion), (p - 5) / 8 = 2^252 - 3 (square root candidate)
// and (p - 1) / 4 = 2^253 - 5 (2 to this power is a square root of -1).
constexpr std::array<uint8_t, 32> exponent(uint8_t low, uint8_t high) {
  std::array<uint8_t, 32> e{};
  e[0] = low;
  for (int i = 1; i < 31; ++i) e[i] = 0xff;
  e[31] = high;
  return e;
}
constexpr auto kPMinus2 = exponent(0xeb, 0x7f);
constexpr auto kPMinus5Over8 = exponent(0xfd, 0x0f);
constexpr auto kPMinus1Over4 = exponent(0xfb, 0x1f);

// y (bit 255 cleared) < p = 2^255 - 19, comparing the little-endian bytes from the top.
bool y_is_canonical(std::span<const uint8_t, 32> s) {
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (s[i] != 0xff) return true;
  }
  return s[0] < 0xed;
}

// S < L = 2^252 + 27742317777372353535851937790883648493, little-endian.
bool scalar_is_canonical(std::span<const uint8_t, 32> s) {
  static constexpr std::array<uint8_t, 32> kL = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
  };
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kL[i]) return s[i] < kL[i];
  }
  return false;  // equal to L
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

bool is_valid_public_key(std::span<const uint8_t, 32> key) {
  if (!y_is_canonical(key)) return false;
  const bool sign = (key[31] >> 7) != 0;

  const Fe one = fe_small(1);
  // d = -121665 / 121666.
  const Fe d = fe_sub(fe_small(0), fe_mul(fe_small(121665), fe_pow(fe_small(121666), kPMinus2)));

  const Fe y = fe_from_bytes(key);
  const Fe y2 = fe_sq(y);
  const Fe u = fe_sub(y2, one);
  const Fe v = fe_add(fe_mul(d, y2), one);

  // Candidate root x = u v^3 (u v^7)^((p-5)/8).
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe v7 = fe_mul(fe_sq(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow(fe_mul(u, v7), kPMinus5Over8));

  const Fe vx2 = fe_mul(v, fe_sq(x));
  if (fe_equal(vx2, u)) {
    // x is a square root.
  } else if (fe_equal(vx2, fe_sub(fe_small(0), u))) {
    x = fe_mul(x, fe_pow(fe_small(2), kPMinus1Over4));
  } else {
    return false;  // (y^2 - 1) / (d y^2 + 1) is not a square: not a point of the curve
  }

  // x = 0 has no negative form, so a set sign bit makes the encoding invalid.
  return !(fe_is_zero(x) && sign);
}

bool verify(std::span<const uint8_t, 32> key, std::span<const uint8_t, 64> sig,
            std::span<const uint8_t> message) {
  // Both checks are done here rather than left to the library: its key decoding accepts
  // encodings with y >= p, and refusing a non-canonical S must not depend on its version.
  if (!is_valid_public_key(key)) return false;
  if (!scalar_is_canonical(sig.subspan<32, 32>())) return false;

  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = pkey && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1;
  if (ok) {
    static const uint8_t kEmpty = 0;
    const uint8_t* data = message.empty() ? &kEmpty : message.data();
    ok = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data, message.size()) == 1;
  }
  // A failed check leaves entries in this thread's error queue; other users of the library on
  // this thread (TLS) read that queue, so it must not keep stale entries.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace integrity::ed25519
