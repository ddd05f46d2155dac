// Standby media and picture settings: the standby upload, its serving and
// removal, and the parts the visitor view reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"

namespace control {

// The nine places the standby text may sit.
extern const std::array<std::string_view, 9> standbyTextPositions;

struct Standby {
  std::string mediaType;     // "image", "video" or "" when none
  std::string textPosition;  // one of standbyTextPositions
};

struct Picture {
  int brightness = 0, contrast = 0, saturation = 0;  // -100..100
};

// loadStandby and loadPicture read "config.json" (and the branding folder)
// afresh on every call.
Standby loadStandby(const App& app);
Picture loadPicture(const App& app);

// standbyUploadError is a refusal of a standby upload: the status and the
// sentence the uploader sees (its text).
struct standbyUploadError {
  int status = 500;
  std::string sentence;
  const std::string& message() const { return sentence; }
};

// Picture optimisation: the picture fitted into 1920 by 1920 and
// re-encoded, upright by its EXIF orientation (JPEG); a JPEG stays "jpg",
// PNG and WebP become "png". When ffmpeg fails the bytes stay as they were.
struct OptimizedPicture {
  std::string data, ext;
};
OptimizedPicture optimizePicture(const std::string& data, const std::string& ext);

// pictureSize reads a JPEG's, PNG's or WebP's size from its header
// ("jpg", "png", "webp"), without decoding anything; for a WebP the larger
// of its canvas and its picture on each side.
struct PixelSize {
  int width = 0, height = 0;
};
std::optional<PixelSize> pictureSize(std::string_view data, std::string_view ext);
// A standby picture may be at most 16384 pixels on a side and 100
// megapixels; pictureTooLarge answers the refusal's sentence for a larger
// one.
inline constexpr int kMaxPictureSide = 16384;
inline constexpr int64_t kMaxPicturePixels = 100000000;
std::optional<std::string> pictureTooLarge(PixelSize size);
// jpegOrientation is the EXIF orientation of a JPEG (1 to 8; 1 when none).
int jpegOrientation(std::string_view data);

// standbyRemuxArgs is the ffmpeg command line that copies a video's
// picture stream into the container ("mp4" or "webm"), dropping audio and
// metadata; the input is read only as inKind (detectMediaKind's extension).
std::vector<std::string> standbyRemuxArgs(const std::string& in, const std::string& inKind, const std::string& out,
                                          const std::string& container);

// refreshStandbyOutputs asks the HDMI output unit to pick up a change.
void refreshStandbyOutputs(App& app);

// Routes "/api/standby/media" and "/api/standby/poster".
void hStandbyMedia(App& app, httpd::Request& req, httpd::Response& res);
void hStandbyPoster(App& app, httpd::Request& req, httpd::Response& res);
void registerStandbyRoutes(App& app);

}  // namespace control
