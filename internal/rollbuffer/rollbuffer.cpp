/*
 * Keeps a rolling buffer of the live feed on disk, either on a memory drive or on the card.
 * Settings come from the "buffer" object of a JSON config. planBudget turns the target length into
 * a byte budget that fits the chosen filesystem, and ffmpegArgs builds an ffmpeg segmenter command
 * that writes wrapped .ts segments plus an index.csv list. A Writer runs that command in passes
 * with a back-off. Each pass first renames the previous pass's segments to carry- files, then
 * sweeps the list every two seconds to track and evict segments over budget. Supervisor keeps at
 * most one Writer matching the wanted settings, stopping the old one before starting the new, and
 * clears buffer files from the location not in use.
 */
#include "rollbuffer/rollbuffer.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "base/files.h"

namespace rollbuffer {

namespace {

// probeFilesystemImpl casts statfs's f_type to long and compares it with these two constants; a
// match marks the directory as memory-backed, which planBudget requires when the location is not
// the card.
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = static_cast<long>(0x858458f6);

const char* kOffNote = "The rolling buffer is switched off, so nothing is being kept for viewer clips.";
const char* kStartingNote = "Starting the rolling buffer.";

// Each char goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// field finds a key of an object the way the settings are decoded: an exact
// match wins, else the last key that matches without regard to case.
const json* field(const json& obj, const std::string& key) {
  // The case-insensitive pass lowercases only the object's keys, so callers must pass key in
  // lowercase. With {"Enabled":true,"ENABLED":false} and key "enabled", both match and the later
  // one wins, giving false.
  auto exact = obj.find(key);
  if (exact != obj.end()) return &*exact;
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (lower(it.key()) == key) found = &it.value();
  return found;
}

// mkdirAll creates dir and its missing parents with mode 0700.
base::Result<void> mkdirAll(const fs::path& dir) {
  if (dir.empty()) return base::Error("mkdir : no such file or directory");
  fs::path cur;
  // Iterating a path yields its components, so "/a/b" creates "/", then "/a", then "/a/b".
  // Existing directories, including the root, fail with EEXIST and pass the stat check. Mode 0700
  // applies only to directories this call creates.
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return base::errorf("mkdir {}: not a directory", cur.string());
    }
    return base::errorf("mkdir {}: {}", cur.string(), std::strerror(err));
  }
  return base::ok();
}

// removeFile answers true when the file is gone afterwards because of this
// call or was gone already.
bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// fmt's "{}" prints a double in its shortest round-trip form, so 1.5 seconds becomes "1.5" for
// -segment_time.
std::string formatSeconds(base::Duration d) {
  double sec = std::chrono::duration<double>(d).count();
  return fmt::format("{}", sec);
}

// Besides letters and digits, the set admits the unreserved and sub-delimiter characters, '%' for
// escapes, and '[', ']' and ':' for bracketed IPv6 hosts.
bool validHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~!$&'()*+,;=%[]:", c) != nullptr;
}

}  // namespace

// Anything other than the card value, including an empty, unknown or misspelled location, falls
// back to memory; "  CARD " becomes kCard after trimming and lowercasing.
Location ParseLocation(std::string_view s) {
  auto t = base::trimSpace(lower(s));
  return t == kCard ? kCard : kRam;
}

// Any value of the wrong type, at any level, discards the whole object and gives the off,
// in-memory default. A partly valid object is never applied. A missing or null "enabled" means
// off, and a missing "location" becomes memory through ParseLocation.
Settings loadRollBuffer(const json& config) {
  const Settings zero{false, kRam};
  if (!config.is_object()) return zero;
  const json* buf = field(config, "buffer");
  if (!buf || buf->is_null()) return zero;
  if (!buf->is_object()) return zero;
  Settings s{false, ""};
  if (const json* e = field(*buf, "enabled"); e && !e->is_null()) {
    if (!e->is_boolean()) return zero;
    s.Enabled = e->get<bool>();
  }
  if (const json* l = field(*buf, "location"); l && !l->is_null()) {
    if (!l->is_string()) return zero;
    s.Location = l->get<std::string>();
  }
  s.Location = ParseLocation(s.Location);
  return s;
}

