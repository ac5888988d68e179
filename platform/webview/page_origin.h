// Where the application's own page lives, and which addresses the view may show or take
// messages from: only the page's own origin (scheme and authority, compared exactly).
#pragma once

#include <string_view>

namespace webview {

// The scheme and authority of an absolute URL ("http://localhost:1522" of
// "http://localhost:1522/x"); "" when the text has no "://".
std::string_view origin_of(std::string_view url);

// True when `url` lies in `origin`: the origin itself, or followed by a path, query or fragment.
// "norva://localhost.example/" or "norva://localhost:1/" are not in "norva://localhost".
bool in_origin(std::string_view origin, std::string_view url);

// The navigation rule of the view, for the main frame and every subframe: the page's own origin,
// and "about:blank" (an empty document, which takes the origin of the frame that made it). Every
// other address, another scheme or origin, data: and javascript: URLs included, is refused.
bool navigation_allowed(std::string_view page_origin, std::string_view target);

}  // namespace webview
