// The update routes: the view, a check, download-and-install, dismissing
// the installer's outcome note.
#include <errno.h>
#include <unistd.h>

#include "app.h"
#include "authhttp.h"
#include "base/files.h"
#include "base/system.h"
#include "httpbody.h"
#include "update.h"
#include "videostart.h"

namespace control {

namespace {

// Builds the software updater from the config and serves the update routes. These are a JSON view
// of the installed, available and staged versions, a POST that starts a check, a POST that starts
// download-and-install, a streamed upload, and a POST that clears the installer's outcome note.
// Every handler dereferences app.softwareUpdates, so wireSoftwareUpdates must run before any route
// serves. The install and upload routes share installRefusal. The view repeats the
// installer-running refusal so that canInstall matches what install would answer. Refusals answer
// 409 with a sentence meant for the owner, and accepted starts answer 202.
void methodNotAllowed(httpd::Response& res, const char* allow) {
  if (allow) res.headers().set("Allow", allow);
  httpError(res, 405, "method not allowed");
}

}  // namespace

void wireSoftwareUpdates(App& app) {
  SoftwareUpdater::Options o;
  o.build = app.cfg.build;
  o.dir = app.cfg.updatesDir();
  o.dataDir = app.cfg.dataDir;
  o.runMarker = app.cfg.updateSupervisedPath();
  o.client.DefaultBase = app.cfg.build.updateBase;
  o.client.keys = update::Keys{app.cfg.build.updateKeys};
  o.client.HTTP.caFile = app.cfg.updateCAFile;
  // These lambdas capture app by reference, so the updater reads the live status and spawns work
  // through the App that owns it.
  o.status = [&app] { return app.status.get(); };
  o.spawn = [&app](std::function<void()> task) { app.spawn(std::move(task)); };
  o.logf = app.logf;
  o.clock = &app.clock;
  // --no-block makes systemctl return once the start is queued, without waiting for the installer
  // to finish.
  o.startInstaller = [] { return systemctlUnits("start", {"--no-block", kInstallerUnit}); };
  // systemctlActive returns a map keyed by unit, and only the installer's entry is read.
  o.installerActive = [] { return base::systemctlActive({kInstallerUnit})[kInstallerUnit]; };
  // A package whose staging stopped half-way is no package.
  if (update::removeOrphan(o.dir)) app.logf("update install: removed a half-staged package");
  // The half-staged package is removed before the updater exists, so the updater never sees it.
  // installRunning is then passed on so that leftovers owned by a live installer are kept.
  app.softwareUpdates = std::make_unique<SoftwareUpdater>(std::move(o));
  recoverInterruptedInstall(app.cfg, app.logf, app.softwareUpdates->installRunning());
}

void registerUpdateRoutes(App& app) {
  // h binds a plain handler function to app and wraps it in guardConfigured, and all five routes
  // go through it.
  auto h = [&app](void (*fn)(App&, httpd::Request&, httpd::Response&)) {
    return guardConfigured(app, [&app, fn](httpd::Request& q, httpd::Response& s) { fn(app, q, s); });
  };
  app.routes.handle("/api/update", h(hUpdate));
  app.routes.handle("/api/update/check", h(hUpdateCheck));
  app.routes.handle("/api/update/install", h(hUpdateInstall));
  // The owner's package streams to its handler as it comes.
  app.routes.handle("/api/update/upload", h(hUpdateUpload).streamsOwnerBodyUpTo(kUpdateUploadLimit));
  app.routes.handle("/api/update/outcome/dismiss", h(hUpdateOutcomeDismiss));
}

void hUpdate(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") return methodNotAllowed(res, nullptr);
  auto& u = *app.softwareUpdates;
  const auto& b = app.cfg.build;
  auto activity = u.activity();
  // A blank or whitespace-only build version shows as "dev"; any other version is shown untrimmed.
  std::string installed = base::trimSpace(b.version).empty() ? "dev" : b.version;
  auto [available, detail] = updateAvailability(b);
  auto [availVersion, availNotes] = u.available();
  auto staged = u.stagedView(update::InstalledVersion(installed));
  // CanInstall judges only the current activity, so the running-installer check below is needed as
  // well.
  auto [canInstall, reason] = update::CanInstall(activity);
  // The same refusal the install and upload routes give.
  if (canInstall && u.installRunning()) {
    canInstall = false;
    reason = kInstallPending;
  }
  // The state snapshot reports whether a check is running, when the last check was, its message
  // and whether the device was offline.
  auto st = u.state();
  std::string outcome = lastInstallOutcome(app.cfg);

  json v = json::object();
  v["installed"] = installed;
  v["available"] = available;
  v["detail"] = detail;
  if (!availVersion.empty()) v["availableVersion"] = availVersion;
  if (!availNotes.empty()) v["availableNotes"] = availNotes;
  v["staged"] = staged.staged;
  if (!staged.summary.empty()) v["summary"] = staged.summary;
  if (!staged.notes.empty()) v["notes"] = staged.notes;
  if (!staged.problem.empty()) v["problem"] = staged.problem;
  v["canInstall"] = canInstall;
  v["reason"] = reason;
  v["autoInstall"] = b.installSupported;
  v["checking"] = st.running;
  if (!st.checkedAt.empty()) v["checkedAt"] = st.checkedAt;
  if (!st.message.empty()) v["message"] = st.message;
  if (st.offline) v["offline"] = true;
  if (!outcome.empty()) v["outcome"] = outcome;
  writeJSON(res, v);
}

void hUpdateCheck(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method != "POST") return methodNotAllowed(res, "POST");
  // A build that cannot use updates is refused before the updater is touched.
  if (auto [ok, why] = updateAvailability(app.cfg.build); !ok) return httpError(res, 409, why);
  auto& u = *app.softwareUpdates;
  if (u.installRunning()) return httpError(res, 409, kInstallPending);
  // start returns false while a check is already running.
  if (!u.start()) return httpError(res, 409, "This Vevaruri is already checking.");
  res.status(202);
}

