#include "platform/webview/asset.h"

#include <brotli/decode.h>

#include <memory>

namespace webview {

const Asset* find_asset(const Assets& assets, std::string_view url_path) {
  size_t end = url_path.find_first_of("?#");
  if (end != std::string_view::npos) url_path = url_path.substr(0, end);
  while (!url_path.empty() && url_path.front() == '/') url_path.remove_prefix(1);
  if (url_path.empty()) url_path = "index.html";
  auto it = assets.find(url_path);
  return it == assets.end() ? nullptr : &it->second;
}

std::expected<std::string, std::string> decompress(std::string_view brotli) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::unexpected(std::string("out of memory"));
  std::string out;
  size_t avail_in = brotli.size();
  auto next_in = reinterpret_cast<const uint8_t*>(brotli.data());
  char buf[64 * 1024];
  for (;;) {
    size_t avail_out = sizeof buf;
    auto next_out = reinterpret_cast<uint8_t*>(buf);
    BrotliDecoderResult r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::unexpected(std::string("data after the brotli stream"));
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected(std::string("truncated brotli stream"));
      case BROTLI_DECODER_RESULT_ERROR:
        return std::unexpected(
            std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec.get()))));
    }
  }
}

}  // namespace webview
