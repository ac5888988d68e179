#include "launcher/app/commands.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "tests/support/app/harness.h"
#include "tests/support/fifo.h"
#include "tests/support/unprivileged.h"
#include "tests/support/window/json_print.h"

namespace {

using test_support::CommandHarness;
using test_support::FakePage;

std::string text_of(const json::Value& v) { return json::to_string(v); }

TEST(Commands, UnknownNamesAreLeftToTheFramework) {
  CommandHarness h;
  EXPECT_FALSE(h.call("Fetch_remote"));
  EXPECT_FALSE(h.call("launcher_info "));
  EXPECT_FALSE(h.call(""));
}

TEST(Commands, ArgumentsAreRefusedBeforeTheBodyRuns) {
  CommandHarness h;
  struct Case {
    std::string command, args, refusal;
  };
  const Case cases[] = {
      {"frontend_log", R"({"level":"info"})",
       "invalid args `message` for command `frontend_log`: command frontend_log missing required key message"},
      // Half of a surrogate pair: the refusal names the member that holds it.
      {"frontend_log", R"({"level":"error","message":"split \ud83d"})",
       "invalid args `message` for command `frontend_log`: unexpected end of hex escape"},
      {"reveal", R"({"what":5})", "invalid args `what` for command `reveal`: invalid type: integer `5`, expected a string"},
      {"open_external", "{}", "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"save_settings", R"({"settings":"x"})",
       "invalid args `settings` for command `save_settings`: invalid type: string \"x\", expected struct Settings"},
      {"install_game", R"({"onProgress":5})",
       "invalid args `onProgress` for command `install_game`: invalid type: integer `5`, expected a channel reference"},
      {"launch_game", "{}",
       "invalid args `onProgress` for command `launch_game`: command launch_game missing required key onProgress"},
  };
  for (const Case& c : cases) {
    auto a = h.call(c.command, c.args);
    ASSERT_TRUE(a) << c.command;
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(json::Value(c.refusal), a->value) << c.command;
  }
  EXPECT_EQ("", h.log_text());  // nothing logged, no flow started
  EXPECT_FALSE(h.state->busy.load());
}

TEST(Commands, LauncherInfo) {
  CommandHarness h;
  auto a = h.call("launcher_info");
  ASSERT_TRUE(a && a->ok) << (a ? text_of(a->value) : "no answer");
  const std::string root = (h.dir / "NORVA 7316").string();
  EXPECT_EQ(R"({"version":"0.3.0","platform":"macos","baseUrl":")" + h.server.base() +
                R"(","testMode":true,"settings":{"language":null,"afterLaunch":"minimize"},"installed":null,)"
                R"("damaged":false,"legacy":null,"installDir":")" +
                root + R"(/game","logPath":")" + (h.dir / "data/launcher.log").string() +
                R"(","webview2Missing":false,"webview2Url":"https://)" + std::string(security::server_host()) +
                R"(/fwlink/p/?LinkId=2124703","devKeys":false})",
            text_of(a->value));

  CommandHarness official(false);
  auto b = official.call("launcher_info");
  ASSERT_TRUE(b && b->ok);
  EXPECT_EQ("https://" + std::string(security::server_host()) + "/", *b->value.find("baseUrl")->as_string());
  EXPECT_EQ(false, b->value.find("testMode")->as_bool());
}

TEST(Commands, TwoCallsInFlightAreBothAnswered) {
  CommandHarness h;
  webview::Invocation first = h.page.invoke("launcher_info");
  uint64_t id1 = h.page.last_call();
  webview::Invocation second = h.page.invoke("detect_installed");
  uint64_t id2 = h.page.last_call();
  ASSERT_TRUE(commands::invoke_handler(first, h.state, h.app));
  ASSERT_TRUE(commands::invoke_handler(second, h.state, h.app));
  auto a2 = h.page.answer(id2);
  auto a1 = h.page.answer(id1);
  ASSERT_TRUE(a1 && a2);
  EXPECT_TRUE(a1->ok);
  EXPECT_EQ(R"({"installed":null,"damaged":false,"legacy":null})", text_of(a2->value));
}

