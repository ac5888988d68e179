/*
 * Checks the exact JSON text of progress records: the step builder, integers up to the unsigned
 * 64-bit maximum, the shortest float forms with ".0" on integral values, exponent forms, and null
 * for every value that is not finite.
 */
#include "launcher/shell/progress.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

// The not-finite values, used both as rate and as estimate, with both signs of infinity.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Each case holds a record and its byte-exact text, so any change in member order, spacing or
// number format fails here.
TEST(ProgressTest, SerializesByteForByte) {
  const struct {
    Progress record;
    std::string json;
  } cases[] = {
      {{Progress::kDownload, 300, 900, 150.0, 4.0},
       R"({"phase":"download","received":300,"total":900,"bytesPerSec":150.0,"etaSecs":4.0})"},
      {Progress::step(Progress::kVerify, 0, 0),
       R"({"phase":"verify","received":0,"total":0,"bytesPerSec":0.0,"etaSecs":null})"},
      {Progress::step(Progress::kInstall, 0, 1),
       R"({"phase":"install","received":0,"total":1,"bytesPerSec":0.0,"etaSecs":null})"},
      {Progress::step(Progress::kIntegrity, 17, 42),
       R"({"phase":"integrity","received":17,"total":42,"bytesPerSec":0.0,"etaSecs":null})"},
      // The last record of a transfer: an estimate of zero is 0.0, not null.
      {{Progress::kDownload, 900, 900, 1234.5, 0.0},
       R"({"phase":"download","received":900,"total":900,"bytesPerSec":1234.5,"etaSecs":0.0})"},
      {{Progress::kDownload, kMax, kMax, 0.1, 1.0 / 3},
       R"({"phase":"download","received":18446744073709551615,"total":18446744073709551615,)"
       R"("bytesPerSec":0.1,"etaSecs":0.3333333333333333})"},
      {{Progress::kDownload, 1, 0, 1e16, 1.5e-7},
       R"({"phase":"download","received":1,"total":0,"bytesPerSec":1e16,"etaSecs":1.5e-7})"},
      {{Progress::kDownload, 1, 2, 123456789.0, 86400.0},
       R"({"phase":"download","received":1,"total":2,"bytesPerSec":123456789.0,"etaSecs":86400.0})"},
      // Values that are not finite are null, for the rate as for the estimate.
      {{Progress::kDownload, 5, 10, kNaN, kNaN},
       R"({"phase":"download","received":5,"total":10,"bytesPerSec":null,"etaSecs":null})"},
      {{Progress::kDownload, 5, 10, kInf, -kInf},
       R"({"phase":"download","received":5,"total":10,"bytesPerSec":null,"etaSecs":null})"},
      {{Progress::kDownload, 5, 10, -kInf, kInf},
       R"({"phase":"download","received":5,"total":10,"bytesPerSec":null,"etaSecs":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.record.serialize());
}

// serialize_eta writes one bare value, so each case is wrapped in a one-element array to get a
// whole text to compare; absent, NaN and infinity all give null, while 0.0 stays a number.
TEST(ProgressTest, SerializeEtaAsAValue) {
  const struct {
    std::optional<double> eta;
    const char* json;
  } cases[] = {
      {std::nullopt, "[null]"}, {kNaN, "[null]"}, {kInf, "[null]"},
      {0.0, "[0.0]"},           {2.0, "[2.0]"},   {2.25, "[2.25]"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    w.begin_array();
    Progress::serialize_eta(w, c.eta);
    w.end_array();
    EXPECT_EQ(c.json, w.take());
  }
}

}  // namespace
