/*
 * Maps a served folder to its publication folders and back. A name is a zero-padded six-digit
 * number, a dash and the version, and it is parsed back by splitting at the first dash. The
 * listing keeps only real directories whose names parse, sorted by number. The current publication
 * is the last one in that list.
 */
#include "demo/publications.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace demo {

namespace fs = std::filesystem;

fs::path publications_folder(const fs::path& served) { return served / "publications"; }

fs::path publish_lock_file(const fs::path& served) { return publications_folder(served) / ".lock"; }

std::string publication_folder(uint64_t number, std::string_view version) {
  // {:06} pads to at least six digits; a number above 999999 only grows wider, which still parses,
  // and sorting is by the number itself.
  return fmt::format("{:06}-{}", number, version);
}

std::optional<PublicationName> parse_publication(std::string_view folder) {
  const size_t dash = folder.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == folder.size()) return std::nullopt;
  uint64_t number = 0;
  auto [end, ec] = std::from_chars(folder.data(), folder.data() + dash, number);
  // from_chars must consume every character before the dash, so ".staging-abc" or "12a-1.0" is
  // refused. Number 0 is refused because numbering starts at 1.
  if (ec != std::errc() || end != folder.data() + dash || number == 0) return std::nullopt;
  return PublicationName{number, std::string(folder.substr(dash + 1)), std::string(folder)};
}

std::vector<PublicationName> publications(const fs::path& served) {
  std::vector<PublicationName> found;
  std::error_code ec;
  for (fs::directory_iterator it(publications_folder(served), ec), end; !ec && it != end; it.increment(ec)) {
    auto name = parse_publication(it->path().filename().string());
    if (name && !it->is_symlink(ec) && it->is_directory(ec)) found.push_back(std::move(*name));
  }
  std::ranges::sort(found, {}, &PublicationName::number);
  return found;
}

std::optional<PublicationName> current_publication(const fs::path& served) {
  auto all = publications(served);
  if (all.empty()) return std::nullopt;
  return std::move(all.back());
}

}  // namespace demo
