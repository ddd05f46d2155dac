// Standby media and picture settings: the parts the visitor view reads.
#pragma once

#include <array>
#include <string>
#include <string_view>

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

}  // namespace control
