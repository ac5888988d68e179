// The real window: a page served from the executable calls commands through the injected global,
// and WebKit's WebDriver drives an application built on this layer. Each test runs itself again on
// an X server of its own (xvfb-run), unless NORVA_TEST_DISPLAY=here asks for the present display.
#include <glib.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "platform/webview/app.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window/json_print.h"
#include "tests/support/window/webdriver.h"

const webview::Assets& test_page_assets();
const webview::Assets& automation_page_assets();

namespace {

// A page that never reports ends the run (exit code 3) instead of hanging the test.
class Watchdog {
 public:
  explicit Watchdog(webview::AppHandle& handle)
      : source_(g_timeout_source_new_seconds(static_cast<guint>(test_support::kPatience.count()))) {
    g_source_set_callback(
        source_,
        [](gpointer h) {
          static_cast<webview::AppHandle*>(h)->exit(3);
          return G_SOURCE_REMOVE;
        },
        &handle, nullptr);
    g_source_attach(source_, nullptr);
  }
  ~Watchdog() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  GSource* source_;
};

using json::Value;
using test_support::eventually;
using test_support::member;
using test_support::parse;
using test_support::display_here_or_under_xvfb;


TEST(WebviewWindow, PageCallsCommandsThroughTheInjectedGlobal) {
  if (!display_here_or_under_xvfb()) return;

  webview::AppConfig config;
  config.identifier = "com.norva7316.webview-test";
  config.window.title = "NORVA webview test window";
  config.assets = test_page_assets();
  config.csp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
  webview::App app(std::move(config));

  struct Marker {
    int value = 41;
  };
  bool setup_ran = false;
  bool command_before_setup = false;
  std::string report;
  std::expected<void, std::string> minimized = std::unexpected("not asked");
  std::vector<std::thread> threads;

  app.on_setup([&](webview::AppHandle& handle) -> std::expected<void, std::string> {
    setup_ran = true;
    handle.manage(std::make_shared<Marker>());
    return {};
  });
  webview::AppHandle handle = app.handle();
  app.on_command([&](webview::Invocation& inv) {
    if (!setup_ran) command_before_setup = true;
    if (inv.command == "echo") {
      Value answer;
      answer.set("args", parse(inv.args_json));
      answer.set("marker", handle.state<Marker>()->value);
      inv.responder.resolve(answer);
    } else if (inv.command == "stream") {
      auto ref = webview::arg<webview::ChannelRef>(inv, "onProgress");
      if (!ref) {
        inv.responder.reject(Value(ref.error()));
        return true;
      }
      // Four threads take turns under one lock, so the order of the sends is 0, 1, … 39 even
      // though the sending thread changes; the answer comes from yet another thread.
      auto channel = inv.channel(*ref);
      auto shared = std::make_shared<std::pair<std::mutex, int>>();
      std::vector<std::thread> senders;
      for (int t = 0; t < 4; ++t) {
        senders.emplace_back([channel, shared] {
          for (;;) {
            std::lock_guard lock(shared->first);
            if (shared->second == 40) return;
            Value message;
            message.set("n", shared->second++);
            channel.send(message);
          }
        });
      }
      threads.emplace_back([senders = std::move(senders), r = std::move(inv.responder)]() mutable {
        for (auto& s : senders) s.join();
        r.resolve(Value("sent"));
      });
    } else if (inv.command == "fail") {
      Value error;
      error.set("key", "err.test");
      error.set("detail", "as asked");
      inv.responder.reject(error);
    } else if (inv.command == "needs_what") {
      auto what = webview::arg<std::string>(inv, "what");
      if (what)
        inv.responder.resolve(Value(*what));
      else
        inv.responder.reject(Value(what.error()));
    } else if (inv.command == "report") {
      report = inv.args_json;
      inv.responder.resolve(Value());
      minimized = handle.minimize_window("main");
      handle.exit(7);
    } else {
      return false;
    }
    return true;
  });
  Watchdog watchdog(handle);

  auto code = app.run();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(code.has_value()) << code.error();
  ASSERT_EQ(7, *code) << "3: the page never reported";
  EXPECT_FALSE(command_before_setup);
  EXPECT_TRUE(minimized.has_value());
  EXPECT_EQ("window `settings` not found", handle.minimize_window("settings").error());

  Value out = parse(report);
  // The inline script is refused by the content-security policy; the page's own files are not.
  EXPECT_EQ(Value(false), member(out, "inlineRan"));
  EXPECT_EQ(Value("NORVA webview test"), member(out, "title"));
  EXPECT_EQ(Value("norva://localhost"), member(out, "origin"));
  EXPECT_EQ(parse("[1100,680]"), member(out, "size"));
  EXPECT_EQ(Value("rgb(2, 4, 10)"), member(out, "background"));  // the style sheet was served
  EXPECT_EQ(
      parse(
          R"({"ok":{"args":{"text":"h\u00e9llo \"q\" \u2028","n":3,"nested":{"a":[1,2]}},"marker":41}})"),
      member(out, "echo"));
  std::string sequence = "[";
  for (int i = 0; i < 40; ++i) sequence += (i ? "," : "") + std::to_string(i);
  sequence += "]";
  EXPECT_EQ(parse(R"({"reply":{"ok":"sent"},"seenWhenSettled":)" + sequence + "}"),
            member(out, "stream"));
  EXPECT_EQ(parse(R"({"err":"Command Echo not found"})"), member(out, "unknown"));
  EXPECT_EQ(parse(R"({"err":{"key":"err.test","detail":"as asked"}})"), member(out, "failed"));
  EXPECT_EQ(
      parse(
          R"({"err":"invalid args `what` for command `needs_what`: invalid type: integer `5`, expected a string"})"),
      member(out, "wrongType"));
  EXPECT_EQ(
      parse(
          R"({"err":"invalid args `what` for command `needs_what`: command needs_what missing required key what"})"),
      member(out, "missing"));
  EXPECT_EQ(Value(), member(out, "error"));
}

