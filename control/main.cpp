// dravel-control: the control service of the Vevaruri.
#include <cstdio>

#include "app.h"
#include "base/log.h"
#include "buildinfo.h"
#include "update.h"

// Builds the device configuration from the build information, then prints the build identity and
// exits 0, returns the update installer's result, or holds stop signals and serves with an App
// until run returns.
int main(int argc, char** argv) {
  auto cfg = control::deviceConfig(control::kBuildInfo);
  switch (control::programMode(argc, argv)) {
    case control::Mode::BuildIdentity: {
      std::string text = control::buildIdentityText(cfg.build);
      std::fwrite(text.data(), 1, text.size(), stdout);
      return 0;
    }
    case control::Mode::InstallUpdate:
      return control::runUpdateInstaller(cfg);
    case control::Mode::Serve:
      break;
  }
  control::holdStopSignals();
  control::App app(cfg);
  return app.run();
}
