// The per-user folders of an application, named by its identifier (e.g.
// "com.norva7316.launcher"). They are the macOS locations under the home directory whatever the
// system underneath. Nothing is created; the functions only compute paths.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace webview {

// The home directory: the environment variable HOME. Fails when it is unset or empty.
std::expected<std::filesystem::path, std::string> home_dir();

// HOME/"Library/Application Support"/identifier. Fails as home_dir().
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

// HOME/"Library/Caches"/identifier. Fails as home_dir().
std::expected<std::filesystem::path, std::string> app_cache_dir(std::string_view identifier);

// The configuration folder: on macOS the same folder as app_data_dir. Fails as home_dir().
std::expected<std::filesystem::path, std::string> app_config_dir(std::string_view identifier);

}  // namespace webview
