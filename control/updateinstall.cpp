// "dravel-control -install-update": checks the staged package once more,
// leaves notes for the device's start guard, swaps the program file around
// a stop and start of the control service, and tells the owner how it went.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/files.h"
#include "base/text.h"
#include "update.h"

namespace control {

namespace {

// writeInPlace creates or truncates path (0644) in a directory created
// (0755) when missing, and writes text.
base::Result<void> writeInPlace(const std::filesystem::path& path, const std::string& text) {
  ::mkdir(path.parent_path().c_str(), 0755);
  return update::writeStaged(path, text);
}

// notStarted is the outcome of an installer that stopped before it touched
// the program.
std::string notStarted(const std::string& why) {
  return "The update did not start: " + why +
         " The Vevaruri is still running the software it had before, and nothing has changed. You can try again "
         "from Settings.";
}

// pendingVersion is the VERSION line of "update-pending", or "".
std::string pendingVersion(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.rfind("VERSION=", 0) == 0) return plainText(line.substr(8), 64);
    start = end + 1;
  }
  return "";
}

}  // namespace

base::Result<void> writeUpdateOutcome(const base::Config& cfg, const std::string& note) {
  return writeInPlace(cfg.updateHaltedPath(), note + "\n");
}

void recoverInterruptedInstall(const base::Config& cfg, const base::Logger& logf, bool installRunning) {
  auto removeLeftover = [&](const std::filesystem::path& p, const char* tag, const char* what) {
    if (::unlink(p.c_str()) == 0)
      logf("{}removed {} left by an interrupted {}", tag, p.string(), what);
    else if (errno != ENOENT)
      logf("{}could not remove {} left by an interrupted {}: {}", tag, p.string(), what, std::strerror(errno));
  };
  // No upload or download runs before this process serves.
  removeLeftover(cfg.updatesDir() / "upload.part", "update upload: ", "upload");
  removeLeftover(cfg.updatesDir() / "download.part", "update install: ", "download");
  // A running installer owns the rest (this may be the new program it
  // is waiting for).
  if (installRunning) return;
  for (const char* half : {".new.tmp", ".prev.tmp"}) {
    auto p = cfg.programPath();
    p += half;
    removeLeftover(p, "update install: ", "install");
  }

  auto pending = base::readFileIfExists(cfg.updatePendingPath());
  if (!pending || !pending->has_value()) return;
  std::string version = pendingVersion(**pending);
  std::string running = update::InstalledVersion(cfg.build.version);
  // The swap was done and this is the new program on trial: the marker is
  // the start guard's record of it, the only way it can undo the install.
  if (!running.empty() && update::InstalledVersion(version) == running) {
    logf("update install: version {} is on trial; its pending marker stays for the start guard", running);
    return;
  }
  if (::unlink(cfg.updatePendingPath().c_str()) != 0 && errno != ENOENT) {
    logf("update install: could not clear the pending marker of an install that did not finish: {}",
         std::strerror(errno));
    return;
  }
  logf("update install: the install of {} did not finish; {} is running", version.empty() ? "an update" : version,
       running.empty() ? "a development build" : running);
  std::string note = (version.empty() ? "The last update" : "The update to version " + version) +
                     " did not finish. This Vevaruri is running " +
                     (running.empty() ? "a development build" : "version " + running) +
                     ". Your recordings, settings and Wi-Fi are untouched. You can try again from Settings.";
  if (auto w = writeUpdateOutcome(cfg, note); !w)
    logf("update install: could not leave the outcome note: {}", w.error().message());
}

