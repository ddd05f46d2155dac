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

constexpr const char* kNotFinishedNote =
    "The update did not finish, and the Vevaruri is still running the software it had before. Nothing was lost and "
    "nothing has changed. You can try again from Settings.";

}  // namespace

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
  if (!staged) {
    if (staged.error().code() == update::kErrNotExist)
      log("nothing is staged — there is nothing to install");
    else
      log("the staged package was refused: " + staged.error().message());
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
  auto outcome = [&](const std::string& note) { (void)writeInPlace(cfg.updateHaltedPath(), note + "\n"); };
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