// An unreadable or unparsable file gives the same off, in-memory default as a malformed object.
Settings loadRollBuffer(const fs::path& configPath) {
  auto config = base::readJSONFile(configPath);
  if (!config) return Settings{false, kRam};
  return loadRollBuffer(*config);
}

void to_json(json& j, const Choice& c) {
  j = json::object();
  j["location"] = c.location;
  j["title"] = c.title;
  j["consequence"] = c.consequence;
  j["default"] = c.isDefault;
}

// Multiplying by 0.125 turns bits into bytes. For example, 600 s at 8,000,000 bit/s is 600,000,000
// bytes before kMargin is applied. The cast truncates toward zero, and a zero or negative length
// needs nothing.
int64_t needBytes(base::Duration length) {
  double sec = std::chrono::duration<double>(length).count();
  if (sec <= 0) return 0;
  return static_cast<int64_t>(sec * kFeedBitsPerSec * 0.125 * kMargin);
}

// The card text quotes the buffer size in whole megabytes: needBytes for the target length,
// divided by 1,000,000 with integer division.
std::string Consequence(const Location& loc) {
  if (loc == kCard)
    return fmt::format(
        "Kept on the memory card. This frees the {} MB of memory the buffer would otherwise hold, but it writes "
        "about 2.9 GB to the card for every hour the device is switched on, which wears the card out faster — and "
        "the buffer is still emptied every time the Vevaruri starts up, so a power cut loses it either way.",
        needBytes(kTargetLength) / 1'000'000);
  return "Kept in memory. Nothing is written to the card, so the card does not wear at all — but if power is lost, "
         "anything still in the buffer that nobody has saved is gone.";
}

// Memory is listed first and is the only choice marked as the default.
std::vector<Choice> Choices() {
  return {
      {kRam, "In memory", Consequence(kRam), true},
      {kCard, "On the memory card", Consequence(kCard), false},
  };
}

json ChoicesAnswer() {
  json j = json::object();
  j["choices"] = Choices();
  return j;
}

void to_json(json& j, const Status& s) {
  j = json::object();
  j["enabled"] = s.enabled;
  j["location"] = s.location;
  j["state"] = s.state;
  j["note"] = s.note;
  j["heldSec"] = s.heldSec;
  j["targetSec"] = s.targetSec;
  j["bytes"] = s.bytes;
  j["budgetBytes"] = s.budgetBytes;
  j["gaps"] = s.gaps;
  j["restarts"] = s.restarts;
  j["lastErr"] = s.lastErr;
}

// totalBytes is the filesystem's full size (blocks times block size), not its free space, so the
// budget does not shrink as the drive fills.
base::Result<FsInfo> probeFilesystemImpl(const fs::path& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0)
    return base::errorf("cannot inspect {}: {}", dir.string(), std::strerror(errno));
  FsInfo info;
  long type = static_cast<long>(st.f_type);
  info.memory = type == kTmpfsMagic || type == kRamfsMagic;
  info.totalBytes = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_bsize);
  return info;
}

// A card location accepts any filesystem, but memory is refused on anything not probed as
// memory-backed. The budget is the full need when it fits in kUsableShare of the total, or when
// the size is unknown (zero). Otherwise it is capped at that room with a shortfall note. Example:
// a 600 s target needing 1000 MB with 450 MB of room fits 270 s, which rounds to 5, giving "about
// 5 minutes, not 10". With 950 MB it fits 570 s; round(9.5) is 10, and the cap brings it to 9.
base::Result<Budget> planBudget(const fs::path& dir, const Location& loc, const FsInfo& info, base::Duration length) {
  if (loc != kCard && !info.memory)
    return base::errorf(
        "the buffer is set to keep footage in memory, but {} is not a memory drive right now — nothing is being "
        "buffered, because writing there would wear the memory card instead",
        dir.string());
  int64_t need = needBytes(length);
  int64_t room = static_cast<int64_t>(static_cast<double>(info.totalBytes) * kUsableShare);
  if (info.totalBytes <= 0 || need <= room) return Budget{need, ""};
  // Reached only when the total size is known but its usable share rounds to nothing.
  if (room <= 0) return base::errorf("there is no room left on {} for a rolling buffer", dir.string());
  double lengthSec = std::chrono::duration<double>(length).count();
  double fits = lengthSec * static_cast<double>(room) / static_cast<double>(need);
  auto lengthMin = std::chrono::duration_cast<std::chrono::minutes>(length).count();
  Budget b{room, ""};
  if (fits < 60)
    b.shortfall = fmt::format("There is room for less than a minute of buffer here, not {} minutes.", lengthMin);
  // A shortfall never reads as the target itself: just short of it is one
  // whole minute less ("about 9 minutes, not 10"), never "about 10, not 10".
  else if (auto minutes = std::min(static_cast<long long>(std::round(fits / 60)), static_cast<long long>(lengthMin) - 1);
           minutes <= 1)
    b.shortfall = fmt::format("There is only room for about 1 minute of buffer here, not {}.", lengthMin);
  else
    b.shortfall = fmt::format("There is only room for about {} minutes of buffer here, not {}.", minutes, lengthMin);
  return b;
}

