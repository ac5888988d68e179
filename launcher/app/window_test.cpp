// The whole executable in a real window: WebKit's WebDriver starts the launcher with
// "--automation" against a loopback update server and a home folder of its own, then reads the
// window, the page and the log. Runs on an X server of its own (xvfb-run), unless
// NORVA_TEST_DISPLAY=here asks for the present display.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "guard/digest.h"
#include "platform/fd/file.h"
#include "platform/json/json.h"
#include "tests/support/gate.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window/png.h"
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


// Where the window's picture is kept for a person to look at: NORVA_WINDOW_SCREENSHOT, else the
// system's temporary folder.
// The launcher under automation, with `home` as its HOME and `server` as its update server (the
// base given without its final slash: the launcher adds it); with `language`, its saved settings
// choose that language and close after a launch.
std::expected<std::unique_ptr<WebDriverSession>, std::string> open_launcher(const TempDir& home,
                                                                         const LoopbackServer& server,
                                                                         std::optional<std::string> language = {}) {
  if (language)
    write_file(home / "Library/Application Support/com.norva7316.launcher/settings.json",
               R"({"language":")" + *language + R"(","afterLaunch":"close"})");
  return WebDriverSession::open(NORVA_LAUNCHER_EXE, {"--automation"},
                                {{"HOME", home.path().string()}, {"NORVA_LAUNCH_BASE", server.origin()}});
}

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
  auto opened = open_launcher(home, server, "en");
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
  auto pixels = test_support::decode_png(*png);
  ASSERT_TRUE(pixels.has_value()) << pixels.error();
  EXPECT_EQ((std::pair<uint32_t, uint32_t>{1100, 680}), std::pair(pixels->width, pixels->height));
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

