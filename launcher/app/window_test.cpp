// The whole executable in a real window: WebKit's WebDriver starts the launcher with
// "--automation" against a loopback update server and a home folder of its own, then reads the
// window, the page and the log. Runs under xvfb-run when there is no display.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window/webdriver.h"

namespace {

namespace fs = std::filesystem;
using json::Value;
using test_support::eventually;
using test_support::member;
using test_support::parse;
using test_support::LoopbackServer;
using test_support::read_file;
using test_support::TempDir;
using test_support::WebDriverSession;
using test_support::write_file;

constexpr const char* kManifest =
    R"({"schema":2,"game":"NORVA 7316","channel":"alpha","latest":{"version":"4.5.6","date":"2026-02-03",)"
    R"("notes":{"fr":"Les docks rouvrent.","en":"The docks reopen."}}})";
constexpr const char* kNews =
    R"({"schema":1,"items":[{"id":"n1","date":"2026-02-01","tag":"update",)"
    R"("title":{"fr":"Les chantiers rouvrent","en":"The shipyards reopen"},)"
    R"("body":{"fr":"Trois modules.","en":"Three hull modules."}}]})";


// JSON text with every object's members sorted by name: the driver hands objects back in an order
// of its own.
std::string canonical(Value v) {
  struct Sort {
    static void members(Value& v) {
      if (auto* a = v.as_array())
        for (auto& item : *a) members(item);
      if (auto* o = v.as_object()) {
        for (auto& [k, item] : *o) members(item);
        std::ranges::sort(*o, {}, &std::pair<std::string, Value>::first);
      }
    }
  };
  Sort::members(v);
  return json::to_string(v);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}


// Width and height from a PNG's header; {0, 0} when the bytes are not a PNG.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0)
    return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// Where the window's picture is kept for a person to look at: NORVA_WINDOW_SCREENSHOT, else the
// system's temporary folder.
fs::path screenshot_path() {
  const char* named = std::getenv("NORVA_WINDOW_SCREENSHOT");
  if (named != nullptr && *named != '\0') return named;
  return fs::temp_directory_path() / "launcher-window.png";
}

TEST(LauncherWindow, StartsInTestModeWithItsEmbeddedPageAndTheRealBridge) {
  if (!test_support::display_here_or_under_xvfb()) return;
  TempDir home;
  LoopbackServer server;
  server.set_manifest(kManifest);
  server.set_news(kNews);
  const fs::path data = home / "Library/Application Support/com.norva7316.launcher";
  write_file(data / "settings.json", R"({"language":"en","afterLaunch":"close"})");

  // The base is given without its final slash: the launcher adds it.
  auto opened = WebDriverSession::open(NORVA_LAUNCHER_EXE, {"--automation"},
                                       {{"HOME", home.path().string()},
                                        {"NORVA_LAUNCH_BASE", server.origin()}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  WebDriverSession& wd = **opened;

  std::expected<Value, std::string> title;
  EXPECT_TRUE(eventually([&] {
    title = wd.title();
    return title && *title == Value("NORVA 7316 Launcher");
  })) << (title ? json::to_string(*title) : title.error());

  // The page has had the launcher's information and the catalogue through the bridge once both
  // versions show.
  const std::string read_page = R"(
      const text = (selector) => [...document.querySelectorAll(selector)].map((e) => e.textContent);
      const icon = document.querySelector('.topbar-icon');
      return {
        url: location.href,
        lang: document.documentElement.lang,
        size: [innerWidth, innerHeight],
        background: getComputedStyle(document.body).backgroundColor,
        iconWidth: icon ? icon.naturalWidth : -1,
        testMode: text('.topbar-chip'),
        versions: text('.versions dd'),
        news: text('.card-title'),
        notes: text('.notes-body'),
      };)";
  std::expected<Value, std::string> page;
  EXPECT_TRUE(eventually([&] {
    page = wd.execute(read_page);
    return page && member(*page, "versions") == parse(R"(["Not installed","4.5.6"])");
  })) << (page ? json::to_string(*page) : page.error());
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(canonical(parse(R"j({"url":"norva://localhost/index.html","lang":"en","size":[1100,680],)j"
                            R"j("background":"rgb(2, 4, 10)","iconWidth":64,"testMode":["TEST MODE — )j" +
                            server.base() +
                            R"j("],"versions":["Not installed","4.5.6"],"news":["The shipyards reopen"],)j"
                            R"j("notes":["The docks reopen."]})j")),
            canonical(*page));

  auto info = wd.execute_async(R"(
      const done = arguments[arguments.length - 1];
      window.__NORVA_IPC__.invoke('launcher_info', {}).then(done, (e) => done({rejected: e}));)");
  ASSERT_TRUE(info.has_value()) << info.error();
  const std::string reply = json::to_string(*info);
  EXPECT_EQ("\"0.3.0\"", json::to_string(member(*info, "version"))) << reply;
  EXPECT_EQ("\"macos\"", json::to_string(member(*info, "platform"))) << reply;
  EXPECT_EQ("true", json::to_string(member(*info, "testMode"))) << reply;
  EXPECT_EQ("\"" + server.base() + "\"", json::to_string(member(*info, "baseUrl"))) << reply;
  EXPECT_EQ(canonical(parse(R"({"language":"en","afterLaunch":"close"})")),
            canonical(member(*info, "settings")))
      << reply;
  EXPECT_EQ(json::to_string(Value((data / "launcher.log").string())),
            json::to_string(member(*info, "logPath")))
      << reply;
  EXPECT_EQ("null", json::to_string(member(*info, "installed"))) << reply;

  // The screenshot shows the last frame the window presented, which can lag the document: wait
  // for the background picture to decode and two frames to be drawn after it.
  auto settled = wd.execute_async(R"js(
      const done = arguments[arguments.length - 1];
      const art = getComputedStyle(document.querySelector('.art')).backgroundImage;
      const src = (/^url\("(.*)"\)$/.exec(art) || [])[1] || '';
      const picture = new Image();
      picture.src = src;
      const frames = (ok) => requestAnimationFrame(() => requestAnimationFrame(() =>
          done({embedded: /^norva:\/\/localhost\/assets\/hero-[^/]+\.jpg$/.test(src), decoded: ok})));
      picture.decode().then(() => frames(picture.naturalWidth > 0), () => frames(false));)js");
  ASSERT_TRUE(settled.has_value()) << settled.error();
  EXPECT_EQ(canonical(parse(R"({"embedded":true,"decoded":true})")), canonical(*settled));
  auto png = wd.screenshot_png();
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ((std::pair<uint32_t, uint32_t>{1100, 680}), png_size(*png));
  const fs::path shot = screenshot_path();
  std::ofstream(shot, std::ios::binary) << *png;
  std::cout << "window screenshot: " << shot.string() << "\n";

  // The log's first two lines are this run's start-up lines; the page reported no error.
  const std::vector<std::string> log = lines_of(read_file(data / "launcher.log"));
  ASSERT_GE(log.size(), 2u);
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  for (size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(std::regex_search(log[i], stamp, std::regex_constants::match_continuous)) << log[i];
  EXPECT_EQ("[INFO] NORVA 7316 Launcher 0.3.0 starting on macos (TEST MODE base " + server.base() + ")",
            log[0].substr(std::min<size_t>(20, log[0].size())));
  EXPECT_EQ("[INFO] game folder " + (home / "Library/Application Support/NORVA 7316").string(),
            log[1].substr(std::min<size_t>(20, log[1].size())));
  for (const auto& line : log) EXPECT_EQ(std::string::npos, line.find("ERROR]")) << line;

  // The catalogue was cached where the data folder says; nothing was installed or downloaded.
  EXPECT_EQ(kManifest, read_file(data / "cache/manifest.json"));
  EXPECT_FALSE(fs::exists(home / "Library/Application Support/NORVA 7316"));
  EXPECT_FALSE(fs::exists(home / "Library/Caches/com.norva7316.launcher/downloads"));
}

