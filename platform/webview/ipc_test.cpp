#include "platform/webview/ipc.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/window/json_print.h"

namespace {

using json::Value;

TEST(WebviewIpc, RefusalTexts) {
  EXPECT_EQ("Command fetch_Remote not found", webview::command_not_found("fetch_Remote"));
  EXPECT_EQ("invalid args `message` for command `frontend_log`: oops",
            webview::invalid_args("message", "frontend_log", "oops"));
  EXPECT_EQ("command frontend_log missing required key message",
            webview::missing_key("frontend_log", "message"));
}

webview::Invocation invocation(std::string command, std::string args) {
  webview::Invocation inv;
  inv.command = std::move(command);
  inv.args_json = std::move(args);
  return inv;
}

TEST(WebviewIpc, StringArguments) {
  struct Case {
    std::string args;
    std::expected<std::string, std::string> expected;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"what":"logs","extra":[1]})", "logs"},
           {R"({})", std::unexpected("invalid args `what` for command `reveal`: command reveal "
                                     "missing required key what")},
           {R"({"what":5})", std::unexpected("invalid args `what` for command `reveal`: invalid "
                                             "type: integer `5`, expected a string")},
           {R"({"what":null})", std::unexpected("invalid args `what` for command `reveal`: "
                                                "invalid type: null, expected a string")},
       }) {
    EXPECT_EQ(c.expected, webview::arg<std::string>(invocation("reveal", c.args), "what"))
        << c.args;
  }
}

// A reading error inside a member names that member, whichever argument is asked for; one outside
// every member names the argument asked for.
TEST(WebviewIpc, ARefusalNamesTheMemberThatCannotBeRead) {
  struct Case {
    std::string args, key;
    std::expected<std::string, std::string> expected;
  };
  auto refused = [](std::string member, std::string reason) {
    return std::unexpected(webview::invalid_args(member, "frontend_log", reason));
  };
  const std::string split = "unexpected end of hex escape";  // half of a surrogate pair
  for (const Case& c : std::vector<Case>{
           {R"({"level":"error","message":"split \ud83d"})", "message", refused("message", split)},
           {R"({"message":"split \ud83d","level":"error"})", "message", refused("message", split)},
           {R"({"level":"\ud83d","message":"m"})", "level", refused("level", split)},
           {R"({"level":"error","extra":[1,}],"message":"m"})", "message",
            refused("extra", "expected value")},
           {R"({"level":"error","message":"whole \ud83d\ude00","extra":[1,{"a":null}]})", "message",
            "whole \xf0\x9f\x98\x80"},
           {R"({"level":"error","message":"m","message":"later"})", "message", "later"},
           {R"({"level":"error","message":"m"} x)", "level", refused("level", "trailing characters")},
           {R"({"level":"error","message":"m"} x)", "message", refused("message", "trailing characters")},
           {R"({"level":"error" "message":"m"})", "message", refused("message", "expected `,` or `}`")},
           {R"(["error","m"])", "level", refused("level", "invalid type: sequence, expected a map")},
       }) {
    auto text = [](const std::expected<std::string, std::string>& e) {
      return e ? "value " + *e : "refusal " + e.error();
    };
    EXPECT_EQ(text(c.expected), text(webview::arg<std::string>(invocation("frontend_log", c.args), c.key)))
        << c.args << " " << c.key;
  }
}

TEST(WebviewIpc, ChannelArguments) {
  struct Case {
    std::string args;
    std::expected<uint64_t, std::string> expected;
  };
  const std::string refused = "invalid args `onProgress` for command `install_game`: ";
  for (const Case& c : std::vector<Case>{
           {R"({"onProgress":{"__channel":12}})", 12},
           {R"({"onProgress":"x"})",
            std::unexpected(refused + "invalid type: string \"x\", expected a channel reference")},
           {R"({"onProgress":7})",
            std::unexpected(refused + "invalid type: integer `7`, expected a channel reference")},
           {R"({"onProgress":{"id":3}})",
            std::unexpected(refused + "invalid value: map, expected a channel reference")},
           {R"({"onProgress":{"__channel":0}})",
            std::unexpected(refused + "invalid value: map, expected a channel reference")},
           {R"({})",
            std::unexpected(refused + "command install_game missing required key onProgress")},
       }) {
    auto ref = webview::arg<webview::ChannelRef>(invocation("install_game", c.args), "onProgress");
    std::expected<uint64_t, std::string> got;
    if (ref)
      got = ref->id;
    else
      got = std::unexpected(ref.error());
    EXPECT_EQ(c.expected, got) << c.args;
  }
}