// Finds the texts of the panel and the news cards that a box clips (the text's own box or an
// ancestor below the first one that scrolls): for each, the rectangle its clipping boxes leave
// it, the area around that where cut ink would show, and a group such that the areas of one group
// do not overlap. `free` lifts those clips; `blank` draws the texts of one group without ink
// (null: every text with ink again).
constexpr const char* kClippedTexts = R"js(
  const style = (e) => getComputedStyle(e);
  const clips = (e) => style(e).overflowX !== 'visible' || style(e).overflowY !== 'visible';
  const scrolls = (e) => /auto|scroll/.test(`${style(e).overflowX} ${style(e).overflowY}`);
  const meet = (a, b) => [Math.max(a[0], b[0]), Math.max(a[1], b[1]), Math.min(a[2], b[2]), Math.min(a[3], b[3])];
  const inner = (e) => {
    const r = e.getBoundingClientRect(), s = style(e);
    return [r.left + parseFloat(s.borderLeftWidth), r.top + parseFloat(s.borderTopWidth),
            r.right - parseFloat(s.borderRightWidth), r.bottom - parseFloat(s.borderBottomWidth)];
  };
  const apart = (a, b) => a[2] <= b[0] || b[2] <= a[0] || a[3] <= b[1] || b[3] <= a[1];
  let found = [];
  // Pictures of one text are compared pixel by pixel: nothing may move between them (the background
  // drifts and its stars twinkle, and a panel's glass shows them through).
  const still = document.createElement('style');
  still.textContent = '*, *::before, *::after { animation-play-state: paused !important; transition: none !important; }';
  document.head.append(still);
  window.__clippedTexts = {
    find() {
      found = [];
      for (const area of document.querySelectorAll('.panel, .card')) {
        const bounds = area.getBoundingClientRect();
        for (const e of area.querySelectorAll('*')) {
          const r = e.getBoundingClientRect();
          if (r.width === 0 || ![...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')) continue;
          const chain = [];
          for (let a = e; a !== area && !scrolls(a); a = a.parentElement) if (clips(a)) chain.push(a);
          if (chain.length === 0) continue;
          const clip = chain.map(inner).reduce(meet);
          const em = parseFloat(style(e).fontSize);
          const region = meet([Math.min(r.left, clip[0]) - em, Math.min(r.top, clip[1]) - em, Math.max(r.right, clip[2]) + em,
                               Math.max(r.bottom, clip[3]) + em], [bounds.left, bounds.top, bounds.right, bounds.bottom]);
          found.push({ e, chain, clip, region, em, group: -1 });
        }
      }
      const groups = [];
      for (const f of found) {
        f.group = groups.findIndex((g) => g.every((o) => apart(o.region, f.region)));
        if (f.group < 0) f.group = groups.push([]) - 1;
        groups[f.group].push(f);
      }
      return found.map((f) => ({ name: `${f.e.closest('[class]').className} "${f.e.textContent}"`, em: f.em,
                                 clip: f.clip, region: f.region, group: f.group }));
    },
    free(on) {
      for (const f of found) for (const a of f.chain) a.style.overflow = on ? 'visible' : '';
    },
    blank(group) {
      for (const f of found) f.e.style.webkitTextFillColor = f.group === group ? 'transparent' : '';
    },
  };)js";

// The window's picture once the page has drawn what it was last told. The window hands over a
// picture at its next frame, and at rest it draws one only when the background moves, every few
// seconds: a dot in the corner, away from the texts, changes at each frame for a moment so that the
// picture comes at once. `png`, when given, receives the encoded picture.
std::expected<test_support::Picture, std::string> settled_picture(WebDriverSession& wd, std::string* png = nullptr) {
  auto settled = wd.execute_async(R"js(
      const done = arguments[arguments.length - 1];
      const dot = document.createElement('i');
      dot.style.cssText = 'position: fixed; left: 0; top: 0; width: 1px; height: 1px; z-index: 100';
      document.body.append(dot);
      let frames = 0;
      const tick = () => {
        dot.style.background = frames % 2 ? '#000' : '#fff';
        if (++frames === 2) done(true);
        if (frames < 120) requestAnimationFrame(tick); else dot.remove();
      };
      requestAnimationFrame(tick);)js");
  if (!settled) return std::unexpected(settled.error());
  auto shot = wd.screenshot_png();
  if (!shot) return std::unexpected(shot.error());
  if (png != nullptr) *png = *shot;
  return test_support::decode_png(*shot);
}

// French capitals carry accents that rise above the line in many faces (and letters such as J fall
// below it): wherever a text sits in a box that clips it, the box leaves its ink whole, with room
// above for taller accents than those of the face found here, at both window sizes. Read from the
// drawn pixels: each text with its clips and without them, and without its ink.
TEST(LauncherWindow, ClippedTextsKeepTheInkOfTheirCapitals) {
  constexpr int kDither = 4;
  if (!test_support::display_here_or_under_xvfb()) return;
  TempDir home;
  LoopbackServer server;
  server.set_manifest(
      R"({"schema":2,"game":"NORVA 7316","channel":"bêta","latest":{"version":"1.2.0","date":"2026-02-03",)"
      R"("notes":{"fr":"Écluses rouvertes.","en":"Locks reopen."}}})");
  server.set_news(
      R"({"schema":1,"items":[{"id":"n1","date":"2026-02-01","tag":"event",)"
      R"("title":{"fr":"Étape franchie","en":"Milestone"},"body":{"fr":"Évasion réussie.","en":"Escape."}}]})");
  auto opened = open_launcher(home, server, "fr");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  WebDriverSession& wd = **opened;
  ASSERT_TRUE(eventually([&] {
    auto shown = wd.execute("return document.querySelector('.channel')?.textContent ?? null;");
    return shown && *shown == Value("Canal bêta");
  }));
  // The main button takes the labels that lost their accents; the link under it, shown beside an
  // update, is drawn as the page draws it.
  ASSERT_TRUE(wd.execute(std::string(kClippedTexts) + R"js(
      const link = document.createElement('button');
      link.className = 'link-button play-anyway';
      link.append(document.createElement('span'));
      link.firstChild.textContent = 'Jouer à la version 1.1.0';
      document.querySelector('.main-button').after(link);)js").has_value());

  std::string last_png;
  auto shot = [&] { return settled_picture(wd, &last_png); };
  auto run = [&](const std::string& script) {
    auto done = wd.execute(script);
    EXPECT_TRUE(done.has_value()) << script << ": " << done.error();
  };

  for (auto [width, height] : {std::pair{1100, 680}, std::pair{960, 600}}) {
    Value size;
    size.set("width", width);
    size.set("height", height);
    ASSERT_TRUE(wd.call("POST", "/window/rect", &size).has_value());
    ASSERT_TRUE(eventually([&] {
      auto inner = wd.execute("return [innerWidth, innerHeight];");
      return inner && *inner == parse(fmt::format("[{},{}]", width, height));
    })) << width << " × " << height;
    const std::string where = fmt::format("{} × {}", width, height);

    for (const char* label : {"Mettre à jour", "Réparer", "Réessayer"}) {
      run(fmt::format("document.querySelector('.main-button span').textContent = {};", json::to_string(Value(label))));
      auto found = wd.execute("return window.__clippedTexts.find();");
      ASSERT_TRUE(found.has_value()) << found.error();
      const json::Array* texts = found->as_array();
      ASSERT_TRUE(texts != nullptr);
      const std::string names = json::to_string(*found);
      for (const char* cls : {"main-button", "play-anyway", "chip dim channel", "card-title", "card-summary"})
        EXPECT_NE(std::string::npos, names.find(cls)) << cls << " not among " << names;

      auto drawn = shot();
      ASSERT_TRUE(drawn.has_value()) << drawn.error();
      ASSERT_EQ(std::pair(uint32_t(width), uint32_t(height)), std::pair(drawn->width, drawn->height));
      if (label == std::string("Réparer")) {
        const fs::path named = screenshot_path();
        std::ofstream(named.parent_path() / fmt::format("{}-fr-{}x{}.png", named.stem().string(), width, height),
                      std::ios::binary)
            << last_png;
      }
      run("window.__clippedTexts.free(true);");
      auto unclipped = shot();
      ASSERT_TRUE(unclipped.has_value()) << unclipped.error();
      std::vector<test_support::Picture> blank;
      for (const Value& text : *texts) {
        const size_t group = member(text, "group").as_u64().value_or(0);
        while (blank.size() <= group) {
          run(fmt::format("window.__clippedTexts.blank({});", blank.size()));
          auto picture = shot();
          ASSERT_TRUE(picture.has_value()) << picture.error();
          blank.push_back(std::move(*picture));
        }
      }
      run("window.__clippedTexts.blank(null); window.__clippedTexts.free(false);");

      for (const Value& text : *texts) {
        const std::string name = json::to_string(member(text, "name"));
        auto edge = [&](const char* key, size_t i) {
          const json::Array* box = member(text, key).as_array();
          return box && box->size() == 4 ? (*box)[i].as_f64().value_or(0) : 0.0;
        };
        const double em = member(text, "em").as_f64().value_or(0);
        const auto& without_ink = blank[member(text, "group").as_u64().value_or(0)];
        const uint32_t x0 = static_cast<uint32_t>(std::max(0.0, std::floor(edge("region", 0))));
        const uint32_t y0 = static_cast<uint32_t>(std::max(0.0, std::floor(edge("region", 1))));
        const uint32_t x1 = std::min(drawn->width, static_cast<uint32_t>(std::ceil(edge("region", 2))));
        const uint32_t y1 = std::min(drawn->height, static_cast<uint32_t>(std::ceil(edge("region", 3))));
        size_t cut = 0;
        uint32_t ink_top = y1, ink_bottom = y0;
        for (uint32_t y = y0; y < y1; ++y) {
          for (uint32_t x = x0; x < x1; ++x) {
            const bool outside = x + 0.5 < edge("clip", 0) || y + 0.5 < edge("clip", 1) ||
                                 x + 0.5 > edge("clip", 2) || y + 0.5 > edge("clip", 3);
            // Gradients seen through the glass are dithered: a step of a few levels is no ink.
            if (outside && !drawn->same_at(*unclipped, x, y, kDither)) ++cut;
            if (!unclipped->same_at(without_ink, x, y, kDither)) {
              ink_top = std::min(ink_top, y);
              ink_bottom = std::max(ink_bottom, y + 1);
            }
          }
        }
        EXPECT_EQ(0u, cut) << where << ": pixels of " << name << " cut by its box";
        ASSERT_LT(ink_top, ink_bottom) << where << ": no ink found for " << name;
        // Room to spare: the faces of other systems put their accents higher than this one does.
        EXPECT_GE(ink_top - edge("clip", 1), 0.15 * em)
            << where << ": " << name << " leaves too little room above its ink (top at " << ink_top
            << ", box from " << edge("clip", 1) << ")";
      }
    }
  }
}

// The news cards' clamped texts, each word in a span of its own numbered by the line it is drawn
// on. `prepare(family, shift)` draws the page in that face ('' for its own) with the texts moved
// down by `shift` pixels (layouts put them at any fraction of a pixel), and answers, for each, how
// many lines it has, how many its clamp shows and its box; `hide(which)` draws the words of the
// hidden lines of that text (an index; -1 for none) without ink.
constexpr const char* kHiddenLines = R"js(
  const still = document.createElement('style');
  still.textContent = '*, *::before, *::after { animation-play-state: paused !important; transition: none !important; }';
  const face = document.createElement('style');
  document.head.append(still, face);
  const texts = () => [...document.querySelectorAll('.card-title, .card-summary')];
  const shown = (e) => Number(getComputedStyle(e).webkitLineClamp);
  for (const e of texts()) {
    const parts = e.textContent.split(/(\s+)/);
    e.textContent = '';
    for (const part of parts) {
      if (/^\s*$/.test(part)) {
        e.append(part);
      } else {
        const word = document.createElement('span');
        word.textContent = part;
        e.append(word);
      }
    }
  }
  window.__hiddenLines = {
    prepare(family, shift) {
      face.textContent = (family ? `body, body * { font-family: ${family} !important; }` : '') +
                         `.card-head { margin-bottom: ${shift}px; }`;
      return texts().map((e) => {
        const words = [...e.querySelectorAll('span')];
        const tops = words.map((w) => Math.round(w.getClientRects()[0].top));
        const lines = [...new Set(tops)].sort((a, b) => a - b);
        words.forEach((w, i) => { w.dataset.line = lines.indexOf(tops[i]); });
        // Its box clips it: anything of its hidden lines that shows, shows there.
        const box = e.getBoundingClientRect();
        return { name: e.className, lines: lines.length, shown: shown(e), region: [box.left, box.top, box.right, box.bottom] };
      });
    },
    hide(which) {
      texts().forEach((e, i) => {
        for (const w of e.querySelectorAll('span'))
          w.style.webkitTextFillColor = i === which && Number(w.dataset.line) >= shown(e) ? 'transparent' : '';
      });
    },
  };)js";

// A card's title shows two lines and its summary three; what follows is hidden, and nothing of it
// may show, not even the accent of a capital that rises from the next line into the last one shown:
// with the page's own face and with DejaVu Sans (what a machine with no other face draws), at both
// window sizes and at fractions of a pixel. Read from the drawn pixels: the cards with the hidden
// lines drawn, and without their ink.
TEST(LauncherWindow, ClampedNewsTextsShowNothingOfTheirHiddenLines) {
  constexpr int kDither = 4;
  if (!test_support::display_here_or_under_xvfb()) return;
  TempDir home;
  LoopbackServer server;
  server.set_manifest(
      R"({"schema":2,"game":"NORVA 7316","channel":"alpha","latest":{"version":"1.2.0","date":"2026-02-03",)"
      R"("notes":{"fr":"Écluses rouvertes.","en":"Locks reopen."}}})");
  const std::string capitals = "Élan Être Île Ôter Ûne Ébène Ève Âge Ça Éclat Écho Épée Étoile Émoi Ému Éden ";
  const std::string title = capitals + capitals;
  const std::string body = capitals + capitals + capitals + capitals;
  server.set_news(R"({"schema":1,"items":[{"id":"n1","date":"2026-02-01","tag":"event","title":{"fr":)" +
                  json::to_string(Value(title)) + R"(,"en":"x"},"body":{"fr":)" + json::to_string(Value(body)) +
                  R"(,"en":"x"}}]})");
  auto opened = open_launcher(home, server, "fr");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  WebDriverSession& wd = **opened;
  ASSERT_TRUE(eventually([&] {
    auto shown = wd.execute("return document.querySelector('.card-title')?.textContent ?? null;");
    return shown && *shown == Value(title);
  }));
  ASSERT_TRUE(wd.execute(kHiddenLines).has_value());

  for (auto [width, height] : {std::pair{1100, 680}, std::pair{960, 600}}) {
    Value size;
    size.set("width", width);
    size.set("height", height);
    ASSERT_TRUE(wd.call("POST", "/window/rect", &size).has_value());
    ASSERT_TRUE(eventually([&] {
      auto inner = wd.execute("return [innerWidth, innerHeight];");
      return inner && *inner == parse(fmt::format("[{},{}]", width, height));
    })) << width << " × " << height;
    for (const char* family : {"", "\"DejaVu Sans\""}) for (double shift : {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}) {
      const std::string where =
          fmt::format("{} × {}, face {}, moved {} px", width, height, *family ? family : "of the page", shift);
      auto texts = wd.execute(
          fmt::format("return window.__hiddenLines.prepare({}, {});", json::to_string(Value(family)), shift));
      ASSERT_TRUE(texts.has_value()) << texts.error();
      ASSERT_TRUE(texts->as_array() != nullptr && texts->as_array()->size() == 2) << json::to_string(*texts);
      auto drawn = settled_picture(wd);
      ASSERT_TRUE(drawn.has_value()) << drawn.error();
      for (size_t i = 0; i < 2; ++i) {
        const Value& text = (*texts->as_array())[i];
        ASSERT_TRUE(wd.execute(fmt::format("window.__hiddenLines.hide({});", i)).has_value());
        auto hidden = settled_picture(wd);
        ASSERT_TRUE(hidden.has_value()) << hidden.error();
        ASSERT_TRUE(wd.execute("window.__hiddenLines.hide(-1);").has_value());
        const std::string name = json::to_string(member(text, "name"));
        const uint64_t lines = member(text, "lines").as_u64().value_or(0);
        const uint64_t shown = member(text, "shown").as_u64().value_or(0);
        EXPECT_EQ(name.find("card-title") != std::string::npos ? 2u : 3u, shown) << where << ": " << name;
        ASSERT_GT(lines, shown) << where << ": " << name << " has no hidden line to test";
        const json::Array* region = member(text, "region").as_array();
        ASSERT_TRUE(region != nullptr && region->size() == 4);
        const auto edge = [&](size_t k) { return (*region)[k].as_f64().value_or(0); };
        size_t ink = 0;
        uint32_t lowest = 0;
        for (uint32_t y = static_cast<uint32_t>(std::max(0.0, edge(1))); y < std::min<double>(drawn->height, edge(3)); ++y)
          for (uint32_t x = static_cast<uint32_t>(std::max(0.0, edge(0))); x < std::min<double>(drawn->width, edge(2)); ++x)
            if (!drawn->same_at(*hidden, x, y, kDither)) {
              ++ink;
              lowest = std::max(lowest, y);
            }
        EXPECT_EQ(0u, ink) << where << ": pixels of the hidden lines of " << name << " show (down to y " << lowest
                           << ")";
      }
    }
  }
}

// Keeps the window's picture beside the main screenshot, named with `suffix`, for a person to look at.
std::expected<void, std::string> keep_picture(WebDriverSession& wd, const std::string& suffix) {
  auto png = wd.screenshot_png();
  if (!png) return std::unexpected(png.error());
  const fs::path named = screenshot_path();
  std::ofstream(named.parent_path() / fmt::format("{}-{}.png", named.stem().string(), suffix), std::ios::binary) << *png;
  return {};
}

// `unit` repeated to `bytes` bytes or a little less.
std::string repeated(const std::string& unit, size_t bytes) {
  std::string s;
  while (s.size() + unit.size() <= bytes) s += unit;
  return s;
}

// Waits until the page script `script` returns true.
bool page_shows(WebDriverSession& wd, const std::string& script) {
  return eventually([&] {
    auto shown = wd.execute(script);
    return shown && *shown == Value(true);
  });
}

// Presses one key (a WebDriver key code, e.g. "\uE004" for Tab) in the window.
bool press(WebDriverSession& wd, const char* key) {
  Value actions = parse(fmt::format(R"({{"actions":[{{"type":"key","id":"keyboard","actions":[)"
                                    R"({{"type":"keyDown","value":"{0}"}},{{"type":"keyUp","value":"{0}"}}]}}]}})",
                                    key));
  return wd.call("POST", "/actions", &actions).has_value();
}

// Switches the page's language with the FR/EN buttons of the top bar (saved through the real
// bridge) and waits until the page shows it.
bool switch_language(WebDriverSession& wd, const std::string& language) {
  const std::string click = fmt::format(
      "[...document.querySelectorAll('.segment button')].find((b) => b.textContent === '{}').click();",
      language == "fr" ? "FR" : "EN");
  if (!wd.execute(click)) return false;
  return eventually([&] {
    auto lang = wd.execute("return document.documentElement.lang;");
    return lang && *lang == Value(language);
  });
}

// Every text of the server beside the notes at the largest a document holds: a release date and a
// news date that are not dates but pages of words, a channel name, the latest version and a
// launcher version with a long pre-release part. Each is drawn cut, with the cut mark, in a box of
// the size a real text gives it: the notes stay in sight, the launcher's download link in reach,
// the card and the article keep their shape, and nothing scrolls sideways; in both languages.
TEST(LauncherWindow, ServerTextsAtTheirLargestStayInTheirBoxes) {
  if (!test_support::display_here_or_under_xvfb()) return;
  const std::string words = repeated("lorem ipsum dolor ", 420'000);
  const std::string version = "9.0.0-" + repeated("a", 420'000);
  const std::string launcher = "9.1.0-" + repeated("b", 420'000);
  TempDir home;
  LoopbackServer server;
  server.set_manifest(R"({"schema":2,"game":"NORVA 7316","channel":)" + json::to_string(Value(words)) +
                      R"(,"latest":{"version":)" + json::to_string(Value(version)) + R"(,"date":)" +
                      json::to_string(Value(words)) +
                      R"(,"notes":{"fr":"Les docks rouvrent.","en":"The docks reopen."}},"launcher":{"version":)" +
                      json::to_string(Value(launcher)) + "}}");
  server.set_news(R"({"schema":1,"items":[{"id":"n1","date":)" + json::to_string(Value(words)) +
                  R"(,"tag":"update","title":{"fr":"Les chantiers rouvrent","en":"The shipyards reopen"},)"
                  R"("body":{"fr":"Trois modules.","en":"Three hull modules."}}]})");
  auto opened = open_launcher(home, server, "fr");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  WebDriverSession& wd = **opened;
  ASSERT_TRUE(page_shows(wd, "return !!document.querySelector('.accent-notice') && !!document.querySelector('.card');"));

  const std::string measure = R"js(
      const mark = '…';
      const lines = (e) => {
        const s = getComputedStyle(e);
        return Math.round((e.getBoundingClientRect().height - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)) /
                          parseFloat(s.lineHeight));
      };
      const within = (e, area) => {
        const r = e.getBoundingClientRect(), a = e.closest(area).getBoundingClientRect();
        return r.left >= a.left - 0.5 && r.right <= a.right + 0.5 && r.top >= a.top - 0.5 && r.bottom <= a.bottom + 0.5;
      };
      const reach = (sel) => {
        const e = document.querySelector(sel), r = e.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !!hit && (hit === e || e.contains(hit));
      };
      const cut = (sel, most) => {
        const t = document.querySelector(sel).textContent;
        return t.includes(mark) && t.length <= most;
      };
      const q = (sel) => document.querySelector(sel);
      return {
        cut: [cut('.release-date', 41), cut('.card-date', 41), cut('.channel', 80), cut('.versions div:last-child dd', 65),
              cut('.accent-notice p', 200)],
        lines: [lines(q('.release-date')) <= 2, lines(q('.card-date')) === 1, lines(q('.accent-notice p')) <= 4],
        inside: [within(q('.card-date'), '.card'), within(q('.release-date'), '.panel'), within(q('.channel'), '.panel')],
        reach: ['.notes', '.accent-notice .link-button', '.main-button', '.links .check', '.card'].filter((s) => !reach(s)),
        // What a person could scroll sideways: a box that scrolls on that axis and overflows.
        sideways: [...document.querySelectorAll('.panel *, .card, .cards')]
            .filter((b) => /auto|scroll/.test(getComputedStyle(b).overflowX) && b.scrollWidth > b.clientWidth)
            .map((b) => b.className),
        card: [q('.card').getBoundingClientRect().height, q('.card').scrollHeight <= q('.card').clientHeight],
      };)js";
  const Value expected = parse(R"({"cut":[true,true,true,true,true],"lines":[true,true,true],)"
                               R"("inside":[true,true,true],"reach":[],"sideways":[],"card":[176,true]})");
  const std::string article = R"js(
      const done = arguments[arguments.length - 1];
      document.querySelector('.card').click();
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const d = document.querySelector('.dialog'), box = d.getBoundingClientRect();
        const title = document.querySelector('.article-title').getBoundingClientRect();
        const date = document.querySelector('.article-date');
        done({ date: date.textContent.length <= 41 && date.textContent.endsWith('…'),
               title: title.top >= box.top && title.bottom <= box.bottom, sideways: d.scrollWidth > d.clientWidth });
        document.querySelector('.dialog-close').click();
      }));)js";
  for (const char* language : {"fr", "en"}) {
    if (language != std::string("fr")) {
      ASSERT_TRUE(switch_language(wd, language));
    }
    auto seen = wd.execute(measure);
    ASSERT_TRUE(seen.has_value()) << seen.error();
    EXPECT_EQ(canonical(expected), canonical(*seen)) << language;
    auto in_article = wd.execute_async(article);
    ASSERT_TRUE(in_article.has_value()) << in_article.error();
    EXPECT_EQ(canonical(parse(R"({"date":true,"title":true,"sideways":false})")), canonical(*in_article)) << language;
    auto kept = keep_picture(wd, fmt::format("long-texts-{}", language));
    ASSERT_TRUE(kept.has_value()) << kept.error();
  }
}

