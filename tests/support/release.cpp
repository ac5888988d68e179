#include "tests/support/release.h"

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "guard/digest.h"
#include "tests/support/archive_builder.h"

namespace test_support {

namespace fs = std::filesystem;

std::string package_of(const TreeFiles& files, const std::string& main) {
  TarBuilder tar;
  std::set<std::string> folders;
  for (const auto& [path, content] : files) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (folders.insert(path.substr(0, slash)).second) tar.dir(path.substr(0, slash + 1));
    }
    tar.file(path, content, path == main || path.ends_with(".sh") ? 0755 : 0644);
  }
  return gzip(tar.finish());
}

SignedRelease signed_release(const std::string& version, TreeFiles files, const std::string& main,
                             const Seed& seed, const std::string& platform, const TreeFiles& unlisted) {
  SignedRelease r{version, std::move(files), "", ""};
  TreeFiles packed = r.files;
  packed.insert(unlisted.begin(), unlisted.end());
  r.package = package_of(packed, main);
  integrity::IntegrityManifest m = manifest_for(r.files, main, version, platform);
  m.archive = {integrity::sha256_hex(r.package), r.package.size()};
  r.integrity = signed_json(std::move(m), seed);
  return r;
}

std::expected<TreeFiles, std::string> read_tree(const fs::path& root) {
  TreeFiles files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) continue;
    const std::string rel = p.lexically_relative(root).generic_string();
    if (!fs::is_regular_file(st)) return std::unexpected(rel + ": not a regular file");
    std::ifstream in(p, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return std::unexpected(rel + ": cannot be read");
    files[rel] = std::move(bytes).str();
  }
  if (ec) return std::unexpected(root.string() + ": " + ec.message());
  return files;
}

}  // namespace test_support
