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
#include "base/picture.h"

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

// Picture sizes come from the header (base/picture.h).
using base::jpegOrientation;
using base::kMaxPictureSide;
using base::kMaxPicturePixels;
using base::pictureSize;
using base::pictureTooLarge;
using base::PixelSize;

// checkPictureHeader refuses a picture before anything decodes it: one
// whose header tells no size a decoder would keep to, and one larger than
// the limits.
std::optional<standbyUploadError> checkPictureHeader(std::string_view data, std::string_view ext);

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