// A link whose scripts are collected instead of run in a page; the test drives the main loop.
struct Recorder {
  std::vector<std::string> evaluated;
  std::shared_ptr<webview::PageLink> link =
      webview::PageLink::create([this](const std::string& s) { evaluated.push_back(s); });

  void run_main_loop() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  std::string all() const {
    std::string s;
    for (const auto& e : evaluated) s += e;
    return s;
  }
};

TEST(WebviewIpc, MessagesFromManyThreadsArriveInSendOrderBeforeTheAnswer) {
  Recorder rec;
  webview::Channel channel(rec.link, rec.link->generation(), 4);
  webview::Responder responder(rec.link, rec.link->generation(), 9);
  std::mutex turn;
  int next = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        std::lock_guard lock(turn);
        if (next == 30) return;
        EXPECT_TRUE(channel.send(Value(next++)));
      }
    });
  }
  for (auto& t : threads) t.join();
  responder.resolve(Value("done"));
  rec.run_main_loop();

  std::string expected;
  for (int i = 0; i < 30; ++i) expected += webview::message_script(4, std::to_string(i));
  expected += webview::answer_script(9, true, "\"done\"");
  EXPECT_EQ(expected, rec.all());
}

TEST(WebviewIpc, AResponderAnswersExactlyOnce) {
  Recorder rec;
  {
    webview::Responder first(rec.link, 0, 1);
    first.reject(Value("no"));
    first.resolve(Value("ignored"));
    EXPECT_TRUE(first.answered());
    webview::Responder second(rec.link, 0, 2);
    webview::Responder moved = std::move(second);
    // `moved` goes out of scope unanswered; `second` has nothing left to answer.
  }
  rec.run_main_loop();
  EXPECT_EQ(webview::answer_script(1, false, "\"no\"") +
                webview::answer_script(2, false, "\"the command ended without an answer\""),
            rec.all());
}

TEST(WebviewIpc, NothingReachesAReplacedPageOrAClosedApp) {
  Recorder rec;
  webview::Channel old_page(rec.link, rec.link->generation(), 1);
  EXPECT_TRUE(old_page.send(Value(1)));  // queued, then the page is replaced before delivery
  rec.link->new_page();
  EXPECT_FALSE(old_page.send(Value(2)));
  webview::Channel new_page(rec.link, rec.link->generation(), 1);
  EXPECT_TRUE(new_page.send(Value(3)));
  rec.run_main_loop();
  EXPECT_EQ(webview::message_script(1, "3"), rec.all());

  rec.evaluated.clear();
  EXPECT_TRUE(new_page.send(Value(4)));
  rec.link->close();
  EXPECT_FALSE(new_page.send(Value(5)));
  EXPECT_FALSE(rec.link->post([] { ADD_FAILURE() << "a job ran after close"; }));
  rec.run_main_loop();
  EXPECT_EQ(std::vector<std::string>{}, rec.evaluated);
}

TEST(WebviewIpc, JobsRunInOrderWithScripts) {
  Recorder rec;
  webview::Channel channel(rec.link, rec.link->generation(), 2);
  std::vector<std::string> order;
  channel.send(Value("a"));
  rec.link->post([&] { order.push_back("job after " + std::to_string(rec.evaluated.size())); });
  channel.send(Value("b"));
  rec.run_main_loop();
  EXPECT_EQ(std::vector<std::string>{"job after 1"}, order);
  EXPECT_EQ((std::vector<std::string>{webview::message_script(2, "\"a\""),
                                      webview::message_script(2, "\"b\"")}),
            rec.evaluated);
}

}  // namespace
