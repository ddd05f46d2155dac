// dravel_serve: the real control service (development profile) on a
// temporary root and a free loopback port, wired to the stand-in media
// server with its synthetic pilot feed and WebRTC port, for browser checks.
// It prints "captures <dir>" (where a test may put recordings), "media
// <port>" (the stand-in's control API), "medialog <file>" (the stand-in's
// log, for checks that keep it when they fail) and "ready <port>" once both
// answer and runs until SIGTERM, SIGINT
// or the end of its standard input; then it stops both and removes the root.
//
//   dravel_serve [--no-feed] [--keep] [--first-run] [--cards] [--wifi] [--update-service DIR]
//
// --cards puts testing/cards' lsblk, mount and umount first on PATH with
// their state folder under the root, printed as "cards <dir>" (a test writes
// its "lsblk.json" and "cards/<name>/" there; no removable card at first).
// --wifi puts the Wi-Fi stand-in (testing/wifi: "iw", "nmcli", "systemctl",
// "journalctl") first on PATH, playing its field state: the access point
// "Test Field" up on channel 6 and the networks "Home" and "Cafe" around;
// its state and call log are in "<root>/wifi".
//
// It also prints "telemetry <port>" (the CRSF listener's UDP port) and
// "root <path>" (the temporary root) before "ready". The access point's
// settings file names a network (so the owner's configured routes answer;
// --first-run leaves it out, as on a unit fresh from the box) and a stand-in "systemctl" comes first on PATH
// (start succeeds, every unit reads inactive; each call is appended to
// "<root>/systemctl.log"). The clock route never sets this machine's clock:
// the time it would set is written to "<root>/clock-set" (seconds since
// 1970). --update-service DIR points the update client at the stand-in
// update service running in DIR (testing/update/standin.py: its "port" and
// "ca.pem") and takes the signing key slot from "DIR/key.pub". Never
// shipped: the device program fixes its port and paths when it is built.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app.h"
#include "clock.h"
#include "standin.h"
#include "wifi/standin.h"

namespace fs = std::filesystem;

