// How long the launcher's window takes to show release notes and news of the largest kind the
// server may send, against short ones: the best the same launcher does on the same machine. The
// launcher runs under Xvfb against a loopback update server whose release manifest holds notes of
// about 0.95 MiB per language (as written in JSON) and whose news holds one body of that size, in
// one shape per contender (bold runs, links, plain words, line breaks), or short texts; and one
// contender with short notes whose every other text is as large as the documents allow: the
// channel, the latest version, the release date and the launcher version in the manifest (about
// 0.45 MiB each) and the dates of four news items (the same each).
//
//   notes_bench [rounds] [launcher executable]
//   (defaults: 5 rounds, the launcher built beside this benchmark)
//
// Each round starts the launcher once per contender, in a rotating order, each in a fresh process
// under a fresh home folder, driven by WebKit's WebDriver. From the page's own clock (milliseconds
// since its document began):
//   notes    when the main panel first shows the notes;
//   wait     the longest a script call of the driver waited, from the first one that the page
//            answered until a second after the notes showed: how long a click would have waited;
//   article  from a click on the news card to the first frame drawn with its article open.
// Reported per round and as medians, with the median of the per-round ratios of each contender's
// notes time over that of the short texts. Without a display, the benchmark runs itself again
// under xvfb-run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "platform/json/json.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window/webdriver.h"

namespace fs = std::filesystem;
using json::Value;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "notes_bench: %s\n", why.c_str());
  std::exit(1);
}

