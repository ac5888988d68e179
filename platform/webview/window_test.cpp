// The real window: a page served from the executable calls commands through the injected global,
// and WebKit's WebDriver drives an application built on this layer. Both need a display; without
// one the test runs itself again under xvfb-run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "platform/webview/app.h"
#include "platform/webview/testing.h"

extern char** environ;

const webview::Assets& test_page_assets();

namespace {

using json::Value;

// Runs a child process and waits for it; its output goes to ours.
int run_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool on_path(const char* program) {
  return run_and_wait({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}) == 0;
}

// True when this process has a display and the test should go on here. Otherwise it runs this
// one test again in a child under xvfb-run, reports the child's outcome, and returns false.
bool display_here_or_under_xvfb() {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') return true;
  if (!on_path("xvfb-run")) {
    ADD_FAILURE() << "no display and no xvfb-run: the window tests need Xvfb (packages xvfb and "
                     "xauth, installed by scripts/setup)";
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int code = run_and_wait({"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", self, filter});
  EXPECT_EQ(0, code) << "the test failed under xvfb-run (its output is above)";
  return false;
}

const Value& member(const Value& v, std::string_view key) {
  static const Value none;
  const Value* m = v.find(key);
  return m ? *m : none;
}

Value parse(std::string_view text) {
  auto v = json::parse<Value>(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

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

// A child process, ended (SIGTERM) and reaped when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A WebDriver client: one JSON request, its "value" or the failure's text.
class WebDriver {
 public:
  explicit WebDriver(int port)
      : base_("http://127.0.0.1:" + std::to_string(port)), session_(soup_session_new()) {
    soup_session_set_timeout(session_, 30);
  }
  ~WebDriver() { g_object_unref(session_); }

  std::expected<Value, std::string> call(const char* method, const std::string& path,
                                         const std::optional<Value>& body = std::nullopt) {
    SoupMessage* msg = soup_message_new(method, (base_ + path).c_str());
    if (body) {
      std::string text = json::to_string(*body);
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      soup_message_set_request_body_from_bytes(msg, "application/json", bytes);
      g_bytes_unref(bytes);
    }
    GError* err = nullptr;
    GBytes* reply = soup_session_send_and_read(session_, msg, nullptr, &err);
    guint status = soup_message_get_status(msg);
    g_object_unref(msg);
    if (!reply) {
      std::string text = err->message;
      g_error_free(err);
      return std::unexpected(text);
    }
    gsize size = 0;
    auto data = static_cast<const char*>(g_bytes_get_data(reply, &size));
    std::string text(data ? data : "", size);
    g_bytes_unref(reply);
    auto v = json::parse<Value>(text);
    if (!v || status != 200) return std::unexpected("HTTP " + std::to_string(status) + ": " + text);
    return member(*v, "value");
  }

 private:
  std::string base_;
  SoupSession* session_;
};

template <class F>
bool eventually(F&& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(WebviewWindow, WebDriverDrivesAnAppStartedWithAutomation) {
  if (!display_here_or_under_xvfb()) return;
  ASSERT_TRUE(on_path("WebKitWebDriver"))
      << "WebKitWebDriver is missing (package webkit2gtk-driver, installed by scripts/setup)";
  int port = free_port();
  Child driver({"WebKitWebDriver", "--port=" + std::to_string(port)});
  ASSERT_TRUE(driver.started());
  WebDriver wd(port);
  ASSERT_TRUE(eventually([&] {
    auto status = wd.call("GET", "/status");
    return status && member(*status, "ready") == Value(true);
  })) << "WebKitWebDriver did not start";

  Value capabilities = parse(R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{
      "binary":")" WEBVIEW_AUTOMATION_APP R"(","args":["--automation"]}}}})");
  auto created = wd.call("POST", "/session", capabilities);
  ASSERT_TRUE(created.has_value()) << created.error();
  const std::string* id = member(*created, "sessionId").as_string();
  ASSERT_NE(nullptr, id);
  std::string session = "/session/" + *id;

  std::expected<Value, std::string> title;
  EXPECT_TRUE(eventually([&] {
    title = wd.call("GET", session + "/title");
    return title && *title == Value("NORVA automation test");
  })) << (title ? json::to_string(*title) : title.error());

  // A command through the page's global, and the page's own content.
  auto sum = wd.call("POST", session + "/execute/async", parse(R"({"args":[],"script":
      "const done = arguments[arguments.length - 1]; window.__NORVA_IPC__.invoke('add', {a: 2, b: 3}).then(done, (e) => done('rejected: ' + e));"})"));
  ASSERT_TRUE(sum.has_value()) << sum.error();
  EXPECT_EQ(Value(5), *sum);
  auto text = wd.call("POST", session + "/execute/sync", parse(R"({"args":[],"script":
      "return document.getElementById('greeting').textContent + ' ' + location.href;"})"));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(Value("ready norva://localhost/index.html"), *text);

  EXPECT_TRUE(wd.call("DELETE", session).has_value());
}

}  // namespace