TEST(Commands, SaveSettings) {
  CommandHarness h;
  auto a = h.call("save_settings", R"({"settings":{"language":"de","afterLaunch":"close"}})");
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(R"({"language":null,"afterLaunch":"close"})", text_of(a->value));
  EXPECT_EQ("{\n  \"language\": null,\n  \"afterLaunch\": \"close\"\n}",
            test_support::read_file(h.dir / "data/settings.json"));
  auto info = h.call("launcher_info");
  EXPECT_EQ(R"({"language":null,"afterLaunch":"close"})", text_of(*info->value.find("settings")));

  auto empty = h.call("save_settings", R"({"settings":{}})");
  EXPECT_EQ(R"({"language":null,"afterLaunch":"minimize"})", text_of(empty->value));

  // A settings file that cannot be written: the error object, and memory keeps the old value.
  std::filesystem::remove(h.dir / "data/settings.json");
  std::filesystem::create_directories(h.dir / "data/settings.json/blocker");
  auto failed = h.call("save_settings", R"({"settings":{"language":"fr","afterLaunch":"keep"}})");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ("err.disk", *failed->value.find("key")->as_string());
  EXPECT_EQ(R"({"language":null,"afterLaunch":"minimize"})",
            text_of(*h.call("launcher_info")->value.find("settings")));
}

