/*
 * Builds a Config whose roots all sit under one folder; paths not set there, such as the fonts,
 * keep their device defaults.
 */
#include "base/config.h"

namespace base {

Config Config::underRoot(const fs::path& root) {
  Config c;
  c.dataDir = root / "data";
  c.runDir = root / "run";
  c.optDir = root / "opt";
  c.sysRoot = root / "sys";
  c.procRoot = root / "proc";
  c.devRoot = root / "dev";
  c.timesyncClockFile = root / "timesync" / "clock";
  c.timesyncSyncedFile = root / "timesync" / "synchronized";
  return c;
}

}  // namespace base
