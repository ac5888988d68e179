#include "launcher/app/app_config.h"

#include <fmt/format.h>

#include "launcher/server/security.h"

namespace launcher_ui {
const webview::Assets& assets();
}

namespace app_config {

namespace {

// The origin of the default server base, for news pictures.
std::string default_origin() {
  url::Url base = security::base_url(std::nullopt);
  std::string origin = fmt::format("{}://{}", base.scheme(), base.host().value_or(""));
  if (base.port()) origin += fmt::format(":{}", *base.port());
  return origin;
}

}  // namespace

std::string content_security_policy(bool dev) {
  // The page talks to the native side through the window's own message handler, which needs no
  // network source: connect-src stays closed but for the development server's live reload.
  std::string csp = "default-src 'self'; img-src 'self' data: " + default_origin() +
                    "; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src ";
  csp += dev ? "ws://localhost:1522" : "'none'";
  csp += "; font-src 'self'; ";
  if (!dev) csp += "media-src 'none'; ";
  csp += "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";
  return csp;
}

webview::AppConfig make(int argc, char** argv) {
  webview::AppConfig config;
  config.identifier = std::string(kIdentifier);
  config.window.label = "main";
  config.window.title = std::string(kProductName);
  config.window.width = 1100;
  config.window.height = 680;
  config.window.min_width = 960;
  config.window.min_height = 600;
  config.window.resizable = true;
  config.window.maximizable = false;
  config.window.center = true;
  config.window.background_rgb = 0x02040a;
  config.window.file_drop = false;
  // The page is a still picture nearly all the time (the drift moves a step every few seconds):
  // drawn in one piece it costs a fraction of the memory and CPU of composited layers.
  config.composited = false;
#ifdef NORVA_DEV_SERVER
  config.dev_url = "http://localhost:1522/";
  config.csp = content_security_policy(true);
#else
  config.csp = content_security_policy(false);
#endif
  config.assets = launcher_ui::assets();
  config.automation = webview::automation_requested(argc, argv);
  return config;
}

}  // namespace app_config
