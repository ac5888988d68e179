// A temporary folder for one test, removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// Every entry below `folder` by its relative path, with a file's size and a hash of its bytes, and
// "/" for anything else: two snapshots differ when anything was added, removed or changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

}  // namespace test_support
