// The compiled-in application configuration: product, window, content-security policy and the
// embedded page.
#pragma once

#include <string>
#include <string_view>

#include "platform/webview/app.h"

namespace app_config {

inline constexpr std::string_view kProductName = "NORVA 7316 Launcher";
inline constexpr std::string_view kVersion = "0.3.0";
inline constexpr std::string_view kIdentifier = "com.norva7316.launcher";

// The page's content-security policy; `dev` adds the development server's live-reload socket
// and leaves out media-src.
std::string content_security_policy(bool dev);

// The whole configuration: window "main", the embedded page (or the development server when the
// build asks for it), the policy, and automation when the arguments ask for it.
webview::AppConfig make(int argc, char** argv);

}  // namespace app_config
