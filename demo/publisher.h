// The demo's publisher: makes a signed release of a game folder and writes what the update server
// serves for it into the served folder:
//   releases/<version>/package.tar.gz   the game package
//   releases/<version>/integrity.json   the integrity manifest, signed with the demo key
//   news.json                           the news feed, one item for each version published
//   manifest.json                       the release manifest naming this version as the latest
// Each file is written whole through a temporary sibling, the release manifest last, so a server
// that reloads when the release manifest changes finds everything it names in place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tests/support/keys.h"

namespace demo {

struct Publication {
  std::filesystem::path from;    // the game's folder, packed as it is
  std::string version;           // a version the launcher accepts, made of [0-9A-Za-z.+-]
  std::string main;              // the main executable, "/"-separated below `from`
  std::string base;              // the server base the release is served under
  std::filesystem::path served;  // the served folder
  test_support::Seed key;        // the demo key
  std::string time;              // the publication time, "YYYY-MM-DDTHH:MM:SSZ"
};

// Publishes one release. Refusals, with a text naming the fault: a version the launcher would
// not accept or that cannot be a folder name, a base that is not an http or https URL, a game
// folder that cannot be read or does not hold `main`, a news feed already there that is not ours,
// and any failed write.
std::expected<void, std::string> publish(const Publication& p);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now();

}  // namespace demo