base::Result<void> validateSource(std::string_view source) {
  if (source.empty()) return base::Error("no pilot feed address to record from");
  // The set is built with an explicit length of 3 so the NUL byte is part of it; a plain literal
  // would end at the NUL.
  if (source.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return base::Error("the pilot feed address contains a control character");
  const base::Error unusable("the pilot feed address is not a usable URL");
  // scheme ":" "//" [userinfo "@"] host [":" port] [path...]
  auto colon = source.find(':');
  if (colon == std::string_view::npos || colon == 0) return unusable;
  auto scheme = source.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return unusable;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return unusable;
  auto rest = source.substr(colon + 1);
  if (!startsWith(rest, "//")) return unusable;
  rest.remove_prefix(2);
  // The authority runs up to the first '/', '?' or '#', or to the end when there is none.
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // rfind takes the last '@', so an '@' inside the userinfo is stripped along with it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (startsWith(authority, "[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return unusable;
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return unusable;
      port = after.substr(1);
    }
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return unusable;
  for (char c : host)
    if (!validHostChar(c)) return unusable;
  if (host.empty() || host == "[]") return unusable;
  auto s = lower(scheme);
  if (s != "rtsp" && s != "rtsps") return base::errorf("the rolling buffer reads RTSP, not \"{}\"", s);
  return base::ok();
}

base::Result<std::vector<std::string>> ffmpegArgs(const std::string& source, const fs::path& dir, const geometry& g) {
  if (auto v = validateSource(source); !v) return v.error();
  if (dir.empty()) return base::Error("no directory to hold the buffer in");
  auto args = base::ffmpegInputArgs(source);
  args.insert(args.end(), {
      "-y",
      "-c",
      "copy",
      "-f",
      "segment",
      "-segment_time",
      formatSeconds(g.Segment),
      "-segment_format",
      "mpegts",
      "-segment_wrap",
      std::to_string(g.Count),
      "-segment_list",
      (dir / "index.csv").string(),
      "-segment_list_type",
      "csv",
      "-segment_list_size",
      std::to_string(g.ListSize),
      "-segment_list_flags",
      "+live",
      (dir / "buf%05d.ts").string(),
  });
  return args;
}

// Checks run in priority order. An out-of-space line wins, and known connection or input errors
// read as waiting for the feed. Any other last line is quoted. With no output at all, an exit
// error still reads as waiting for the feed.
std::string explain(std::string_view lastLine, const std::optional<std::string>& exitErr) {
  auto has = [&](std::string_view s) { return lastLine.find(s) != std::string_view::npos; };
  if (has("No space left")) return "The buffer ran out of room and stopped. It will start again on its own.";
  if (has("Connection refused") || has("Immediate exit") || has("Invalid data found"))
    return "Waiting for the live feed before buffering can start.";
  if (!lastLine.empty()) return "The rolling buffer stopped and is restarting: " + std::string(lastLine);
  if (exitErr) return "Waiting for the live feed before buffering can start.";
  return "The rolling buffer stopped and is restarting.";
}

// A match on any of these substrings anywhere in the line counts as a write failure.
bool isWriteFailure(std::string_view line) {
  for (std::string_view s : {"No space left", "Disk quota exceeded", "Read-only file system", "File too large",
                             "Failure occurred when ending segment"})
    if (line.find(s) != std::string_view::npos) return true;
  return false;
}

