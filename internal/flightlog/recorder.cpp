// The recorder task: flights start with the first live observation and end
// after 60 s of silence; one file per flight, lines only ever appended.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "flightlog/flightlog.h"

namespace flightlog {

namespace {

using namespace std::chrono_literals;

// Two uses: step ends a flight once a non-live observation comes this long after the last live one
// on the monotonic clock, and resume uses it to decide, by wall time, whether the newest file is
// still the same flight.
constexpr auto silenceLimit = 60s;
// After a failed open, open returns at once until this much monotonic time has passed, so a bad
// directory is not retried on every sample.
constexpr auto retryPause = 30s;
// writeSample calls syncFile after every 15 fully written samples; endFlight syncs once more on
// close.
constexpr int syncEvery = 15;
// scan stops reading at the first line of this length or more, so anything after such a line is
// ignored when deciding whether to resume.
constexpr size_t maxLine = 64 * 1024;

// The minimum of 14 characters stops the "flight-" prefix and ".ndjson" suffix from overlapping in
// the two checks.
bool isFlightLogName(const std::string& n) {
  return n.size() >= 7 + 7 && n.rfind("flight-", 0) == 0 && n.compare(n.size() - 7, 7, ".ndjson") == 0;
}

// symlink_status does not follow links, so a symlink that happens to have a flight log name is not
// counted; any error also counts as not regular.
bool isRegular(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::regular && !ec;
}

// mkdirAll creates dir and its missing parents with mode.
base::Result<void> mkdirAll(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  // An existing directory ends the recursion, so only the missing tail of the path is created,
  // parent first.
  if (fs::is_directory(dir, ec)) return base::ok();
  // At the root, parent_path() equals the path itself, which stops the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = mkdirAll(dir.parent_path(), mode); !r) return r;
  }
  // EEXIST is tolerated because the entry may have appeared since the check above; the next line
  // still rejects an existing non-directory.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return base::errorf("mkdir {}: {}", dir.string(), std::strerror(errno));
  if (!fs::is_directory(dir, ec)) return base::errorf("mkdir {}: not a directory", dir.string());
  return base::ok();
}

// newestFlightLog is the greatest flight log name in dir, or "".
std::string newestFlightLog(const fs::path& dir) {
  // Plain string comparison is chronological because the names carry a fixed-width yyyymmdd-hhmmss
  // stamp; a directory read error ends the loop with the best name found so far.
  std::string best;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (isFlightLogName(n) && isRegular(*it) && n > best) best = n;
  }
  return best;
}

struct ScanResult {
  Sample first;
  Sample lastLive;
};


// scan reads a flight log for its first sample and its last live one.
std::optional<ScanResult> scan(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::optional<Sample> first, lastLive;
  std::string line;
  while (std::getline(in, line)) {
    // Stripping a trailing CR lets lines ending in CRLF decode; undecodable lines and lines
    // without "at" are skipped rather than failing the scan.
    if (line.size() >= maxLine) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto s = decodeSample(line);
    if (!s || s->at.empty()) continue;
    if (!first) first = *s;
    if (isLive(*s)) lastLive = *s;
  }
  // A file with no live sample cannot be resumed, so resume falls back to a new file.
  if (!first || !lastLive) return std::nullopt;
  return ScanResult{*first, *lastLive};
}

// endsWithNewline: an empty file counts as ending cleanly; failures to read
// count as clean too (nothing is known to be torn).
bool endsTorn(int fd) {
  // pread reads the last byte without moving the file offset; a failed stat or read reports "not
  // torn".
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char c = 0;
  if (::pread(fd, &c, 1, st.st_size - 1) != 1) return false;
  return c != '\n';
}

}  // namespace

Recorder::Recorder(fs::path dir, base::Logger logf) : Recorder(std::move(dir), std::move(logf), Options{}) {}

