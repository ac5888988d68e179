#include "launcher/download.h"

#include "guard/digest.h"
#include "guard/walk.h"
#include "platform/text/text.h"

namespace download {

std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path) {
  return integrity::sha256_file(path);
}

std::string hex(std::span<const uint8_t> bytes) { return norva_guard::hex(bytes); }

Result<void> verify_sha256(const std::filesystem::path& path, std::string_view expected) {
  auto actual = sha256_file(path);
  if (!actual) return std::unexpected(LError::io("err.disk", actual.error()));
  std::string want(text::trim_unicode(expected));
  for (char& c : want)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (want != *actual)
    return std::unexpected(LError::make("err.checksum", "expected " + want + ", got " + *actual));
  return {};
}

std::string sanitize_name(std::string_view text_in) {
  std::string out;
  size_t i = 0;
  while (i < text_in.size()) {
    char32_t c = text::next_code_point(text_in, i);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  size_t dots = out.find_first_not_of('.');
  out.erase(0, dots == std::string::npos ? out.size() : dots);
  return out.empty() ? "download.bin" : out;
}

std::string file_name_for(const url::Url& u) {
  std::string_view path = u.path();
  if (path.empty() || path.front() != '/') return "download.bin";
  return sanitize_name(path.substr(path.rfind('/') + 1));
}

}  // namespace download