// installRefusal is the first of the refusals that the install and upload
// routes share, or "".
std::string installRefusal(App& app) {
  // The checks run in order and the first one that fails decides the sentence. For example, a
  // build without install support reports that, even if its keys are also missing.
  const auto& b = app.cfg.build;
  if (!b.installSupported)
    return "This Vevaruri can download and check updates, but this version cannot install them by itself yet. Nothing "
           "has changed.";
  if (!update::Keys{b.updateKeys}.configured()) return kNoKeySentence;
  // InstalledVersion is empty for a build with no release version, which is reported as a
  // development build.
  if (update::InstalledVersion(b.version).empty()) return kDevBuildSentence;
  if (auto [ok, why] = update::CanInstall(app.softwareUpdates->activity()); !ok) return why;
  // An install under way must not have its package replaced.
  if (app.softwareUpdates->installRunning()) return kInstallPending;
  return "";
}

void hUpdateInstall(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method != "POST") return methodNotAllowed(res, "POST");
  if (auto why = installRefusal(app); !why.empty()) return httpError(res, 409, why);
  auto& u = *app.softwareUpdates;
  // Installing needs both an available version from a check and the envelope fetched with it.
  if (u.available().first.empty() || !u.hasEnvelope())
    return httpError(res, 409, "There is no update to install. Check for updates first.");
  // startDownloadInstall fails when another job already holds the updater.
  if (!u.startDownloadInstall()) return httpError(res, 409, kAlreadyWorking);
  res.status(202);
}

void hUpdateOutcomeDismiss(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method != "POST") return methodNotAllowed(res, "POST");
  // ENOENT counts as success, so dismissing a note that is already gone still answers 204.
  if (::unlink(app.cfg.updateHaltedPath().c_str()) != 0 && errno != ENOENT)
    return httpError(res, 500, "the note could not be cleared");
  res.status(204);
}

}  // namespace control
