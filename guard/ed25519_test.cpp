/*
 * Tests the Ed25519 key check and verifier against the RFC 8032 vectors, single-bit changes,
 * hand-built edge-case keys and scalars, and a Wycheproof vector file. Hex text is turned into
 * bytes by from_hex, and fixed_hex also turns a wrong length into a test failure. library_verify
 * calls the library directly, so a test can show which inputs the library alone would accept while
 * verify() refuses them. Several tests use the identity as the key: then [k]A vanishes and the
 * check becomes R = [S]B, which lets signatures be built by hand from the base point encoding.
 */
#include "guard/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace integrity::ed25519 {
namespace {

// Decodes two characters at a time with std::stoi in base 16. The i + 1 < size bound drops an odd
// trailing character, empty text gives an empty vector, and a pair that starts with a non-hex
// character makes std::stoi throw, which fails the test.
std::vector<uint8_t> from_hex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A length mismatch is reported through EXPECT_EQ, but the test goes on: at most N bytes are
// copied and any rest stays zero. For example, 31 decoded bytes with N = 32 leave the last byte 0.
template <size_t N>
std::array<uint8_t, N> fixed_hex(std::string_view text) {
  const std::vector<uint8_t> v = from_hex(text);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(N, v.size()) << text;
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

// All fields are hex text, decoded where they are used; message may be empty, as in TEST 1.
struct Vector {
  std::string name;
  std::string key;
  std::string sig;
  std::string message;
};

// RFC 8032, section 7.1.
const Vector kRfc8032Vectors[] = {
      {"TEST 1",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
       "",
      },
      {"TEST 2",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
       "72",
      },
      {"TEST 3",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a",
       "af82",
      },
      {"TEST 1024",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
       "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03",
       "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
       "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
       "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
       "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
       "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
       "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
       "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
       "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
       "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
       "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
       "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
       "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
       "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
       "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
       "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
       "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
       "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
       "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
       "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
       "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
       "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
       "c60c905c15fc910840b94c00a0b9d0",
      },
      {"SHA(abc)",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
       "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
      },
};

// Each vector's key must decode and its signature must verify; TEST 1 takes verify's empty-message
// path.
TEST(Ed25519Test, Rfc8032VectorsVerify) {
  for (const Vector& v : kRfc8032Vectors) {
    const auto key = fixed_hex<32>(v.key);
    const auto sig = fixed_hex<64>(v.sig);
    EXPECT_TRUE(is_valid_public_key(key)) << v.name;
    EXPECT_TRUE(verify(key, sig, from_hex(v.message))) << v.name;
  }
}

// Every single-bit change to message, signature or key must fail. A key change may fail in
// decoding or in the curve equation, and a signature change may fail in the scalar check or the
// equation.
TEST(Ed25519Test, AnyChangedBitFailsTheCheck) {
  const Vector& v = kRfc8032Vectors[2];  // TEST 3: a two-byte message
  const auto key = fixed_hex<32>(v.key);
  const auto sig = fixed_hex<64>(v.sig);
  const std::vector<uint8_t> message = from_hex(v.message);

  // The message is two bytes, so 16 bits; the signature gives 512 and the key 256.
  for (size_t bit = 0; bit < 16; ++bit) {
    std::vector<uint8_t> changed = message;
    changed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verify(key, sig, changed)) << "message bit " << bit;
  }
  // Setting a high bit of S can lift it to L or above, so some of these flips are refused by the
  // scalar check before the library runs.
  for (size_t bit = 0; bit < 512; ++bit) {
    auto changed = sig;
    changed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verify(key, changed, message)) << "signature bit " << bit;
  }
  for (size_t bit = 0; bit < 256; ++bit) {
    auto changed = key;
    changed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    // Flipping bit 255 negates x, and that key still decodes (see "RFC key 1 negated"), so it must
    // fail in the equation instead.
    EXPECT_FALSE(verify(changed, sig, message)) << "key bit " << bit;
  }
  // Appending "00" to the text adds one zero byte, giving a three-byte message; the empty message
  // below must fail too.
  EXPECT_FALSE(verify(key, sig, from_hex(v.message + "00")));
  EXPECT_FALSE(verify(key, sig, {}));
}

