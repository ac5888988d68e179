#include "platform/webview/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets HOME for one test and restores it afterwards.
class HomeOverride {
 public:
  explicit HomeOverride(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value)
      setenv("HOME", value, 1);
    else
      unsetenv("HOME");
  }
  ~HomeOverride() {
    if (old_)
      setenv("HOME", old_->c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(WebviewPaths, FoldersAreNamedByTheIdentifierUnderHome) {
  HomeOverride home("/home/ada");
  EXPECT_EQ("/home/ada/Library/Application Support/com.norva7316.launcher",
            webview::app_data_dir("com.norva7316.launcher").value());
  EXPECT_EQ("/home/ada/Library/Caches/com.norva7316.launcher",
            webview::app_cache_dir("com.norva7316.launcher").value());
  EXPECT_EQ("/home/ada/Library/Application Support/com.norva7316.launcher",
            webview::app_config_dir("com.norva7316.launcher").value());
}

TEST(WebviewPaths, EveryFolderFailsWithoutHome) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    HomeOverride home(value);
    std::string expected = "cannot determine the home directory (HOME is not set)";
    EXPECT_EQ(expected, webview::app_data_dir("x").error());
    EXPECT_EQ(expected, webview::app_cache_dir("x").error());
    EXPECT_EQ(expected, webview::app_config_dir("x").error());
  }
}

}  // namespace
