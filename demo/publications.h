// The served folder's publications, as the publisher adds them and the server takes them up:
//   publications/<n>-<version>/   one whole publication, n counting from 1 in six digits
//   publications/.staging-XXXXXX/ a publication being written, which nobody serves
//   publications/.lock            the publishers' lock: each holds it while it makes its publication
//                                 current, so that only a version above the current one follows it
// A publication appears under its number by one rename once all of its files are in place, so
// the one with the highest number is whole and is the current one; its version is the highest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

// The demo's own game, which scripts/demo publishes from a folder of this name: its releases carry
// its own texts. A publication made before releases were named after their folder is its.
inline constexpr std::string_view kDemoGame = "Signal Lights";

struct PublicationName {
  uint64_t number = 0;
  std::string version;
  std::string folder;  // "<n>-<version>"
};

// The folder holding the publications of `served`.
std::filesystem::path publications_folder(const std::filesystem::path& served);

// The publishers' lock file of `served`.
std::filesystem::path publish_lock_file(const std::filesystem::path& served);

// The name of publication `number` of `version`: "000012-1.1.0".
std::string publication_folder(uint64_t number, std::string_view version);

// The number and version of a whole publication's folder name; none for anything else (a
// staging folder, a stray file name).
std::optional<PublicationName> parse_publication(std::string_view folder);

// Every whole publication of `served`, by number.
std::vector<PublicationName> publications(const std::filesystem::path& served);

// The whole publication with the highest number; none when nothing is published.
std::optional<PublicationName> current_publication(const std::filesystem::path& served);

}  // namespace demo
