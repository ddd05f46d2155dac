// The recordings the media server writes into the captures directory: the
// newest one for the status document, the list, downloads and deletes.
#include "recordings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "authhttp.h"
#include "config.h"
#include "fileanswer.h"
#include "httpd/file.h"

namespace control {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// baseName is the last element of a slash-separated path, as a file path's
// base name: trailing slashes ignored, "." for an empty path.
std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

base::WallTime mtimeOf(const struct stat& st) {
  return base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

struct Entry {
  std::string name;
  struct stat st;
};

// mp4Entries lists the regular ".mp4" files of dir; entries
// whose information cannot be read are left out. nullopt: unreadable.
std::optional<std::vector<Entry>> mp4Entries(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!endsWith(name, ".mp4")) continue;
    Entry en{std::string(name), {}};
    if (::fstatat(::dirfd(d), e->d_name, &en.st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(en.st.st_mode)) continue;
    out.push_back(std::move(en));
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::optional<std::string> recordingName(std::string_view urlPath, std::string_view prefix) {
  if (urlPath.substr(0, prefix.size()) == prefix) urlPath.remove_prefix(prefix.size());
  std::string_view name = baseName(urlPath);
  if (!plainName(name) || !endsWith(name, ".mp4") || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.substr(0, 2) == "..")
    return std::nullopt;
  return std::string(name);
}

std::vector<std::string> recordingInputArgs() { return outsideInputArgs("mp4"); }

namespace {

struct LatestRecordings {
  std::optional<NewestRecording> newest;   // by modification time
  std::optional<NewestRecording> writing;  // the newest within the window before now
};

// Taking the entries in name order and replacing the best only with a
// strictly newer one is the same as: the latest time, and among equal
// times the first name. One pass, no sorting.
void keepNewer(std::optional<NewestRecording>& best, std::string_view name, const struct stat& st, base::WallTime mod) {
  if (best && (mod < best->modTime || (mod == best->modTime && name >= best->name))) return;
  best = NewestRecording{std::string(name), static_cast<long long>(st.st_size), mod};
}

// latestRecordings reads dir once; now (when given) picks the one being
// written.
LatestRecordings latestRecordings(const fs::path& dir, std::optional<base::WallTime> now) {
  LatestRecordings out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!endsWith(name, ".mp4")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mod = mtimeOf(st);
    keepNewer(out.newest, name, st, mod);
    if (now && mod <= *now && *now - mod < kBeingWrittenWindow) keepNewer(out.writing, name, st, mod);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::optional<NewestRecording> newestRecording(const fs::path& dir) { return latestRecordings(dir, std::nullopt).newest; }

std::optional<NewestRecording> recordingInProgress(const fs::path& dir, base::WallTime now) {
  return latestRecordings(dir, now).writing;
}

std::optional<NewestRecording> statusRecording(const fs::path& dir, base::WallTime now) {
  auto l = latestRecordings(dir, now);
  return l.writing ? l.writing : l.newest;
}

std::string localStamp(base::WallTime t) {
  time_t tt = base::WallClock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  char buf[32];
  size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

json toJSON(const RecFile& f) {
  json j;
  j["name"] = f.name;
  j["sizeMB"] = jnum(f.sizeMB);
  j["modified"] = f.modified;
  j["modUnix"] = f.modUnix;
  j["url"] = f.url;
  return j;
}

std::vector<RecFile> listRecordings(const fs::path& dir) {
  std::vector<RecFile> out;
  auto entries = mp4Entries(dir);
  if (!entries) return out;
  std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) {
    if (a.st.st_mtim.tv_sec != b.st.st_mtim.tv_sec) return a.st.st_mtim.tv_sec > b.st.st_mtim.tv_sec;
    return a.name < b.name;
  });
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    RecFile f;
    f.name = e.name;
    f.sizeMB = static_cast<double>(e.st.st_size) / 1e6;
    f.modified = localStamp(mtimeOf(e.st));
    f.modUnix = static_cast<long long>(e.st.st_mtim.tv_sec);
    f.url = std::string(kDownloadPrefix) + e.name;
    out.push_back(std::move(f));
  }
  return out;
}

void hRecordings(App& app, httpd::Request&, httpd::Response& res) {
  json list = json::array();
  for (const auto& f : listRecordings(app.cfg.capturesDir())) list.push_back(toJSON(f));
  writeJSON(res, list);
}

void hDownload(App& app, httpd::Request& req, httpd::Response& res) {
  auto name = recordingName(req.path, kDownloadPrefix);
  if (!name) {
    httpError(res, 404, "404 page not found");
    return;
  }
  fs::path path = app.cfg.capturesDir() / *name;
  if (req.method == "DELETE") {
    // The thumbnail stays; the pre-generator removes it on its next pass.
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) httpError(res, 404, "404 page not found");
      else httpError(res, 500, "could not delete the recording");
      return;
    }
    writeJSON(res, json{{"deleted", true}});
    return;
  }
  serveRegularFile(req, res, path, "video/mp4");
}

void hRecordingThumb(App& app, httpd::Request& req, httpd::Response& res) {
  auto name = recordingName(req.path, kThumbPrefix);
  if (!name) {
    httpError(res, 404, "404 page not found");
    return;
  }
  auto thumb = generateThumb(app, *name);
  if (!thumb) {
    if (thumb.error().code() == kThumbNotFound) return httpError(res, 404, "404 page not found");
    if (thumb.error().code() == kThumbBusy) res.headers().set("Retry-After", "1");
    httpError(res, 503, "could not generate thumbnail");
    return;
  }
  res.headers().set("Cache-Control", "private, max-age=86400, immutable");
  serveRegularFile(req, res, *thumb, "image/jpeg");
}

void hookRecordingStatus(App& app) {
  app.status.newestRecording = [&app] { return statusRecording(app.cfg.capturesDir(), app.clock.now()); };
}

void startMediaTasks(App& app) {
  if (!app.mediaTasks) return;
  app.spawn([&app] { thumbPregen(app); });
  app.spawn([&app] { finalizeSweeper(app); });
}

}  // namespace control
