/*
 * Turns the compiled-in BuildInfo into the Config the program runs with.
 */
#include "buildinfo.h"

namespace control {

base::Config deviceConfig(const BuildInfo& b) {
  base::Config c;
  // A null or empty localRoot or listenAddr leaves the Config's defaults in place; null key and
  // base pointers become empty strings.
  if (b.localRoot && *b.localRoot) c = base::Config::underRoot(b.localRoot);
  c.build.profile = b.profile;
  c.build.version = b.version;
  c.build.date = b.date;
  if (b.listenAddr && *b.listenAddr) c.listenAddr = b.listenAddr;
  c.build.updateKeys = {b.updateKey0 ? b.updateKey0 : "", b.updateKey1 ? b.updateKey1 : ""};
  c.build.updateBase = b.updateBase ? b.updateBase : "";
  return c;
}

}  // namespace control