// Each case pairs a 32-byte encoding with the expected verdict of is_valid_public_key, and `why`
// is printed when the verdict differs.
TEST(Ed25519Test, PublicKeyDecoding) {
  struct Case {
    std::string key;
    bool valid;
    std::string why;
  };
  // The cases test the sign bit on x = 0, values of y at, just below and above p, and points of
  // small order, which are accepted.
  const Case cases[] = {
      {"5866666666666666666666666666666666666666666666666666666666666666", true, "base point"},
      {"0100000000000000000000000000000000000000000000000000000000000000", true, "identity"},
      {"0100000000000000000000000000000000000000000000000000000000000080", false,
       "identity with the sign bit: x = 0 has no negative"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true,
       "y = p - 1, the point of order 2"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false,
       "y = p - 1 with the sign bit: x = 0"},
      {"0000000000000000000000000000000000000000000000000000000000000000", true,
       "y = 0, a point of order 4"},
      {"0000000000000000000000000000000000000000000000000000000000000080", true,
       "y = 0 with the sign bit: x is not 0"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true,
       "a point of order 8"},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true,
       "a point of order 8"},
      {"0200000000000000000000000000000000000000000000000000000000000000", false,
       "y = 2: x^2 is not a square"},
      {"0300000000000000000000000000000000000000000000000000000000000000", true, "y = 3"},
      {"0700000000000000000000000000000000000000000000000000000000000000", false, "y = 7"},
      {"0b00000000000000000000000000000000000000000000000000000000000000", false, "y = 11"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false,
       "y = p + 1, a non-canonical identity"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false,
       "y = 2^255 - 1"},
      {"ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false,
       "y = p - 2: below p, but not a point"},
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true, "RFC key 1"},
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707519a", true,
       "RFC key 1 negated"},
  };
  // The key text is printed with the reason so that a failing case can be found.
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, is_valid_public_key(fixed_hex<32>(c.key))) << c.why << ": " << c.key;
  }
}

// The library's own check, without the key decoding and scalar checks done in front of it.
bool library_verify(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 64>& sig,
                    std::string_view message) {
  // The deleters are passed as function pointers here, where the code under test uses functor
  // types.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // This bypasses is_valid_public_key and scalar_is_canonical, so any laxer decoding by the
  // library shows up here.
  const bool ok = pkey && ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                                   reinterpret_cast<const uint8_t*>(message.data()),
                                   message.size()) == 1;
  // The error queue is cleared on success as well as on failure, so that nothing reaches later
  // tests on the thread.
  ERR_clear_error();
  return ok;
}

// R || S with R the encoding of the base point B and S = s (one byte, little-endian).
std::array<uint8_t, 64> base_point_signature(uint8_t s) {
  // The first half is R, the base point encoding, and the second half is S, all zero for now.
  auto sig = fixed_hex<64>(
      "5866666666666666666666666666666666666666666666666666666666666666"
      "0000000000000000000000000000000000000000000000000000000000000000");
  // S is little-endian, so byte 32 is its lowest byte. With s = 1, [S]B = B = R.
  sig[32] = s;
  return sig;
}

// y = 1 with a clear sign bit, the encoding the tests call the identity.
constexpr std::string_view kIdentity =
    "0100000000000000000000000000000000000000000000000000000000000000";

