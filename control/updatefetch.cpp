// softwareUpdates: checking the update service, downloading and staging a
// release, and handing it to the installer unit.
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "base/system.h"
#include "update.h"

namespace control {

const char* const kNoKeySentence =
    "This Vevaruri cannot receive software updates yet. This build carries no publisher key, so it would refuse every "
    "package it was offered — including a genuine one. That is deliberate: a device that accepts unsigned software is "
    "a device anyone can take over.";
const char* const kNoSourceSentence =
    "This Vevaruri can check that a package is genuinely ours, but there is nowhere yet for it to fetch one from. "
    "Nothing is downloaded automatically.";
const char* const kDevBuildSentence =
    "This Vevaruri is running a development build rather than a released version, so it cannot tell whether an update "
    "would be newer than what it already has. Updates are only offered on released software.";
const char* const kAlreadyWorking = "This Vevaruri is already working on an update.";
const char* const kInstallPending =
    "This Vevaruri is installing an update right now. Wait until it has finished and the page has reconnected.";
const char* const kInstallStranded =
    "No update is installing, but an earlier install stopped part-way and left its marker on this Vevaruri, so it "
    "will not start another one. Restarting the Vevaruri clears the marker; then you can try again.";
const char* const kNotFinishedNote =
    "The update did not finish, and the Vevaruri is still running the software it had before. Nothing was lost and "
    "nothing has changed. You can try again from Settings.";

namespace {

bool liveOrConnecting(const json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("state");
  // Returns true only for a JSON object whose "state" member is a string equal to "live" or
  // "connecting". Arrays, null, a missing "state" or a non-string "state" all give false.
  return it != v.end() && it->is_string() && (*it == "live" || *it == "connecting");
}

}  // namespace

// The checks run in a fixed order (key, then source, then version), and the first one that fails
// decides the sentence. So a development build that also has no key reports the key sentence. An
// update base made only of whitespace counts as empty.
std::pair<bool, std::string> updateAvailability(const base::BuildIdentity& b) {
  if (!update::Keys{b.updateKeys}.configured()) return {false, kNoKeySentence};
  if (base::trimSpace(b.updateBase).empty()) return {false, kNoSourceSentence};
  if (update::InstalledVersion(b.version).empty()) return {false, kDevBuildSentence};
  return {true, "This Vevaruri can receive software updates."};
}

// Returns the sentence to show and a flag saying the failure came from having no internet. Only
// kErrOffline sets the flag. kErrNoUpdate also arrives here as an error and becomes the up-to-date
// sentence. Any code not listed falls through to the generic sentence after the switch.
std::pair<std::string, bool> checkFailureMessage(const base::Error& e) {
  switch (e.code()) {
    case update::kErrNoUpdate: return {"This Vevaruri is up to date. There is nothing newer to install.", false};
    case update::kErrOffline:
      return {"This Vevaruri could not reach the internet, so it could not check. That is normal out in a field — it "
              "makes its own Wi-Fi and does not need anyone else's. To check for updates, first join a network that "
              "has internet on the Network page, then try again.",
              true};
    case update::kErrNoAnswer:
      return {"This Vevaruri reached the update service, but the service never answered, so it could not check. "
              "Nothing was downloaded, and nothing has changed. Try again in a few minutes.",
              false};
    case update::kErrNoSource: return {kNoSourceSentence, false};
    case update::kErrNotRelease: return {kDevBuildSentence, false};
    case update::kErrNoKey: return {kNoKeySentence, false};
    case update::kErrBadSignature:
      return {"What this Vevaruri was offered was not signed by Dravel, so it was refused. Nothing was downloaded. If "
              "this keeps happening on the same network, try a different one.",
              false};
  }
  return {"This Vevaruri could not check for updates just now. Nothing was downloaded, and nothing has changed. Try "
          "again in a few minutes.",
          false};
}

// Same shape as checkFailureMessage. A digest mismatch and a bad signature share one sentence, and
// any other code gets the generic sentence.
std::pair<std::string, bool> downloadFailureMessage(const base::Error& e) {
  switch (e.code()) {
    case update::kErrOffline:
      return {"The download stopped because this Vevaruri lost its connection to the internet. Nothing was installed "
              "and nothing has changed. Try again when the connection is steady.",
              true};
    case update::kErrNoAnswer:
      return {"The update service stopped answering, so the download did not finish. Nothing was installed and "
              "nothing has changed. Try again in a few minutes.",
              false};
    case update::kErrDigestMismatch:
    case update::kErrBadSignature:
      return {"The update that arrived did not match what was signed, so it was thrown away. Nothing was installed. "
              "This is usually a network problem rather than a fault with your Vevaruri — try again.",
              false};
  }
  return {"The update could not be downloaded. Nothing was installed and nothing has changed. Try again in a few "
          "minutes.",
          false};
}

// Trims the input, then decodes UTF-8 by hand. It drops C0 and C1 control characters except
// newline and writes U+FFFD for each byte that does not start a valid sequence. It stops once the
// output reaches limit bytes. The limit is tested before each character, so the output can run up
// to three bytes past it. The final trim removes spaces left exposed by dropped controls or by
// truncation.
std::string plainText(std::string_view text, size_t limit) {
  std::string in = base::trimSpace(text);
  std::string out;
  size_t i = 0;
  while (i < in.size() && out.size() < limit) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The defaults mean that any byte that fails to decode advances by exactly one byte, so
    // decoding picks up again at the very next byte.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      // The lead byte gives the sequence length: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4. A
      // stray continuation byte (10xxxxxx) or any byte from 0xF8 up gives 0 and is replaced.
      size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      // A multi-byte sequence cut off by the end of the input is not decoded; its lead byte is
      // replaced.
      if (need && i + need <= in.size()) {
        uint32_t v = c & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          unsigned char cc = static_cast<unsigned char>(in[i + k]);
          if ((cc & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (cc & 0x3F);
        }
        // The minimum for each length rejects overlong encodings. For example, C0 80 decodes to 0,
        // which is below 0x80, so each of its two bytes becomes U+FFFD. Values above 0x10FFFF (for
        // example F4 90 80 80, which decodes to 0x110000) and UTF-16 surrogate values are rejected
        // the same way.
        static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && v >= minimum[need] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    i += len;
    // This covers C0 (below 0x20), DEL and C1 (0x80–0x9F). Tab and carriage return are dropped as
    // well. A C1 character arrives as two bytes (C2 80 to C2 9F) and is dropped as a whole.
    bool control = cp <= 0xFF && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F));
    if (control && cp != '\n') continue;
    // A real U+FFFD in the input decodes with len 3 and is copied as is. Only an invalid single
    // byte gets the replacement bytes written here.
    if (cp == 0xFFFD && len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      // i has already moved past the character, so i - len is where it started. Copying the
      // original bytes keeps valid text byte-for-byte.
      out.append(in, i - len, len);
    }
  }
  return base::trimSpace(out);
}

