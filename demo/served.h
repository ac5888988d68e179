// The demo's update server side: what the publisher wrote into the served folder, handed to the
// loopback update server, which answers the launcher's requests (release manifest, news, and the
// signed downloads of every release published so far).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tests/support/loopback_server.h"

namespace demo {

// The release manifest and news as they are now in `served` (empty texts for missing files):
// when this changes, something was published.
std::string served_documents(const std::filesystem::path& served);

// Hands the release manifest, the news and every release under `served` to `server`. Answers
// the latest version named by the release manifest; a folder without a release manifest, or a
// release manifest that is not a demo one, is refused.
std::expected<std::string, std::string> load_served(const std::filesystem::path& served,
                                                    test_support::LoopbackServer& server);

}  // namespace demo