Recorder::Recorder(fs::path d, base::Logger l, Options opts) : dir(std::move(d)), logf(std::move(l)), opts_(std::move(opts)) {
  // Options can replace sync and write; unset ones fall back to the real system calls.
  if (!opts_.sync) opts_.sync = [](int fd) { return ::fsync(fd); };
  if (!opts_.write) opts_.write = [](int fd, const void* p, size_t n) { return ::write(fd, p, n); };
}

Recorder::~Recorder() {
  {
    // stop_ is set under the lock so run's wait predicate sees it; run then returns without
    // processing anything still queued.
    std::lock_guard lock(chMu_);
    stop_ = true;
  }
  chCv_.notify_all();
  // The task is joined before f is closed because step may still be writing to it.
  if (task_.joinable()) task_.join();
  if (f >= 0) ::close(f);
}

base::Result<void> Recorder::Start() {
  // bytes starts as the total size of the existing regular flight logs and grows with each write;
  // a directory read error returns before the task is started.
  if (auto r = mkdirAll(dir, 0700); !r) return r;
  std::error_code ec;
  int64_t total = 0;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::errorf("open {}: {}", dir.string(), ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::errorf("read {}: {}", dir.string(), ec.message());
    std::string n = it->path().filename().string();
    if (!isFlightLogName(n) || !isRegular(*it)) continue;
    std::error_code sizeErr;
    auto size = it->file_size(sizeErr);
    if (!sizeErr) total += static_cast<int64_t>(size);
  }
  if (ec) return base::errorf("read {}: {}", dir.string(), ec.message());
  bytes = total;
  // A second Start recounts bytes but does not start a second task.
  if (!task_.joinable()) task_ = std::thread([this] { run(); });
  return base::ok();
}

void Recorder::Observe(Observation o) {
  {
    std::lock_guard lock(chMu_);
    // Observe never blocks the caller: with queueSize items waiting the observation is dropped and
    // counted, and step logs the count on its next run.
    if (ch.size() >= queueSize) {
      drops++;
      return;
    }
    ch.push_back(std::move(o));
  }
  chCv_.notify_one();
}

void Recorder::run() {
  for (;;) {
    Observation o;
    {
      std::unique_lock lock(chMu_);
      chCv_.wait(lock, [&] { return stop_ || !ch.empty(); });
      if (stop_) return;
      o = std::move(ch.front());
      ch.pop_front();
    }
    // step runs outside the lock so Observe is not held up by disk writes.
    step(o);
  }
}

void Recorder::step(const Observation& o) {
  if (int64_t d = drops.exchange(0); d > 0)
    logf("flight log: {} sample(s) were dropped because the disk did not keep up", d);
  bool live = o.StreamOnline || o.Telemetry.online;
  if (live) {
    lastLive = o.Mono;
    if (f < 0) open(o);
  } else {
    if (f < 0) return;
    // Non-live observations keep being written until the limit is reached; e.g. last live at 100
    // s, a silent one at 130 s is written, one at 160 s closes the file and is not written.
    if (o.Mono - lastLive >= silenceLimit) {
      endFlight();
      return;
    }
  }
  if (f >= 0) writeSample(o);
}

void Recorder::open(const Observation& o) {
  if (o.Mono < retryAt) return;
  warned = false;
  // Resuming the newest log takes priority; a new file is named from this observation's wall time.
  if (resume(o)) return;
  fileName = flightFileName(o.At);
  fs::path path = dir / fileName;
  // O_APPEND with O_CREAT means a file already holding this second's name is appended to, not
  // truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    retryAt = o.Mono + retryPause;
    // cantOpen makes the failure log once, until an open succeeds again.
    if (!cantOpen) {
      cantOpen = true;
      logf("flight log: could not start {}: {} — flights will not be recorded until this is fixed", fileName,
           std::strerror(err));
    }
    return;
  }
  f = fd;
  // tMs of later samples counts from this observation.
  origin = o.Mono;
  cantOpen = false;
  sinceSync = 0;
  // A file of the same name may already exist and end mid-line.
  torn_ = endsTorn(f);
  logf("flight log: recording signal samples to {}", fileName);
}