// Loads the focus report into the page (which element has the focus, its name, whether its ring is
// drawn whole inside every box that clips it), shared with the browser tests. A page draws focus
// rings only while its window has the keyboard focus: it first waits for that focus, and a window
// that lacks it fails here with a text that says so.
std::expected<void, std::string> load_focus_report(WebDriverSession& wd) {
  if (auto focused = wd.wait_for_keyboard_focus(); !focused) return focused;
  auto loaded = wd.execute(read_file(fs::path(NORVA_UI_E2E_DIR) / "focus-report.js"));
  if (!loaded) return std::unexpected("the focus report could not be loaded: " + loaded.error());
  return {};
}

// Takes the focus away, then presses Tab at most `tries` times until the element `selector` has
// it: that element's focus report, or none when Tab never reached it. Needs load_focus_report.
std::optional<Value> tab_to(WebDriverSession& wd, const std::string& selector, int tries) {
  if (!wd.execute("document.activeElement.blur();")) return std::nullopt;
  const std::string reached = fmt::format(
      "return document.activeElement === document.querySelector('{}') ? window.__focusReport() : null;", selector);
  for (int i = 0; i < tries; ++i) {
    if (!press(wd, "\\uE004")) return std::nullopt;
    auto r = wd.execute(reached);
    if (r && !r->is_null()) return *r;
  }
  return std::nullopt;
}

// The scroll position of the element `selector`, rounded, after each of `keys` in turn; shorter
// when a key or a look fails.
std::vector<int64_t> scroll_tops_after(WebDriverSession& wd, const std::string& selector,
                                       const std::vector<const char*>& keys) {
  const std::string top = fmt::format("return Math.round(document.querySelector('{}').scrollTop);", selector);
  std::vector<int64_t> tops;
  for (const char* key : keys) {
    if (!press(wd, key)) break;
    auto v = wd.execute(top);
    if (!v) break;
    tops.push_back(v->as_i64().value_or(-1));
  }
  return tops;
}

