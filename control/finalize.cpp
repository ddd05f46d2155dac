// The finaliser: a recording the media server left fragmented is rewritten
// once it has settled, with its index at the front, so that players start
// it at once. Streams are copied, never re-encoded.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstring>

#include "base/process.h"
#include "recordings.h"
#include "viewerlibrary.h"

namespace control {

using namespace std::chrono_literals;

namespace {

// readAt succeeds only when pread returns all n bytes; an offset beyond off_t's positive range
// fails rather than turning negative.
bool readAt(int fd, void* buf, size_t n, uint64_t off) {
  if (off > static_cast<uint64_t>(INT64_MAX)) return false;
  auto got = ::pread(fd, buf, n, static_cast<off_t>(off));
  return got == static_cast<ssize_t>(n);
}

uint64_t be32(const unsigned char* p) {
  return (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | uint64_t(p[3]);
}

}  // namespace

// isFragmented walks at most the first three top-level boxes, reading each 8-byte header of size
// and type; a "moof" among them marks the file fragmented. A file that cannot be opened or is too
// short answers false.
bool isFragmented(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool fragmented = false;
  uint64_t off = 0;
  for (int box = 0; box < 3; box++) {
    unsigned char h[8];
    if (!readAt(fd, h, sizeof h, off)) break;
    if (std::memcmp(h + 4, "moof", 4) == 0) {
      fragmented = true;
      break;
    }
    uint64_t size = be32(h);
    if (size == 1) {
      // The real size follows the type as a 64-bit number.
      unsigned char l[8];
      if (!readAt(fd, l, sizeof l, off + 8)) break;
      size = (be32(l) << 32) | be32(l + 4);
    }
    // A size of 0 or one that would wrap the offset ends the walk; a 32-byte "ftyp" at offset 0
    // moves the next read to offset 32.
    if (size == 0 || off + size < off) break;
    off += size;
  }
  ::close(fd);
  return fragmented;
}

namespace {

base::WallTime mtimeOf(const struct stat& st) {
  return base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The listing includes "." and "..", which the ".mp4" filter drops; sorting makes each pass visit
// files in name order.
std::vector<std::string> sortedNames(const fs::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string runFailure(const base::Result<base::RunResult>& r) {
  if (!r) return r.error().message();
  if (r->signal) return r->signal == SIGKILL ? "signal: killed" : std::string("signal: ") + ::strsignal(r->signal);
  return "exit status " + std::to_string(r->exitCode);
}

}  // namespace

// finalizePass checks each .mp4 in name order and answers the names it rewrote, in that order. The
// stop token is checked before each file and during the pause after each rewrite.
std::vector<std::string> finalizePass(const FinalizeOptions& o) {
  std::vector<std::string> done;
  for (const auto& name : sortedNames(o.dir)) {
    if (o.stop && o.stop->stopped()) break;
    if (!endsWith(name, ".mp4")) continue;
    fs::path path = o.dir / name;
    struct stat st {};
    // lstat rather than stat, so a symbolic link is not taken for a regular file; links, other
    // kinds and empty files are skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
    auto mod = mtimeOf(st);
    if (o.now - mod < 60s) continue;  // still being written, or only just finished
    if (!isFragmented(path)) continue;
    auto space = o.freeSpace ? o.freeSpace(o.dir) : std::nullopt;
    // The copy needs room beside the original: with no space reading, or less than 1.5 times the
    // file free (under 150 MB for a 100 MB file), the file is left for a later pass.
    if (!space || static_cast<long double>(space->free) < 1.5L * static_cast<long double>(st.st_size)) continue;

    fs::path tmp = path;
    tmp += ".finalize.tmp";
    base::RunSpec runSpec;
    runSpec.argv = {"ffmpeg", "-y", "-loglevel", "error"};
    auto input = recordingInputArgs();
    runSpec.argv.insert(runSpec.argv.end(), input.begin(), input.end());
    runSpec.argv.insert(runSpec.argv.end(),
                        {"-i", path.string(), "-c", "copy", "-movflags", "+faststart", "-f", "mp4", tmp.string()});
    auto r = base::runProgram(runSpec);
    if (!r || !r->success()) {
      ::unlink(tmp.c_str());
      o.logf("finalize: {} failed: {} (kept original)", name, runFailure(r));
      continue;
    }
    // The rewritten file keeps the recording's time, so its place in the
    // list does not change.
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
    // The temporary file sits in the same directory, so rename replaces the original in one step;
    // if it fails the temporary file is removed and the original stays.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      continue;
    }
    o.logf("finalize: {} -> faststart (instant playback)", name);
    if (o.finalized) o.finalized(name);
    done.push_back(name);
    // With no stop token there is no pause; waitFor answering true means stopping was asked, which
    // ends the pass.
    if (o.stop ? o.stop->waitFor(o.pauseAfter) : false) break;
  }
  return done;
}

// finalizeSweeper runs a pass with a fresh now every 45 s and returns once app.stopping is
// signalled.
void finalizeSweeper(App& app) {
  for (;;) {
    FinalizeOptions o;
    o.dir = app.cfg.capturesDir();
    o.logf = app.logf;
    o.now = app.clock.now();
    o.stop = &app.stopping;
    // The listing finds the rewritten file's duration already measured.
    o.finalized = [&app](const std::string& name) { rememberRecordingSeconds(app, name); };
    (void)finalizePass(o);
    if (app.stopping.waitFor(45s)) return;
  }
}

}  // namespace control
