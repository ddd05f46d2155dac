// Removable cards: listing them for the pilot and writing a delivery onto
// one.
#include "cardwrite.h"

#include <fcntl.h>
#include <zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "flightlog/flightlog.h"
#include "authhttp.h"
#include "clipbundle.h"
#include "fileanswer.h"
#include "httpbody.h"

namespace control {

// Refusal text given when a write already holds the card lock; both the listing and the write
// route send it with status 409.
const char* const kCardBusy = "Another card is being written — wait for it to finish.";

namespace {

// kMiB sizes the safety margin and turns byte counts into the whole MB shown in the free-space
// refusal; kGiB turns free bytes into the fractional GB shown in the listing.
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kSafetyMargin = 50 * kMiB;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// CardLockHold releases the card lock when it goes.
struct CardLockHold {
  // Null means nothing was taken, so the destructor does nothing.
  CardLock* lock = nullptr;
  ~CardLockHold() {
    if (lock) lock->release();
  }
};

// unescapeMountField undoes the octal escapes of /proc/self/mountinfo
// ("\040" for a space).
std::string unescapeMountField(std::string_view s) {
  // Each backslash followed by a digit and two more characters is read as three octal digits, so
  // "a\040b" becomes "a b"; any other character is copied as it is.
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 3)), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// A Listing holder makes every other taker wait until it releases; a Writing holder makes a taker
// fail at once. So two listings run one after another, a write waits behind a listing, and
// anything arriving during a write gets false.
bool CardLock::take(Kind k) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return held_ != Kind::Listing; });
  if (held_ == Kind::Writing) return false;
  held_ = k;
  return true;
}

// The notify happens after the mutex is dropped so woken waiters can take it at once; all waiters
// wake because each must re-check whether a write took over.
void CardLock::release() {
  {
    std::lock_guard lock(mu_);
    held_ = Kind::Idle;
  }
  cv_.notify_all();
}

// Each card is mounted under its own id beneath this folder; everything under it is treated as
// this program's mount when stale mounts are cleared.
fs::path cardMountRoot(const base::Config& cfg) { return cfg.runDir / "cards"; }
fs::path cardFilesPath(const base::Config& cfg) { return cfg.dataDir / "card-files.json"; }

// Calling it again does nothing. The lambdas keep a reference to app, so app must outlive the
// cards state; pathState is what the recording gate asks when recording is switched on.
void initCards(App& app) {
  if (app.cards) return;
  app.cards = std::make_unique<Cards>();
  app.cards->tools = post::systemCardTools(app.cfg.sysRoot);
  app.cards->pathState = [&app] { return mtxGet(app.cfg); };
  app.cards->probe = ffprobeCardVideo;
  app.cards->anchorStore = post::Store::OpenStore(app.cfg.anchorsPath());
  app.deliverableFor = [&app](const clips::Clip& c) { return deliverableFor(app, c); };
}

// Mounts under the card root are left from an earlier run or an interrupted request. It runs only
// while the card lock is held, before listing or writing, so no live mount of this program is
// removed; a missing mountinfo leaves everything as it is.
void unmountStaleCardMounts(App& app) {
  auto text = base::readFileIfExists(app.cfg.procRoot / "self" / "mountinfo");
  if (!text || !text->has_value()) return;
  // The trailing slash keeps a sibling folder whose name merely starts with "cards" from matching.
  std::string root = cardMountRoot(app.cfg).string() + "/";
  std::vector<std::string> stale;
  std::istringstream in(**text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f[5];
    // The fifth field of a mountinfo line is the mount point; a shorter line leaves it empty, and
    // it then never matches the root.
    for (auto& x : f) fields >> x;
    std::string mp = unescapeMountField(f[4]);
    if (mp.rfind(root, 0) == 0) stale.push_back(mp);
  }
  // The deepest first, in case something was mounted inside a card.
  std::sort(stale.rbegin(), stale.rend());
  for (const auto& mp : stale) {
    if (auto u = app.cards->tools.unmountCard(mp); !u)
      app.logf("cards: could not unmount {} left from before: {}", mp, u.error().message());
    else
      app.logf("cards: unmounted {} left from before", mp);
  }
}

