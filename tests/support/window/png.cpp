/*
 * Decodes a PNG into tightly packed RGB rows. It walks the chunks after the signature, takes the
 * size and sample layout from the header chunk and joins every image-data chunk. It inflates them
 * with zlib in one call, then undoes each row's filter against the row above and copies three
 * samples a pixel into the Picture. Any failure returns a text instead of a partial picture.
 */
#include "tests/support/window/png.h"

#include <zlib.h>

#include <cstdlib>

namespace test_support {

namespace {

// Reads four bytes at `at` as a big-endian number, the order PNG stores lengths and sizes in; e.g.
// bytes 00 00 01 00 give 256. The caller must make sure the four bytes exist.
uint32_t be32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The predictor of filter type 4: whichever of left, up and upper-left is nearest to their sum
// less the upper-left.
uint8_t paeth(int a, int b, int c) {
  // Example: a=10, b=20, c=15 gives p=15 and distances 5, 5 and 0, so c is chosen; ties go to a
  // first, then b, by the order of the checks.
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

}  // namespace

std::expected<Picture, std::string> decode_png(std::string_view png) {
  if (png.size() < 8 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n") return std::unexpected("not a PNG");
  Picture pic;
  size_t channels = 0;
  std::string packed;
  // A chunk is a 4-byte length, a 4-byte type, its data and a 4-byte CRC, hence the 12 bytes
  // beyond the data. CRCs are not checked, other chunk types are skipped, and a trailing partial
  // chunk ends the loop.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = be32(png, at);
    // Compares the length against the room left instead of adding it to `at`, so a huge length
    // cannot wrap around.
    if (length > png.size() - at - 12) return std::unexpected("PNG chunk runs past the end");
    const std::string_view type = png.substr(at + 4, 4), data = png.substr(at + 8, length);
    at += 12 + length;
    if (type == "IHDR") {
      if (length != 13) return std::unexpected("PNG header of the wrong size");
      pic.width = be32(data, 0);
      pic.height = be32(data, 4);
      const int depth = static_cast<unsigned char>(data[8]), colour = static_cast<unsigned char>(data[9]);
      const int interlace = static_cast<unsigned char>(data[12]);
      if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0)
        return std::unexpected("PNG of depth " + std::to_string(depth) + ", colour type " +
                               std::to_string(colour) + ", interlace " + std::to_string(interlace));
      // Colour type 2 is RGB and 6 is RGBA, so the stride below counts 3 or 4 bytes a pixel.
      channels = colour == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      packed.append(data);
    } else if (type == "IEND") {
      break;
    }
  }
  // A file without a header chunk leaves `channels` at zero. The size cap bounds the buffers
  // allocated below.
  if (channels == 0 || pic.width == 0 || pic.height == 0 || pic.width > 16384 || pic.height > 16384)
    return std::unexpected("PNG without a usable header");
  const size_t stride = pic.width * channels;
  // Every inflated row starts with one filter-type byte, so the data is height × (stride + 1)
  // bytes; e.g. 2×2 RGBA gives 2 × 9 = 18. Inflation must produce exactly that many.
  std::vector<uint8_t> raw(pic.height * (stride + 1));
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK ||
      raw_size != raw.size())
    return std::unexpected("PNG image data does not inflate to its size");

  // `previous` starts as zeros, so the first row sees zero for its up and upper-left neighbours.
  std::vector<uint8_t> line(stride), previous(stride, 0);
  pic.rgb.resize(static_cast<size_t>(pic.width) * pic.height * 3);
  for (uint32_t y = 0; y < pic.height; ++y) {
    const uint8_t* in = &raw[y * (stride + 1)];
    const uint8_t filter = in[0];
    for (size_t i = 0; i < stride; ++i) {
      // a and c are the same sample one pixel to the left, in this row and the row above. `line`
      // already holds this row's reconstructed bytes up to i, and the first pixel gets zero for
      // both.
      const int a = i >= channels ? line[i - channels] : 0, b = previous[i];
      const int c = i >= channels ? previous[i - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: predicted = paeth(a, b, c); break;
        default: return std::unexpected("PNG row filter " + std::to_string(filter));
      }
      // The cast wraps the sum modulo 256; e.g. a filtered 250 plus a prediction of 10 gives 4.
      line[i] = static_cast<uint8_t>(in[1 + i] + predicted);
    }
    // Only the first three samples of each pixel are copied, which drops the alpha of RGBA.
    for (uint32_t x = 0; x < pic.width; ++x)
      for (size_t k = 0; k < 3; ++k) pic.rgb[(static_cast<size_t>(y) * pic.width + x) * 3 + k] = line[x * channels + k];
    // The reconstructed row becomes the next row's `previous`; the old buffer is overwritten on
    // the next pass.
    line.swap(previous);
  }
  return pic;
}

}  // namespace test_support