// Another launcher that holds the settings file's lock does not hold up the page for long: the
// save fails with "err.disk" and memory keeps the old value.
TEST(Commands, SaveSettingsWaitsForTheFileLockOnlySoLong) {
  CommandHarness h;
  std::filesystem::create_directories(h.dir / "data");
  const int holder = ::open((h.dir / "data/settings.tmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(0, ::flock(holder, LOCK_EX));
  auto held = h.call("save_settings", R"({"settings":{"language":"fr","afterLaunch":"keep"}})");
  ::close(holder);
  ASSERT_TRUE(held);
  EXPECT_EQ(R"j({"key":"err.disk","detail":"Resource temporarily unavailable (os error 11)"})j", text_of(held->value));
  EXPECT_FALSE(std::filesystem::exists(h.dir / "data/settings.json"));
  EXPECT_EQ(R"({"language":null,"afterLaunch":"minimize"})",
            text_of(*h.call("launcher_info")->value.find("settings")));
}

// The paths that need a refused permission, run as a user whom permission bits stop.
TEST(Commands, RefusedPermissions) {
  test_support::TempDir shared;
  // A legacy bundle in the user's Applications folder that this user may not remove.
  const std::filesystem::path home = shared / "home";
  const std::filesystem::path bundle = home / "Applications/NORVA 7316.app";
  test_support::write_file(bundle / "Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                           "<key>CFBundleIdentifier</key><string>com.norva7316.game</string>"
                           "<key>CFBundleShortVersionString</key><string>0.9</string></dict></plist>");
  test_support::open_to_everyone(bundle / "Contents");
  const std::string outcome = test_support::run_unprivileged([&] {
    ::setenv("HOME", home.c_str(), 1);
    std::string out;
    {
      CommandHarness h;
      // save_settings into a folder without write permission.
      std::filesystem::create_directories(h.dir / "data");
      std::filesystem::permissions(h.dir / "data", std::filesystem::perms(0555));
      auto saved = h.call("save_settings", R"({"settings":{"language":"fr","afterLaunch":"keep"}})");
      out += text_of(saved->value) + "\n";
      out += text_of(*h.call("launcher_info")->value.find("settings")) + "\n";
      std::filesystem::permissions(h.dir / "data", std::filesystem::perms(0755));
      // cleanup_legacy: refused, so the bundle is shown in the file manager.
      auto cleaned = h.call("cleanup_legacy");
      out += text_of(cleaned->value) + "\n";
      for (const auto& call : h.app->recording_opener().calls()) out += call.what + " " + call.target + "\n";
    }
    return out;
  });
  EXPECT_EQ(R"j({"key":"err.permission","detail":"Permission denied (os error 13)"})j" "\n"
            R"({"language":null,"afterLaunch":"minimize"})" "\n"
            "false\n"
            "reveal " + bundle.string() + "\n",
            outcome);
  EXPECT_TRUE(std::filesystem::exists(bundle / "Contents/Info.plist"));
}

TEST(Commands, RevealAndOpenExternal) {
  CommandHarness h;
  auto logs_missing = h.call("reveal", R"({"what":"logs"})");
  EXPECT_EQ("err.open", *logs_missing->value.find("key")->as_string());
  auto capital = h.call("reveal", R"({"what":"Logs"})");
  EXPECT_EQ(R"({"key":"err.internal","detail":"Logs"})", text_of(capital->value));

  auto install = h.call("reveal", R"({"what":"install"})");
  EXPECT_TRUE(install->ok);
  EXPECT_TRUE(std::filesystem::is_directory(h.dir / "NORVA 7316"));
  h.call("cancel_install");  // the log file now exists
  EXPECT_TRUE(h.call("reveal", R"({"what":"logs"})")->ok);

  struct Case {
    std::string url;
    bool opened;
  };
  const Case cases[] = {
      {"https://example.org/news?id=1", true},
      {"https://example.org:8443/", true},
      {h.server.url("launch/page.html"), true},  // the test base
      {"http://example.org/", false},
      {"https://user@example.org/", false},
      {"mailto:someone@example.org", false},
      {"javascript:alert(1)", false},
  };
  for (const Case& c : cases) {
    auto a = h.call("open_external", json::to_string(json::Value(json::Object{{"url", c.url}})));
    ASSERT_TRUE(a);
    if (c.opened) {
      EXPECT_TRUE(a->ok) << c.url;
    } else {
      EXPECT_EQ(text_of(json::Value(json::Object{{"key", "err.url_rejected"}, {"detail", c.url}})), text_of(a->value));
    }
  }
  std::vector<opener::RecordingOpener::Call> calls = h.app->recording_opener().calls();
  ASSERT_EQ(5u, calls.size());
  EXPECT_EQ("open_path", calls[0].what);
  EXPECT_EQ((h.dir / "NORVA 7316").string(), calls[0].target);
  EXPECT_EQ("reveal", calls[1].what);
  EXPECT_EQ((opener::RecordingOpener::Call{"open_url", "https://example.org/news?id=1"}), calls[2]);

  h.app->recording_opener().fail_with("no handler");
  auto failed = h.call("open_external", R"({"url":"https://example.org/"})");
  EXPECT_EQ(R"({"key":"err.open","detail":"no handler"})", text_of(failed->value));
}

// Texts that a URL parser reads as an HTTPS link but that a system opener could take for a local
// path. Each is either refused with its text or opened as the serialised URL; never as a path.
struct HostileLink {
  std::string text;
  std::string opened;  // "" when refused
};
const HostileLink kHostileLinks[] = {
    {" https://x/../../../../etc/passwd", "https://x/etc/passwd"},
    {"\thttps://example.org/news", "https://example.org/news"},
    {"\x01https://example.org/", "https://example.org/"},
    {"\x1f\x1fhttps://example.org/a", "https://example.org/a"},
    {"ht\ttps://example.org/x", "https://example.org/x"},
    {"https://exa\nmple.org/a\rb", "https://example.org/ab"},
    {"https://example.org/ ", "https://example.org/"},
    {"HTTPS://Example.ORG:443/%2e%2e/etc/passwd", "https://example.org/etc/passwd"},
    {"https:example.org/etc/passwd", "https://example.org/etc/passwd"},
    {"/etc/passwd", ""},
    {" /etc/passwd", ""},
    {"../../../../etc/passwd", ""},
    {"etc/passwd", ""},
    {"file:///etc/passwd", ""},
    {" file:///etc/passwd", ""},
    {"\x7fhttps://example.org/", ""},
    {"javascript:alert(1)", ""},
    {"", ""},
};

void expect_opened_only_as_urls(const test_support::CommandHarness& h, const HostileLink& c,
                                const std::optional<test_support::FakePage::Answer>& a, size_t& opens) {
  ASSERT_TRUE(a) << c.text;
  std::vector<opener::RecordingOpener::Call> calls = h.app->recording_opener().calls();
  if (c.opened.empty()) {
    EXPECT_EQ(text_of(json::Value(json::Object{{"key", "err.url_rejected"}, {"detail", c.text}})), text_of(a->value));
  } else {
    EXPECT_TRUE(a->ok) << c.text << ": " << text_of(a->value);
    ASSERT_EQ(opens + 1, calls.size()) << c.text;
    EXPECT_EQ((opener::RecordingOpener::Call{"open_url", c.opened}), calls[opens]) << c.text;
    ++opens;
  }
  EXPECT_EQ(opens, calls.size()) << c.text;
}

TEST(Commands, OpenExternalOpensOnlyTheSerialisedUrl) {
  CommandHarness h(false);
  size_t opens = 0;
  for (const HostileLink& c : kHostileLinks) {
    auto a = h.call("open_external", json::to_string(json::Value(json::Object{{"url", c.text}})));
    expect_opened_only_as_urls(h, c, a, opens);
  }
}

// The same texts as the links of news items: the feed keeps an accepted link as written, and the
// page hands it to open_external when "Read on the website" is clicked.
TEST(Commands, NewsLinksOpenOnlyAsTheSerialisedUrl) {
  CommandHarness h;
  json::Array items;
  for (size_t i = 0; i < std::size(kHostileLinks); ++i) {
    items.push_back(json::Value(json::Object{
        {"id", fmt::format("n{}", i)},
        {"date", "2026-01-01"},
        {"title", json::Value(json::Object{{"en", "item " + std::to_string(i)}})},
        {"link", json::Value(json::Object{{"fr", kHostileLinks[i].text}, {"en", kHostileLinks[i].text}})}}));
  }
  h.server.set_news(json::to_string(json::Value(json::Object{{"schema", 1}, {"items", json::Value(std::move(items))}})));
  h.server.set_manifest(R"({"schema":2,"latest":{"version":"1.0.0"}})");
  auto remote = h.call("fetch_remote");
  ASSERT_TRUE(remote && remote->ok) << (remote ? text_of(remote->value) : "");
  size_t opens = 0;
  size_t with_link = 0;
  for (const json::Value& item : *remote->value.find("news")->as_array()) {
    const json::Value* link = item.find("link");
    if (link->is_null()) continue;
    const std::string& text = *link->find("en")->as_string();
    auto c = std::ranges::find(kHostileLinks, text, &HostileLink::text);
    ASSERT_NE(std::end(kHostileLinks), c) << text;
    auto a = h.call("open_external", json::to_string(json::Value(json::Object{{"url", text}})));
    expect_opened_only_as_urls(h, *c, a, opens);
    ++with_link;
  }
  // Every link that an HTTPS parser accepts reached the page, and the page could open each.
  EXPECT_EQ(static_cast<size_t>(std::ranges::count_if(kHostileLinks, [](const HostileLink& c) {
              return !c.opened.empty();
            })),
            with_link);
  EXPECT_EQ(with_link, opens);
}

TEST(Commands, PageLogLinesAndCancel) {
  CommandHarness h;
  std::string long_message(2500, 'x');
  EXPECT_TRUE(h.call("frontend_log", R"({"level":"error","message":"boom\nline"})")->ok);
  EXPECT_TRUE(h.call("frontend_log", R"({"level":"Error","message":"not an error"})")->ok);
  EXPECT_TRUE(h.call("frontend_log", R"({"level":"info","message":")" + long_message + "\"}")->ok);
  EXPECT_TRUE(h.call("cancel_install")->ok);
  EXPECT_TRUE(h.call("cancel_install")->ok);
  EXPECT_TRUE(h.state->ctx.cancel->load());
  std::string log = h.log_text();
  EXPECT_NE(std::string::npos, log.find("[UI-ERROR] boom | line\n"));
  EXPECT_NE(std::string::npos, log.find("[UI] not an error\n"));
  EXPECT_NE(std::string::npos, log.find("[UI] " + std::string(2000, 'x') + "\n"));
  EXPECT_EQ(std::string::npos, log.find(std::string(2001, 'x')));
  size_t first = log.find("[INFO] cancel requested");
  ASSERT_NE(std::string::npos, first);
  EXPECT_NE(std::string::npos, log.find("[INFO] cancel requested", first + 1));
}

TEST(Commands, FlowErrorsAreObjectsAndTheBusyFlagExcludes) {
  CommandHarness h;
  uint64_t channel = h.page.new_channel();
  const std::string args = R"({"onProgress":)" + FakePage::channel_arg(channel) + "}";

  h.state->busy.store(true);  // as while another operation runs
  auto busy = h.call("install_game", args);
  EXPECT_EQ(R"({"key":"err.busy","detail":"an operation is already running"})", text_of(busy->value));
  EXPECT_EQ("", h.log_text());
  h.state->busy.store(false);

  h.state->ctx.cancel->store(true);
  auto repair = h.call("repair_game", args);
  EXPECT_EQ(R"({"key":"err.not_installed","detail":"no installed version to repair"})", text_of(repair->value));
  EXPECT_FALSE(h.state->busy.load());
  EXPECT_FALSE(h.state->ctx.cancel->load());  // cleared when the operation started
  EXPECT_NE(std::string::npos,
            h.log_text().find("[ERROR] repair failed: err.not_installed: no installed version to repair"));

  auto launch = h.call("launch_game", args);
  EXPECT_EQ(R"({"key":"err.not_installed","detail":"no integrity manifest"})", text_of(launch->value));
}

TEST(Commands, ProgressFromSeveralThreadsArrivesInOrderPerSender) {
  FakePage page;
  uint64_t channel = page.new_channel();
  webview::Invocation inv = page.invoke("install_game");
  flow::ProgressFn progress = commands::progress_fn(inv.channel(webview::ChannelRef{channel}));
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 50; ++i) progress(Progress::step(Progress::kIntegrity, i, t));
    });
  }
  for (auto& t : threads) t.join();
  inv.responder.resolve(json::Value(nullptr));
  auto messages = page.messages(channel);
  ASSERT_EQ(200u, messages.size());
  std::vector<uint64_t> next(4, 0);
  for (const json::Value& m : messages) {
    uint64_t sender = *m.find("total")->as_u64();
    EXPECT_EQ(next[sender]++, *m.find("received")->as_u64());
    EXPECT_EQ("integrity", *m.find("phase")->as_string());
  }
  // Each message is the record's compact JSON, members in their order.
  EXPECT_TRUE(text_of(messages[0]).starts_with(R"({"phase":"integrity","received":0,"total":)"));
  EXPECT_TRUE(text_of(messages[0]).ends_with(R"(,"bytesPerSec":0.0,"etaSecs":null})"));
}