// With the keyboard alone: Tab reaches every control and every box that scrolls (the notes, which
// hold no link, and the news row), each box with its name in the page's language, each ring drawn
// whole (the FR/EN switch's, the cards' included); the notes then move with the arrows and the
// page keys. In both languages; then, in the smallest window, every card and the settings dialog.
TEST(LauncherWindow, TheKeyboardReachesEveryBoxThatScrollsWithItsRingWhole) {
  if (!test_support::display_here_or_under_xvfb()) return;
  std::string notes;
  for (int i = 1; i <= 40; ++i) notes += fmt::format("Ligne {} des notes, sans aucun lien.\n\n", i);
  std::string items;
  for (int i = 1; i <= 7; ++i)
    items += fmt::format(R"({}{{"id":"n{}","date":"2026-02-0{}","tag":"update","title":{{"fr":"Étape {}","en":"Step {}"}},)"
                         R"("body":{{"fr":"Trois modules.","en":"Three modules."}}}})",
                         i > 1 ? "," : "", i, i, i, i);
  TempDir home;
  LoopbackServer server;
  server.set_manifest(R"({"schema":2,"game":"NORVA 7316","channel":"alpha","latest":{"version":"4.5.6",)"
                      R"("date":"2026-02-03","notes":{"fr":)" + json::to_string(Value(notes)) + R"(,"en":)" +
                      json::to_string(Value(notes)) + "}}}");
  server.set_news(R"({"schema":1,"items":[)" + items + "]}");
  auto opened = open_launcher(home, server, "fr");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  WebDriverSession& wd = **opened;
  ASSERT_TRUE(page_shows(wd, "return document.querySelectorAll('.card').length === 7 && !!document.querySelector('.notes-body');"));
  auto report_loaded = load_focus_report(wd);
  ASSERT_TRUE(report_loaded.has_value()) << report_loaded.error();

  constexpr const char* kTab = "\\uE004";
  // Tab from where the focus is, once round: the report of each stop met, by name.
  auto round = [&](size_t most) {
    std::vector<Value> stops;
    std::vector<std::string> names;
    for (size_t i = 0; i < most; ++i) {
      EXPECT_TRUE(press(wd, kTab));
      auto r = wd.execute("return window.__focusReport();");
      if (!r || r->is_null()) continue;
      const std::string name = json::to_string(member(*r, "name"));
      if (std::ranges::find(names, name) != names.end()) break;
      names.push_back(name);
      stops.push_back(*r);
    }
    return stops;
  };
  for (const char* language : {"fr", "en"}) {
    if (language != std::string("fr")) {
      ASSERT_TRUE(switch_language(wd, language));
    }
    const bool fr = language == std::string("fr");
    ASSERT_TRUE(wd.execute("document.activeElement.blur();").has_value());
    const std::vector<Value> stops = round(60);
    std::vector<std::string> faults, labels;
    for (const Value& r : stops) {
      const bool whole = member(r, "shown") == Value(true) && member(r, "clippedBy") == parse("[]");
      if (!whole) faults.push_back(json::to_string(r));
      if (member(r, "role") == Value("region")) labels.push_back(*member(r, "label").as_string());
    }
    EXPECT_EQ(std::vector<std::string>{}, faults) << language;
    EXPECT_EQ((std::vector<std::string>{fr ? "Actualités" : "News", fr ? "Notes de version" : "Release notes"}), labels)
        << language;
    std::string names;
    for (const Value& r : stops) names += json::to_string(member(r, "name")) + "\n";
    for (const char* part : {"button.on", "button.card", "div.notes", "div.cards", "button.link-button.check"})
      EXPECT_NE(std::string::npos, names.find(part)) << language << ": " << part << " not among\n" << names;

    // The notes, reached by Tab, move with the keys.
    ASSERT_TRUE(wd.execute("document.activeElement.blur();").has_value());
    bool on_notes = false;
    for (int i = 0; i < 40 && !on_notes; ++i) {
      ASSERT_TRUE(press(wd, kTab));
      auto at = wd.execute("return document.activeElement === document.querySelector('.notes');");
      on_notes = at && *at == Value(true);
    }
    ASSERT_TRUE(on_notes) << language;
    const std::string top = "const n = document.querySelector('.notes'); return [Math.round(n.scrollTop), n.scrollHeight - n.clientHeight];";
    std::vector<int64_t> seen;
    int64_t end = -1;
    for (const char* key : {"\\uE011", "\\uE015", "\\uE00F", "\\uE010", "\\uE013", "\\uE00E", "\\uE011"}) {
      ASSERT_TRUE(press(wd, key));
      auto v = wd.execute(top);
      ASSERT_TRUE(v.has_value() && v->as_array() && v->as_array()->size() == 2) << (v ? json::to_string(*v) : v.error());
      seen.push_back((*v->as_array())[0].as_i64().value_or(-1));
      end = (*v->as_array())[1].as_i64().value_or(-1);
    }
    ASSERT_GT(end, 0);
    // Home, down a line, down a page, the end, up a line, up a page, home.
    EXPECT_EQ(0, seen[0]);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], seen[1]);
    EXPECT_NEAR(static_cast<double>(end), static_cast<double>(seen[3]), 1.0);
    EXPECT_LT(seen[4], seen[3]);
    EXPECT_LT(seen[5], seen[4]);
    EXPECT_EQ(0, seen[6]) << language;
  }

  // The settings dialog in the smallest window: it fits, every ring whole.
  Value size;
  size.set("width", 960);
  size.set("height", 600);
  ASSERT_TRUE(wd.call("POST", "/window/rect", &size).has_value());
  ASSERT_TRUE(eventually([&] {
    auto inner = wd.execute("return innerHeight;");
    return inner && *inner == Value(600);
  }));
  // Every card that Tab brings into view, the row scrolling, shows its ring whole.
  {
    ASSERT_TRUE(wd.execute("document.activeElement.blur();").has_value());
    std::vector<std::string> faults;
    size_t cards = 0;
    for (const Value& r : round(60)) {
      if (json::to_string(member(r, "name")).find("button.card") == std::string::npos) continue;
      ++cards;
      if (!(member(r, "shown") == Value(true) && member(r, "clippedBy") == parse("[]"))) faults.push_back(json::to_string(r));
    }
    EXPECT_EQ(7u, cards);
    EXPECT_EQ(std::vector<std::string>{}, faults);
  }
  ASSERT_TRUE(wd.execute("document.querySelector('.gear').click();").has_value());
  ASSERT_TRUE(page_shows(wd, "return !!document.querySelector('.dialog .select');"));
  const std::vector<Value> stops = round(20);
  std::vector<std::string> faults;
  bool dialog = false;
  for (const Value& r : stops) {
    if (!(member(r, "shown") == Value(true) && member(r, "clippedBy") == parse("[]"))) faults.push_back(json::to_string(r));
    dialog = dialog || member(r, "role") == Value("dialog");
  }
  EXPECT_EQ(std::vector<std::string>{}, faults);
  // The settings fit the smallest window: the dialog does not scroll, so it is no Tab stop itself.
  auto heights = wd.execute("const d = document.querySelector('.dialog'); return [d.scrollHeight, d.clientHeight];");
  ASSERT_TRUE(heights.has_value() && heights->as_array() && heights->as_array()->size() == 2);
  const int64_t content = (*heights->as_array())[0].as_i64().value_or(-1);
  const int64_t room = (*heights->as_array())[1].as_i64().value_or(-1);
  EXPECT_LE(content, room);
  EXPECT_FALSE(dialog);
  // In French too, where its texts are longer.
  ASSERT_TRUE(switch_language(wd, "fr"));
  std::expected<Value, std::string> fits;
  EXPECT_TRUE(eventually([&] {
    fits = wd.execute("const d = document.querySelector('.dialog');"
                      "return d.querySelector('.field-label').textContent === 'Langue' && d.scrollHeight <= d.clientHeight && d.tabIndex < 0;");
    return fits && *fits == Value(true);
  })) << (fits ? json::to_string(*fits) : fits.error());
  auto kept = keep_picture(wd, "settings-keyboard");
  ASSERT_TRUE(kept.has_value()) << kept.error();
}

// A release manifest whose latest release, `version`, has its macOS package and its macOS integrity
// manifest at the given addresses, each described by the digest and size of the given bytes.
std::string release_manifest(const std::string& version, const std::string& package_url, const std::string& package,
                             const std::string& integrity_url, const std::string& integrity_bytes) {
  auto macos = [](const std::string& url, const std::string& bytes) {
    return json::Object{
        {"macos", json::Object{{"url", url}, {"sha256", integrity::sha256_hex(bytes)}, {"size", bytes.size()}}},
        {"windows", nullptr}};
  };
  json::Object latest{{"version", version},
                      {"date", "2026-02-03"},
                      {"notes", json::Object{{"fr", "Notes"}, {"en", "Notes"}}},
                      {"downloads", macos(package_url, package)},
                      {"integrity", macos(integrity_url, integrity_bytes)}};
  return json::to_string(Value(json::Object{
      {"schema", 2}, {"game", "NORVA 7316"}, {"channel", "alpha"}, {"latest", Value(std::move(latest))}}));
}

