// Driving a real window: a display for the test (Xvfb when there is none), WebKit's WebDriver
// started on a loopback port, and one session that runs a given executable with its arguments.
// The executable must let WebDriver take over its view (our applications do with "--automation").
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>


#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "tests/support/eventually.h"
#include "tests/support/reaper/reaper.h"

namespace test_support {

// True when `program` is found on PATH.
bool on_path(std::string_view program);

// True when the current test should go on here: it runs under the X server of its own that this
// function started, or NORVA_TEST_DISPLAY=here asks for the present display (DISPLAY). Otherwise,
// even on a desktop, it runs the current test again in a child under `xvfb-run -a`, records a
// failure if the child failed (or if xvfb-run is missing), and returns false: the caller then
// returns at once.
bool display_here_or_under_xvfb();

// One WebDriver session of WebKitWebDriver. Every call answers the reply's "value", or a text
// saying what failed (the transport error, or the HTTP status with the driver's answer).
class WebDriverSession {
 public:
  // Starts WebKitWebDriver on a free loopback port with `env` added to its environment (the
  // driver hands its environment on to the browser it starts), waits until it is ready (up to
  // 20 s) and opens a session running `binary` with `args`. Fails with a readable text when the
  // driver is missing or refuses the session.
  static std::expected<std::unique_ptr<WebDriverSession>, std::string> open(
      const std::string& binary, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& env = {});
  // Closes the session (which ends the browser), then ends the driver with every process it
  // started: a browser that outlived its session goes too.
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // The document's title.
  std::expected<json::Value, std::string> title();
  // Runs `script` as a function body in the page; its return value.
  std::expected<json::Value, std::string> execute(const std::string& script);
  // Runs `script` as a function body whose last argument is the callback that ends it; the value
  // given to that callback.
  std::expected<json::Value, std::string> execute_async(const std::string& script);
  // Waits until the window has the keyboard focus (the page's document.hasFocus()), which a
  // window under automation asks for when it shows: what needs it (a focus ring drawn, a focus
  // that moves with the keys) fails otherwise. A failure says that the window lacks the focus.
  std::expected<void, std::string> wait_for_keyboard_focus();
  // The visible part of the page as PNG bytes.
  std::expected<std::string, std::string> screenshot_png();

  // Any other request below the session ("" for the session itself), e.g. ("GET", "/url").
  std::expected<json::Value, std::string> call(const char* method, const std::string& path,
                                               const json::Value* body = nullptr);

 private:
  struct Impl;
  explicit WebDriverSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};


// The running processes below this one (children, their children, ...) whose command name is
// WebKit's web process: the pages of the windows this test started.
std::vector<Process> web_processes_below_us();

// The member of a JSON object, or null when it is missing.
inline const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* m = v.find(key);
  return m ? *m : none;
}

// A JSON text as a value; a parse failure fails the current test and gives null.
inline json::Value parse(std::string_view text) {
  auto v = json::parse<json::Value>(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

}  // namespace test_support
