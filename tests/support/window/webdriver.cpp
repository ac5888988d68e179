/*
 * Starts and talks to WebKitWebDriver for the window tests, and reruns a test under Xvfb when
 * needed. open() picks a free loopback port, spawns the driver and polls /status until it is
 * ready. It then creates a session whose capabilities name the binary and its arguments, and sets
 * the script and page-load limits. Every later call goes through Impl::request, which sends JSON
 * with libsoup and unwraps the reply's "value". Destroying a session deletes the WebDriver session
 * before the soup session and the driver process are released.
 */
#include "tests/support/window/webdriver.h"

#include "tests/support/reaper/reaper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace test_support {

namespace {

using json::Value;

// Runs a child process with our environment and waits for it; its output goes to ours. It heads a
// process group of its own, and whatever it leaves in that group is ended once it has ended (xvfb-run
// tells its X server to end but does not wait for it).
int run_and_wait(const std::vector<std::string>& argv) {
  return wait_and_end_group(spawn_group_leader(argv));
}

// Binding to port 0 lets the kernel choose a port, which getsockname reads back. The socket is
// closed before the number is handed on, so the driver can bind it. Any failure gives -1.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace

bool on_path(std::string_view program) {
  // The name goes inside single quotes for sh; `command -v` exits with 0 only when the program is
  // found, and its output is discarded.
  return run_and_wait({"sh", "-c", "command -v '" + std::string(program) + "' >/dev/null"}) == 0;
}

bool display_here_or_under_xvfb() {
  const char* display = std::getenv("DISPLAY");
  const char* where = std::getenv("NORVA_TEST_DISPLAY");
  // The rerun started below sets NORVA_TEST_DISPLAY=here, so inside xvfb-run this branch is taken
  // with the DISPLAY that xvfb-run set, and the test goes on.
  if (where != nullptr && std::string_view(where) == "here") {
    if (display != nullptr && *display != '\0') return true;
    ADD_FAILURE() << "NORVA_TEST_DISPLAY=here asks for the window tests on the present display, "
                     "but DISPLAY is not set";
    return false;
  }
  // The window tests take the keyboard's focus and press keys: on a desktop a person at work would
  // make them fail, and they would type into the person's windows. So they run on an X server of
  // their own even when a display exists, unless NORVA_TEST_DISPLAY=here asks to watch them.
  if (!on_path("xvfb-run")) {
    ADD_FAILURE() << "no display and no xvfb-run: the window tests need Xvfb (packages xvfb and "
                     "xauth, installed by scripts/setup)";
    return false;
  }
  // The child reruns only the current test, chosen by a suite.name filter, from this same test
  // binary found through /proc/self/exe.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // -a lets xvfb-run pick a free server number; the screen is 1280x1024 at depth 24.
  int code = run_and_wait({"env", "NORVA_TEST_DISPLAY=here", "xvfb-run", "-a", "-s",
                           "-screen 0 1280x1024x24", self, filter});
  EXPECT_EQ(0, code) << "the test failed under xvfb-run (its output is above)";
  // Returns false even when the child passed, because the test has already run in the child.
  return false;
}

// Holds the driver's base URL, the session path, the driver child and the libsoup session, which
// is created with the Impl.
struct WebDriverSession::Impl {
  std::string base;  // "http://127.0.0.1:<port>"
  std::string session_path;  // "/session/<id>" once opened
  std::optional<ChildProcess> driver;
  SoupSession* soup = soup_session_new();

  // The DELETE goes to the driver, so it is sent while the driver still runs; only then are the
  // soup session and the driver child released. An empty session path means no session was
  // created, and no DELETE is sent.
  ~Impl() {
    if (!session_path.empty()) request("DELETE", session_path, nullptr);
    g_object_unref(soup);
    driver.reset();
  }