// `unit` repeated to about 0.95 MiB as written in JSON: two languages of it stay under the 2 MiB
// a document may have.
std::string large(const std::string& unit) {
  const size_t written = json::to_string(Value(unit)).size() - 2;
  std::string s;
  for (size_t size = 0; size + written <= 996'000; size += written) s += unit;
  return s;
}

struct Contender {
  std::string name;
  std::string manifest;
  std::string news;
};

// A JSON string literal of `text`.
std::string quoted(const std::string& text) { return json::to_string(Value(text)); }

// The release manifest and news of the long fields: short notes and bodies, every other text large.
Contender long_fields(const std::string& notes) {
  const std::string words = large("lorem ipsum dolor ").substr(0, 450'000);
  const std::string version = "9.0.0-" + std::string(450'000, 'a');
  Contender c{"long fields", "", ""};
  c.manifest = R"({"schema":2,"game":"NORVA 7316","channel":)" + quoted(words) + R"(,"latest":{"version":)" +
               quoted(version) + R"(,"date":)" + quoted(words) + R"(,"notes":{"fr":)" + quoted(notes) +
               R"(,"en":)" + quoted(notes) + R"(}},"launcher":{"version":)" + quoted("9.1.0-" + version.substr(6)) +
               "}}";
  c.news = R"({"schema":1,"items":[)";
  for (int i = 0; i < 4; ++i)
    c.news += std::string(i ? "," : "") + R"({"id":"n)" + std::to_string(i) + R"(","date":)" + quoted(words) +
              R"(,"tag":"update","title":{"fr":"Les chantiers rouvrent","en":"The shipyards reopen"},)"
              R"("body":{"fr":)" + quoted(notes) + R"(,"en":)" + quoted(notes) + "}}";
  c.news += "]}";
  return c;
}

std::string manifest_of(const std::string& notes) {
  return R"({"schema":2,"game":"NORVA 7316","channel":"alpha","latest":{"version":"4.5.6","date":"2026-02-03",)"
         R"("notes":{"fr":)" + quoted(notes) + R"(,"en":)" + quoted(notes) + "}}}";
}

std::string news_of(const std::string& body) {
  return R"({"schema":1,"items":[{"id":"n1","date":"2026-02-01","tag":"update",)"
         R"("title":{"fr":"Les chantiers rouvrent","en":"The shipyards reopen"},)"
         R"("body":{"fr":)" + quoted(body) + R"(,"en":)" + quoted(body) + "}}]}";
}

struct Figures {
  double notes_ms = 0;
  double wait_ms = 0;
  double article_ms = 0;
};

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

Figures measure(const Contender& c, const fs::path& launcher) {
  test_support::LoopbackServer server;
  server.set_manifest(c.manifest);
  server.set_news(c.news);
  test_support::TempDir home;
  test_support::write_file(home / "Library/Application Support/com.norva7316.launcher/settings.json",
                           R"({"language":"en","afterLaunch":"keep"})");
  auto opened = test_support::WebDriverSession::open(
      launcher.string(), {"--automation"}, {{"HOME", home.path().string()}, {"NORVA_LAUNCH_BASE", server.origin()}});
  if (!opened) fail(opened.error());
  auto& wd = **opened;

  // Polled without a pause: each call is one round trip through the page's main thread.
  const std::string look = "return [performance.now(), !!document.querySelector('.notes-body')];";
  Figures f;
  bool answered = false;
  double shown_at = -1;
  std::chrono::steady_clock::time_point shown_wall;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const auto asked = std::chrono::steady_clock::now();
    auto v = wd.execute(look);
    const double waited = ms_since(asked);
    if (std::chrono::steady_clock::now() > deadline) fail(c.name + ": the notes did not show");
    const json::Array* a = v ? v->as_array() : nullptr;
    if (a == nullptr || a->size() != 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (answered) f.wait_ms = std::max(f.wait_ms, waited);
    answered = true;
    if (shown_at < 0 && (*a)[1] == Value(true)) {
      shown_at = (*a)[0].as_f64().value_or(0);
      shown_wall = std::chrono::steady_clock::now();
    }
    if (shown_at >= 0 && ms_since(shown_wall) > 1000) break;
  }
  f.notes_ms = shown_at;

  auto opened_in = wd.execute_async(R"js(
      const done = arguments[arguments.length - 1];
      const t0 = performance.now();
      document.querySelector('.card').click();
      requestAnimationFrame(() => setTimeout(() =>
          done(document.querySelector('.article-body') ? performance.now() - t0 : -1)));)js");
  if (!opened_in || !opened_in->as_f64() || *opened_in->as_f64() < 0)
    fail(c.name + ": the article did not open: " + (opened_in ? json::to_string(*opened_in) : opened_in.error()));
  f.article_ms = *opened_in->as_f64();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  bench::run_on_a_display(argc, argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path launcher = fs::canonical(argc > 2 ? fs::path(argv[2]) : fs::path(NORVA_LAUNCHER_EXE));
  if (rounds < 1) fail("usage: notes_bench [rounds] [launcher executable]");

  const std::string short_text = "**The docks reopen**: three new [hull modules](https://x.test/m).\n\nFaster jumps.";
  auto texts = [](const std::string& name, const std::string& text) {
    return Contender{name, manifest_of(text), news_of(text)};
  };
  const std::vector<Contender> contenders{
      texts("short", short_text),
      texts("bold runs", large("**a** ")),
      texts("links", large("[a](https://x.test/a) ")),
      texts("plain words", large("word ")),
      texts("line breaks", large("a\n")),
      long_fields(short_text),
  };
  std::printf("notes and news in a real window under Xvfb, %d rounds; launcher %s\n", rounds, launcher.c_str());
  std::printf("times in ms from the page's start: notes shown, longest wait of a call, article opened\n\n");
  std::map<std::string, std::vector<Figures>> seen;
  std::map<std::string, std::vector<double>> ratio;
  for (int r = 0; r < rounds; ++r) {
    std::map<std::string, Figures> round;
    for (size_t k = 0; k < contenders.size(); ++k) {
      const Contender& c = contenders[(static_cast<size_t>(r) + k) % contenders.size()];
      const Figures f = measure(c, launcher);
      round[c.name] = f;
      seen[c.name].push_back(f);
      std::printf("round %d %-12s notes %7.0f   wait %6.0f   article %6.0f\n", r + 1, c.name.c_str(), f.notes_ms,
                  f.wait_ms, f.article_ms);
      std::fflush(stdout);
    }
    for (const auto& c : contenders) ratio[c.name].push_back(round[c.name].notes_ms / round["short"].notes_ms);
  }

  auto med = [&](const std::string& name, double Figures::*m) {
    std::vector<double> v;
    for (const auto& f : seen[name]) v.push_back(f.*m);
    return bench::median(v);
  };
  std::printf("\nmedians        notes ms  ×short   max wait ms  article ms\n");
  for (const auto& c : contenders) {
    std::vector<double> waits;
    for (const auto& f : seen[c.name]) waits.push_back(f.wait_ms);
    std::printf("%-12s %9.0f  %6.2f   %11.0f  %10.0f\n", c.name.c_str(), med(c.name, &Figures::notes_ms),
                bench::median(ratio[c.name]), *std::max_element(waits.begin(), waits.end()),
                med(c.name, &Figures::article_ms));
  }
  std::printf("(×short: median of the per-round ratios to the short texts, the floor on this machine;\n"
              " max wait: the longest over all rounds)\n");
  return 0;
}
