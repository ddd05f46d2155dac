#include "base/picture.h"

#include <algorithm>

#include <fmt/format.h>

namespace base {

namespace {

unsigned u8(std::string_view d, size_t i) { return static_cast<unsigned char>(d[i]); }
unsigned be16(std::string_view d, size_t i) { return (u8(d, i) << 8) | u8(d, i + 1); }
uint32_t be32(std::string_view d, size_t i) { return (be16(d, i) << 16) | be16(d, i + 2); }
unsigned le16(std::string_view d, size_t i) { return u8(d, i) | (u8(d, i + 1) << 8); }
uint32_t le24(std::string_view d, size_t i) { return le16(d, i) | (static_cast<uint32_t>(u8(d, i + 2)) << 16); }
uint32_t le32(std::string_view d, size_t i) { return le16(d, i) | (static_cast<uint32_t>(le16(d, i + 2)) << 16); }

// ---- JPEG

// The EXIF orientation tag inside an APP1 segment's body.
int exifOrientation(std::string_view seg) {
  if (seg.size() < 14 || seg.substr(0, 6) != std::string_view("Exif\0\0", 6)) return 1;
  std::string_view t = seg.substr(6);  // the TIFF header and what follows
  bool little = t.substr(0, 2) == "II";
  if (!little && t.substr(0, 2) != "MM") return 1;
  auto u16 = [&](size_t i) -> unsigned {
    auto a = static_cast<unsigned char>(t[i]), b = static_cast<unsigned char>(t[i + 1]);
    return little ? (b << 8 | a) : (a << 8 | b);
  };
  auto u32 = [&](size_t i) -> uint32_t { return little ? (u16(i + 2) << 16 | u16(i)) : (u16(i) << 16 | u16(i + 2)); };
  if (u16(2) != 42) return 1;
  uint32_t ifd = u32(4);
  if (ifd > t.size() || t.size() - ifd < 2) return 1;
  unsigned count = u16(ifd);
  for (unsigned k = 0; k < count; k++) {
    size_t e = ifd + 2 + 12 * static_cast<size_t>(k);
    if (e + 12 > t.size()) break;
    if (u16(e) == 0x0112 && u16(e + 2) == 3) {
      unsigned v = u16(e + 8);
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

// walkJpeg calls f(marker, body) for each segment of the first picture,
// the ones after a scan header too, until f answers false or the picture
// ends. Between segments it looks for the next marker as decoders do:
// stray bytes, fill bytes, the scan's own data (where a 0xFF is followed
// by a zero) and restart markers are passed over. It answers the length of
// the picture up to and with its end marker, or the data's length when the
// picture has no end marker or f stopped the walk.
template <class F>
size_t walkJpeg(std::string_view d, F f) {
  if (d.size() < 4 || be16(d, 0) != 0xFFD8) return d.size();
  size_t i = 2;
  while (i < d.size()) {
    if (u8(d, i) != 0xFF) {
      i++;
      continue;
    }
    size_t j = i + 1;
    while (j < d.size() && u8(d, j) == 0xFF) j++;  // fill bytes
    if (j >= d.size()) break;
    unsigned m = u8(d, j);
    i = j + 1;
    // A stuffed zero, TEM, a restart marker or a reserved code: no segment.
    if (m < 0xC0 || (m >= 0xD0 && m <= 0xD8)) continue;
    if (m == 0xD9) return i;
    if (i + 2 > d.size()) break;
    size_t len = be16(d, i);
    if (len < 2 || i + len > d.size()) break;
    if (!f(m, d.substr(i + 2, len - 2))) break;
    i += len;
  }
  return d.size();
}

bool isSOF(unsigned m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

std::optional<PixelSize> jpegSize(std::string_view d) {
  // A decoder takes the size of whichever frame header it meets last, so a
  // picture that declares more than one has no size to trust.
  int frames = 0;
  PixelSize s;
  walkJpeg(d, [&](unsigned m, std::string_view body) {
    if (!isSOF(m)) return true;
    frames++;
    if (body.size() >= 5) s = PixelSize{static_cast<int>(be16(body, 3)), static_cast<int>(be16(body, 1))};
    return frames < 2;
  });
  if (frames != 1 || s.width == 0 || s.height == 0) return std::nullopt;
  return s;
}

// ---- WebP

// webpBitstreamSize reads the size in a "VP8 " (lossy) or "VP8L"
// (lossless) chunk's payload.
std::optional<PixelSize> webpBitstreamSize(std::string_view fourcc, std::string_view p) {
  if (fourcc == "VP8 ") {
    // A key frame: 3 bytes of frame tag, the start code, then 14-bit sizes.
    if (p.size() < 10 || (u8(p, 0) & 1) != 0 || p.substr(3, 3) != "\x9d\x01\x2a") return std::nullopt;
    int w = static_cast<int>(le16(p, 6) & 0x3fff), h = static_cast<int>(le16(p, 8) & 0x3fff);
    if (w == 0 || h == 0) return std::nullopt;
    return PixelSize{w, h};
  }
  if (fourcc == "VP8L") {
    if (p.size() < 5 || u8(p, 0) != 0x2f) return std::nullopt;
    uint32_t bits = le32(p, 1);
    return PixelSize{static_cast<int>(bits & 0x3fff) + 1, static_cast<int>((bits >> 14) & 0x3fff) + 1};
  }
  return std::nullopt;
}

// webpSize: the extended header's canvas and the picture's own bitstream
// may each declare a size; the larger of each side counts. An animation
// (its frames have sizes of their own, and the decoder here cannot show
// it) or a file without a bitstream has no size.
std::optional<PixelSize> webpSize(std::string_view d) {
  if (d.size() < 20 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WEBP") return std::nullopt;
  std::optional<PixelSize> canvas;
  size_t at = 12;
  for (int chunks = 0; chunks < 64 && at + 8 <= d.size(); chunks++) {
    std::string_view fourcc = d.substr(at, 4);
    uint32_t len = le32(d, at + 4);
    std::string_view payload = d.substr(at + 8, std::min<size_t>(len, d.size() - at - 8));
    if (fourcc == "ANIM" || fourcc == "ANMF") return std::nullopt;
    if (fourcc == "VP8X") {
      if (payload.size() < 10 || (u8(payload, 0) & 0x02) != 0) return std::nullopt;  // the animation flag
      canvas = PixelSize{static_cast<int>(le24(payload, 4)) + 1, static_cast<int>(le24(payload, 7)) + 1};
    } else if (fourcc == "VP8 " || fourcc == "VP8L") {
      auto s = webpBitstreamSize(fourcc, payload);
      if (!s) return std::nullopt;
      if (canvas) {
        s->width = std::max(s->width, canvas->width);
        s->height = std::max(s->height, canvas->height);
      }
      return s;
    }
    if (len > d.size() - at - 8) break;
    at += 8 + len + (len & 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PixelSize> pictureSize(std::string_view data, std::string_view ext) {
  if (ext == "png") {
    if (data.size() < 24 || data.substr(12, 4) != "IHDR") return std::nullopt;
    uint32_t w = be32(data, 16), h = be32(data, 20);
    if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) return std::nullopt;
    return PixelSize{static_cast<int>(w), static_cast<int>(h)};
  }
  if (ext == "jpg") return jpegSize(data);
  if (ext == "webp") return webpSize(data);
  return std::nullopt;
}

std::optional<std::string> pictureTooLarge(PixelSize s) {
  int64_t pixels = static_cast<int64_t>(s.width) * s.height;
  bool tooMany = pixels > kMaxPicturePixels;
  if (s.width <= kMaxPictureSide && s.height <= kMaxPictureSide && !tooMany) return std::nullopt;
  // Megapixels to one decimal, a whole number without it; a figure that
  // would round to the limit it exceeds reads "more than" the limit.
  int64_t tenths = (pixels + 50000) / 100000;
  std::string mp = tenths % 10 == 0 ? fmt::format("{}", tenths / 10) : fmt::format("{}.{}", tenths / 10, tenths % 10);
  if (tooMany && tenths <= kMaxPicturePixels / 100000) mp = fmt::format("more than {}", kMaxPicturePixels / 1000000);
  return fmt::format("this picture is {}×{} ({} megapixels); the maximum is {} pixels on a side and {} megapixels",
                     s.width, s.height, mp, kMaxPictureSide, kMaxPicturePixels / 1000000);
}

int jpegOrientation(std::string_view data) {
  int o = 1;
  walkJpeg(data, [&](unsigned m, std::string_view body) {
    if (m == 0xE1 && body.substr(0, 4) == "Exif") {
      o = exifOrientation(body);
      return false;
    }
    return true;
  });
  return o;
}

size_t jpegPictureEnd(std::string_view data) {
  return walkJpeg(data, [](unsigned, std::string_view) { return true; });
}

}  // namespace base
