// Values fixed when dravel-control is built; the two build profiles differ
// only in the generated source that defines kBuildInfo.
#pragma once

#include "base/config.h"

namespace control {

struct BuildInfo {
  const char* profile;
  const char* version;
  const char* date;
  const char* localRoot;   // "" on the device
  const char* listenAddr;  // ":80" on the device
  // Signed updates: the key slots and the update service's base address
  // ("" each unless given when the build is configured).
  const char* updateKey0 = "";
  const char* updateKey1 = "";
  const char* updateBase = "";
};

extern const BuildInfo kBuildInfo;

// deviceConfig is the Config the program runs with.
base::Config deviceConfig(const BuildInfo& b);

}  // namespace control
