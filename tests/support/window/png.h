// The pixels of a window screenshot: the PNG that WebDriver hands back, decoded.
#pragma once

#include <cstdint>
#include <cstdlib>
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
  // True when no sample of the pixel at (x, y) differs by more than `tolerance` in the two.
  bool same_at(const Picture& other, uint32_t x, uint32_t y, int tolerance = 0) const {
    const size_t at = (static_cast<size_t>(y) * width + x) * 3;
    for (size_t i = at; i < at + 3; ++i)
      if (std::abs(int(rgb[i]) - int(other.rgb[i])) > tolerance) return false;
    return true;
  }
};

// Decodes a PNG of 8-bit RGB or RGBA samples without interlacing (what WebKit writes; the alpha
// is dropped). Anything else, or damaged data, gives a text saying what.
std::expected<Picture, std::string> decode_png(std::string_view png);

}  // namespace test_support