  // A null body sends none. A transport failure gives the method, path and error text; a reply
  // that is not JSON, or any status other than 200, gives the status and the raw reply. Success
  // gives only the "value" member, or null when it is missing.
  std::expected<Value, std::string> request(const char* method, const std::string& path,
                                            const Value* body) {
    SoupMessage* msg = soup_message_new(method, (base + path).c_str());
    if (msg == nullptr) return std::unexpected("not a URL: " + base + path);
    if (body != nullptr) {
      std::string text = json::to_string(*body);
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      soup_message_set_request_body_from_bytes(msg, "application/json", bytes);
      g_bytes_unref(bytes);
    }
    GError* err = nullptr;
    GBytes* reply = soup_session_send_and_read(soup, msg, nullptr, &err);
    guint status = soup_message_get_status(msg);
    g_object_unref(msg);
    if (reply == nullptr) {
      std::string text = std::string(method) + " " + path + ": " + err->message;
      g_error_free(err);
      return std::unexpected(text);
    }
    gsize size = 0;
    auto data = static_cast<const char*>(g_bytes_get_data(reply, &size));
    // `data` may be null for an empty reply, hence the guard.
    std::string text(data ? data : "", size);
    g_bytes_unref(reply);
    auto v = json::parse<Value>(text);
    if (!v || status != 200)
      return std::unexpected(std::string(method) + " " + path + ": HTTP " +
                             std::to_string(status) + ": " + text);
    return member(*v, "value");
  }
};

WebDriverSession::WebDriverSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, so that the unique_ptr can delete it.
WebDriverSession::~WebDriverSession() = default;

std::expected<std::unique_ptr<WebDriverSession>, std::string> WebDriverSession::open(
    const std::string& binary, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env) {
  if (!on_path("WebKitWebDriver"))
    return std::unexpected(
        "WebKitWebDriver is missing (package webkit2gtk-driver, installed by scripts/setup)");
  int port = free_port();
  if (port <= 0) return std::unexpected("no free loopback port for WebKitWebDriver");
  auto impl = std::make_unique<Impl>();
  impl->base = "http://127.0.0.1:" + std::to_string(port);
  // Starting a session starts the executable and loads its page: on a busy machine that may take a
  // while, so only a hang ends a request.
  soup_session_set_timeout(impl->soup, static_cast<guint>(kPatience.count()));
  impl->driver.emplace(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
                       env);
  if (!impl->driver->started()) return std::unexpected("WebKitWebDriver could not be started");

  std::expected<Value, std::string> status;
  // Keeps the last result, so that a timeout's message shows the last reply or error.
  if (!eventually([&] {
        status = impl->request("GET", "/status", nullptr);
        return status && member(*status, "ready") == Value(true);
      }))
    return std::unexpected("WebKitWebDriver did not become ready on port " + std::to_string(port) +
                           ": " + (status ? json::to_string(*status) : status.error()));

  // Builds {"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":…,"args":[…]}}}}.
  Value arg_list{json::Array{}};
  for (const auto& a : args) arg_list.as_array()->emplace_back(a);
  Value options;
  options.set("binary", binary);
  options.set("args", std::move(arg_list));
  Value always;
  always.set("webkitgtk:browserOptions", std::move(options));
  Value capabilities;
  capabilities.set("alwaysMatch", std::move(always));
  Value body;
  body.set("capabilities", std::move(capabilities));
  auto created = impl->request("POST", "/session", &body);
  if (!created) return std::unexpected("no session for " + binary + ": " + created.error());
  const std::string* id = member(*created, "sessionId").as_string();
  if (id == nullptr) return std::unexpected("no session id in " + json::to_string(*created));
  // Set before the timeouts request: if that request fails, `impl` is destroyed on return and
  // still deletes the session.
  impl->session_path = "/session/" + *id;
  // A script, a page load or a search for an element gives up only at a hang: on a busy machine
  // a page may take many times longer than on an idle one.
  const auto patience = static_cast<long long>(std::chrono::milliseconds(kPatience).count());
  Value timeouts;
  timeouts.set("script", patience);
  timeouts.set("pageLoad", patience);
  if (auto set = impl->request("POST", impl->session_path + "/timeouts", &timeouts); !set)
    return std::unexpected("the session's time limits could not be set: " + set.error());
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<WebDriverSession>(new WebDriverSession(std::move(impl)));
}

std::expected<Value, std::string> WebDriverSession::call(const char* method,
                                                         const std::string& path,
                                                         const Value* body) {
  // `path` is appended to the session path, so "" addresses the session itself.
  return impl_->request(method, impl_->session_path + path, body);
}

std::expected<Value, std::string> WebDriverSession::title() { return call("GET", "/title"); }

namespace {

// WebDriver requires an "args" array; it is empty, so a synchronous script gets no arguments and
// an async one gets only its callback.
Value script_body(const std::string& script) {
  Value body;
  body.set("script", script);
  body.set("args", Value(json::Array{}));
  return body;
}

}  // namespace

std::expected<Value, std::string> WebDriverSession::execute(const std::string& script) {
  Value body = script_body(script);
  return call("POST", "/execute/sync", &body);
}

std::expected<Value, std::string> WebDriverSession::execute_async(const std::string& script) {
  Value body = script_body(script);
  return call("POST", "/execute/async", &body);
}

std::expected<void, std::string> WebDriverSession::wait_for_keyboard_focus() {
  std::expected<Value, std::string> focused;
  if (eventually([&] {
        focused = execute("return document.hasFocus();");
        return focused && *focused == Value(true);
      }))
    return {};
  // Tells a failed request apart from a page that answered something other than true.
  if (!focused) return std::unexpected("whether the window has the keyboard focus is unknown: " + focused.error());
  return std::unexpected(
      "the window does not have the keyboard focus on this display: another window holds it, or the "
      "window manager refused it (document.hasFocus() is " + json::to_string(*focused) + ")");
}

std::expected<std::string, std::string> WebDriverSession::screenshot_png() {
  auto shot = call("GET", "/screenshot");
  if (!shot) return std::unexpected(shot.error());
  const std::string* b64 = shot->as_string();
  if (b64 == nullptr) return std::unexpected("screenshot is not a text: " + json::to_string(*shot));
  gsize size = 0;
  guchar* bytes = g_base64_decode(b64->c_str(), &size);
  // The decoded bytes are copied into the string, so the GLib buffer can be freed.
  std::string png(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  return png;
}

std::vector<Process> web_processes_below_us() {
  std::vector<Process> found;
  for (const Process& p : processes_below_us())
    if (p.name.starts_with("WebKitWebProces") && !p.ended()) found.push_back(p);
  return found;
}

}  // namespace test_support
