#include "platform/webview/page_origin.h"

namespace webview {

std::string_view origin_of(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  size_t path = url.find_first_of("/?#", scheme_end + 3);
  return path == std::string_view::npos ? url : url.substr(0, path);
}

bool in_origin(std::string_view origin, std::string_view url) {
  if (origin.empty() || !url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool navigation_allowed(std::string_view page_origin, std::string_view target) {
  return in_origin(page_origin, target) || target == "about:blank";
}

}  // namespace webview