// With the identity as key, [k]A vanishes whatever k is, so R' = [S]B: the signature (B, 1)
// verifies every message, and (identity, 0) too. Small-order keys and R values are not refused.
TEST(Ed25519Test, SmallOrderKeyAndRAreNotRefused) {
  // With this key every check becomes R = [S]B, whatever the message is.
  const auto identity = fixed_hex<32>(kIdentity);
  for (std::string_view message : {"", "any message", "another"}) {
    const std::vector<uint8_t> bytes(message.begin(), message.end());
    // S = 1 gives [1]B = B, which equals R, so each message verifies.
    EXPECT_TRUE(verify(identity, base_point_signature(1), bytes)) << message;
    // R is the identity and S = 0: [0]B is the identity, which equals R.
    const auto small_order_r = fixed_hex<64>(std::string(kIdentity) + std::string(64, '0'));
    EXPECT_TRUE(verify(identity, small_order_r, bytes)) << message;
    // S = 2 gives [2]B, which is not B, so the check still depends on S.
    EXPECT_FALSE(verify(identity, base_point_signature(2), bytes)) << message;
  }
}

// The library's key decoding is laxer than ours: it reads y modulo p and ignores a sign bit on
// x = 0. These cases record that, and show that verify() refuses such keys before the library
// sees them.
TEST(Ed25519Test, KeysTheLibraryWouldAcceptAreRefused) {
  // With S = 1 and R = B, any key that decodes to the identity makes the library's check pass.
  const auto sig = base_point_signature(1);
  const std::vector<uint8_t> message = {'m'};
  // Both encodings are read by the library as the identity, but is_valid_public_key refuses them.
  const char* const lax_identities[] = {
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "0100000000000000000000000000000000000000000000000000000000000080",  // sign bit on x = 0
  };
  for (const char* text : lax_identities) {
    const auto key = fixed_hex<32>(text);
    // Records that the library accepts this key on its own, so the refusal on the next lines comes
    // from the checks in front of it.
    EXPECT_TRUE(library_verify(key, sig, "m")) << text;
    EXPECT_FALSE(is_valid_public_key(key)) << text;
    EXPECT_FALSE(verify(key, sig, message)) << text;
  }
}

// The signature scalar must be below L as given, with no reduction mod L first.
TEST(Ed25519Test, NonCanonicalScalarIsRefused) {
  // S + L is the same scalar as S; only S itself is accepted.
  const Vector& v = kRfc8032Vectors[0];
  const auto key = fixed_hex<32>(v.key);
  auto sig = fixed_hex<64>(v.sig);
  const std::vector<uint8_t> message = from_hex(v.message);
  // The unchanged signature must pass, so the later failure is due to S alone.
  ASSERT_TRUE(verify(key, sig, message));

  static constexpr std::array<uint8_t, 32> kL = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
  };
  // Adds L to S byte by byte, little-endian, with carry.
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  // Zero carry means S + L still fits in 32 bytes, so it names the same scalar mod L.
  ASSERT_EQ(0u, carry);
  EXPECT_FALSE(verify(key, sig, message));

  // With the identity as key R' = [S]B. S = L - 1 gives -B, the largest scalar accepted; S = L + 1
  // would give B if S were reduced before the check.
  const auto identity = fixed_hex<32>(kIdentity);
  // Copies L into S, then lowers the lowest byte by 1. That gives L - 1 only because that byte of
  // kL is not zero, so no borrow is needed.
  auto sig_l_minus_1 = base_point_signature(0);
  std::copy(kL.begin(), kL.end(), sig_l_minus_1.begin() + 32);
  sig_l_minus_1[32] -= 1;
  // Setting the top bit flips the sign of x, so R becomes -B, which is [L - 1]B.
  sig_l_minus_1[31] |= 0x80;  // -B: the encoding of B with the sign of x flipped
  // L - 1 is the largest canonical S, and it must still be accepted.
  EXPECT_TRUE(verify(identity, sig_l_minus_1, message));

  auto sig_l_plus_1 = base_point_signature(0);
  std::copy(kL.begin(), kL.end(), sig_l_plus_1.begin() + 32);
  // Raising the lowest byte gives L + 1, which is 1 mod L.
  sig_l_plus_1[32] += 1;
  // Refused although [L + 1]B = B = R, which shows S is not reduced before the check.
  EXPECT_FALSE(verify(identity, sig_l_plus_1, message));
  // The canonical S = 1 with the same R = B passes.
  EXPECT_TRUE(verify(identity, base_point_signature(1), message));
}