std::string sourceFor(const base::Config& cfg) { return cfg.rtspBase + "/dravel"; }

std::map<Location, fs::path> dirsFor(const base::Config& cfg) {
  return {{kRam, cfg.ramRollBufferDir()}, {kCard, cfg.cardRollBufferDir()}};
}

// ---- Writer ----

std::shared_ptr<Writer> Writer::newWriter(std::string source, fs::path dir, Location loc, base::Logger logf,
                                          Options opts) {
  // A Writer must be owned by a shared_ptr, because Start takes shared_from_this to keep it alive
  // on its thread.
  return std::shared_ptr<Writer>(new Writer(std::move(source), std::move(dir), std::move(loc), std::move(logf),
                                            std::move(opts)));
}

Writer::Writer(std::string source, fs::path dir, Location loc, base::Logger logf, Options opts)
    : source_(std::move(source)),
      dir_(std::move(dir)),
      loc_(std::move(loc)),
      geom_(opts.geom),
      length_(kTargetLength),
      logf_(std::move(logf)),
      opts_(std::move(opts)),
      state_("starting"),
      note_(kStartingNote) {}

Writer::~Writer() = default;

// A clock supplied in Options, when present, replaces the wall clock for epoch anchoring.
base::WallTime Writer::now() const { return opts_.clock ? opts_.clock->now() : base::WallClock::now(); }

// Waits are divided by opts_.speed, so speed 4 turns 15 s into 3.75 s; a speed of zero or below
// counts as 1. run treats a false result as cancellation and returns.
bool Writer::sleepCtx(base::Duration d) const {
  double speed = opts_.speed > 0 ? opts_.speed : 1.0;
  auto scaled = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::nano>(d.count() / speed));
  return base::sleepCancellable(cancel_, scaled);
}

// A second call does nothing. The detached thread holds its own shared_ptr, so the Writer lives
// until run returns, then sets done_ for Stop to wait on.
void Writer::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  auto self = shared_from_this();
  std::thread([self] {
    self->run();
    {
      std::lock_guard lock(self->mu_);
      self->done_ = true;
    }
    self->doneCv_.notify_all();
  }).detach();
}

// A Writer never started has nothing to stop. After 5 s Stop gives up and returns while the thread
// may still be running; its own reference keeps the object valid.
void Writer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
  }
  cancel_.cancel();
  std::unique_lock lock(mu_);
  if (!doneCv_.wait_for(lock, std::chrono::seconds(5), [&] { return done_; })) {
    lock.unlock();
    logf_("rolling buffer: the recorder did not stop within {}; carrying on", "5s");
  }
}

// Only a change of state or note is logged, and only when the note is non-empty. An empty lastErr
// keeps the previous error rather than clearing it.
void Writer::set(const std::string& state, const std::string& note, const std::string& lastErr) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = state != state_ || note != note_;
    state_ = state;
    note_ = note;
    if (!lastErr.empty()) lastErr_ = lastErr;
  }
  if (changed && !note.empty()) logf_("rolling buffer: {}", note);
}

std::string Writer::holdingNote() const {
  std::string note = loc_ == kCard ? "Recording the last few minutes onto the memory card."
                                   : "Recording the last few minutes in memory.";
  std::lock_guard lock(mu_);
  if (!shortfall_.empty()) note += " " + shortfall_;
  return note;
}

// rotate empties live_ at the start of each pass, so a non-empty live_ means a sweep found a
// segment written by the current run. Only then does a past write failure stop counting.
bool Writer::keeping() {
  std::lock_guard lock(mu_);
  if (writeFailed_ && !live_.empty()) writeFailed_ = false;
  return !writeFailed_;
}

// Each step wraps its own error, and run shows any of them as "unavailable" and retries later.
base::Result<Budget> Writer::prepare() {
  if (auto r = mkdirAll(dir_); !r) return r.error().wrap("the rolling buffer has nowhere to write");
  auto info = opts_.probe ? opts_.probe(dir_) : probeFilesystemImpl(dir_);
  if (!info) return info.error().wrap("the rolling buffer's storage could not be checked");
  return planBudget(dir_, loc_, *info, length_);
}

