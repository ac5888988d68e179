/*
 * Reads the current publication's manifest, news and release name from the served folder and hands
 * them, with the download files of every publication up to it, to the loopback server. All three
 * files are read and the manifest is checked before the server is touched, so any failure leaves
 * the server as it was. The documents go over last, after the download files they may name.
 */
#include "demo/served.h"

#include "platform/fd/regular.h"
#include "platform/json/json.h"

namespace demo {

namespace fs = std::filesystem;

namespace {

// The demo's documents are small; anything larger is not one of them.
constexpr size_t kDocumentLimit = 16 * 1024 * 1024;

// The error text starts with the file's path, so the caller can pass it on unchanged.
std::expected<std::string, std::string> read_document(const fs::path& file) {
  auto bytes = fd::read_file(file, kDocumentLimit);
  if (!bytes) return std::unexpected(file.string() + ": " + bytes.error().message());
  return std::move(*bytes);
}

// The release's name that the publication keeps; kDemoGame for one made before releases were named.
std::expected<std::string, std::string> read_name(const fs::path& folder) {
  const fs::path file = folder / "name.txt";
  auto bytes = fd::read_file(file, kDocumentLimit);
  // Only a missing file falls back to the default name. Any other read error, such as denied
  // access, is returned with the path. A name that is read is the file's bytes as they are, with
  // nothing trimmed.
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return std::string(kDemoGame);
  if (!bytes) return std::unexpected(file.string() + ": " + bytes.error().message());
  return std::move(*bytes);
}

}  // namespace

std::expected<ServedRelease, std::string> load_publication(const fs::path& served, const PublicationName& current,
                                                           test_support::LoopbackServer& server) {
  const fs::path folder = publications_folder(served) / current.folder;
  auto manifest = read_document(folder / "manifest.json");
  if (!manifest) return std::unexpected(manifest.error());
  auto news = read_document(folder / "news.json");
  if (!news) return std::unexpected(news.error());
  auto name = read_name(folder);
  if (!name) return std::unexpected(name.error());
  auto doc = json::parse<json::Value>(*manifest);
  // A manifest that does not parse, lacks "latest", or has no string "latest.version" ends at the
  // refusal below. For {"latest":{"version":"9.0.0"}} the version is 9.0.0.
  const json::Value* latest = doc ? doc->find("latest") : nullptr;
  const json::Value* version = latest ? latest->find("version") : nullptr;
  if (!version || !version->as_string())
    return std::unexpected((folder / "manifest.json").string() + ": no release manifest of the demo");
  for (const PublicationName& earlier : publications(served)) {
    // Stops at the first publication numbered above current's. With publications 1, 2 and 3 listed
    // in that order and current 2, only 1 and 2 get download files.
    if (earlier.number > current.number) break;
    const fs::path files = publications_folder(served) / earlier.folder;
    server.set_download_file("macos", earlier.version, "archive", files / "package.tar.gz");
    server.set_download_file("macos", earlier.version, "integrity", files / "integrity.json");
  }
  server.set_documents(std::move(*manifest), std::move(*news));
  return ServedRelease{std::move(*name), *version->as_string()};
}

}  // namespace demo