// An install refused for an integrity manifest with an unsafe path of many words: the error's
// detail names the path, more than its box shows. The box holds whole lines, never one cut in the
// middle at its foot, is a Tab stop named by the error, and moves with the keys; in both languages.
TEST(LauncherWindow, AnErrorDetailShowsWholeLinesAndScrollsFromTheKeyboard) {
  if (!test_support::display_here_or_under_xvfb()) return;
  const std::string hex(64, 'a');
  const std::string path = "/" + repeated("Contents Resources data pack ", 1200);
  const std::string integrity = R"({"schema":1,"version":"4.5.6","platform":"macos","main":"a","archive":{"sha256":")" +
                                hex + R"(","size":1},"files":[{"path":)" + json::to_string(Value(path)) +
                                R"(,"sha256":")" + hex + R"(","size":1}]})";
  TempDir home;
  LoopbackServer server;
  const std::string endpoint = server.url("launch/api/download.php?platform=macos&version=4.5.6");
  const std::string package = "not a package";
  server.set_download("macos", "4.5.6", "integrity", integrity);
  server.set_download("macos", "4.5.6", "archive", package);
  server.set_manifest(release_manifest("4.5.6", endpoint, package, endpoint + "&file=integrity", integrity));
  auto opened = open_launcher(home, server, "fr");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  WebDriverSession& wd = **opened;
  ASSERT_TRUE(page_shows(wd, "const b = document.querySelector('.main-button'); return !!b && !b.disabled;"));
  auto report_loaded = load_focus_report(wd);
  ASSERT_TRUE(report_loaded.has_value()) << report_loaded.error();
  ASSERT_TRUE(wd.execute("document.querySelector('.main-button').click();").has_value());
  std::expected<Value, std::string> shown;
  ASSERT_TRUE(eventually([&] {
    shown = wd.execute("return document.querySelector('.alert-detail')?.textContent.length ?? 0;");
    return shown && shown->as_u64().value_or(0) > 0;
  })) << (shown ? json::to_string(*shown) : shown.error());

  // Each line of the detail is wholly inside the box's visible part or wholly below it.
  const std::string lines = R"js(
      const e = document.querySelector('.alert-detail'), r = e.getBoundingClientRect(), s = getComputedStyle(e);
      const top = r.top + parseFloat(s.borderTopWidth), bottom = top + e.clientHeight;
      const range = document.createRange();
      range.selectNodeContents(e);
      const rows = [...new Map([...range.getClientRects()].map((q) => [q.top, q.bottom])).entries()];
      return { shown: rows.filter(([t, b]) => t >= top - 0.5 && b <= bottom + 0.5).length,
               cut: rows.filter(([t, b]) => t < bottom - 0.5 && b > bottom + 0.5).length,
               overflows: e.scrollHeight > e.clientHeight };)js";
  for (const char* language : {"fr", "en"}) {
    if (language != std::string("fr")) {
      ASSERT_TRUE(switch_language(wd, language));
    }
    auto seen = wd.execute(lines);
    ASSERT_TRUE(seen.has_value()) << seen.error();
    EXPECT_EQ(canonical(parse(R"({"shown":3,"cut":0,"overflows":true})")), canonical(*seen)) << language;

    std::optional<Value> report = tab_to(wd, ".alert-detail", 30);
    ASSERT_TRUE(report.has_value()) << language << ": Tab never reached the detail";
    auto title = wd.execute("return document.querySelector('.alert-title').textContent;");
    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(*title, member(*report, "label")) << language;
    EXPECT_EQ(Value(true), member(*report, "shown")) << language;
    EXPECT_EQ(parse("[]"), member(*report, "clippedBy")) << json::to_string(*report);
    const std::vector<int64_t> tops = scroll_tops_after(wd, ".alert-detail", {"\\uE015", "\\uE00F", "\\uE011"});
    // One line down (15 px), a page further (two lines), then back to the top.
    EXPECT_EQ((std::vector<int64_t>{15, 45, 0}), tops) << language;
    std::expected<Value, std::string> back;
    ASSERT_TRUE(eventually([&] {
      back = wd.execute(lines);
      return back && canonical(*back) == canonical(parse(R"({"shown":3,"cut":0,"overflows":true})"));
    })) << language << ": " << (back ? json::to_string(*back) : back.error());
  }
  auto kept = keep_picture(wd, "error-detail");
  ASSERT_TRUE(kept.has_value()) << kept.error();
}

