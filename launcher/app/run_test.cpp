#include "launcher/app/run.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "guard/digest.h"
#include "launcher/app/app_config.h"
#include "tests/support/fifo.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    for (auto& [n, _] : saved_)
      if (n == name) return;
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path().c_str());
    env.set("NORVA_LAUNCH_BASE", nullptr);
  }
  fs::path data() const { return home.path() / "Library/Application Support/com.norva7316.launcher"; }
  std::vector<std::string> log_lines() const {
    std::string text = test_support::read_file(data() / "launcher.log");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      lines.push_back(text.substr(start + 20, nl - start - 20));  // without the time stamp
      start = nl + 1;
    }
    return lines;
  }

  test_support::TempDir home;
  ScopedEnv env;
  std::shared_ptr<tasks::Runtime> runtime = std::make_shared<tasks::Runtime>();
};

TEST_F(SetupTest, FirstStartWritesOnlyTheLog) {
  auto state = run::setup(runtime);
  ASSERT_TRUE(state) << state.error().text();
  const std::string game = (home.path() / "Library/Application Support/NORVA 7316").string();
  EXPECT_EQ((std::vector<std::string>{"[INFO] NORVA 7316 Launcher 0.3.0 starting on macos (official site)",
                                      "[INFO] game folder " + game}),
            log_lines());
  std::vector<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(home.path()))
    if (!e.is_directory()) written.push_back(fs::relative(e.path(), home.path()).string());
  EXPECT_EQ(std::vector<std::string>{"Library/Application Support/com.norva7316.launcher/launcher.log"}, written);

  const AppState& s = **state;
  EXPECT_FALSE(s.busy.load());
  EXPECT_FALSE(s.ctx.cancel->load());
  EXPECT_EQ(Settings{}, s.settings_copy());
  EXPECT_EQ(data() / "cache/manifest.json", s.manifest_cache);
  EXPECT_EQ(data() / "cache/news.json", s.news_cache);
  EXPECT_EQ(data() / "settings.json", s.settings_path);
  EXPECT_EQ(home.path() / "Library/Caches/com.norva7316.launcher/downloads", s.ctx.downloads_dir);
  EXPECT_EQ(game, s.ctx.store->root().string());
  EXPECT_FALSE(s.ctx.base);
  // The commands and the flows share the one client and cancel flag of the flow context.
  EXPECT_TRUE(s.ctx.client);
  EXPECT_TRUE(s.ctx.cancel);
}

TEST_F(SetupTest, TestBaseAndSettingsFromTheirFiles) {
  env.set("NORVA_LAUNCH_BASE", "  http://127.0.0.1:8080/srv \n");
  test_support::write_file(data() / "settings.json", R"({"language":"en","afterLaunch":"explode"})");
  auto state = run::setup(runtime);
  ASSERT_TRUE(state);
  EXPECT_EQ("[INFO] NORVA 7316 Launcher 0.3.0 starting on macos (TEST MODE base http://127.0.0.1:8080/srv/)",
            log_lines().at(0));
  EXPECT_EQ((Settings{std::string("en"), "minimize"}), (*state)->settings_copy());
  EXPECT_EQ("http://127.0.0.1:8080/srv/", (*state)->ctx.base->href());

  env.set("NORVA_LAUNCH_BASE", "ftp://example.org/");
  auto official = run::setup(runtime);
  ASSERT_TRUE(official);
  EXPECT_FALSE((*official)->ctx.base);
}

// Pipes in place of the settings file and the log do not hold up the start: the settings are
// the defaults although the pipe's other end would feed valid ones, and the start-up lines are
// lost rather than written into the pipe.
TEST_F(SetupTest, SettingsAndLogThatArePipesDoNotHoldUpTheStart) {
  fs::create_directories(data());
  auto settings = test_support::FifoPeer::feeding(data() / "settings.json", R"({"language":"fr","afterLaunch":"keep"})");
  auto log = test_support::FifoPeer::listening(data() / "launcher.log");
  auto state = run::setup(runtime);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(Settings{}, (*state)->settings_copy());
  EXPECT_EQ("", log->received());
}

TEST_F(SetupTest, WithoutAHomeTheStartUpFailsAndLogsNothing) {
  env.set("HOME", nullptr);
  auto state = run::setup(runtime);
  ASSERT_FALSE(state);
  EXPECT_FALSE(fs::exists(data()));
}

TEST(AppConfig, ContentSecurityPolicy) {
  EXPECT_EQ("default-src 'self'; img-src 'self' data: https://" + std::string(NORVA_SERVER_HOST_FOR_TESTS) +
                "; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'none'; font-src 'self'; "
                "media-src 'none'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'",
            app_config::content_security_policy(false));
  std::string dev = app_config::content_security_policy(true);
  EXPECT_NE(std::string::npos, dev.find("connect-src ws://localhost:1522;"));
  EXPECT_EQ(std::string::npos, dev.find("media-src"));
}

TEST(BuiltInKey, IsACurvePointOfTheBuildSetting) {
  integrity::PublicKey key = run::public_key();
  EXPECT_EQ(std::string(NORVA_PUBLIC_KEY_FOR_TESTS), integrity::hex(std::span<const uint8_t>(key)));
}

}  // namespace