TEST(WebviewWindow, AFailedSetupEndsTheRunBeforeThePageIsServed) {
  if (!display_here_or_under_xvfb()) return;
  webview::AppConfig config;
  config.window.title = "NORVA setup failure";
  config.assets = test_page_assets();
  webview::App app(std::move(config));
  int setups = 0;
  bool called = false;
  app.on_setup([&](webview::AppHandle&) -> std::expected<void, std::string> {
    ++setups;
    return std::unexpected("err.network: no client");
  });
  app.on_command([&](webview::Invocation&) { return called = true; });
  auto code = app.run();
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ("err.network: no client", code.error());
  EXPECT_EQ(1, setups);
  EXPECT_FALSE(called);
}

// ---------------------------------------------------------------------------------------------
// WebDriver.


TEST(WebviewWindow, WebDriverDrivesAnAppStartedWithAutomation) {
  if (!display_here_or_under_xvfb()) return;
  auto session = test_support::WebDriverSession::open(WEBVIEW_AUTOMATION_APP, {"--automation"});
  ASSERT_TRUE(session.has_value()) << session.error();
  auto& wd = **session;

  std::expected<Value, std::string> title;
  EXPECT_TRUE(eventually([&] {
    title = wd.title();
    return title && *title == Value("NORVA automation test");
  })) << (title ? json::to_string(*title) : title.error());

  // A command through the page's global, and the page's own content.
  auto sum = wd.execute_async(
      "const done = arguments[arguments.length - 1]; window.__NORVA_IPC__.invoke('add', {a: 2, b: "
      "3}).then(done, (e) => done('rejected: ' + e));");
  ASSERT_TRUE(sum.has_value()) << sum.error();
  EXPECT_EQ(Value(5), *sum);
  auto text = wd.execute(
      "return document.getElementById('greeting').textContent + ' ' + location.href;");
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(Value("ready norva://localhost/index.html"), *text);

  EXPECT_TRUE(wd.call("DELETE", "").has_value());
}

// A window under automation takes the keyboard focus from another application's window that
// holds it, as the terminal the tests are started from does: its page then has the focus.
TEST(WebviewWindow, AnAppStartedWithAutomationTakesTheKeyboardFocusFromAnotherWindow) {
  if (!display_here_or_under_xvfb()) return;
  test_support::TempDir dir;
  const auto held = dir / "holder.log";
  test_support::ChildProcess holder({NORVA_FOCUS_HOLDER, held.string()});
  ASSERT_TRUE(holder.started()) << NORVA_FOCUS_HOLDER;
  ASSERT_TRUE(eventually([&] { return test_support::read_file(held) == "focused\n"; }))
      << "the other window did not take the focus: " << test_support::read_file(held);

  auto session = test_support::WebDriverSession::open(WEBVIEW_AUTOMATION_APP, {"--automation"});
  ASSERT_TRUE(session.has_value()) << session.error();
  auto focused = (*session)->wait_for_keyboard_focus();
  ASSERT_TRUE(focused.has_value()) << focused.error();
  EXPECT_TRUE(eventually([&] { return test_support::read_file(held) == "focused\nlost\n"; }))
      << test_support::read_file(held);
}

