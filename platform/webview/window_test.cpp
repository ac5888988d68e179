// The real window: a page served from the executable calls commands through the injected global,
// and WebKit's WebDriver drives an application built on this layer. Both need a display; without
// one the test runs itself again under xvfb-run.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "platform/webview/app.h"
#include "platform/webview/testing.h"
#include "tests/support/webdriver.h"

const webview::Assets& test_page_assets();

namespace {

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
  // A page that never reports ends the run instead of hanging the test.
  GSource* watchdog = g_timeout_source_new_seconds(60);
  g_source_set_callback(
      watchdog,
      [](gpointer h) {
        static_cast<webview::AppHandle*>(h)->exit(3);
        return G_SOURCE_REMOVE;
      },
      &handle, nullptr);
  g_source_attach(watchdog, nullptr);

  auto code = app.run();
  g_source_destroy(watchdog);
  g_source_unref(watchdog);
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

}  // namespace
