// A small application on the webview layer for the WebDriver test: it shows a one-line page and
// answers the command "add" ({a, b} → a + b). Started with "--automation", WebDriver drives it.
#include <cstdio>

#include "platform/webview/app.h"

const webview::Assets& automation_page_assets();

int main(int argc, char** argv) {
  webview::AppConfig config;
  config.identifier = "com.norva7316.webview-automation-test";
  config.window.title = "NORVA automation test";
  config.assets = automation_page_assets();
  config.csp = "default-src 'self'; script-src 'self'";
  config.automation = webview::automation_requested(argc, argv);
  webview::App app(std::move(config));
  app.on_command([](webview::Invocation& inv) {
    if (inv.command != "add") return false;
    auto a = webview::arg<int64_t>(inv, "a");
    auto b = webview::arg<int64_t>(inv, "b");
    if (!a)
      inv.responder.reject(a.error());
    else if (!b)
      inv.responder.reject(b.error());
    else
      inv.responder.resolve(json::Value(static_cast<long long>(*a + *b)));
    return true;
  });
  auto code = app.run();
  if (!code) {
    std::fprintf(stderr, "automation_app: %s\n", code.error().c_str());
    return 1;
  }
  return *code;
}