// Wycheproof's Ed25519 verification vectors: the key check and the signature check together must
// give each vector's verdict. A signature that is not 64 bytes cannot reach verify(): the
// signature text decoder refuses it first.
TEST(Ed25519Test, WycheproofVectors) {
  // The whole JSON file is read at once; its directory comes from a build-time macro.
  std::ifstream in(NORVA_CONFORMANCE_DIR "/wycheproof-ed25519.json", std::ios::binary);
  ASSERT_TRUE(in) << "cannot open the Wycheproof vectors";
  std::stringstream content;
  content << in.rdbuf();
  // A parse error stops the test with the parser's message.
  const json::Result<json::Value> doc = json::parse<json::Value>(content.str());
  ASSERT_TRUE(doc.has_value()) << doc.error().text();

  // Vectors whose verdict our rules fix differently from the file (or that the file leaves
  // "acceptable"), each with its reason. None at present: the file has no small-order keys, and
  // its small-order R values (tcIds 10-19, 60) come with a key of large order, for which
  // [S]B - [k]A never lands on them, so refusing nothing of small order changes no verdict.
  const std::map<uint64_t, bool> kOurVerdicts = {};

  const json::Value* groups = doc->find("testGroups");
  ASSERT_TRUE(groups && groups->as_array());
  // Collects every tcId visited, so the count check at the end can confirm that no group or test
  // was skipped.
  std::set<uint64_t> seen;
  for (const json::Value& group : *groups->as_array()) {
    // The chained find calls assume the keys are present, and only the final string pointer is
    // asserted.
    const std::string* pk = group.find("publicKey")->find("pk")->as_string();
    ASSERT_TRUE(pk);
    const std::vector<uint8_t> key = from_hex(*pk);
    ASSERT_EQ(32u, key.size());
    // The 32-byte length has been asserted above, so a fixed-extent span over the vector's data is
    // in bounds.
    const std::span<const uint8_t, 32> key_span(key.data(), 32);

    for (const json::Value& test : *group.find("tests")->as_array()) {
      // .value() throws if tcId is not an unsigned number, which fails the test.
      const uint64_t id = test.find("tcId")->as_u64().value();
      const std::string& result = *test.find("result")->as_string();
      const std::vector<uint8_t> message = from_hex(*test.find("msg")->as_string());
      const std::vector<uint8_t> sig = from_hex(*test.find("sig")->as_string());
      seen.insert(id);

      // The size check comes first in the chain, so a fixed 64-byte span is built only from a
      // 64-byte signature. is_valid_public_key is also checked, as the manifest code does.
      const bool ours = sig.size() == 64 && is_valid_public_key(key_span) &&
                        verify(key_span, std::span<const uint8_t, 64>(sig.data(), 64), message);
      // A recorded verdict replaces the file's result.
      if (const auto it = kOurVerdicts.find(id); it != kOurVerdicts.end()) {
        EXPECT_EQ(it->second, ours) << "tcId " << id;
      } else if (result == "valid") {
        EXPECT_TRUE(ours) << "tcId " << id << ": " << *test.find("comment")->as_string();
      } else if (result == "invalid") {
        EXPECT_FALSE(ours) << "tcId " << id << ": " << *test.find("comment")->as_string();
      } else {
        // "acceptable" or any other result fails until a verdict for that tcId is added to
        // kOurVerdicts.
        ADD_FAILURE() << "tcId " << id << " is \"" << result
                      << "\": record our verdict for it in kOurVerdicts";
      }
    }
  }
  // The number of distinct tcIds must equal numberOfTests, so repeated ids or skipped tests show
  // up here.
  EXPECT_EQ(doc->find("numberOfTests")->as_u64().value(), seen.size());
}

}  // namespace
}  // namespace integrity::ed25519