TEST(Commands, FetchRemoteAndDetectInstalled) {
  CommandHarness h;
  h.server.set_manifest(R"({"schema":2,"latest":{"version":"1.0.0"}})");
  h.server.set_news(R"({"items":[{"title":{"en":"Hello"},"date":"2026-01-01"}]})");
  auto a = h.call("fetch_remote");
  ASSERT_TRUE(a && a->ok) << (a ? text_of(a->value) : "");
  EXPECT_EQ(false, a->value.find("offline")->as_bool());
  EXPECT_EQ(true, a->value.find("manifestFresh")->as_bool());
  EXPECT_EQ("1.0.0", *a->value.find("manifest")->find("latest")->find("version")->as_string());
  EXPECT_EQ(1u, a->value.find("news")->as_array()->size());
  EXPECT_TRUE(a->value.find("error")->is_null());
}

// Where no thread can start, every task command is answered at once with "err.internal" and the
// runtime's text, and nothing runs later; commands on the main thread still work. First with no
// task thread at all, then with one that was started before: the steps it hands to the blocking
// pool fail instead. In a child process that may start no thread.
TEST(Commands, TasksThatCannotStartAreAnsweredWithTheRuntimesText) {
  const std::string outcome = test_support::run_in_child([]() -> std::string {
    test_support::TempDir dir;
    test_support::FakePage page;
    auto app = std::make_shared<test_support::RecordingApp>();
    std::string out;
    auto call = [&](const std::shared_ptr<AppState>& state, const std::string& command, const std::string& args) {
      webview::Invocation inv = page.invoke(command, args);
      const uint64_t id = page.last_call();
      const bool taken = commands::invoke_handler(inv, state, app);
      auto a = taken ? page.answer(id) : std::nullopt;
      out += command + (a ? (a->ok ? " ok " : " failed ") + text_of(a->value) : " unanswered") + "\n";
    };
    const std::string progress = R"({"onProgress":)" + FakePage::channel_arg(page.new_channel()) + "}";
    const std::shared_ptr<tasks::Runtime> runtimes[] = {std::make_shared<tasks::Runtime>(),
                                                        std::make_shared<tasks::Runtime>()};
    if (!runtimes[1]->spawn([] {}).wait()) return "no task thread";
    if (!test_support::forbid_new_threads()) return "no limit";
    for (bool task_thread : {false, true}) {
      const std::shared_ptr<tasks::Runtime>& runtime = runtimes[task_thread];
      auto state = test_support::launcher_state(dir / (task_thread ? "b" : "a"), std::nullopt, runtime);
      if (!state) return "no state";
      out += task_thread ? "with a task thread:\n" : "without threads:\n";
      call(*state, "frontend_log", R"({"level":"info","message":"still here"})");
      call(*state, "launcher_info", "{}");
      call(*state, "detect_installed", "{}");
      call(*state, "cleanup_legacy", "{}");
      if (!task_thread) {
        call(*state, "fetch_remote", "{}");
        call(*state, "reveal", R"({"what":"logs"})");
        for (const char* flow : {"install_game", "repair_game", "launch_game"}) call(*state, flow, progress);
      }
      runtime->shutdown();
      page.pump();
      if ((*state)->busy.load() || app->exit_code() != -1 || !app->minimized().empty() ||
          !app->recording_opener().calls().empty())
        out += "something ran\n";
    }
    return out;
  });
  const std::string refused =
      R"j( failed {"key":"err.internal","detail":"task not started: no thread could be started (Resource temporarily unavailable)"})j" "\n";
  EXPECT_EQ("without threads:\n"
            "frontend_log ok null\n"
            "launcher_info" + refused + "detect_installed" + refused + "cleanup_legacy" + refused +
            "fetch_remote" + refused + "reveal" + refused +
            "install_game" + refused + "repair_game" + refused + "launch_game" + refused +
            "with a task thread:\n"
            "frontend_log ok null\n"
            "launcher_info" + refused + "detect_installed" + refused + "cleanup_legacy" + refused,
            outcome);
}

// Pipes in place of both cache files, whose other ends would feed valid documents, are no cached
// copies: with the server serving neither document, fetch_remote answers at once as without a
// cache.
TEST(Commands, FetchRemoteWithPipesForCaches) {
  CommandHarness h;
  std::filesystem::create_directories(h.state->manifest_cache.parent_path());
  auto manifest = test_support::FifoPeer::feeding(h.state->manifest_cache, R"({"schema":2,"latest":{"version":"1.0.0"}})");
  auto news = test_support::FifoPeer::feeding(h.state->news_cache, R"({"items":[{"title":{"en":"Hello"},"date":"2026-01-01"}]})");
  auto a = h.call("fetch_remote");
  ASSERT_TRUE(a && a->ok) << (a ? text_of(a->value) : "");
  EXPECT_TRUE(a->value.find("manifest")->is_null());
  EXPECT_EQ(0u, a->value.find("news")->as_array()->size());
  EXPECT_EQ(true, a->value.find("offline")->as_bool());
  EXPECT_TRUE(a->value.find("updatedAt")->is_null());
  EXPECT_EQ("err.http_status", *a->value.find("error")->find("key")->as_string());
}

}  // namespace
