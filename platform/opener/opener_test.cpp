#include "platform/opener/opener.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

std::string uri_of(const fs::path& p) { return "file://" + p.string(); }

// A desktop of our own for this process: a private session bus, and one "application" that is
// the default for folders, plain files and https links and records the URI it was started with.
class Desktop {
 public:
  static Desktop& get() {
    static Desktop d;
    return d;
  }

  // Waits (up to a generous deadline) for the recorder to have been started `n` times.
  std::vector<std::string> wait_for_launches(size_t n) {
    std::vector<std::string> lines;
    test_support::eventually([&] {
      lines.clear();
      std::istringstream in(read_file(log_));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return lines.size() >= n;
    });
    return lines;
  }

  void clear_launches() { fs::remove(log_); }
  const fs::path& root() const { return root_; }

 private:
  Desktop() {
    char tmpl[] = "/tmp/norva-opener-XXXXXX";
    root_ = fs::canonical(mkdtemp(tmpl));
    log_ = root_ / "launches.txt";
    fs::path script = root_ / "record.sh";
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + log_.string() + "\n");
    fs::permissions(script, fs::perms::owner_all);
    write_file(root_ / "data/applications/norva-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                   " %u\nMimeType=inode/directory;text/plain;x-scheme-handler/https;\n");
    write_file(root_ / "config/mimeapps.list",
               "[Default Applications]\ninode/directory=norva-recorder.desktop\n"
               "text/plain=norva-recorder.desktop\n"
               "x-scheme-handler/https=norva-recorder.desktop\n");
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ / "none").c_str(), 1);
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // sets DBUS_SESSION_BUS_ADDRESS for this process
  }
  ~Desktop() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    fs::remove_all(root_);
  }

  fs::path root_;
  fs::path log_;
  GTestDBus* bus_ = nullptr;
};

// The file manager's service on the private bus, answering ShowItems from its own thread for as
// long as it lives.
class FakeFileManager {
 public:
  FakeFileManager() {
    std::mutex ready_mu;
    std::unique_lock ready_lock(ready_mu);
    std::condition_variable ready_cv;
    bool ready = false;
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(ctx_);
      GError* err = nullptr;
      conn_ = g_dbus_connection_new_for_address_sync(
          g_getenv("DBUS_SESSION_BUS_ADDRESS"),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      g_assert_no_error(err);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
          "<arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
          "</interface></node>",
          &err);
      g_assert_no_error(err);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
            static_cast<FakeFileManager*>(self)->record(params);
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          nullptr,
          nullptr,
          {}};
      g_dbus_connection_register_object(conn_, "/org/freedesktop/FileManager1", node->interfaces[0],
                                        &vtable, this, nullptr, &err);
      g_assert_no_error(err);
      g_dbus_node_info_unref(node);
      GVariant* r = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
      g_assert_no_error(err);
      g_variant_unref(r);
      {
        // Notified under the lock: the constructor, and with it the condition variable, cannot
        // end before this thread is done with it.
        std::lock_guard lock(ready_mu);
        ready = true;
        ready_cv.notify_one();
      }
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
      g_main_context_pop_thread_default(ctx_);
    });
    ready_cv.wait(ready_lock, [&] { return ready; });
  }
  ~FakeFileManager() {
    g_main_context_invoke(
        ctx_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void record(GVariant* params) {
    GVariantIter* items = nullptr;
    const char* startup = nullptr;
    g_variant_get(params, "(as&s)", &items, &startup);
    std::lock_guard lock(mu_);
    for (const char* uri = nullptr; g_variant_iter_next(items, "&s", &uri);) shown_.push_back(uri);
    g_variant_iter_free(items);
  }

  GMainContext* ctx_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(ctx_, FALSE);
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> shown_;
};

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Desktop::get().clear_launches();
    dir_ = Desktop::get().root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  fs::path dir_;
  opener::SystemOpener opener_;
};

TEST_F(OpenerTest, OpensLinksAndPathsWithTheDefaultApplication) {
  fs::create_directories(dir_ / "folder");
  ASSERT_TRUE(opener_.open_url("https://example.com/notes?id=3#top").has_value());
  ASSERT_TRUE(opener_.open_path(dir_ / "folder").has_value());
  auto launches = Desktop::get().wait_for_launches(2);
  std::sort(launches.begin(), launches.end());
  // The application is handed a local file's path rather than its URI.
  EXPECT_EQ(
      (std::vector<std::string>{(dir_ / "folder").string(), "https://example.com/notes?id=3#top"}),
      launches);
}

// Only a URL's own serialisation with the scheme http or https is opened; a text that a system
// could take for a local path never is, even when a file of that name exists.
TEST_F(OpenerTest, OpenUrlRefusesEverythingButAnAbsoluteHttpUrl) {
  write_file(dir_ / "passwd", "secret");
  const std::string refused[] = {
      " https://example.com/",
      "\thttps://example.com/",
      "ht\ttps://example.com/",
      "\x01https://example.com/",
      "https://example.com",  // serialised with a final slash
      "HTTPS://example.com/",
      "https://example.com/a b",
      "passwd",
      (dir_ / "passwd").string(),
      "file://" + (dir_ / "passwd").string(),
      "mailto:someone@example.com",
      "norva-nothing-handles-this:thing",
      "",
  };
  for (const std::string& text : refused) {
    auto r = opener_.open_url(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().starts_with("not an absolute http(s) URL: \"")) << r.error();
  }
  // The refusals started nothing; the one link after them is the only launch.
  ASSERT_TRUE(opener_.open_url("https://example.com/after").has_value());
  EXPECT_EQ(std::vector<std::string>{"https://example.com/after"}, Desktop::get().wait_for_launches(1));
}

// Runs before the fake file manager ever owns its name on the bus.
TEST_F(OpenerTest, RevealWithoutAFileManagerOpensTheParentFolder) {
  write_file(dir_ / "logs/launcher.log", "x");
  ASSERT_TRUE(opener_.reveal(dir_ / "logs/launcher.log").has_value());
  EXPECT_EQ(std::vector<std::string>{(dir_ / "logs").string()},
            Desktop::get().wait_for_launches(1));
}

TEST_F(OpenerTest, RevealShowsTheCanonicalPathInTheFileManager) {
  FakeFileManager fm;
  write_file(dir_ / "real/launcher.log", "x");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  ASSERT_TRUE(opener_.reveal(dir_ / "link/../link/launcher.log").has_value());
  EXPECT_EQ(std::vector<std::string>{uri_of(dir_ / "real/launcher.log")}, fm.shown());
}

TEST_F(OpenerTest, RevealOfAMissingPathFailsWithTheSystemText) {
  auto r = opener_.reveal(dir_ / "missing.log");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("No such file or directory (os error 2)", r.error());
}

}  // namespace