bool Recorder::resume(const Observation& o) {
  std::string name = newestFlightLog(dir);
  if (name.empty()) return false;
  fs::path path = dir / name;
  auto found = scan(path);
  if (!found) return false;
  auto lastAt = parseRFC3339(found->lastLive.at);
  auto firstAt = parseRFC3339(found->first.at);
  if (!lastAt || !firstAt) return false;
  // Resume only if this observation is not earlier than the file's last live sample and comes less
  // than silenceLimit after it.
  if (o.At < *lastAt || o.At - *lastAt >= silenceLimit) return false;
  // Read access is needed so endsTorn can pread the last byte.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    logf("flight log: {} could not be reopened ({}) — starting a new file", name, std::strerror(errno));
    return false;
  }
  f = fd;
  fileName = name;
  sinceSync = 0;
  // The flight's time zero, carried over to this process's monotonic clock
  // at this moment: later samples count on from the same origin.
  base::WallTime originWall = *firstAt - std::chrono::milliseconds(found->first.tMs);
  // Example: first sample at 22:26:40 with tMs 0 and this observation at 22:27:15 give origin =
  // Mono − 35 s, so its tMs is 35000.
  origin = o.Mono - std::chrono::duration_cast<base::MonoClock::duration>(o.At - originWall);
  torn_ = endsTorn(f);
  if (torn_) {
    int err = 0;
    // If this newline cannot be written, torn_ stays set and writeSample adds the newline before
    // the next sample instead.
    if (writeAll("\n", &err) == 1) {
      bytes += 1;
      torn_ = false;
      logf("flight log: the previous run was cut off mid-record; closing that line and carrying on");
    }
  }
  logf("flight log: resumed {} — the flight was still in progress", name);
  return true;
}

// Loops over partial writes and retries EINTR; a zero-byte write is reported as ENOSPC. Returns
// the bytes actually written even on failure, so the caller can count them.
ssize_t Recorder::writeAll(std::string_view data, int* err) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = opts_.write(f, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      break;
    }
    if (w == 0) {
      *err = ENOSPC;
      break;
    }
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

void Recorder::writeSample(const Observation& o) {
  auto line = encodeSample(buildSample(o, origin));
  if (!line) {
    logf("flight log: a sample could not be encoded: {}", line.error().message());
    return;
  }
  // After a torn write the next sample starts on a line of its own.
  std::string data = torn_ ? "\n" + *line : std::move(*line);
  int err = 0;
  ssize_t n = writeAll(data, &err);
  bytes += n;
  // torn_ follows the last byte actually written, so a partial line makes the next sample start on
  // a new line; n of 0 leaves it unchanged.
  if (n > 0) torn_ = data[static_cast<size_t>(n) - 1] != '\n';
  if (static_cast<size_t>(n) < data.size()) {
    // warned is cleared only in open, so this logs once per opened file.
    if (!warned) logf("flight log: samples cannot be written ({}) — check free space", std::strerror(err));
    warned = true;
    return;
  }
  // Only fully written samples count toward the next sync.
  if (++sinceSync >= syncEvery) {
    sinceSync = 0;
    syncFile();
  }
}

// The sync result is discarded.
void Recorder::syncFile() { (void)opts_.sync(f); }

void Recorder::endFlight() {
  // Resetting the state lets the next live observation go through open again.
  syncFile();
  ::close(f);
  f = -1;
  sinceSync = 0;
  torn_ = false;
  logf("flight log: flight ended — {}", fileName);
}

// On failure the error is logged and returned; the recorder task is not started.
base::Result<void> StartRecorder(Recorder& r, const fs::path& dir, const base::Logger& logf) {
  auto res = r.Start();
  if (!res) logf("flight log: {} is not usable ({}) — signal samples will not be recorded", dir.string(),
                 res.error().message());
  return res;
}

}  // namespace flightlog
