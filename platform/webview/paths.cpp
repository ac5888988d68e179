#include "platform/webview/paths.h"

#include <cstdlib>

namespace webview {

std::expected<std::filesystem::path, std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::unexpected(std::string("cannot determine the home directory (HOME is not set)"));
  }
  return std::filesystem::path(home);
}

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / "Library" / "Application Support" / identifier;
}

std::expected<std::filesystem::path, std::string> app_cache_dir(std::string_view identifier) {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / "Library" / "Caches" / identifier;
}

std::expected<std::filesystem::path, std::string> app_config_dir(std::string_view identifier) {
  return app_data_dir(identifier);
}

}  // namespace webview
