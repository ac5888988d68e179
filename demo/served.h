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

// The release a publication serves as the latest, as the server's log names it.
struct ServedRelease {
  std::string name;     // the release's name, its game folder's (kDemoGame when the publication names none)
  std::string version;  // the latest version its release manifest names
};

// Hands publication `current` of `served` to `server`: first the package and integrity manifest of
// every publication up to it (a version published again is served from its latest publication),
// then its release manifest and news together. Answers the release it serves as the latest; a
// publication without a demo release manifest is refused, and the server keeps serving what it
// served.
std::expected<ServedRelease, std::string> load_publication(const std::filesystem::path& served,
                                                           const PublicationName& current,
                                                           test_support::LoopbackServer& server);

}  // namespace demo
