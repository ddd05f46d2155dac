// Picture sizes read from a JPEG's, PNG's or WebP's header, without
// decoding anything, and the largest picture the device takes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct PixelSize {
  int width = 0, height = 0;
};

// pictureSize reads a picture's size from its header ("jpg", "png",
// "webp"). A JPEG must declare exactly one frame; a WebP must be a still
// picture with its own bitstream, and counts the larger of its canvas and
// its bitstream on each side. Nothing when the header does not tell a size
// a decoder would keep to.
std::optional<PixelSize> pictureSize(std::string_view data, std::string_view ext);

// A picture may be at most 16384 pixels on a side and 100 megapixels;
// pictureTooLarge answers the refusal's sentence for a larger one.
inline constexpr int kMaxPictureSide = 16384;
inline constexpr int64_t kMaxPicturePixels = 100000000;
std::optional<std::string> pictureTooLarge(PixelSize size);

// jpegOrientation is the EXIF orientation of a JPEG (1 to 8; 1 when none).
int jpegOrientation(std::string_view data);

// jpegPictureEnd is the length of a JPEG's first picture, up to and with
// its end marker; what follows (a second picture, trailing bytes) is not
// part of it. The whole length when there is no end marker.
size_t jpegPictureEnd(std::string_view data);

}  // namespace base
