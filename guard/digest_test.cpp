/*
 * Checks the digest helpers against fixed expectations: SHA-256 of known inputs, hex text of every
 * byte value, and HMAC-SHA256 against known vectors, a hand-built HMAC and OpenSSL's own HMAC. It
 * also covers the bar-joined signature text, XOR key combination, and the count and spread of
 * random bytes. Each test stands alone; the two helpers at the top only build byte vectors.
 */
#include "guard/digest.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <array>
#include <set>
#include <string>
#include <vector>

namespace integrity {
namespace {

// Copies each char to one byte, zero bytes included, so the same input can go through both the
// span and the string_view overloads.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> repeated(uint8_t value, size_t count) {
  return std::vector<uint8_t>(count, value);
}

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Every case goes through both overloads, so the two must agree with each other as well as with
  // the expected text. The million-byte input spans many 64-byte blocks.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, sha256_hex(c.input)) << c.input.size() << " bytes";
    EXPECT_EQ(c.expected, hex(sha256(bytes(c.input))));
  }
}

TEST(Sha256Test, HashesEmbeddedNulBytes) {
  // The length is given explicitly because the literal would otherwise stop at its zero byte, and
  // the test would then compare "a" with itself.
  const std::string with_nul("a\0b", 3);
  EXPECT_NE(sha256_hex("a"), sha256_hex(with_nul));
  EXPECT_EQ(sha256(bytes(with_nul)), sha256(with_nul));
}

TEST(HexTest, EdgeCases) {
  const std::vector<uint8_t> none;
  EXPECT_EQ("", hex(none));
  EXPECT_EQ("", hex(std::string_view()));
  EXPECT_EQ("00abff", hex(std::vector<uint8_t>{0x00, 0xab, 0xff}));
  // The explicit length keeps the leading zero byte. "0f" before "f0" shows that the high half is
  // written first.
  EXPECT_EQ("000ff0fe", hex(std::string_view("\x00\x0f\xf0\xfe", 4)));

  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  const std::string text = hex(all);
  ASSERT_EQ(512u, text.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // Byte i must match fmt's two-digit lower-case form; for example, 171 gives "ab" at text
    // offset 342.
    EXPECT_EQ(fmt::format("{:02x}", i), text.substr(2 * i, 2));
  }
}

