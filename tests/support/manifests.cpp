#include "tests/support/manifests.h"

#include "guard/digest.h"
#include "tests/support/temp_dir.h"

namespace test_support {

integrity::IntegrityManifest manifest_for(const TreeFiles& files, const std::string& main,
                                          const std::string& version, const std::string& platform) {
  integrity::IntegrityManifest m;
  m.schema = 1;
  m.version = version;
  m.platform = platform;
  m.main = main;
  m.archive = {std::string(64, 'a'), 1234};
  for (const auto& [path, content] : files)
    m.files.push_back({path, integrity::sha256_hex(content), content.size()});
  return m;
}

std::string signed_json(integrity::IntegrityManifest manifest, const Seed& seed) {
  Sig sig = sign(seed, manifest.payload());
  manifest.signature = integrity::Signature{"ed25519", integrity::key_id(public_key_of(seed)),
                                            integrity::hex(std::span<const uint8_t>(sig))};
  return json::to_string(manifest);
}

void write_tree(const std::filesystem::path& root, const TreeFiles& files, const std::string& exec) {
  for (const auto& [path, content] : files) {
    std::filesystem::path p = root / path;
    write_file(p, content);
    if (path == exec || path.ends_with(".sh"))
      std::filesystem::permissions(p, std::filesystem::perms(0755));
  }
}

}  // namespace test_support