// From the keyboard alone: Tab to Install and Enter. The button gives way to the progress, and the
// focus follows into the status panel instead of falling to the page's body; the install's first
// download (the integrity manifest) breaks off half-way, the error takes the progress's place and
// its Retry button the focus; the next Tab goes on from there to the link under it. In both
// languages.
TEST(LauncherWindow, TheFocusStaysInTheStatusPanelWhenADownloadBreaksOff) {
  if (!test_support::display_here_or_under_xvfb()) return;
  const std::string document = repeated("{\"schema\":1} ", 200'000);
  for (const char* language : {"fr", "en"}) {
    const bool fr = language == std::string("fr");
    TempDir home;
    LoopbackServer server;
    // The route holds its answer until the gate opens, then sends the head of the whole document
    // and only its first half before the connection ends.
    const fs::path half = home / "half";
    write_file(half, document.substr(0, document.size() / 2));
    auto half_file = std::make_shared<const fd::File>(::open(half.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(half_file->is_open());
    test_support::Gate gate;
    server.route("/hold/integrity.json", [wait = gate.waiter(), half_file, size = document.size()](
                                             const test_support::RecordedRequest&) {
      wait();
      test_support::Reply reply;
      reply.file = test_support::Reply::FileSlice{half_file, 0, size};
      return reply;
    });
    server.set_manifest(release_manifest("4.5.6", server.url("launch/api/download.php?platform=macos&version=4.5.6"),
                                         "package", server.url("hold/integrity.json"), document));
    server.set_news(kNews);
    auto opened = open_launcher(home, server, language);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    WebDriverSession& wd = **opened;
    ASSERT_TRUE(page_shows(wd, "const b = document.querySelector('.main-button'); return !!b && !b.disabled;"));
    auto report_loaded = load_focus_report(wd);
    ASSERT_TRUE(report_loaded.has_value()) << report_loaded.error();
    std::optional<Value> install = tab_to(wd, ".main-button", 40);
    ASSERT_TRUE(install.has_value()) << language << ": Tab never reached the main button";
    ASSERT_TRUE(press(wd, "\\uE007"));

    // Where the focus is: in which box of the status panel, with the focus report; or outside.
    const std::string where = R"js(
        const a = document.activeElement;
        const box = !a || a === document.body ? 'body' : a.closest('.progress') ? 'progress' :
                    a.closest('.alert-box') ? 'error' : a.closest('.links') ? 'links' : `outside: ${a.className}`;
        return { box, report: window.__focusReport() };)js";
    auto box_of = [](const std::expected<Value, std::string>& at) {
      return at ? json::to_string(member(*at, "box")) : at.error();
    };
    std::expected<Value, std::string> at;
    // The document is asked for while the progress shows; the launcher gives it 15 s at most.
    auto zone = [&] {
      auto text = wd.execute("return document.querySelector('.panel-foot').innerText;");
      return text ? json::to_string(*text) : text.error();
    };
    ASSERT_TRUE(eventually([&] { return !server.requests_to("/hold/integrity.json").empty(); }))
        << language << ": " << zone();
    at = wd.execute(where);
    EXPECT_EQ("\"progress\"", box_of(at)) << language << ": " << (at ? json::to_string(*at) : at.error());
    if (at) {
      const std::string report = json::to_string(member(*at, "report"));
      EXPECT_EQ("true", json::to_string(member(member(*at, "report"), "shown"))) << report;
      EXPECT_EQ("[]", json::to_string(member(member(*at, "report"), "clippedBy"))) << report;
    }

    gate.open();
    ASSERT_TRUE(page_shows(wd, "return !!document.querySelector('.alert-box');")) << language;
    auto title = wd.execute("return document.querySelector('.alert-title').textContent;");
    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(Value(fr ? "Connexion au serveur impossible. Vérifiez votre connexion Internet."
                       : "Cannot reach the server. Check your Internet connection."), *title)
        << language;
    EXPECT_TRUE(eventually([&] {
      at = wd.execute(where);
      return box_of(at) == "\"error\"";
    })) << language << ": " << (at ? json::to_string(*at) : at.error());
    if (at) {
      const Value& report = member(*at, "report");
      EXPECT_NE(std::string::npos, json::to_string(member(report, "name")).find(fr ? "Réessayer" : "Retry")) << json::to_string(report);
      EXPECT_EQ("true", json::to_string(member(report, "shown"))) << json::to_string(report);
      EXPECT_EQ("[]", json::to_string(member(report, "clippedBy"))) << json::to_string(report);
    }
    ASSERT_TRUE(press(wd, "\\uE004"));
    at = wd.execute(where);
    ASSERT_TRUE(at.has_value()) << at.error();
    EXPECT_EQ("\"links\"", box_of(at)) << language;
    EXPECT_NE(std::string::npos, json::to_string(member(member(*at, "report"), "name")).find(fr ? "Ouvrir le site" : "Open website"))
        << json::to_string(*at);
  }
}

// The page's measure of the order in which words are drawn, shared with the browser tests.
std::string drawn_order_script() { return read_file(fs::path(NORVA_UI_E2E_DIR) / "drawn-order.js"); }

// Presses one key with Shift held.
bool press_shifted(WebDriverSession& wd, const char* key) {
  Value actions = parse(fmt::format(R"({{"actions":[{{"type":"key","id":"keyboard","actions":[)"
                                    R"({{"type":"keyDown","value":"\uE008"}},{{"type":"keyDown","value":"{0}"}},)"
                                    R"({{"type":"keyUp","value":"{0}"}},{{"type":"keyUp","value":"\uE008"}}]}}]}})",
                                    key));
  return wd.call("POST", "/actions", &actions).has_value();
}

// From the keyboard alone: Tab to "Check for updates" and Enter. While the check runs (its release
// manifest held back) the button keeps the focus, under its running text, and keeps it once the
// check has ended; Shift+Tab then goes on from there to the link beside it. In both languages.
TEST(LauncherWindow, CheckForUpdatesKeepsTheFocusWhileItChecks) {
  if (!test_support::display_here_or_under_xvfb()) return;
  for (const char* language : {"fr", "en"}) {
    const bool fr = language == std::string("fr");
    TempDir home;
    LoopbackServer server;
    // The manifest is answered at once until `hold` is set, then only when the gate opens.
    test_support::Gate gate;
    auto hold = std::make_shared<std::atomic<bool>>(false);
    server.route("/launch/api/manifest.php", [wait = gate.waiter(), hold](const test_support::RecordedRequest&) {
      if (hold->load()) wait();
      return test_support::Reply{.status = 200, .headers = {}, .body = kManifest, .content_type = "application/json"};
    });
    server.set_news(kNews);
    auto opened = open_launcher(home, server, language);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    WebDriverSession& wd = **opened;
    const std::string check = fr ? "Vérifier les mises à jour" : "Check for updates";
    const std::string checking = fr ? "Vérification…" : "Checking…";
    const std::string check_text = "return document.querySelector('.check').textContent;";
    ASSERT_TRUE(eventually([&] {
      auto ready = wd.execute("return !!document.querySelector('.notes')?.textContent.includes('docks');");
      auto text = wd.execute(check_text);
      return ready && *ready == Value(true) && text && *text == Value(check);
    })) << language;
    auto report_loaded = load_focus_report(wd);
    ASSERT_TRUE(report_loaded.has_value()) << report_loaded.error();
    ASSERT_TRUE(tab_to(wd, ".check", 40).has_value()) << language << ": Tab never reached the check button";
    hold->store(true);
    const size_t asked = server.requests_to("/launch/api/manifest.php").size();
    ASSERT_TRUE(press(wd, "\\uE007"));

    // What has the focus, and its text: the check button's, or another element's class.
    const std::string where = R"js(
        const a = document.activeElement;
        const at = !a || a === document.body ? 'body' : a === document.querySelector('.check') ? 'check' : a.className;
        return { at, text: at === 'body' ? '' : a.textContent.trim(), report: window.__focusReport() };)js";
    auto focus_of = [](const std::expected<Value, std::string>& at) {
      return at ? json::to_string(member(*at, "at")) + " " + json::to_string(member(*at, "text")) : at.error();
    };
    auto quoted = [](const char* at, const std::string& text) { return fmt::format("\"{}\" {}", at, json::to_string(Value(text))); };
    ASSERT_TRUE(eventually([&] { return server.requests_to("/launch/api/manifest.php").size() > asked; })) << language;
    std::expected<Value, std::string> at;
    EXPECT_TRUE(eventually([&] {
      at = wd.execute(where);
      return focus_of(at) == quoted("check", checking);
    })) << language << ": " << (at ? json::to_string(*at) : at.error());

    gate.open();
    ASSERT_TRUE(eventually([&] {
      auto text = wd.execute(check_text);
      return text && *text == Value(check);
    })) << language;
    at = wd.execute(where);
    EXPECT_EQ(quoted("check", check), focus_of(at)) << language;
    if (at) {
      const std::string report = json::to_string(member(*at, "report"));
      EXPECT_EQ("true", json::to_string(member(member(*at, "report"), "shown"))) << report;
      EXPECT_EQ("[]", json::to_string(member(member(*at, "report"), "clippedBy"))) << report;
    }
    ASSERT_TRUE(press_shifted(wd, "\\uE004"));
    at = wd.execute(where);
    EXPECT_EQ(quoted("link-button", std::string(fr ? "Ouvrir le site" : "Open website") + " ↗"), focus_of(at)) << language;
  }
}

// Releases that fail to install: the server refuses their integrity manifest (HTTP 500).
void refuse_integrity(LoopbackServer& server) {
  test_support::Reply refused;
  refused.status = 500;
  server.route("/broken/integrity.json", refused);
}

std::string failing_release(LoopbackServer& server, const std::string& version) {
  return release_manifest(version, server.url("launch/api/download.php?platform=macos&version=" + version),
                          "package", server.url("broken/integrity.json"), "integrity");
}

// Opens the launcher on `server` in `language` and presses its main button (Install) once it can
// be pressed.
std::expected<std::unique_ptr<WebDriverSession>, std::string> open_and_install(const TempDir& home,
                                                                              LoopbackServer& server,
                                                                              const char* language) {
  auto opened = open_launcher(home, server, language);
  if (!opened) return opened;
  if (!page_shows(**opened, "const b = document.querySelector('.main-button'); return !!b && !b.disabled;"))
    return std::unexpected(std::string("the main button never became usable"));
  if (auto pressed = (*opened)->execute("document.querySelector('.main-button').click();"); !pressed)
    return std::unexpected(pressed.error());
  return opened;
}

// Whether `script`'s value comes to be `expected` (as JSON); says the last value seen otherwise.
::testing::AssertionResult page_comes_to(WebDriverSession& wd, const std::string& script,
                                         const std::string& expected, const char* language) {
  std::expected<Value, std::string> seen;
  const bool met = eventually([&] {
    seen = wd.execute(script);
    return seen && canonical(*seen) == canonical(parse(expected));
  });
  return met ? ::testing::AssertionSuccess()
             : ::testing::AssertionFailure() << language << ": " << (seen ? json::to_string(*seen) : seen.error());
}

// A first install fails: the server answers the release's integrity manifest with an error, and the
// status panel shows it with Retry. A newer release is published; "Check for updates", pressed from
// the keyboard, brings it: the panel offers to install it in the error's place, the focus stays on
// the link, and the failure stays in the log. In both languages.
TEST(LauncherWindow, ACheckForUpdatesAfterAFailedInstallOffersTheNewerRelease) {
  if (!test_support::display_here_or_under_xvfb()) return;
  for (const char* language : {"fr", "en"}) {
    const bool fr = language == std::string("fr");
    TempDir home;
    LoopbackServer server;
    refuse_integrity(server);
    server.set_manifest(failing_release(server, "4.5.6"));
    server.set_news(kNews);
    auto opened = open_and_install(home, server, language);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    WebDriverSession& wd = **opened;

    // The error's title, the main button and the latest version; and whether the check has ended.
    const std::string zone = R"js(
        const text = (selector) => [...document.querySelectorAll(selector)].map((e) => e.textContent);
        return { alert: text('.alert-title'), button: text('.main-button'), latest: text('.versions dd').slice(1),
                 checking: document.querySelector('.check').getAttribute('aria-disabled') === 'true' };)js";
    auto shows = [&](const std::string& expected) { return page_comes_to(wd, zone, expected, language); };
    ASSERT_TRUE(shows(fr ? R"({"alert":["Le serveur a répondu par une erreur."],"button":["Réessayer"],"latest":["4.5.6"],"checking":false})"
                         : R"({"alert":["The server answered with an error."],"button":["Retry"],"latest":["4.5.6"],"checking":false})"));

    server.set_manifest(failing_release(server, "4.5.7"));
    auto report_loaded = load_focus_report(wd);
    ASSERT_TRUE(report_loaded.has_value()) << report_loaded.error();
    ASSERT_TRUE(tab_to(wd, ".check", 40).has_value()) << language << ": Tab never reached the check button";
    const size_t asked = server.requests_to("/launch/api/manifest.php").size();
    ASSERT_TRUE(press(wd, "\\uE007"));
    ASSERT_TRUE(eventually([&] { return server.requests_to("/launch/api/manifest.php").size() > asked; })) << language;
    EXPECT_TRUE(shows(fr ? R"({"alert":[],"button":["Installer"],"latest":["4.5.7"],"checking":false})"
                         : R"({"alert":[],"button":["Install"],"latest":["4.5.7"],"checking":false})"));

    auto at = wd.execute("return document.activeElement === document.querySelector('.check') ? window.__focusReport() : null;");
    ASSERT_TRUE(at.has_value()) << at.error();
    ASSERT_FALSE(at->is_null()) << language << ": the check button lost the focus";
    EXPECT_EQ(Value(true), member(*at, "shown")) << json::to_string(*at);
    EXPECT_EQ(parse("[]"), member(*at, "clippedBy")) << json::to_string(*at);

    const std::string failed = "[ERROR] install failed: err.http_status: " + server.url("broken/integrity.json") + ": HTTP 500";
    const std::string log = read_file(home / "Library/Application Support/com.norva7316.launcher/launcher.log");
    EXPECT_NE(std::string::npos, log.find(failed)) << log;
  }
}