// Every segment still held, carried or live, is renamed to carry-<pass>-<name>, so the new run's
// buf%05d names cannot overwrite it. For example, on pass 3, buf00002.ts becomes
// carry-3-buf00002.ts. Files already carried are only checked for existence. A failed rename drops
// that segment. Eviction then trims the rest to the new budget, and every other non-directory file
// in dir_ is deleted, including the old index.csv.
void Writer::rotate(int pass, int64_t budget) {
  std::vector<Segment> copy;
  {
    std::lock_guard lock(mu_);
    copy = carry_;
    copy.insert(copy.end(), live_.begin(), live_.end());
  }
  std::vector<Segment> kept;
  std::set<std::string> names;
  for (auto s : copy) {
    auto name = fs::path(s.Path).filename().string();
    if (startsWith(name, "carry-")) {
      std::error_code ec;
      if (!fs::exists(s.Path, ec)) continue;
    } else {
      auto to = dir_ / fmt::format("carry-{}-{}", pass, name);
      if (::rename(s.Path.c_str(), to.c_str()) != 0) continue;
      s.Path = to.string();
      name = to.filename().string();
    }
    names.insert(name);
    kept.push_back(std::move(s));
  }
  for (const auto& e : Evict(kept, budget))
    if (removeFile(e.Path)) names.erase(fs::path(e.Path).filename().string());
  kept = filterKept(kept, names);

  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  if (ec) {
    logf_("rolling buffer: could not read {} to clear it ({})", dir_.string(), ec.message());
  } else {
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
      if (names.count(it->path().filename().string())) continue;
      ::unlink(it->path().c_str());
    }
  }

  std::lock_guard lock(mu_);
  carry_ = std::move(kept);
  live_.clear();
  epoch_ = {};
  haveEpoch_ = false;
  budget_ = budget;
}

// The first non-empty list of a pass anchors epoch_ to the current time, and that epoch then dates
// every live segment until rotate resets it. Eviction runs over carried and live segments
// together. The file work happens without holding mu_, and only paths actually removed are dropped
// from the stored lists.
void Writer::sweep() {
  std::ifstream f(dir_ / "index.csv");
  if (!f) return;
  auto entries = ParseSegmentList(f);
  f.close();
  if (!entries || entries->empty()) return;

  base::WallTime epoch;
  std::vector<Segment> carry;
  int64_t budget;
  {
    std::lock_guard lock(mu_);
    if (!haveEpoch_) {
      epoch_ = *Anchor(*entries, now());
      haveEpoch_ = true;
    }
    epoch = epoch_;
    carry = carry_;
    budget = budget_;
  }
  auto live = Materialise(dir_, *entries, epoch);
  auto all = carry;
  all.insert(all.end(), live.begin(), live.end());
  std::set<std::string> removed;
  for (const auto& e : Evict(all, budget))
    if (removeFile(e.Path)) removed.insert(e.Path);
  auto without = [&](std::vector<Segment> v) {
    std::erase_if(v, [&](const Segment& s) { return removed.count(s.Path) > 0; });
    return v;
  };
  std::lock_guard lock(mu_);
  carry_ = without(std::move(carry_));
  live_ = without(std::move(live));
}

// If ffmpeg cannot start, the run ends at once with the start error as exitErr. Otherwise a
// sweeper thread calls sweep every 2 s (divided by speed) while readLines consumes ffmpeg's
// output. The observer sets "holding" on progress only while no write failure has been seen and
// segments are being kept. It keeps the first failure line, and its 200 ms tick answers false once
// one is seen.
Writer::RunEnd Writer::record(const std::vector<std::string>& args) {
  auto job = base::FfJob::start(args);
  if (!job) return RunEnd{"", false, job.error().message(), ""};

  base::CancelFlag sweepStop;
  std::thread sweeper([&] {
    double speed = opts_.speed > 0 ? opts_.speed : 1.0;
    auto tick = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(2.0 / speed));
    while (base::sleepCancellable(sweepStop, tick)) sweep();
  });

  // A write failure ends the run: ffmpeg's segmenter reports a segment it
  // could not finish and carries on with the next, keeping nothing.
  struct Progress : base::FfJobObserver {
    Writer* w;
    std::string writeFailure;
    explicit Progress(Writer* w) : w(w) {}
    void onProgress(std::string_view) override {
      if (writeFailure.empty() && w->keeping()) w->set("holding", w->holdingNote(), "");
    }
    void onLine(std::string_view line) override {
      if (writeFailure.empty() && isWriteFailure(line)) writeFailure = std::string(line);
    }
    base::Duration tickEvery() const override { return std::chrono::milliseconds(200); }
    bool onTick() override { return writeFailure.empty(); }
  } progress(this);

  job->readLines(&cancel_, &progress);
  // The sweeper is stopped and joined before the final sweep, so the two never run at once. That
  // last sweep picks up segments finished just before ffmpeg exited.
  sweepStop.cancel();
  sweeper.join();
  sweep();
  auto end = job->finish();
  return RunEnd{end.lastLine, end.progressed, end.exitError, progress.writeFailure};
}