// The bridge answers only the main frame of the application's own page. A frame of another origin
// that runs finds nothing to call; navigation away, a new window and a frame of another address
// are refused before anything is requested, so the page stays and nothing foreign runs in it.
TEST(WebviewWindow, OnlyThePageOwnMainFrameReachesTheCommands) {
  if (!display_here_or_under_xvfb()) return;
  test_support::LoopbackServer server;
  test_support::Reply evil_page;
  evil_page.body = "<!doctype html><title>evil</title><p>evil</p>";
  evil_page.content_type = "text/html";
  server.route("/evil.html", evil_page);
  const std::string evil = server.origin() + "/evil.html";
  auto session = test_support::WebDriverSession::open(WEBVIEW_AUTOMATION_APP, {"--automation"});
  ASSERT_TRUE(session.has_value()) << session.error();
  auto& wd = **session;
  EXPECT_TRUE(eventually([&] {
    auto title = wd.title();
    return title && *title == Value("NORVA automation test");
  }));
  const std::string invoke = R"(
      const done = arguments[arguments.length - 1];
      window.__NORVA_IPC__.invoke(arguments[0], arguments[1]).then(done, (e) => done({rejected: e}));)";
  auto call = [&](const std::string& cmd, const std::string& args_json) {
    Value body;
    body.set("script", invoke);
    body.set("args", Value(json::Array{Value(cmd), parse(args_json)}));
    auto r = wd.call("POST", "/execute/async", &body);
    return r ? *r : Value("failed: " + r.error());
  };
  EXPECT_EQ(Value(5), call("add", R"({"a":2,"b":3})"));

  // A frame of another origin (a sandboxed frame of the page's own file: an opaque origin that the
  // navigation rule lets through) runs, and every road it tries to the commands is closed.
  auto framed = wd.execute_async(R"(
      const done = arguments[arguments.length - 1];
      window.addEventListener('message', (e) => { if (e.data && e.data.frame) done(e.data); });
      const f = document.createElement('iframe');
      f.sandbox = 'allow-scripts';
      f.src = 'frame.html';
      document.body.appendChild(f);)");
  ASSERT_TRUE(framed.has_value()) << framed.error();
  EXPECT_EQ(Value("null"), member(*framed, "origin"));
  for (const char* road : {"handler", "global", "parentGlobal", "parentEvent"})
    EXPECT_EQ(Value("refused"), member(member(*framed, "frame"), road)) << road;

  // A frame, a navigation and a new window (from a real click) to the loopback server.
  const std::string target = json::to_string(Value(evil));
  ASSERT_TRUE(wd.execute("window.stays = 'the same document';"
                         "const f = document.createElement('iframe'); f.src = " + target + ";"
                         "document.body.appendChild(f); window.popupTarget = " + target + ";")
                  .has_value());
  Value find;
  find.set("using", "css selector");
  find.set("value", "#popup");
  auto button = wd.call("POST", "/element", &find);
  ASSERT_TRUE(button.has_value()) << button.error();
  std::string element;
  if (const Value* o = button->as_object() ? &*button : nullptr) {
    for (const auto& [k, v] : *o->as_object()) element = *v.as_string();
  }
  Value none{json::Object{}};
  ASSERT_TRUE(wd.call("POST", "/element/" + element + "/click", &none).has_value());
  ASSERT_TRUE(wd.execute("setTimeout(() => { location.href = " + target + "; }, 0);").has_value());
  // What was refused leaves no trace to wait for: give a navigation that were allowed the time
  // to make its request.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(0u, server.requests_to("/evil.html").size());
  auto url = wd.call("GET", "/url");
  EXPECT_EQ(Value("norva://localhost/index.html"), url ? *url : Value(url.error()));
  auto handles = wd.call("GET", "/window/handles");
  ASSERT_TRUE(handles.has_value()) << handles.error();
  EXPECT_EQ(1u, handles->as_array() ? handles->as_array()->size() : 0u);
  auto page = wd.execute("return [window.stays, window.popupResult];");
  EXPECT_EQ(parse(R"(["the same document","null"])"), page ? *page : Value(page.error()));

  // Only the page's own calls reached the handler.
  Value calls = call("calls", "{}");
  std::vector<std::string> names;
  if (const json::Array* list = calls.as_array())
    for (const Value& c : *list) names.push_back(json::to_string(member(c, "cmd")));
  EXPECT_EQ((std::vector<std::string>{"\"loaded\"", "\"add\"", "\"calls\""}), names)
      << json::to_string(calls);
}

// Killing the page's web process does not leave the window blank: the page loads again and the
// application is told why.
TEST(WebviewWindow, APageWhoseWebProcessDiesIsLoadedAgain) {
  if (!display_here_or_under_xvfb()) return;
  webview::AppConfig config;
  config.window.title = "NORVA web process test";
  config.assets = automation_page_assets();
  config.csp = "default-src 'self'; script-src 'self'";
  webview::App app(std::move(config));
  webview::AppHandle handle = app.handle();
  int loads = 0;
  size_t killed = 0;
  std::vector<std::string> lost;
  app.on_page_lost([&](std::string_view reason) { lost.emplace_back(reason); });
  app.on_command([&](webview::Invocation& inv) {
    if (inv.command != "loaded") return false;
    inv.responder.resolve(Value());
    if (++loads == 1) {
      for (const auto& page : test_support::web_processes_below_us())
        killed += test_support::signal_process(page, SIGKILL) ? 1 : 0;
    } else {
      handle.exit(5);
    }
    return true;
  });
  Watchdog watchdog(handle);
  auto code = app.run();
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(1u, killed);
  EXPECT_EQ(5, *code) << "3: the page did not load again";
  EXPECT_EQ(2, loads);
  EXPECT_EQ(std::vector<std::string>{"crashed"}, lost);
}

}  // namespace
