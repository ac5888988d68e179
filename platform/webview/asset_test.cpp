#include "platform/webview/asset.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

const webview::Assets& test_page_assets();

namespace {

std::string compress(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(WebviewAssets, DecompressGivesBackTheBytes) {
  // Larger than the decoder's output buffer, and not very compressible.
  std::mt19937 rng(7);
  std::string data;
  for (int i = 0; i < 300'000; ++i) data += static_cast<char>('a' + rng() % 20);
  EXPECT_EQ(data, webview::decompress(compress(data)).value());
  EXPECT_EQ("", webview::decompress(compress("")).value());
}

TEST(WebviewAssets, DecompressRefusesDamagedStreams) {
  std::string packed = compress(std::string(10'000, 'x') + "tail");
  EXPECT_EQ("truncated brotli stream",
            webview::decompress(packed.substr(0, packed.size() - 2)).error());
  EXPECT_EQ("data after the brotli stream", webview::decompress(packed + "zz").error());
  EXPECT_FALSE(webview::decompress("\xff\xff\xff\xff not brotli").has_value());
}

TEST(WebviewAssets, RequestPathsNameAssets) {
  webview::Assets assets = {{"index.html", {"i", "text/html"}},
                            {"assets/app.js", {"a", "text/javascript"}}};
  struct Case {
    std::string path;
    const char* expected;  // the asset's bytes, or nullptr for none
  };
  for (const Case& c : std::vector<Case>{{"/", "i"},
                                         {"", "i"},
                                         {"/index.html", "i"},
                                         {"/assets/app.js", "a"},
                                         {"/assets/app.js?v=2#top", "a"},
                                         {"/assets/", nullptr},
                                         {"/Index.html", nullptr},
                                         {"/missing.css", nullptr}}) {
    const webview::Asset* a = webview::find_asset(assets, c.path);
    if (c.expected == nullptr) {
      EXPECT_EQ(nullptr, a) << c.path;
    } else {
      ASSERT_NE(nullptr, a) << c.path;
      EXPECT_EQ(c.expected, a->brotli) << c.path;
    }
  }
}

// The build step that embeds a folder keeps every file, its path and its media type.
TEST(WebviewAssets, EmbeddedFilesMatchTheFolder) {
  const webview::Assets& assets = test_page_assets();
  std::vector<std::pair<std::string, std::string>> expected = {
      {"assets/scenario.js", "text/javascript"},
      {"assets/style.css", "text/css"},
      {"index.html", "text/html"}};
  ASSERT_EQ(expected.size(), assets.size());
  size_t i = 0;
  for (const auto& [path, asset] : assets) {
    EXPECT_EQ(expected[i].first, path);
    EXPECT_EQ(expected[i].second, asset.mime);
    std::ifstream in(std::string(WEBVIEW_TEST_PAGE_DIR) + "/" + path, std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(file.str(), webview::decompress(asset.brotli).value()) << path;
    ++i;
  }
}

}  // namespace