// Each pass prepares storage, rotates, starts ffmpeg and waits for it. A storage problem retries
// every 15 s (scaled) without touching the back-off. Bad arguments end the loop for good, since
// they cannot change between passes. The back-off, built with 1 s and 15 s, resets only after a
// run that made progress without a write failure, and grows after every other wait.
void Writer::run() {
  base::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(15));
  for (int pass = 1;; ++pass) {
    if (cancel_.cancelled()) return;
    auto budget = prepare();
    if (!budget) {
      const auto& msg = budget.error().message();
      set("unavailable", msg, msg);
      if (!sleepCtx(std::chrono::seconds(15))) return;
      continue;
    }
    rotate(pass, budget->bytes);
    {
      std::lock_guard lock(mu_);
      shortfall_ = budget->shortfall;
    }
    bool failing;
    {
      std::lock_guard lock(mu_);
      failing = writeFailed_;
    }
    // While runs end in write failures the status keeps saying so: a new
    // run holds footage only once it has kept a segment.
    if (failing)
      set("error", kCannotKeepNote, "");
    else
      set("starting",
          budget->shortfall.empty() ? kStartingNote : std::string(kStartingNote) + " " + budget->shortfall, "");
    auto args = ffmpegArgs(source_, dir_, geom_);
    if (!args) {
      const auto& msg = args.error().message();
      set("error", msg, msg);
      return;
    }
    auto end = record(*args);
    if (cancel_.cancelled()) return;
    {
      std::lock_guard lock(mu_);
      ++restarts_;
    }
    auto note = explain(end.lastLine, end.exitErr);
    // The recorded error prefers ffmpeg's last line and falls back to the exit error.
    auto failure = !end.lastLine.empty() ? end.lastLine : end.exitErr.value_or("");
    if (!end.writeFailure.empty()) {
      // A run that could not write failed, whatever progress it printed
      // first: the back-off grows and the status says nothing is kept.
      {
        std::lock_guard lock(mu_);
        writeFailed_ = true;
      }
      note = kCannotKeepNote;
      // If ffmpeg's last line is not itself a write failure, the captured failure line becomes
      // lastErr, so the status names the real cause.
      if (!isWriteFailure(failure)) failure = end.writeFailure;
    } else if (end.progressed) {
      backoff.reset();
    }
    set("error", note, failure);
    if (!sleepCtx(backoff.current())) return;
    backoff.grow();
  }
}

// A Writer always reports enabled. Held seconds, bytes and gaps describe carried and live segments
// together. With nothing held, Describe yields no span and those fields stay as the Status default
// gives them.
rollbuffer::Status Writer::Status() const {
  std::lock_guard lock(mu_);
  rollbuffer::Status s;
  s.enabled = true;
  s.location = loc_;
  s.state = state_;
  s.note = note_;
  s.targetSec = std::chrono::duration_cast<std::chrono::seconds>(length_).count();
  s.budgetBytes = budget_;
  s.restarts = restarts_;
  s.lastErr = lastErr_;
  auto all = carry_;
  all.insert(all.end(), live_.begin(), live_.end());
  if (auto span = Describe(all, kGapTolerance)) {
    s.heldSec = std::chrono::duration_cast<std::chrono::seconds>(span->To - span->From).count();
    s.bytes = span->Bytes;
    s.gaps = static_cast<int>(span->Gaps.size());
  }
  return s;
}

