// A small application on the webview layer for the WebDriver tests: it shows a one-line page and
// answers the command "add" ({a, b} → a + b). Every call that reaches the command handler is
// kept, and the command "calls" answers them ({cmd, args} in arrival order), so that a test can
// tell which pages and frames could call. Its page may frame loopback addresses (the content
// policy allows them) so that only the view's own rules stand between a frame and the bridge.
// Started with "--automation", WebDriver drives it.
#include <cstdio>
#include <vector>

#include "platform/webview/app.h"

const webview::Assets& automation_page_assets();

int main(int argc, char** argv) {
  webview::AppConfig config;
  config.identifier = "com.norva7316.webview-automation-test";
  config.window.title = "NORVA automation test";
  config.assets = automation_page_assets();
  config.csp = "default-src 'self'; script-src 'self' norva:; frame-src 'self' http://127.0.0.1:*";
  config.automation = webview::automation_requested(argc, argv);
  webview::App app(std::move(config));
  json::Array calls;  // the handler runs on the main thread only
  app.on_command([&calls](webview::Invocation& inv) {
    json::Value call;
    call.set("cmd", inv.command);
    call.set("args", inv.args_json);
    calls.push_back(std::move(call));
    if (inv.command == "calls") {
      inv.responder.resolve(json::Value(calls));
      return true;
    }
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