namespace {

int fail(const std::string& what) {
  std::cerr << "dravel_serve: " << what << "\n";
  return 1;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool writeFile(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!(f << text)) return false;
  }
  fs::permissions(p, mode, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  bool feed = true, keep = false, firstRun = false, cards = false, wifi = false;
  fs::path updateService;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--update-service" && i + 1 < argc) {
      updateService = argv[++i];
    } else if (a == "--no-feed") {
      feed = false;
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--first-run") {
      firstRun = true;
    } else if (a == "--cards") {
      cards = true;
    } else if (a == "--wifi") {
      wifi = true;
    } else {
      return fail("usage: dravel_serve [--no-feed] [--keep] [--first-run] [--cards] [--wifi] [--update-service DIR]");
    }
  }

  // Every thread started from here on inherits the blocked signals; one
  // waiter below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/dravel_serve.XXXXXX";
  if (!mkdtemp(tmpl)) return fail("no temporary root");
  const fs::path root = tmpl;
  struct RemoveRoot {
    fs::path p;
    bool keep;
    ~RemoveRoot() {
      std::error_code ec;
      if (!keep) fs::remove_all(p, ec);
    }
  } removeRoot{root, keep};

  // Stand-in systemctl, first on PATH for the service and its children.
  const fs::path bin = root / "bin";
  const std::string systemctl =
      "#!/bin/sh\n"
      "echo \"$*\" >> '" + (root / "systemctl.log").string() + "'\n"
      "case \"$1\" in\n"
      "  is-active) echo inactive; exit 3 ;;\n"
      "esac\n"
      "exit 0\n";
  if (!writeFile(bin / "systemctl", systemctl, fs::perms::owner_all)) return fail("cannot write " + (bin / "systemctl").string());
  const char* oldPath = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + (oldPath ? oldPath : "/usr/bin:/bin")).c_str(), 1);

  auto cfg = base::Config::underRoot(root);
  if (wifi) {
    const fs::path dir = root / "wifi";
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const char* tool : {"iw", "nmcli", "systemctl", "journalctl"}) fs::create_symlink(WIFI_STANDIN, dir / tool, ec);
    const fs::path operstate = cfg.sysRoot / "class" / "net" / "ap0" / "operstate";
    if (ec || !writeFile(dir / "state.json", wifitest::fieldState(operstate.string(), cfg.apChannelPath().string()).dump(1)) ||
        !writeFile(operstate, "up\n"))
      return fail("cannot lay out the Wi-Fi stand-in in " + dir.string());
    setenv("PATH", (dir.string() + ":" + getenv("PATH")).c_str(), 1);
  }
  cfg.build.profile = "development";
  cfg.listenAddr = "127.0.0.1:0";
  cfg.telemetryAddr = "127.0.0.1:0";
  if (!firstRun && !writeFile(cfg.apConfigPath(), "AP_SSID=Test Field\nAP_PSK=12345678\n")) {
    return fail("cannot write the access point settings");
  }

  if (!updateService.empty()) {
    cfg.build.updateKeys = {readFile(updateService / "key.pub"), ""};
    cfg.build.updateBase = "https://127.0.0.1:" + readFile(updateService / "port");
    cfg.updateCAFile = (updateService / "ca.pem").string();
  }
  const fs::path clockSet = root / "clock-set";
  control::setSystemClock = [clockSet](base::WallTime t) -> base::Result<void> {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    if (!writeFile(clockSet, std::to_string(secs) + "\n")) return base::Error("cannot write " + clockSet.string());
    return {};
  };

  // The card tools' stand-in: its mount table stands behind the service's
  // /proc/self/mountinfo.
  const fs::path cardState = root / "cardstate";
  if (cards) {
    if (!writeFile(cardState / "lsblk.json", "{\"blockdevices\":[]}\n") || !writeFile(cardState / "mountinfo", "")) {
      return fail("cannot write the card stand-in's state");
    }
    std::error_code ec;
    fs::create_directories(cardState / "cards", ec);
    fs::create_directories(cardState / "drops-writes", ec);
    fs::create_directories(cfg.procRoot / "self", ec);
    fs::create_symlink(cardState / "mountinfo", cfg.procRoot / "self" / "mountinfo", ec);
    if (ec) return fail("cannot link the card stand-in's mount table: " + ec.message());
    setenv("DRAVEL_CARD_STANDIN", cardState.c_str(), 1);
    setenv("PATH", (std::string(CARD_STANDIN_DIR) + ":" + getenv("PATH")).c_str(), 1);
  }

  mediastandin::Options mo;
  mo.capturesDir = cfg.capturesDir();
  mo.feed = feed;
  mo.whep = true;
  auto media = mediastandin::StandIn::start(mo);
  if (!media) return fail("the stand-in media server did not start: " + media.error().message());
  cfg.mediaApiBase = (*media)->apiBase();
  cfg.rtspBase = (*media)->rtspBase();
  cfg.webrtcTarget = (*media)->whepBase();

  auto app = std::make_unique<control::App>(cfg);
  // The browser checks run beside other suites: a live photo's one-frame
  // grab (a key frame and a frame-rate estimate first) may take far longer
  // than on an idle device, so the pages' own waits decide, not the
  // device's limit.
  app->snapshotLimit = std::chrono::seconds(60);
  if (auto s = app->startBackground(); !s) return fail("start-up failed: " + s.error().message());

  // The stand-in's control port first (tests switch its feed there), then
  // the service's.
  std::cout << "captures " << app->cfg.capturesDir().string() << "\n";
  std::cout << "media " << (*media)->apiPort() << "\n"
            << "medialog " << (*media)->logPath().string() << "\n"
            << "telemetry " << app->telemetryMonitor->Port() << "\n"
            << "root " << root.string() << "\n";
  if (cards) std::cout << "cards " << cardState.string() << "\n";
  std::cout
            << "ready " << app->port() << std::endl;

  // Stop on a signal or when standard input closes, whichever comes first.
  std::thread([] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&stopSignals, &sig);

  app.reset();
  (*media)->stop();
  return 0;
}