// A web process that dies under the window: the page comes back and the log says why.
TEST(LauncherWindow, ReloadsThePageWhenItsWebProcessDies) {
  if (!test_support::display_here_or_under_xvfb()) return;
  TempDir home;
  LoopbackServer server;
  server.set_manifest(kManifest);
  const fs::path log_file = home / "Library/Application Support/com.norva7316.launcher/launcher.log";
  auto opened = WebDriverSession::open(NORVA_LAUNCHER_EXE, {"--automation"},
                                       {{"HOME", home.path().string()},
                                        {"NORVA_LAUNCH_BASE", server.origin()}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  WebDriverSession& wd = **opened;
  const std::string versions = "return [...document.querySelectorAll('.versions dd')].map((e) => e.textContent);";
  EXPECT_TRUE(eventually([&] {
    auto shown = wd.execute(versions);
    return shown && *shown == parse(R"(["Not installed","4.5.6"])");
  }));
  ASSERT_EQ(1u, server.requests_to("/launch/api/manifest.php").size());

  std::vector<pid_t> pages = test_support::web_processes_below_us();
  ASSERT_EQ(1u, pages.size());
  ASSERT_EQ(0, ::kill(pages[0], SIGKILL));

  const std::string line = "[INFO] web process ended (crashed), reloading the page";
  EXPECT_TRUE(eventually([&] { return read_file(log_file).find(line) != std::string::npos; }))
      << read_file(log_file);
  // The page started again and asked for the catalogue once more. (The driver's session ends
  // with the web process, so the new document is seen from the server's side.)
  EXPECT_TRUE(eventually([&] { return server.requests_to("/launch/api/manifest.php").size() == 2; }))
      << server.requests_to("/launch/api/manifest.php").size();
}

}  // namespace