// The filesystem UUID is preferred; without one the label and the size truncated to whole GB stand
// in, so label "CAM" at 63.9 GB gives "CAM-63GB".
std::string cardIdentity(const post::removableCard& c) {
  if (!c.uuid.empty()) return c.uuid;
  return fmt::format("{}-{}GB", c.label, static_cast<int64_t>(c.sizeGB));
}

void registerCardRoutes(App& app) {
  app.routes.handle("/api/cards", guardConfigured(app, [&app](httpd::Request& q, httpd::Response& s) { hCards(app, q, s); }));
  app.routes.handle("/api/cards/write",
                    guardConfigured(app, [&app](httpd::Request& q, httpd::Response& s) { hCardWrite(app, q, s); }));
}

namespace {

// listCandidates runs the listing; the error is the answer to give.
struct Listing {
  std::vector<post::removableCard> cards;
  int status = 0;
  std::string message;
};
// A status of 0 in the answer means the cards list is filled; otherwise status and message are
// ready to send as the HTTP error.
Listing listCandidates(App& app) {
  Listing l;
  auto out = app.cards->tools.listBlockDevices();
  if (!out) {
    app.logf("cards: lsblk failed: {}", out.error().message());
    l.status = 500;
    l.message = "could not look for removable cards on this Vevaruri";
    return l;
  }
  auto devs = post::parseLsblk(*out);
  if (!devs) {
    l.status = 500;
    l.message = "could not read the card listing";
    return l;
  }
  l.cards = post::cardCandidates(*devs);
  return l;
}

// Parents are made as needed, but only the last folder is set to 0700.
base::Result<void> makeMountPoint(const fs::path& mp) {
  std::error_code ec;
  fs::create_directories(mp, ec);
  if (ec) return base::Error(ec.message());
  if (::chmod(mp.c_str(), 0700) != 0) return base::Error(std::strerror(errno));
  return base::ok();
}

}  // namespace

// Each candidate is mounted read-only just long enough to read its free space and a footage
// sample, then unmounted. A card that cannot be mounted is still listed, only without those two
// values. With no cards at all the answer is JSON null rather than an empty array.
void hCards(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method != "GET") return httpError(res, 405, "method not allowed");
  if (!app.cards->lock.take(CardLock::Kind::Listing)) return httpError(res, 409, kCardBusy);
  CardLockHold hold{&app.cards->lock};
  unmountStaleCardMounts(app);
  auto l = listCandidates(app);
  if (l.status) return httpError(res, l.status, l.message);
  auto& tools = app.cards->tools;
  for (auto& c : l.cards) {
    fs::path mp = cardMountRoot(app.cfg) / c.id;
    if (!makeMountPoint(mp)) continue;
    if (!tools.mountCard(c.device, mp, c.fstype, true)) continue;
    // For example, 2147483648 free bytes show as 2.0 GB.
    if (auto f = tools.freeBytes(mp)) c.freeGB = static_cast<double>(*f) / kGiB;
    c.sample = post::footageSample(mp);
    (void)tools.unmountCard(mp);
  }
  // Entries are grouped using the USB device path and product name lookups of the card tools.
  auto grouped = post::groupOneDevicePerEntry(l.cards, tools.usbDevicePath, tools.usbProductName);
  json out = nullptr;
  if (!grouped.empty()) {
    out = json::array();
    for (const auto& c : grouped) out.push_back(post::toJSON(c));
  }
  writeJSON(res, out);
}

// --- Writing ---------------------------------------------------------------