int runUpdateInstaller(const base::Config& cfg, const InstallerOptions& opts) {
  // 1.
  auto log = [&](const std::string& m) { opts.logf.line("update-install: " + m); };
  // 2.
  std::string installed = update::InstalledVersion(cfg.build.version);
  if (installed.empty()) {
    log("this build carries no release version, so it cannot judge whether a package is newer — refusing");
    return 1;
  }
  // 3, 4. The package is verified from the descriptor it will be copied
  // from, and copied from it (checked again while written).
  update::Keys keys{cfg.build.updateKeys};
  auto staged = update::OpenStaged(keys, cfg.updatesDir(), installed);
  // From here on the owner is told how every attempt ended.
  auto outcome = [&](const std::string& note) { (void)writeUpdateOutcome(cfg, note); };
  if (!staged) {
    if (staged.error().code() == update::kErrNotExist) {
      log("nothing is staged — there is nothing to install");
      outcome(notStarted("the package to install was no longer on this Vevaruri."));
    } else {
      log("the staged package was refused: " + staged.error().message());
      std::string why = ownerMessage(staged.error());
      if (!why.ends_with(".")) why += ".";
      outcome(notStarted("the package to install did not pass its checks. " + why));
    }
    return 1;
  }
  const update::Manifest& m = staged->manifest;
  // 5.
  log("installing " + m.Describe());
  // 6.
  ::mkdir(cfg.dataDir.c_str(), 0755);
  if (auto w = base::writeFileDurable(cfg.updatePendingPath(), "VERSION=" + m.version + "\nSTARTS=0\n", 0644); !w) {
    log("could not record the update attempt: " + w.error().message() +
        " — refusing to start one that could not be undone");
    outcome(notStarted("this Vevaruri could not write down that an update was under way, and it never installs one "
                       "it could not undo."));
    return 1;
  }
  // 7.
  auto supervised = cfg.updateSupervisedPath();
  struct Unmark {
    std::filesystem::path p;
    ~Unmark() { ::unlink(p.c_str()); }
  } unmark{supervised};
  if (auto w = writeInPlace(supervised, base::rfc3339UTC(base::WallClock::now()) + "\n"); !w)
    log("could not mark this install as supervised (" + w.error().message() +
        ") — carrying on; the guard will simply be quicker to roll back");
  // 8.
  serviceRunner own;
  own.unit = kControlUnit;
  own.listenAddr = cfg.listenAddr;
  update::Runner& runner = opts.runner ? *opts.runner : own;
  release::FdReader payload(staged->pkg.fd());
  update::ApplyOptions ao;
  ao.want = &m;
  ao.syncFailed = [&](const base::Error& e) { log(e.message() + " — starting the new version anyway"); };
  auto applied = update::Apply(cfg.programPath(), payload, runner, ao);

  // A roll-back that did not bring the old program back leaves the device
  // in an unknown state: "update-pending" stays for the start guard.
  bool unknown = !applied && (applied.error().code() == update::kErrNoPrevious ||
                              applied.error().code() == update::kErrRollbackFailed);
  // 9.
  if (!unknown && ::unlink(cfg.updatePendingPath().c_str()) != 0 && errno != ENOENT)
    log(std::string("could not clear the pending marker: ") + std::strerror(errno));
  if (!applied) {
    if (applied.error().code() == update::kErrRolledBack) {
      // 10.
      log(applied.error().message());
      outcome("The Vevaruri went back to the software it had before.\n\nVersion " + m.version +
              " was installed but did not start working properly, so the Vevaruri put the previous version back by "
              "itself. That version is running now and everything works exactly as it did before.\n\nNothing you "
              "need to do. Your recordings, settings and Wi-Fi are untouched.");
    } else if (unknown) {
      log("the update failed and the previous version could not be brought back: " + applied.error().message());
      outcome("The update did not finish, and the Vevaruri may not be working properly.\n\nVersion " + m.version +
              " did not start working properly, and the software it had before could not be put back by itself. "
              "Your recordings, settings and Wi-Fi are untouched. Restart the Vevaruri; if it still does not work, "
              "it needs its software reinstalled.");
    } else {
      // 11.
      log("the update did not complete: " + applied.error().message());
      outcome(kNotFinishedNote);
    }
    return 1;
  }
  // 12.
  log("version " + m.version + " is installed and serving");
  if (auto c = update::ClearStaged(cfg.updatesDir()); !c)
    log("installed, but the staged package could not be tidied away: " + c.error().message());
  std::string was = base::trimSpace(cfg.build.version);
  std::string note = "Updated successfully.\n\nThis Vevaruri was running " + (was.empty() ? "an earlier version" : was) +
                     " and is now running " + m.version + ".";
  if (std::string notes = base::trimSpace(m.notes); !notes.empty()) note += "\n\nWhat changed: " + notes;
  outcome(note);
  return 0;
}

}  // namespace control