// A port of 127.0.0.1 where nothing listens: the socket is bound, so no other program can take the
// port while it is held, and never listens, so every connection to it is refused.
class RefusingPort {
 public:
  explicit RefusingPort(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    // The connections that the closed server ended may hold the port a while yet; their sockets
    // allow it to be shared by the same user.
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A first install fails as above; then the update server goes down. "Check for updates" gets no
// answer from it: the launcher answers from its cache, the offline banner says so, and the failure
// stays with its Retry (the zone offering Install would fail the same way at once). In both
// languages.
TEST(LauncherWindow, ACheckForUpdatesWithTheServerDownKeepsAFailedInstallsError) {
  if (!test_support::display_here_or_under_xvfb()) return;
  for (const char* language : {"fr", "en"}) {
    const bool fr = language == std::string("fr");
    TempDir home;
    auto server = std::make_unique<LoopbackServer>();
    refuse_integrity(*server);
    server->set_manifest(failing_release(*server, "4.5.6"));
    server->set_news(kNews);
    auto opened = open_and_install(home, *server, language);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    WebDriverSession& wd = **opened;

    // The error's title, the main button, the latest version and the offline banner up to its
    // date; and whether the check has ended.
    const std::string zone = R"js(
        const text = (selector) => [...document.querySelectorAll(selector)].map((e) => e.textContent);
        return { alert: text('.alert-title'), button: text('.main-button'), latest: text('.versions dd').slice(1),
                 banner: text('.banner').map((t) => t.replace(/\d.*$/, '')),
                 checking: document.querySelector('.check').getAttribute('aria-disabled') === 'true' };)js";
    auto shows = [&](const std::string& expected) { return page_comes_to(wd, zone, expected, language); };
    const std::string alert = fr ? R"("alert":["Le serveur a répondu par une erreur."],"button":["Réessayer"],"latest":["4.5.6"])"
                                 : R"("alert":["The server answered with an error."],"button":["Retry"],"latest":["4.5.6"])";
    ASSERT_TRUE(shows("{" + alert + R"(,"banner":[],"checking":false})"));

    const uint16_t port = server->port();
    server.reset();
    RefusingPort down(port);
    ASSERT_TRUE(down.held()) << "port " << port << " was taken as soon as the server closed it";
    ASSERT_TRUE(wd.execute("document.querySelector('.check').click();").has_value());
    EXPECT_TRUE(shows("{" + alert +
                      (fr ? R"(,"banner":["Site injoignable — mode hors ligne. Données en cache du "],"checking":false})"
                          : R"(,"banner":["Website unreachable — offline mode. Cached data from "],"checking":false})")));

    const std::string log = read_file(home / "Library/Application Support/com.norva7316.launcher/launcher.log");
    EXPECT_NE(std::string::npos, log.find("manifest unavailable: err.network: http://127.0.0.1:" + std::to_string(port)))
        << log;
  }
}

// The link that plays the installed game beside an update offer draws its words in capitals and
// the version as it is written. The launcher under test cannot install a release (its packages are
// signed with a key of the tests), so the link is put beside the main button as the page makes it.
TEST(LauncherWindow, ThePlayAnywayLinkShowsTheVersionAsItIsWritten) {
  if (!test_support::display_here_or_under_xvfb()) return;
  TempDir home;
  LoopbackServer server;
  server.set_manifest(kManifest);
  server.set_news(kNews);
  auto opened = open_launcher(home, server, "en");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  WebDriverSession& wd = **opened;
  ASSERT_TRUE(page_shows(wd, "return !!document.querySelector('.main-button') && !!document.querySelector('.notes-body');"));
  auto shown = wd.execute(R"js(
      const link = document.createElement('button');
      link.className = 'link-button play-anyway';
      const words = document.createElement('span');
      const version = document.createElement('bdi');
      version.textContent = '1.0.0-rc.20261217';
      words.append('Play version ', version);
      link.append(words);
      document.querySelector('.main-button').after(link);
      return link.innerText;)js");
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ(R"("PLAY VERSION 1.0.0-rc.20261217")", json::to_string(*shown));
}

// A mark that turns the direction of what follows it (an override, an embedding, an isolate, each
// left open) in the channel's name, the launcher's version or a folder's path acts inside that
// text only: the page's own words around them are drawn in their order, character by character,
// and the download link stays after the version; in both languages. The catalogue changes under
// the running page and "Check for updates" fetches it again.
TEST(LauncherWindow, DirectionMarksInOutsideTextsLeaveThePageWordsInOrder) {
  if (!test_support::display_here_or_under_xvfb()) return;
  const std::vector<std::string> marks{"\u202E", "\u202B", "\u2067"};
  auto manifest = [](const std::string& mark) {
    return R"({"schema":2,"game":"NORVA 7316","channel":")" + mark +
           R"( BETA","latest":{"version":"4.5.6","date":"2026-02-03","notes":{"fr":"Notes.","en":"Notes."}},)"
           R"("launcher":{"version":"99.0.0-)" + mark + R"( NEW"}})";
  };
  TempDir home;
  LoopbackServer server;
  server.set_manifest(manifest(marks[0]));
  server.set_news(kNews);
  // The player's home folder has an override left open in its name, and an old installation in it:
  // the notice's sentence names its path.
  const fs::path player = home / "\u202E joueur";
  write_file(player / "Applications/NORVA 7316.app/Contents/Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
             "<key>CFBundleIdentifier</key><string>com.norva7316.game</string>"
             "<key>CFBundleShortVersionString</key><string>0.9</string></dict></plist>");
  write_file(player / "Library/Application Support/com.norva7316.launcher/settings.json",
             R"({"language":"fr","afterLaunch":"close"})");
  auto opened = WebDriverSession::open(NORVA_LAUNCHER_EXE, {"--automation"},
                                       {{"HOME", player.string()}, {"NORVA_LAUNCH_BASE", server.origin()}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  WebDriverSession& wd = **opened;
  ASSERT_TRUE(page_shows(wd, "return !!document.querySelector('.accent-notice') && !!document.querySelector('.channel') && "
                             "!!document.querySelector('.notice.legacy p');"));
  ASSERT_TRUE(wd.execute(drawn_order_script()).has_value());

  // The page's words of each sentence, in the order they are read.
  const std::string fr_words = R"js([
      ['.channel', ['Canal']],
      ['.accent-notice p', ['Une nouvelle version du lanceur est disponible (', ').', 'Télécharger']],
      ['.notice.legacy p', ['Une copie du jeu installée avant le lanceur se trouve dans ',
                            ". Elle n'est plus mise à jour ni vérifiée et ne peut plus démarrer seule."]]])js";
  const std::string en_words = R"js([
      ['.channel', [' channel']],
      ['.accent-notice p', ['A new launcher version is available (', ').', 'Download']],
      ['.notice.legacy p', ['A copy of the game installed before the launcher is in ',
                            '. It is no longer updated or verified and can no longer start on its own.']]])js";
  for (const char* language : {"fr", "en"}) {
    if (language != std::string("fr")) {
      ASSERT_TRUE(switch_language(wd, language));
    }
    for (size_t m = 0; m < marks.size(); ++m) {
      const std::string mark = marks[(m + (language == std::string("fr") ? 0 : 1)) % marks.size()];
      server.set_manifest(manifest(mark));
      const std::string has_mark = fmt::format(
          "return [...document.querySelectorAll('.channel, .accent-notice p')].filter((e) => e.textContent.includes({})).length;",
          json::to_string(Value(mark)));
      ASSERT_TRUE(eventually([&] {
        auto shown = wd.execute(has_mark);
        if (shown && *shown == Value(2)) return true;
        (void)wd.execute("const c = document.querySelector('.links .check'); if (!c.disabled) c.click();");
        return false;
      })) << language << " " << m;
      auto faults = wd.execute(fmt::format("return {}.flatMap(([s, w]) => window.__drawnOrder(s, w));",
                                           language == std::string("fr") ? fr_words : en_words));
      ASSERT_TRUE(faults.has_value()) << faults.error();
      EXPECT_EQ("[]", json::to_string(*faults)) << language << ", mark " << m;
    }
    auto kept = keep_picture(wd, fmt::format("direction-marks-{}", language));
    ASSERT_TRUE(kept.has_value()) << kept.error();
  }
}

// An article just opened has the focus itself. Shift+Tab goes backwards from it to its last stop
// and on round the dialog, Tab forwards; the focus never sticks nor leaves the dialog. In both
// languages.
TEST(LauncherWindow, TabAndShiftTabGoRoundADialogThatHasTheFocus) {
  if (!test_support::display_here_or_under_xvfb()) return;
  std::string body;
  for (int i = 1; i <= 40; ++i) body += fmt::format("Ligne {} de l'article.\n\n", i);
  TempDir home;
  LoopbackServer server;
  server.set_manifest(kManifest);
  server.set_news(R"({"schema":1,"items":[{"id":"n1","date":"2026-02-01","tag":"update",)"
                  R"("title":{"fr":"Les chantiers rouvrent","en":"The shipyards reopen"},"body":{"fr":)" +
                  json::to_string(Value(body)) + R"(,"en":)" + json::to_string(Value(body)) +
                  R"(},"link":{"fr":"https://updates.norva7316.com/a","en":"https://updates.norva7316.com/a"}}]})");
  auto opened = open_launcher(home, server, "fr");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  WebDriverSession& wd = **opened;
  ASSERT_TRUE(page_shows(wd, "return !!document.querySelector('.card');"));
  const std::string where = R"js(
      const a = document.activeElement;
      return a.matches('.dialog') ? 'dialog' : a.matches('.dialog-close') ? 'close' :
             a.closest('.article-foot') ? 'site' : `outside: ${a.tagName}.${a.className}`;)js";
  auto stops = [&](bool backwards, int presses) {
    std::vector<std::string> seen;
    for (int i = 0; i < presses; ++i) {
      EXPECT_TRUE(backwards ? press_shifted(wd, "\\uE004") : press(wd, "\\uE004"));
      auto at = wd.execute(where);
      seen.push_back(at && at->as_string() ? *at->as_string() : "?");
    }
    return seen;
  };
  for (const char* language : {"fr", "en"}) {
    if (language != std::string("fr")) {
      ASSERT_TRUE(switch_language(wd, language));
    }
    ASSERT_TRUE(wd.execute("document.querySelector('.card').click();").has_value());
    std::expected<Value, std::string> at;
    ASSERT_TRUE(eventually([&] {
      at = wd.execute(where);
      return at && *at == Value("dialog");
    })) << (at ? json::to_string(*at) : at.error());
    EXPECT_EQ((std::vector<std::string>{"site", "close", "dialog", "site"}), stops(true, 4)) << language;
    EXPECT_EQ((std::vector<std::string>{"dialog", "close", "site", "dialog"}), stops(false, 4)) << language;
    ASSERT_TRUE(press(wd, "\\uE00C"));
    ASSERT_TRUE(page_shows(wd, "return !document.querySelector('.dialog');")) << language;
  }
}

