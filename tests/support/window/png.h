// The pixels of a window screenshot: the PNG that WebDriver hands back, decoded.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // rows top to bottom, three bytes a pixel, no padding

  // Whether the pixel at (x, y) has the same colour in `other`.
  bool same_at(const Picture& other, uint32_t x, uint32_t y) const {
    const size_t at = (static_cast<size_t>(y) * width + x) * 3;
    return rgb[at] == other.rgb[at] && rgb[at + 1] == other.rgb[at + 1] && rgb[at + 2] == other.rgb[at + 2];
  }
};

// Decodes a PNG of 8-bit RGB or RGBA samples without interlacing (what WebKit writes; the alpha
// is dropped). Anything else, or damaged data, gives a text saying what.
std::expected<Picture, std::string> decode_png(std::string_view png);

}  // namespace test_support
