#include "demo/served.h"

#include <system_error>

#include "platform/json/json.h"
#include "tests/support/temp_dir.h"

namespace demo {

namespace fs = std::filesystem;

namespace {

std::string read_or_empty(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec) ? test_support::read_file(file) : std::string();
}

}  // namespace

std::string served_documents(const fs::path& served) {
  return read_or_empty(served / "manifest.json") + '\n' + read_or_empty(served / "news.json");
}

std::expected<std::string, std::string> load_served(const fs::path& served, test_support::LoopbackServer& server) {
  const std::string manifest = read_or_empty(served / "manifest.json");
  auto doc = json::parse<json::Value>(manifest);
  const json::Value* latest = doc ? doc->find("latest") : nullptr;
  const json::Value* version = latest ? latest->find("version") : nullptr;
  if (!version || !version->as_string())
    return std::unexpected((served / "manifest.json").string() + ": no release manifest of the demo");
  std::error_code ec;
  for (fs::directory_iterator it(served / "releases", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string v = it->path().filename().string();
    server.set_download("macos", v, "archive", read_or_empty(it->path() / "package.tar.gz"));
    server.set_download("macos", v, "integrity", read_or_empty(it->path() / "integrity.json"));
  }
  if (ec) return std::unexpected((served / "releases").string() + ": " + ec.message());
  server.set_news(read_or_empty(served / "news.json"));
  server.set_manifest(manifest);
  return *version->as_string();
}

}  // namespace demo