namespace {

// safeEntryPath refuses an entry that would leave the DRAVEL folder.
bool safeEntryPath(const std::string& p) {
  // The path is split at each slash, and every part must be a plain name other than "." or "..":
  // "clips/a.mp4" passes, while "../a.mp4" and "/a.mp4" are refused.
  if (p.empty() || p.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view part = std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!plainName(part) || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// It reads errno when called, so it must come straight after the failing call, before anything
// else can change errno.
base::Error errnoError() { return base::Error(std::strerror(errno)); }

// Syncing a folder makes its renamed and created entries last; an open or fsync failure is
// ignored.
void syncPath(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// levelError explains why the level name under the folder dirFd could not
// be opened or made. Opening a link without following it fails with
// ELOOP, or with ENOTDIR when a folder was asked for; the link is told
// apart from a file by looking at the name itself.
base::Error levelError(int dirFd, const char* name) {
  // errno is saved before fstatat, which could overwrite it.
  int err = errno;
  struct stat st {};
  if (err == ELOOP || (err == ENOTDIR && ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
    return base::Error("a symbolic link stands where a folder should be");
  return base::Error(std::strerror(err));
}

// openCardDir opens the folder rel under the card's mount point one level
// at a time, never following a symbolic link, so nothing written or read
// here can land outside the card; with create, missing levels are made
// (mode 0755). The caller closes the answer.
base::Result<int> openCardDir(const fs::path& mountPoint, const fs::path& rel, bool create) {
  // An empty rel gives the mount point itself. EEXIST is accepted so existing folders are reused;
  // if the existing name is a link, the following openat with O_NOFOLLOW fails and levelError
  // reports the link.
  int fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError();
  for (const auto& part : rel) {
    if (create && ::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
      auto e = levelError(fd, part.c_str());
      ::close(fd);
      return e;
    }
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      auto e = levelError(fd, part.c_str());
      ::close(fd);
      return e;
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

// CardDirs keeps the folders a write has opened, by their path under the
// mount point, and closes them when it goes.
struct CardDirs {
  // Entries in the same folder share one opened descriptor, found by their folder path; the
  // destructor closes them all on every return path.
  std::map<fs::path, int> open;
  ~CardDirs() {
    for (const auto& [rel, fd] : open) ::close(fd);
  }
};

}  // namespace

// Every path is checked and the sizes summed before anything touches the card, so one bad path
// writes nothing. Each file is written to a temporary name, synced, then renamed into place. On a
// later failure the files already renamed stay on the card, and written counts them.
CardWriteResult writeBundleToCard(const fs::path& mountPoint, const CardEntries& entries,
                                  const std::function<base::Result<int64_t>(const fs::path&)>& freeBytes) {
  CardWriteResult r;
  int64_t total = 0;
  for (const auto& [path, data] : entries) {
    if (!safeEntryPath(path)) {
      r.error = base::errorf("refusing to write {}: the path leaves the DRAVEL folder", path);
      return r;
    }
    total += static_cast<int64_t>(data.size());
  }
  if (freeBytes) {
    // The bundle plus 50 MiB must fit: 100 MiB free against a 60 MiB bundle needs 110 and is
    // refused. When freeBytes fails, the check is skipped.
    if (auto f = freeBytes(mountPoint); f && *f < total + kSafetyMargin) {
      r.error = base::errorf(
          "Not enough free space on the card ({} MB free, the bundle plus safety margin needs {} MB). Nothing was "
          "written.",
          *f / kMiB, (total + kSafetyMargin) / kMiB);
      return r;
    }
  }
  CardDirs dirs;
  for (const auto& [path, data] : entries) {  // std::map: byte order of the path
    fs::path rel = fs::path("DRAVEL") / path;
    fs::path relDir = rel.parent_path();
    std::string base = rel.filename().string();
    int dirFd = -1;
    if (auto it = dirs.open.find(relDir); it != dirs.open.end()) {
      dirFd = it->second;
    } else {
      auto opened = openCardDir(mountPoint, relDir, true);
      if (!opened) {
        r.error = base::errorf("could not create {} on the card: {}", relDir.string(),
                               opened.error().message());
        return r;
      }
      dirFd = dirs.open[relDir] = *opened;
    }
    // The temporary file sits in the same folder as its final name, so the rename stays within one
    // folder.
    std::string tmp = ".dravel-tmp-" + base;
    // A temporary file left by an interrupted write goes first; the card
    // lock keeps every other writer away.
    if (::unlinkat(dirFd, tmp.c_str(), 0) != 0 && errno != ENOENT) {
      r.error = base::errorf("could not start writing {}: {}", base, std::strerror(errno));
      return r;
    }
    // O_EXCL and O_NOFOLLOW make the open fail, rather than follow a link or reuse a file, if
    // anything stands at the temporary name after the unlink.
    int fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      r.error = base::errorf("could not start writing {}: {}", base, std::strerror(errno));
      return r;
    }
    std::optional<base::Error> failed;
    size_t off = 0;
    // Partial writes advance the offset and EINTR retries; a return of 0 counts as a failure so
    // the loop cannot spin.
    while (off < data.size() && !failed) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failed = errnoError();
      else off += static_cast<size_t>(n);
    }
    // The data is synced before the rename, so the final name is only switched once the bytes have
    // reached the card.
    if (!failed && ::fsync(fd) != 0) failed = errnoError();
    // What is on the card is read back later, not what the cache holds.
    if (!failed) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // A close error is kept only when nothing failed earlier, so the first error is the one
    // reported.
    if (::close(fd) != 0 && !failed) failed = errnoError();
    if (failed) {
      ::unlinkat(dirFd, tmp.c_str(), 0);
      r.error = base::errorf("writing {} failed: {}", base, failed->message());
      return r;
    }
    // The rename replaces whatever has the final name, a link included,
    // without following it.
    if (::renameat(dirFd, tmp.c_str(), dirFd, base.c_str()) != 0) {
      auto e = errnoError();
      ::unlinkat(dirFd, tmp.c_str(), 0);
      r.error = base::errorf("could not finish {}: {}", base, e.message());
      return r;
    }
    r.written++;
  }
  // Syncing the folders and then the mount point makes the renames last.
  for (const auto& [rel, fd] : dirs.open) (void)::fsync(fd);
  syncPath(mountPoint);
  return r;
}

// Turns a mount or umount error into words for the pilot. The leading prefixes are stripped in
// order, each once, so "mount: <mount point>: busy" loses "mount: " and then "<mount point>: ",
// leaving "busy". The long device phrases are replaced before the bare device name, or they would
// no longer match.
std::string cardToolReason(std::string text, const std::string& device, const fs::path& mountPoint) {
  auto replaceAll = [&text](const std::string& from, const std::string& to) {
    if (from.empty()) return;
    // The search resumes after the replacement, so a replacement containing the searched text is
    // not matched again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  // "mount: <mount point>: ..." names the tool and the folder first.
  for (const std::string& lead : {std::string("mount: "), std::string("umount: "), mountPoint.string() + ": "})
    if (text.rfind(lead, 0) == 0) text.erase(0, lead.size());
  replaceAll(mountPoint.string(), "the card's folder");
  // mount says "special device <device> does not exist" when the card's
  // device node has gone: the card was taken out.
  if (!device.empty()) {
    replaceAll("special device " + device + " does not exist", "the card is no longer there");
    replaceAll("special device " + device, "the card");
  }
  replaceAll(device, "the card");
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

// Each file is reopened through openCardDir without following links, must be a regular file, and
// is read whole into memory and compared byte for byte; the first difference or error stops the
// check.
base::Result<void> verifyWritten(const fs::path& mountPoint, const CardEntries& entries) {
  for (const auto& [path, data] : entries) {
    fs::path rel = fs::path("DRAVEL") / path;
    auto dirFd = openCardDir(mountPoint, rel.parent_path(), false);
    if (!dirFd) return base::errorf("{}: {}", rel.string(), dirFd.error().message());
    int fd = ::openat(*dirFd, rel.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    auto openErr = fd < 0 ? std::optional(errnoError()) : std::nullopt;
    ::close(*dirFd);
    if (openErr) return base::errorf("{}: {}", rel.string(), openErr->message());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return base::errorf("{}: not a regular file", rel.string());
    }
    std::string got;
    char buf[65536];
    ssize_t n;
    // The loop ends at end of file or at any read error other than EINTR, which is retried.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    int readErr = n < 0 ? errno : 0;
    ::close(fd);
    if (readErr) return base::errorf("{}: {}", rel.string(), std::strerror(readErr));
    if (got != data) return base::errorf("{}: the bytes on the card differ from what was written", rel.string());
  }
  return base::ok();
}

// Returns the first readable time scanning from the top and the last scanning from the bottom,
// skipping lines that are not JSON objects with a non-empty string "at". Empty text yields one
// empty line, which has no time, so the answer is nullopt.
std::optional<std::pair<base::WallTime, base::WallTime>> ndjsonSpan(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  // Using <= keeps a final empty piece after a trailing newline; it holds no time and is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  auto timeOf = [](std::string_view line) -> std::optional<base::WallTime> {
    json v = json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto at = v.find("at");
    if (at == v.end() || !at->is_string() || at->get<std::string>().empty()) return std::nullopt;
    return flightlog::parseRFC3339(at->get<std::string>());
  };
  std::optional<base::WallTime> first, last;
  for (auto l : lines)
    if ((first = timeOf(l))) break;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if ((last = timeOf(*it))) break;
  if (!first || !last) return std::nullopt;
  return std::make_pair(*first, *last);
}

// Each readable recording start gives a window from one hour before to one hour after. A log is
// kept when its span overlaps any window strictly: a recording at 10:00 takes a log spanning
// 08:30–09:10, but not one ending exactly at 09:00. A directory error partway through ends the
// scan without an error, keeping what was found.
FlightLogs flightLogsCovering(const fs::path& flightsDir, const std::vector<std::string>& recordings) {
  FlightLogs out;
  if (recordings.empty()) return out;
  std::vector<std::pair<base::WallTime, base::WallTime>> windows;
  for (const auto& r : recordings)
    if (auto s = flightlog::RecordingStart(r)) windows.push_back({*s - std::chrono::hours(1), *s + std::chrono::hours(1)});
  if (windows.empty()) {
    out.error = base::Error("no recording start times could be read");
    return out;
  }
  std::error_code ec;
  fs::directory_iterator it(flightsDir, ec);
  if (ec) {
    out.error = base::Error(ec.message());
    return out;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string n = it->path().filename().string();
    std::error_code rec;
    // The name needs "flight-" plus ".ndjson", 14 characters at least; unreadable files and files
    // with no time in them are skipped.
    if (n.rfind("flight-", 0) != 0 || n.size() < 7 + 7 || n.substr(n.size() - 7) != ".ndjson" ||
        !it->is_regular_file(rec))
      continue;
    auto text = base::readFile(it->path());
    if (!text) continue;
    auto span = ndjsonSpan(*text);
    if (!span) continue;
    for (const auto& [lo, hi] : windows) {
      if (span->first < hi && span->second > lo) {
        out.logs[n] = std::move(*text);
        break;
      }
    }
  }
  return out;
}

}  // namespace control

namespace control {

namespace {

const char* const kRecordUnsure =
    "Could not confirm whether a recording is running — not writing to the card while unsure. Try again in a "
    "moment.";
const char* const kRecordLive =
    "The picture is live and recording is switched on. Stop recording (or land and power down) before writing to a "
    "card — the card write never runs during a shoot.";
const char* const kCardGone = "That card is no longer there. Plug it in, refresh the list, and choose it again.";

CardRefusal refuse(int status, std::string message) { return CardRefusal{status, std::move(message)}; }

}  // namespace

// The order is: recording gate, write lock, stale mounts cleared, cards listed afresh and the
// requested id looked up, mount read-write, correlation, build, optional flight logs, write,
// unmount, read-only remount, verification, final unmount. Listing afresh means a card pulled
// since the pilot's list was shown is refused.
CardWriteOutcome writeDeliveryToCard(App& app, const CardWriteRequest& rq,
                                     const std::vector<std::string>& outstandingRecordings,
                                     const CardDeliveryBuilder& build) {
  CardWriteOutcome out;
  auto& cards = *app.cards;
  // The recording gate: never write while the drone's picture is recorded.
  std::optional<bool> flag = app.recordFlag.get ? app.recordFlag.get() : std::nullopt;
  if (flag && *flag) {
    auto path = cards.pathState ? cards.pathState() : std::nullopt;
    if (!path) {
      out.refusal = refuse(409, kRecordUnsure);
      return out;
    }
    if (path->ready) {
      out.refusal = refuse(409, kRecordLive);
      return out;
    }
  }
  if (!cards.lock.take(CardLock::Kind::Writing)) {
    out.refusal = refuse(409, kCardBusy);
    return out;
  }
  CardLockHold hold{&cards.lock};
  unmountStaleCardMounts(app);
  auto l = listCandidates(app);
  if (l.status) {
    out.refusal = refuse(l.status, l.message);
    return out;
  }
  auto it = std::find_if(l.cards.begin(), l.cards.end(), [&](const post::removableCard& c) { return c.id == rq.card; });
  if (it == l.cards.end()) {
    out.refusal = refuse(409, kCardGone);
    return out;
  }
  const post::removableCard card = *it;
  fs::path mp = cardMountRoot(app.cfg) / card.id;
  if (auto m = makeMountPoint(mp); !m) {
    out.refusal = refuse(500, "could not prepare a mount point: " + m.error().message());
    return out;
  }
  if (auto m = cards.tools.mountCard(card.device, mp, card.fstype, false); !m) {
    app.logf("card write: mount {} on {} failed: {}", card.device, mp.string(), m.error().message());
    out.refusal = refuse(409, "The card could not be opened for writing: " +
                                  cardToolReason(m.error().message(), card.device, mp) + ". Nothing was written.");
    return out;
  }
  // Correlation runs with the card mounted read-write and before the delivery is built.
  correlateCard(app, cardIdentity(card), mp, outstandingRecordings);
  auto built = build();
  // On a build refusal the card is unmounted and the unmount result ignored.
  if (auto* r = std::get_if<CardRefusal>(&built)) {
    (void)cards.tools.unmountCard(mp);
    out.refusal = *r;
    return out;
  }
  auto& delivery = std::get<CardDelivery>(built);
  if (rq.includeFlightLog) {
    auto logs = flightLogsCovering(app.cfg.flightsDir(), delivery.recordings);
    if (logs.error) app.logf("card write: flight logs left out: {}", logs.error->message());
    // Flight logs go under "<folder>/flight/<name>" in the same map, replacing any entry with that
    // key.
    for (auto& [name, bytes] : logs.logs) delivery.entries[delivery.folder + "/flight/" + name] = std::move(bytes);
  }

  std::optional<base::Error> err;
  auto w = writeBundleToCard(mp, delivery.entries, cards.tools.freeBytes);
  // The check reads what reached the card: unmount (which flushes
  // everything), mount again read-only, and compare.
  auto u = cards.tools.unmountCard(mp);
  auto unclean = [](const base::Error& e) {
    return base::errorf(
        "written, but the card did not unmount cleanly ({}) — do NOT remove it yet; unplug the reader only after the "
        "Vevaruri is powered down",
        e.message());
  };
  auto rereadFailed = [](const std::string& why) {
    return base::errorf(
        "the write finished but re-reading it back failed: {} — do not trust this card's DRAVEL folder", why);
  };
  // The write error outranks the unmount error, which outranks the remount and verification
  // errors; the final unmount runs even when verification failed.
  if (w.error) {
    err = w.error;
  } else if (!u) {
    err = unclean(base::Error(cardToolReason(u.error().message(), card.device, mp)));
  } else if (auto m = cards.tools.mountCard(card.device, mp, card.fstype, true); !m) {
    err = rereadFailed("could not mount the card again to read it back: " +
                       cardToolReason(m.error().message(), card.device, mp));
  } else {
    auto v = verifyWritten(mp, delivery.entries);
    auto u2 = cards.tools.unmountCard(mp);
    if (!v) err = rereadFailed(v.error().message());
    else if (!u2) err = unclean(base::Error(cardToolReason(u2.error().message(), card.device, mp)));
  }
  if (err) {
    out.refusal = refuse(500, err->message());
    return out;
  }
  out.files = w.written;
  // The reported folder is relative to the card's root, where every entry was written under
  // DRAVEL.
  out.folder = "DRAVEL/" + delivery.folder;
  return out;
}

}  // namespace control

namespace control {

namespace {

// readCardWriteRequest reads the body; nullopt when it is not the record.
std::optional<CardWriteRequest> readCardWriteRequest(httpd::Request& req) {
  // The body is capped at 65536 bytes. A missing or null field keeps its default, but a field of
  // the wrong JSON type makes the whole request invalid.
  auto body = decodeJSONBody(req, 65536, true, {"card", "footageRoot", "recording", "includeFlightLog"});
  if (!body) return std::nullopt;
  CardWriteRequest rq;
  auto text = [&](const char* key, std::string& out) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto it = body->find("includeFlightLog");
  if (it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    rq.includeFlightLog = it->get<bool>();
  }
  if (!text("card", rq.card) || !text("footageRoot", rq.footageRoot) || !text("recording", rq.recording))
    return std::nullopt;
  return rq;
}

}  // namespace

// The archive is read straight from zipBytes; the 0 means libzip does not free that buffer. When
// opening fails the source is freed here, because libzip did not take it. Folder entries are
// skipped, a later duplicate name replaces an earlier one, and any error discards the whole
// result.
base::Result<CardEntries> zipEntries(const std::string& zipBytes) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &ze);
  if (!src) {
    std::string m = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return base::Error(m);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!za) {
    std::string m = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    zip_source_free(src);
    return base::Error(m);
  }
  zip_error_fini(&ze);
  CardEntries out;
  std::optional<base::Error> err;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n && !err; i++) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      err = base::Error(zip_strerror(za));
      break;
    }
    std::string name = st.name;
    if (!name.empty() && name.back() == '/') continue;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!f) {
      err = base::errorf("{}: {}", name, zip_strerror(za));
      break;
    }
    std::string data;
    char buf[65536];
    for (;;) {
      zip_int64_t got = zip_fread(f, buf, sizeof buf);
      if (got < 0) {
        err = base::errorf("{}: {}", name, zip_file_strerror(f));
        break;
      }
      if (got == 0) break;
      data.append(buf, static_cast<size_t>(got));
    }
    zip_fclose(f);
    out[name] = std::move(data);
  }
  zip_discard(za);
  if (err) return *err;
  return out;
}

