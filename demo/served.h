// The demo's update server side: the current publication of the served folder, handed to the
// loopback update server, which answers the launcher's requests (release manifest, news, and the
// signed downloads of every release published so far, streamed from their files).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "demo/publications.h"
#include "tests/support/loopback_server.h"

namespace demo {

// Hands publication `current` of `served` to `server`: first the package and integrity manifest of
// every publication up to it (a version published again is served from its latest publication),
// then its release manifest and news together. Answers the latest version its release manifest
// names; a publication without a demo release manifest is refused, and the server keeps serving
// what it served.
std::expected<std::string, std::string> load_publication(const std::filesystem::path& served,
                                                         const PublicationName& current,
                                                         test_support::LoopbackServer& server);

}  // namespace demo
