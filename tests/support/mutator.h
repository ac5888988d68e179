// A small deterministic mutator for the readers' mutation tests: a xorshift64 generator and a few
// kinds of edits on a valid input. The same seed and edits give the same mutants on every run.
// Header only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class Mutator {
 public:
  enum class Edit {
    random_byte,       // one byte replaced by a random one
    flip_bit,          // one bit of one byte flipped
    token_byte,        // one byte replaced by the first byte of a token
    erase,             // 1 to max_erase bytes removed
    insert_token,      // a token inserted
    truncate,          // everything from the position on removed
    duplicate_slice,   // up to max_slice bytes from elsewhere inserted
  };

  struct Options {
    std::vector<Edit> edits;          // each edit is one of these, chosen with equal odds
    std::vector<std::string> tokens;  // for insert_token and token_byte; not empty when used
    size_t max_erase = 8;
    size_t max_slice = 32;
    // When not 0, one edit in three lands within the last `tail` bytes (where a trailer sits).
    size_t tail = 0;
  };

  // `seed` with its lowest bit set (xorshift must not start at 0).
  Mutator(uint64_t seed, Options options) : state_(seed | 1), options_(std::move(options)) {}

  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  // `s` with 1 to 4 edits; an input that becomes empty is returned as it is.
  std::string mutate(std::string s) {
    const auto& o = options_;
    int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = o.tail != 0 && next() % 3 == 0 ? s.size() - 1 - next() % std::min(o.tail, s.size())
                                                 : next() % s.size();
      switch (o.edits[next() % o.edits.size()]) {
        case Edit::random_byte: s[at] = static_cast<char>(next()); break;
        case Edit::flip_bit: s[at] = static_cast<char>(s[at] ^ (1 << (next() % 8))); break;
        case Edit::token_byte: s[at] = o.tokens[next() % o.tokens.size()][0]; break;
        case Edit::erase: s.erase(at, 1 + next() % o.max_erase); break;
        case Edit::insert_token: s.insert(at, o.tokens[next() % o.tokens.size()]); break;
        case Edit::truncate: s.resize(at); break;
        case Edit::duplicate_slice: {
          size_t from = next() % s.size();
          std::string slice = s.substr(from, next() % o.max_slice);
          s.insert(at, slice);
        }
      }
    }
    return s;
  }

 private:
  uint64_t state_;
  Options options_;
};

}  // namespace test_support
