// Downloads of files from the update server, and the digest check of downloaded files.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "launcher/error.h"
#include "platform/url/url.h"

namespace download {

// Checks the file's SHA-256 against `expected` (Unicode white space around it ignored, letter
// case ignored). "err.checksum" with "expected {}, got {}" when it differs; "err.disk" (or
// "err.permission") when the file cannot be read. Reads the whole file.
Result<void> verify_sha256(const std::filesystem::path& path, std::string_view expected);

// The file's SHA-256 as 64 lower-case hexadecimal digits.
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

// Lower-case hexadecimal text of the bytes.
std::string hex(std::span<const uint8_t> bytes);

// A file name that always lies directly in its folder: ASCII letters, digits, "-", "." and "_"
// stay, every other character becomes "_", leading dots are removed; empty gives "download.bin".
std::string sanitize_name(std::string_view text);

// The name for a URL: the last segment of its encoded path, sanitised; "download.bin" when the
// path does not begin with "/".
std::string file_name_for(const url::Url& u);

}  // namespace download