// The smallest window with the old installation's notice, the launcher's update and an install
// error at once: the status panel's body overflows, so it is a Tab stop named by the panel's
// title, its ring whole, and it moves with the page keys; in both languages.
TEST(LauncherWindow, ACrowdedStatusPanelIsANamedTabStop) {
  if (!test_support::display_here_or_under_xvfb()) return;
  TempDir home;
  write_file(home / "Applications/NORVA 7316.app/Contents/Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
             "<key>CFBundleIdentifier</key><string>com.norva7316.game</string>"
             "<key>CFBundleShortVersionString</key><string>0.9</string></dict></plist>");
  LoopbackServer server;
  const std::string endpoint = server.url("launch/api/download.php?platform=macos&version=4.5.6");
  const std::string entry = R"({"url":")" + endpoint + R"(","sha256":")" + std::string(64, 'a') + R"(","size":1})";
  server.set_manifest(R"({"schema":2,"game":"NORVA 7316","channel":"alpha","latest":{"version":"4.5.6",)"
                      R"("date":"2026-02-03","notes":{"fr":"Notes.","en":"Notes."},"downloads":{"macos":)" +
                      entry + R"(,"windows":null},"integrity":{"macos":)" + entry +
                      R"(,"windows":null}},"launcher":{"version":"0.4.0"}})");
  server.set_news(kNews);
  auto opened = open_launcher(home, server, "fr");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  WebDriverSession& wd = **opened;
  Value size;
  size.set("width", 960);
  size.set("height", 600);
  ASSERT_TRUE(wd.call("POST", "/window/rect", &size).has_value());
  ASSERT_TRUE(page_shows(wd,
        "const b = document.querySelector('.main-button');"
        "return innerHeight === 600 && !!document.querySelector('.notice.legacy') && "
        "!!document.querySelector('.accent-notice') && !!b && !b.disabled;"));
  ASSERT_TRUE(wd.execute("document.querySelector('.main-button').click();").has_value());
  ASSERT_TRUE(page_shows(wd, "return !!document.querySelector('.alert-box');"));
  auto report_loaded = load_focus_report(wd);
  ASSERT_TRUE(report_loaded.has_value()) << report_loaded.error();
  for (const char* language : {"fr", "en"}) {
    if (language != std::string("fr")) {
      ASSERT_TRUE(switch_language(wd, language));
    }
    auto over = wd.execute("const b = document.querySelector('.panel-body'); return b.scrollHeight > b.clientHeight;");
    ASSERT_TRUE(over.has_value());
    ASSERT_EQ(Value(true), *over) << language << ": the crowded panel fits; nothing to test";
    std::optional<Value> report = tab_to(wd, ".panel-body", 40);
    ASSERT_TRUE(report.has_value()) << language << ": Tab never reached the panel's body";
    EXPECT_EQ(Value(language == std::string("fr") ? "État du jeu" : "Game status"), member(*report, "label")) << language;
    EXPECT_EQ(Value("region"), member(*report, "role")) << language;
    EXPECT_EQ(Value(true), member(*report, "shown")) << language;
    EXPECT_EQ(parse("[]"), member(*report, "clippedBy")) << json::to_string(*report);
    const std::vector<int64_t> tops = scroll_tops_after(wd, ".panel-body", {"\\uE011", "\\uE00F", "\\uE011"});
    ASSERT_EQ(3u, tops.size()) << language;
    EXPECT_EQ(0, tops[0]) << language;
    EXPECT_GT(tops[1], 0) << language;
    EXPECT_EQ(0, tops[2]) << language;
    auto kept = keep_picture(wd, fmt::format("crowded-panel-{}", language));
    ASSERT_TRUE(kept.has_value()) << kept.error();
  }
}

// Notes that fit their box, whose text then grows while no part of the page draws again (as a
// late picture or font makes it grow): the box keeps its size, and becomes a Tab stop named by its
// heading once its content overflows.
TEST(LauncherWindow, NotesThatGrowWithoutANewDrawingBecomeATabStop) {
  if (!test_support::display_here_or_under_xvfb()) return;
  TempDir home;
  LoopbackServer server;
  server.set_manifest(kManifest);
  server.set_news(kNews);
  auto opened = open_launcher(home, server, "en");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  WebDriverSession& wd = **opened;
  ASSERT_TRUE(page_shows(wd, "return !!document.querySelector('.notes-body p');"));
  auto report_loaded = load_focus_report(wd);
  ASSERT_TRUE(report_loaded.has_value()) << report_loaded.error();
  const std::string state =
      "const n = document.querySelector('.notes');"
      "return { size: [n.clientWidth, n.clientHeight], over: n.scrollHeight > n.clientHeight, tabIndex: n.tabIndex };";
  auto before = wd.execute(state);
  ASSERT_TRUE(before.has_value()) << before.error();
  ASSERT_EQ("false", json::to_string(member(*before, "over"))) << json::to_string(*before);
  EXPECT_EQ("-1", json::to_string(member(*before, "tabIndex"))) << json::to_string(*before);
  ASSERT_TRUE(wd.execute("document.querySelector('.notes-body p').style.paddingBottom = '2000px';").has_value());
  std::expected<Value, std::string> after;
  EXPECT_TRUE(eventually([&] {
    after = wd.execute(state);
    return after && json::to_string(member(*after, "tabIndex")) == "0";
  })) << (after ? json::to_string(*after) : after.error());
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(json::to_string(member(*before, "size")), json::to_string(member(*after, "size")));
  EXPECT_EQ("true", json::to_string(member(*after, "over")));
  std::optional<Value> report = tab_to(wd, ".notes", 40);
  ASSERT_TRUE(report.has_value()) << "Tab never reached the notes";
  EXPECT_EQ("\"Release notes\"", json::to_string(member(*report, "label")));
}

// News cards of every tag, with short dates and the longest ones, at the smallest window: where a
// date does not fit beside its tag (in French, "MISE À JOUR" and a September date), the titles of
// the row still begin at one height; in both languages.
TEST(LauncherWindow, TheTitlesOfTheNewsCardsLineUp) {
  if (!test_support::display_here_or_under_xvfb()) return;
  std::string items;
  int n = 0;
  for (const char* tag : {"update", "event", "devlog", "alpha"})
    for (const char* date : {"2026-05-01", "2026-09-30", "2026-12-31"})
      items += fmt::format(R"({}{{"id":"n{}","date":"{}","tag":"{}","title":{{"fr":"Les chantiers rouvrent","en":"The shipyards reopen"}},)"
                           R"("body":{{"fr":"Trois modules.","en":"Three modules."}}}})",
                           n++ > 0 ? "," : "", n, date, tag);
  TempDir home;
  LoopbackServer server;
  server.set_manifest(kManifest);
  server.set_news(R"({"schema":1,"items":[)" + items + "]}");
  auto opened = open_launcher(home, server, "fr");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  WebDriverSession& wd = **opened;
  Value size;
  size.set("width", 960);
  size.set("height", 600);
  ASSERT_TRUE(wd.call("POST", "/window/rect", &size).has_value());
  ASSERT_TRUE(page_shows(wd, "return innerWidth === 960 && document.querySelectorAll('.card').length === 12;"));
  const std::string tops = R"js(
      return [...new Set([...document.querySelectorAll('.card')].map((c) =>
          Math.round(c.querySelector('.card-title').getBoundingClientRect().top - c.getBoundingClientRect().top)))];)js";
  for (const char* language : {"fr", "en"}) {
    if (language != std::string("fr")) {
      ASSERT_TRUE(switch_language(wd, language));
    }
    std::expected<Value, std::string> seen;
    EXPECT_TRUE(eventually([&] {
      seen = wd.execute(tops);
      return seen && seen->as_array() && seen->as_array()->size() == 1;
    })) << language << ": " << (seen ? json::to_string(*seen) : seen.error());
    auto kept = keep_picture(wd, fmt::format("card-titles-{}", language));
    ASSERT_TRUE(kept.has_value()) << kept.error();
  }
}

// A web process that dies under the window: the page comes back and the log says why.
TEST(LauncherWindow, ReloadsThePageWhenItsWebProcessDies) {
  if (!test_support::display_here_or_under_xvfb()) return;
  TempDir home;
  LoopbackServer server;
  server.set_manifest(kManifest);
  const fs::path log_file = home / "Library/Application Support/com.norva7316.launcher/launcher.log";
  auto opened = open_launcher(home, server);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  WebDriverSession& wd = **opened;
  const std::string versions = "return [...document.querySelectorAll('.versions dd')].map((e) => e.textContent);";
  EXPECT_TRUE(eventually([&] {
    auto shown = wd.execute(versions);
    return shown && *shown == parse(R"(["Not installed","4.5.6"])");
  }));
  ASSERT_EQ(1u, server.requests_to("/launch/api/manifest.php").size());

  std::vector<test_support::Process> pages = test_support::web_processes_below_us();
  ASSERT_EQ(1u, pages.size());
  ASSERT_TRUE(test_support::signal_process(pages[0], SIGKILL));

  const std::string line = "[INFO] web process ended (crashed), reloading the page";
  EXPECT_TRUE(eventually([&] { return read_file(log_file).find(line) != std::string::npos; }))
      << read_file(log_file);
  // The page started again and asked for the catalogue once more. (The driver's session ends
  // with the web process, so the new document is seen from the server's side.)
  EXPECT_TRUE(eventually([&] { return server.requests_to("/launch/api/manifest.php").size() == 2; }))
      << server.requests_to("/launch/api/manifest.php").size();
}

}  // namespace
