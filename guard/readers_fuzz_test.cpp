// Mutation tests of the two readers that take files from outside: the integrity manifest and
// the hash cache. Each mutant must give a value or an error of a known kind, never a crash.
// NORVA_FUZZ_ROUNDS in the environment runs longer (for a sanitizer build).
#include <gtest/gtest.h>

#include <cstdlib>

#include "guard/manifest.h"
#include "guard/verify.h"
#include "tests/support/manifests.h"

namespace {

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : state_(seed | 1) {}

  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  std::string mutate(std::string s) {
    static const std::string_view tokens[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "-1",
                                              "1e999", "0", "\\u0000", "\\ud800", "\xff", "\xc3",
                                              " ", "\n", "\"files\":", "[[[[", "18446744073709551616"};
    int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = next() % s.size();
      switch (next() % 5) {
        case 0: s[at] = static_cast<char>(next()); break;
        case 1: s.erase(at, 1 + next() % 8); break;
        case 2: s.insert(at, tokens[next() % std::size(tokens)]); break;
        case 3: s.resize(at); break;
        default: {  // duplicate a slice somewhere else
          size_t from = next() % s.size();
          std::string slice = s.substr(from, next() % 32);
          s.insert(at, slice);
        }
      }
    }
    return s;
  }

 private:
  uint64_t state_;
};

int rounds() {
  const char* env = std::getenv("NORVA_FUZZ_ROUNDS");
  return env ? std::atoi(env) : 3000;
}

TEST(ReaderFuzz, IntegrityManifestMutants) {
  auto m = test_support::manifest_for({{"bin/game", "g"}, {"data/a b.pak", "a"}, {"x/y/z", "z"}}, "bin/game");
  const std::string seed_doc = test_support::signed_json(m);
  const auto key = test_support::public_key_of(test_support::test_seed());
  Mutator mut(42);
  int accepted = 0;
  for (int i = 0, n = rounds(); i < n; ++i) {
    std::string doc = mut.mutate(seed_doc);
    auto r = integrity::IntegrityManifest::parse_verified(doc, key);
    if (r) {
      ++accepted;
      // Whatever passed holds every invariant the rest of the program relies on.
      EXPECT_TRUE(r->validate());
      EXPECT_TRUE(r->signature.has_value());
    } else {
      const std::string text = r.error().text();
      EXPECT_NE(std::string::npos, text.find("integrity manifest")) << text;
      if (r.error().kind == integrity::IntegrityError::Kind::Json) {
        EXPECT_NE(std::string::npos, text.find(" at line ")) << text;
      }
    }
  }
  EXPECT_LT(accepted, rounds());
}

TEST(ReaderFuzz, VerifyCacheMutants) {
  integrity::VerifyCache c;
  c.manifest_sha256 = std::string(64, 'a');
  c.entries["bin/game"] = {12, json::u128{1700000000} * 1000000000u, std::string(64, 'b')};
  c.entries["data/x"] = {0, 0, std::string(64, 'c')};
  const std::string seed_doc = c.serialize();
  Mutator mut(7316);
  for (int i = 0, n = rounds(); i < n; ++i) {
    std::string doc = mut.mutate(seed_doc);
    auto r = integrity::VerifyCache::deserialize(doc);
    if (r) {
      auto again = integrity::VerifyCache::deserialize(r->serialize());
      ASSERT_TRUE(again) << doc;
      EXPECT_EQ(r->serialize(), again->serialize());
    } else {
      EXPECT_GE(r.error().line, 1u) << doc;
    }
  }
}

}  // namespace
