// The page's files as the executable carries them: brotli-compressed bytes and a media type,
// looked up by the path of the request.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace webview {

struct Asset {
  std::string_view brotli;  // the file, compressed; must outlive the App (static data)
  std::string_view mime;    // e.g. "text/html"
};

// Keyed by the path below the page's root, without a leading slash: "index.html",
// "assets/index-4f1c2a.js".
using Assets = std::map<std::string, Asset, std::less<>>;

// The asset a request path names: "/" (or "") is "index.html"; a leading slash is ignored; a
// query or fragment is not part of the path. Nullptr when there is none.
const Asset* find_asset(const Assets& assets, std::string_view url_path);

// Decompresses brotli data. Fails with a short reason when the data is not a complete brotli
// stream.
std::expected<std::string, std::string> decompress(std::string_view brotli);

}  // namespace webview