// ---- Supervisor ----

Supervisor::Supervisor(std::string source, std::map<Location, fs::path> dirs, base::Logger logf, Options opts)
    : source_(std::move(source)), dirs_(std::move(dirs)), logf_(std::move(logf)), opts_(std::move(opts)) {}

// The background applier is told to quit and joined first, so no apply can install a new Writer.
// The last Writer is then stopped outside mu_.
Supervisor::~Supervisor() {
  {
    std::lock_guard lock(wantMu_);
    quit_ = true;
  }
  wantCv_.notify_all();
  if (applier_.joinable()) applier_.join();
  std::shared_ptr<Writer> w;
  {
    std::lock_guard lock(mu_);
    w = std::move(w_);
  }
  if (w) w->Stop();
}

// Runs under reconciling_, so concurrent calls take turns, and each applies whatever wanted_ holds
// when its turn comes.
void Supervisor::Reconcile(Settings s) {
  s.Location = ParseLocation(s.Location);
  {
    std::lock_guard lock(wantMu_);
    wanted_ = s;
  }
  std::lock_guard lock(reconciling_);
  applyLatest();
}

// The applier thread starts on first use only. pending_ merges calls that arrive while an apply is
// running into one further apply of the latest settings. wantMu_ is released during the apply so
// new requests can be recorded.
void Supervisor::ReconcileInBackground(Settings s) {
  s.Location = ParseLocation(s.Location);
  {
    std::lock_guard lock(wantMu_);
    wanted_ = s;
    pending_ = true;
    if (!applier_.joinable()) {
      applier_ = std::thread([this] {
        std::unique_lock lock(wantMu_);
        while (true) {
          wantCv_.wait(lock, [&] { return pending_ || quit_; });
          if (quit_) return;
          pending_ = false;
          lock.unlock();
          {
            std::lock_guard r(reconciling_);
            applyLatest();
          }
          lock.lock();
        }
      });
    }
  }
  wantCv_.notify_all();
}

// applyLatest runs with reconciling_ held.
void Supervisor::applyLatest() {
  Settings s;
  {
    std::lock_guard lock(wantMu_);
    s = wanted_;
  }
  std::shared_ptr<Writer> old;
  {
    std::lock_guard lock(mu_);
    if (w_ && s.Enabled == current_.Enabled && s.Location == current_.Location) return;
    old = std::move(w_);
    current_ = s;
  }
  if (old) old->Stop();
  if (!s.Enabled) {
    logf_("rolling buffer: switched off");
    release(s.Location);
    return;
  }
  release(s.Location);
  fs::path dir;
  // A location with no directory leaves dir empty. prepare then fails in mkdirAll, and the Writer
  // reports "unavailable" and retries every 15 s.
  if (auto it = dirs_.find(s.Location); it != dirs_.end()) dir = it->second;
  auto w = Writer::newWriter(source_, dir, s.Location, logf_, opts_);
  {
    std::lock_guard lock(mu_);
    w_ = w;
  }
  logf_("rolling buffer: {}", Consequence(s.Location));
  w->Start();
}

// Only files the recorder names are removed: index.csv, index.csv.tmp, carry- files and buf*.ts.
// Directories, other files and listing errors are passed over.
void Supervisor::release(const Location& keep) {
  for (const auto& [loc, dir] : dirs_) {
    if (loc == keep || dir.empty()) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
      auto name = it->path().filename().string();
      // The recorder writes its segment list through "index.csv.tmp"; one
      // stopped mid-write leaves that behind.
      if (name == "index.csv" || name == "index.csv.tmp" || startsWith(name, "carry-") || (startsWith(name, "buf") && endsWith(name, ".ts")))
        ::unlink(it->path().c_str());
    }
  }
}

// Without a Writer the status reads "off" with the last applied location and no held footage.
rollbuffer::Status Supervisor::Status() const {
  std::shared_ptr<Writer> w;
  Settings cur;
  {
    std::lock_guard lock(mu_);
    w = w_;
    cur = current_;
  }
  if (w) return w->Status();
  rollbuffer::Status s;
  s.enabled = false;
  s.location = cur.Location;
  s.state = "off";
  s.note = kOffNote;
  return s;
}

}  // namespace rollbuffer