// Strips "update:" only when the message starts with it (rfind at position 0), trims, and
// capitalises the first byte. For example, "update: bad manifest" becomes "Bad manifest". A
// message that is empty after this gets the fallback sentence.
std::string ownerMessage(const base::Error& e) {
  std::string m = e.message();
  if (m.rfind("update:", 0) == 0) m = m.substr(7);
  m = base::trimSpace(m);
  if (m.empty()) return "A staged update could not be read.";
  m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

// Only these two codes get fixed wording; every other error passes its own message through
// unchanged.
std::string uploadRefusal(const base::Error& e) {
  if (e.code() == release::kErrNotUpdateFile)
    return "That is not a Dravel update file. The one you want was produced by signing a release and its name ends "
           "in .dravelupdate.";
  if (e.code() == update::kErrNoKey)
    return "This Vevaruri has no publisher key, so it cannot check that an update is genuine and will not install "
           "one.";
  return e.message();
}

// A missing or unreadable note gives an empty string. Otherwise the note is cleaned by plainText
// and capped at 800 bytes.
std::string lastInstallOutcome(const base::Config& cfg) {
  auto text = base::readFile(cfg.updateHaltedPath());
  return text ? plainText(*text, 800) : "";
}

// Restreaming becomes true if any element of the restream array is live or connecting. A non-array
// restream leaves Restreaming at its default.
update::Activity activityOf(const Status& s) {
  update::Activity a;
  a.RecordingActive = s.recording.active;
  a.Broadcasting = liveOrConnecting(s.broadcast);
  if (s.restream.is_array())
    for (const auto& r : s.restream) a.Restreaming = a.Restreaming || liveOrConnecting(r);
  a.DroneOnline = s.stream.online;
  a.Viewers = s.stream.readers;
  return a;
}

SoftwareUpdater::SoftwareUpdater(Options o) : o_(std::move(o)) {}

// These are the version and notes from the last check that found a release. A check that finds
// none clears both.
std::pair<std::string, std::string> SoftwareUpdater::available() const {
  std::lock_guard lock(mu_);
  return {availVersion_, availNotes_};
}

// checkedAt stays unset while finished_ still equals the default WallTime, that is, before any
// operation has finished.
SoftwareUpdater::State SoftwareUpdater::state() const {
  std::lock_guard lock(mu_);
  State s;
  s.running = running_;
  if (finished_ != base::WallTime{}) s.checkedAt = base::rfc3339UTC(finished_);
  s.message = message_;
  s.offline = offline_;
  return s;
}

// Claims the single running slot under mu_, so checks, downloads and uploads never overlap. It
// returns false while one is already running. running_ is cleared only by finish or one of the
// finishCheck functions, so every caller that gets true must end with one of them.
bool SoftwareUpdater::beginUpload() {
  std::lock_guard lock(mu_);
  if (running_) return false;
  running_ = true;
  message_.clear();
  offline_ = false;
  return true;
}

// run always ends in finishCheckEmpty or finishCheckFound, and that releases the slot claimed
// here.
bool SoftwareUpdater::start() {
  if (!beginUpload()) return false;
  o_.spawn([this] { run(); });
  return true;
}

bool SoftwareUpdater::hasEnvelope() const {
  std::lock_guard lock(mu_);
  return availEnv_.has_value();
}

// The envelope is copied under the same lock that claims the slot. A later check that replaces
// availEnv_ therefore cannot change what this download uses. It fails if an operation is running
// or if no check has found a release.
bool SoftwareUpdater::startDownloadInstall() {
  update::Envelope env;
  {
    std::lock_guard lock(mu_);
    if (running_ || !availEnv_) return false;
    running_ = true;
    message_.clear();
    offline_ = false;
    env = *availEnv_;
  }
  // The lambda is mutable so that the captured envelope can be moved on into runDownloadInstall.
  o_.spawn([this, env = std::move(env)]() mutable { runDownloadInstall(std::move(env)); });
  return true;
}

// Leaves the available version, notes and envelope alone, so a failed or finished download keeps
// the offer in place.
void SoftwareUpdater::finish(const std::string& message, bool offline) {
  std::lock_guard lock(mu_);
  running_ = false;
  finished_ = o_.clock->now();
  message_ = message;
  offline_ = offline;
}

// Clearing the envelope makes hasEnvelope false, so startDownloadInstall refuses until a later
// check finds a release.
void SoftwareUpdater::finishCheckEmpty(const std::string& message, bool offline) {
  std::lock_guard lock(mu_);
  running_ = false;
  finished_ = o_.clock->now();
  message_ = message;
  offline_ = offline;
  availVersion_.clear();
  availNotes_.clear();
  availEnv_.reset();
}

void SoftwareUpdater::finishCheckFound(const update::Manifest& m, const update::Envelope& env,
                                       const std::string& message) {
  std::lock_guard lock(mu_);
  running_ = false;
  finished_ = o_.clock->now();
  message_ = message;
  offline_ = false;
  availVersion_ = m.version;
  // Notes come from the service, so they are cleaned and capped at 600 bytes before they are
  // stored.
  availNotes_ = plainText(m.notes, 600);
  availEnv_ = env;
}

// The callback is copied under the lock and called outside it, so it runs without mu_ held. An
// unset callback yields a default Status.
Status SoftwareUpdater::liveStatus() const {
  std::function<Status()> f;
  {
    std::lock_guard lock(mu_);
    f = o_.status;
  }
  return f ? f() : Status{};
}

void SoftwareUpdater::setStatus(std::function<Status()> f) {
  std::lock_guard lock(mu_);
  o_.status = std::move(f);
}

// Only the clock's address is stored, so the clock must outlive the updater.
void SoftwareUpdater::setClock(const base::Clock& c) {
  std::lock_guard lock(mu_);
  o_.clock = &c;
}

// The status is read fresh on each call, so each CanInstall check sees the activity at that
// moment.
update::Activity SoftwareUpdater::activity() const { return activityOf(liveStatus()); }

// The key combines device, inode, size and modification time. Replacing, rewriting or resizing the
// file changes the key, and a missing file gives nullopt. installHold compares these keys to tell
// whether a new outcome note appeared.
std::optional<SoftwareUpdater::FileKey> SoftwareUpdater::keyOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileKey{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

base::Result<void> SoftwareUpdater::handOver() {
  // The note as it is before the installer can write one.
  auto before = keyOf(o_.dataDir / "update-halted");
  {
    std::lock_guard lock(mu_);
    // The record is stored before the installer starts, so the note snapshot cannot include
    // anything the installer writes. The start time uses the monotonic clock so that wall-clock
    // changes cannot affect the timeout.
    handOver_ = HandOver{before, o_.clock->mono(), false};
  }
  auto s = o_.startInstaller();
  // If the installer did not start, the record is dropped, and installHold falls back to the
  // marker and the unit state alone.
  if (!s) {
    std::lock_guard lock(mu_);
    handOver_.reset();
  }
  return s;
}

// Hold::none maps to an empty string.
const char* SoftwareUpdater::installHoldSentence(Hold h) {
  switch (h) {
    case Hold::installing: return kInstallPending;
    case Hold::stranded: return kInstallStranded;
    case Hold::none: break;
  }
  return "";
}

// Without a hand-over record, the result is installing when the unit is active, stranded when only
// the marker exists, and none otherwise. With a record, it also decides when the hand-over has
// ended and leaves an outcome note if the installer wrote none.
SoftwareUpdater::Hold SoftwareUpdater::installHold() {
  auto markerThere = [&] {
    std::error_code ec;
    return !o_.runMarker.empty() && std::filesystem::exists(o_.runMarker, ec);
  };
  // The marker is looked at on both sides of the unit's state: an
  // installer removes it before its unit ends, so a marker there before
  // and after an inactive unit is one that nobody will remove.
  bool marker = markerThere();
  // A missing installerActive callback counts as inactive.
  bool active = o_.installerActive && o_.installerActive();
  if (marker && !active) marker = markerThere();
  auto note = keyOf(o_.dataDir / "update-halted");
  bool timedOut = false;
  {
    std::lock_guard lock(mu_);
    Hold now = active ? Hold::installing : marker ? Hold::stranded : Hold::none;
    if (!handOver_) return now;
    if (active) {
      // Marking the unit as seen means that once it turns inactive, the hand-over is judged
      // finished rather than not yet started.
      handOver_->seen = true;
      return Hold::installing;
    }
    // A note counts as new when one exists now and its key differs from the snapshot, including
    // when there was no note before.
    bool noted = note && note != handOver_->noteBefore;
    // Started, not yet seen: the unit may not have begun, for a while.
    timedOut = !noted && !handOver_->seen && !marker && o_.clock->mono() - handOver_->started >= kHandOverBound;
    // Nothing has been observed yet and the bound has not passed, so the state is still reported
    // as installing.
    if (!noted && !handOver_->seen && !marker && !timedOut) return Hold::installing;
    handOver_.reset();
    // "Installing now" is no longer true; the note says what happened.
    message_.clear();
    // The installer left its own note, so nothing is logged or written; because the unit is
    // inactive here, the result is stranded or none.
    if (noted) return now;
  }
  // The installer ended without a word (it was killed, or it never ran):
  // this process still runs, so the program was never swapped.
  if (timedOut)
    o_.logf("update install: {} did not run within {}s of the hand-over; nothing was installed", kInstallerUnit,
            std::chrono::duration_cast<std::chrono::seconds>(kHandOverBound).count());
  else
    o_.logf("update install: {} ended without finishing the install", kInstallerUnit);
  // Reached when the unit was seen and then ended, when the marker remains, or on timeout, in each
  // case with no new note. The note is written for lastInstallOutcome to read, and a failure to
  // write it is only logged.
  if (auto w = update::writeStaged(o_.dataDir / "update-halted", std::string(kNotFinishedNote) + "\n"); !w)
    o_.logf("update install: could not leave the outcome note: {}", w.error().message());
  return marker ? Hold::stranded : Hold::none;
}

void SoftwareUpdater::run() {
  std::string inst = installed();
  // A development build ends as an empty check without contacting the update service.
  if (inst.empty()) return finishCheckEmpty(kDevBuildSentence, false);
  auto r = o_.client.Check(kCheckDeadline, inst);
  if (!r) {
    auto [sentence, offline] = checkFailureMessage(r.error());
    return finishCheckEmpty(sentence, offline);
  }
  finishCheckFound(r->first, r->second,
                   fmt::format("Version {} is available. Read what has changed below, then download and install when "
                               "nobody is flying.",
                               r->first.version));
}

void SoftwareUpdater::runDownloadInstall(update::Envelope env) {
  std::string inst = installed();
  // Activity is checked before the download, so nothing is fetched while someone is flying.
  if (auto [ok, why] = update::CanInstall(activity()); !ok)
    return finish("Not installed — " + why + " Nothing was downloaded; try again when nobody is flying.", false);
  auto m = o_.client.Download(kDownloadDeadline, env, o_.dir, inst);
  if (!m) {
    auto [sentence, offline] = downloadFailureMessage(m.error());
    return finish(sentence, offline);
  }
  // Activity is checked again because the download takes time and activity may have started
  // meanwhile.
  if (auto [ok, why] = update::CanInstall(activity()); !ok)
    return finish("The update downloaded and checked out, but this Vevaruri became busy before it could install: " +
                      why + " Nothing changed — press Download & install again when nobody is flying.",
                  false);
  if (auto s = handOver(); !s) {
    o_.logf("update install: could not start {}: {}", kInstallerUnit, s.error().message());
    return finish("This Vevaruri downloaded the update but could not start the installer, so nothing has changed.",
                  false);
  }
  o_.logf("update install: {} handed to {} by an admin request", m->Describe(), kInstallerUnit);
  // From here on, installHold reports progress through the hand-over record that handOver stored.
  finish(fmt::format("Version {} is installing now — about half a minute, and your Wi-Fi stays up the whole time. "
                     "This page will reconnect on its own when it is done.",
                     m->version),
         false);
}

// The result is cached against the stat keys of the three staged files and the installed version.
// It is rebuilt only when a file appears, disappears or changes, or when the version differs. The
// stat calls run before viewMu_ is taken.
SoftwareUpdater::StagedView SoftwareUpdater::stagedView(const std::string& inst) {
  auto p = update::stagedPaths(o_.dir);
  std::vector<std::optional<FileKey>> key;
  // The fixed order pkg, sig, manifest lets the cached key vectors compare element by element.
  for (const auto& f : {p.pkg, p.sig, p.manifest}) key.push_back(keyOf(f));
  std::lock_guard lock(viewMu_);
  if (viewKey_ && *viewKey_ == key && viewInstalled_ == inst) return view_;
  StagedView v;
  auto m = update::StagedManifest(keys(), o_.dir, inst);
  if (m) {
    v.staged = true;
    v.summary = m->Describe();
    v.notes = plainText(m->notes, 600);
  } else if (m.error().code() != update::kErrNotExist) {
    v.problem = ownerMessage(m.error());
  }
  viewKey_ = std::move(key);
  viewInstalled_ = inst;
  view_ = v;
  return v;
}

}  // namespace control