// RFC 4231, test cases 1 to 7.
TEST(HmacSha256Test, Rfc4231Vectors) {
  struct Case {
    int number;
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    std::string expected;  // case 5 gives only the first 16 bytes
  };
  std::vector<uint8_t> key4;
  for (uint8_t b = 0x01; b <= 0x19; ++b) key4.push_back(b);
  // Cases 1 to 5 use keys of 25 bytes or fewer, which are padded as they are. Cases 6 and 7 use
  // 131 bytes, above the 64-byte block, which takes the hashed-key path.
  const Case cases[] = {
      {1, repeated(0x0b, 20), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, key4, repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, repeated(0x0c, 20), bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {6, repeated(0xaa, 131), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, repeated(0xaa, 131),
       bytes("This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    const std::string actual = hex(hmac_sha256(c.key, c.data));
    // Only as many digits as expected are compared, so the 32 digits of case 5 check the first 16
    // bytes of the digest.
    EXPECT_EQ(c.expected, actual.substr(0, c.expected.size())) << "test case " << c.number;
  }
}

// HMAC written out step by step from an already prepared (at most 64-byte) key.
Digest hmac_by_hand(std::vector<uint8_t> block_key, std::string_view data) {
  // Pads with zeros to one block. A longer key would be cut here, which is why the callers hash
  // such a key first.
  block_key.resize(64, 0);
  std::string inner, outer;
  for (uint8_t b : block_key) inner.push_back(static_cast<char>(b ^ 0x36));
  inner += data;
  for (uint8_t b : block_key) outer.push_back(static_cast<char>(b ^ 0x5c));
  const Digest inner_digest = sha256(inner);
  outer.append(inner_digest.begin(), inner_digest.end());
  return sha256(outer);
}

TEST(HmacSha256Test, KeyOfExactlyOneBlockIsUsedAsItIs) {
  std::vector<uint8_t> key(64);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const Digest hashed_key = sha256(key);

  // At exactly 64 bytes the raw key must give the result, and the hashed key must not.
  EXPECT_EQ(hmac_by_hand(key, "payload"), hmac_sha256(key, bytes("payload")));
  EXPECT_NE(hmac_by_hand({hashed_key.begin(), hashed_key.end()}, "payload"),
            hmac_sha256(key, bytes("payload")));
}

TEST(HmacSha256Test, KeyLongerThanOneBlockIsHashedFirst) {
  std::vector<uint8_t> key(65);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const Digest hashed_key = sha256(key);

  // One byte past the block, only the hashed key form matches.
  EXPECT_EQ(hmac_by_hand({hashed_key.begin(), hashed_key.end()}, "payload"),
            hmac_sha256(key, bytes("payload")));
}

TEST(HmacSha256Test, MatchesAnIndependentImplementationForEveryKeyLength) {
  const std::vector<uint8_t> data = bytes("1700000000|linux|2.4.1");
  // Lengths 0 to 140 cross the 64-byte boundary on both sides. OpenSSL's HMAC is the reference,
  // and a null return means it failed.
  for (size_t length = 0; length <= 140; ++length) {
    std::vector<uint8_t> key(length);
    for (size_t i = 0; i < length; ++i) key[i] = static_cast<uint8_t>(255 - i);
    Digest expected;
    unsigned int expected_length = 0;
    ASSERT_NE(nullptr, HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(),
                            data.size(), expected.data(), &expected_length));
    EXPECT_EQ(expected, hmac_sha256(key, data)) << "key of " << length << " bytes";
  }
}

TEST(DownloadSignatureTest, SignsTimeAndTextsJoinedByBars) {
  const std::vector<uint8_t> key = repeated(0x01, 32);
  EXPECT_EQ("e20e066b75ff60ce10b2ca40b02761bd12026e76c969337cc69915d52e85122b",
            download_signature(key, 0, "", ""));
  // Empty texts still sign "0||": the time is in decimal, followed by two bars.
  EXPECT_EQ(hex(hmac_sha256(key, bytes("0||"))), download_signature(key, 0, "", ""));
  EXPECT_EQ("59c37f907bcc401b8d67b9784e8c298d3a4a586980fb9341893b0bd4cf59ba86",
            download_signature(key, 1700000000, "macos", "1.2.3"));
  // The texts are taken as they are: nothing trimmed or escaped.
  EXPECT_EQ(hex(hmac_sha256(key, bytes("18446744073709551615| a|b c|"))),
            download_signature(key, UINT64_MAX, " a", "b c|"));
}

TEST(CombineKeyTest, XorsByteByByte) {
  std::array<uint8_t, 32> first, zeros{}, ones;
  for (size_t i = 0; i < 32; ++i) first[i] = static_cast<uint8_t>(i * 37 + 5);
  ones.fill(0xff);

  // XOR with itself gives zeros, XOR with zeros in either order gives the input back, and XOR with
  // 0xff inverts every byte.
  EXPECT_EQ(zeros, combine_key(first, first));
  EXPECT_EQ(first, combine_key(first, zeros));
  EXPECT_EQ(first, combine_key(zeros, first));
  const std::array<uint8_t, 32> inverted = combine_key(first, ones);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(static_cast<uint8_t>(~first[i]), inverted[i]);
}

TEST(RandomBytesTest, DeliversTheRequestedCount) {
  // 256 is the largest single request to the system; 257 and 1000 need several.
  for (size_t n : {0u, 1u, 4u, 256u, 257u, 1000u}) EXPECT_EQ(n, random_bytes(n).size());

  // Every chunk is filled, the last one included.
  const std::vector<uint8_t> large = random_bytes(1000);
  // Of 1000 bytes, drawn as 256+256+256+232, the last 200 lie in the final chunk. A chunk left
  // zero would give one distinct value, not over 50.
  const std::set<uint8_t> tail(large.end() - 200, large.end());
  EXPECT_GT(tail.size(), 50u) << "the last chunk was not filled";
}

// Two equal 32-byte draws would only come from a source that repeats its output.
TEST(RandomBytesTest, TwoDrawsDiffer) { EXPECT_NE(random_bytes(32), random_bytes(32)); }

}  // namespace
}  // namespace integrity
