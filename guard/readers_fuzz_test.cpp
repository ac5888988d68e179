// Mutation tests of the two readers that take files from outside: the integrity manifest and
// the hash cache. Each mutant must give a value or an error of a known kind, never a crash.
// NORVA_FUZZ_ROUNDS in the environment runs longer (for a sanitizer build).
#include <gtest/gtest.h>

#include <cstdlib>

#include "guard/manifest.h"
#include "guard/verify.h"
#include "tests/support/manifests.h"
#include "tests/support/mutator.h"

namespace {

using test_support::Mutator;

// Edits that break JSON in the ways that matter: structure, numbers, escapes, bad UTF-8.
Mutator json_mutator(uint64_t seed) {
  using enum Mutator::Edit;
  return Mutator(seed, {.edits = {random_byte, erase, insert_token, truncate, duplicate_slice},
                        .tokens = {"{", "}", "[", "]", ",", ":", "\"", "null", "-1", "1e999", "0",
                                   "\\u0000", "\\ud800", "\xff", "\xc3", " ", "\n", "\"files\":",
                                   "[[[[", "18446744073709551616"},
                        .max_erase = 8,
                        .max_slice = 32});
}

int rounds() {
  const char* env = std::getenv("NORVA_FUZZ_ROUNDS");
  return env ? std::atoi(env) : 3000;
}

TEST(ReaderFuzz, IntegrityManifestMutants) {
  auto m = test_support::manifest_for({{"bin/game", "g"}, {"data/a b.pak", "a"}, {"x/y/z", "z"}}, "bin/game");
  const std::string seed_doc = test_support::signed_json(m);
  const auto key = test_support::public_key_of(test_support::test_seed());
  Mutator mut = json_mutator(42);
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
  Mutator mut = json_mutator(7316);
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