// ".zip" is dropped and only the part before the first slash is kept, so "x.zip" gives "x" and
// "a/b.zip" gives "a".
std::string path0(std::string_view zipName) {
  std::string s(zipName);
  if (s.size() >= 4 && s.substr(s.size() - 4) == ".zip") s.resize(s.size() - 4);
  return s.substr(0, s.find('/'));
}

// A blank footageRoot writes only the cut list for every outstanding recording. Otherwise a full
// bundle is built as a zip and unpacked again into entries, covering only the chosen recording, or
// all of them when none was named.
void hCardWrite(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method != "POST") return httpError(res, 405, "method not allowed");
  auto rq = readCardWriteRequest(req);
  if (!rq) return httpError(res, 400, "invalid json");
  // One snapshot of the outstanding requests: the correlation, the
  // delivery and the recordings it covers all come from it.
  const std::vector<clips::Clip> outstanding = app.clipStore->Outstanding();
  std::vector<std::string> recordings;
  for (const auto& c : outstanding) recordings.push_back(c.file);
  auto build = [&]() -> std::variant<CardDelivery, CardRefusal> {
    base::WallTime now = app.clock.now();
    CardDelivery d;
    if (base::trimSpace(rq->footageRoot).empty()) {
      auto b = cutlistOnlyBundle(clips::CutListCSV(outstanding, app.deliverableFor), now);
      if (!b) return CardRefusal{409, "There are no outstanding clip requests to write."};
      d.entries = std::move(b->entries);
      d.folder = b->folder;
      d.recordings = recordings;
      return d;
    }
    auto b = buildClipBundle(outstanding, rq->footageRoot, rq->recording, app.cfg.capturesDir(), now, bundleTools(app));
    // No outstanding clips gives 409; every other bundle error is treated as a bad request.
    if (!b) return CardRefusal{b.error().code() == kNoOutstandingClips ? 409 : 400, b.error().message()};
    auto entries = zipEntries(b->zip);
    if (!entries) return CardRefusal{500, "the bundle could not be re-read: " + entries.error().message()};
    d.entries = std::move(*entries);
    d.folder = path0(b->name);
    for (const auto& c : outstanding)
      if (rq->recording.empty() || c.file == rq->recording) d.recordings.push_back(c.file);
    return d;
  };
  auto out = writeDeliveryToCard(app, *rq, recordings, build);
  if (out.refusal) return httpError(res, out.refusal->status, out.refusal->message);
  int ready = 0, notRecorded = 0, noCardYet = 0, unknown = 0;
  // The store is read again here rather than reusing the snapshot, so the counts reflect the state
  // after this write.
  for (const auto& c : app.clipStore->Outstanding()) {
    auto d = app.deliverableFor ? app.deliverableFor(c) : clips::DeliverableOrReason{};
    if (d.deliverable) ready++;
    else if (d.reason == "not-recorded") notRecorded++;
    else if (d.reason == "no-card-yet") noCardYet++;
    else unknown++;
  }
  json answer = json::object();
  answer["files"] = out.files;
  answer["folder"] = out.folder;
  answer["message"] = "Written and checked. Safe to remove the card.";
  answer["shots"] = {{"noCardYet", noCardYet}, {"notRecorded", notRecorded}, {"ready", ready}, {"unknown", unknown}};
  writeJSON(res, answer);
}

}  // namespace control
