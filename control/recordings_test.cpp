#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "clipbundle.h"
#include "recordings.h"
#include "recordpolicy.h"
#include "standin.h"
#include "status.h"
#include "viewerlibrary.h"
#include "testsupport.h"

using namespace control;
using namespace control::testing;
using namespace std::chrono_literals;

namespace {

// Small real recordings made once per test program: a fragmented one as
// the media server writes them, a plain one with its index at the end, one
// shorter than a second, and an empty one.
struct Fixtures {
  TempRoot dir;
  fs::path frag, plain, shortClip, empty;
  Fixtures() {
    frag = dir.path / "frag.mp4";
    plain = dir.path / "plain.mp4";
    shortClip = dir.path / "short.mp4";
    empty = dir.path / "empty.mp4";
    encode(frag, "2", {"-movflags", "+frag_keyframe+empty_moov+default_base_moof"});
    encode(plain, "2", {});
    encode(shortClip, "0.4", {});
    writeText(empty, "");
  }
  static void encode(const fs::path& out, const char* seconds, std::vector<std::string> extra) {
    base::RunSpec runSpec;
    runSpec.argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=10",
                 "-t", seconds, "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p"};
    runSpec.argv.insert(runSpec.argv.end(), extra.begin(), extra.end());
    runSpec.argv.push_back(out.string());
    auto r = base::runProgram(runSpec);
    if (!r || !r->success()) throw std::runtime_error("ffmpeg could not make " + out.string());
  }
};

const Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

void copyInto(const fs::path& from, const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  fs::copy_file(from, dir / name, fs::copy_options::overwrite_existing);
}

void setMtime(const fs::path& p, base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// settle waits until the file system's clock has ticked past the change
// time of p: a duration measured from then on is kept for its version.
void settle(const fs::path& p) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  auto ns = [](const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (struct timespec now {}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now), ns(now) <= ns(st.st_ctim);) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the file system's clock never passed the change time of " << p;
    std::this_thread::sleep_for(1ms);
  }
}

struct timespec mtimeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

std::string fileText(const fs::path& p) { return base::readFile(p).valueOr(""); }

// topBoxes names the first top-level boxes of an MP4 file.
std::vector<std::string> topBoxes(const fs::path& p, size_t n = 4) {
  std::string d = fileText(p);
  std::vector<std::string> out;
  size_t off = 0;
  while (off + 8 <= d.size() && out.size() < n) {
    auto b = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(d[off + i])); };
    uint64_t size = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    out.push_back(d.substr(off + 4, 4));
    if (size < 8) break;
    off += size;
  }
  return out;
}

// jpegSize reads the width and height from a JPEG's frame header.
std::pair<int, int> jpegSize(const std::string& d) {
  if (d.size() < 4 || static_cast<unsigned char>(d[0]) != 0xFF || static_cast<unsigned char>(d[1]) != 0xD8)
    return {0, 0};
  size_t i = 2;
  auto u = [&](size_t k) { return static_cast<int>(static_cast<unsigned char>(d[k])); };
  while (i + 9 < d.size()) {
    if (u(i) != 0xFF) return {0, 0};
    int marker = u(i + 1);
    int len = (u(i + 2) << 8) | u(i + 3);
    if (marker >= 0xC0 && marker <= 0xC3) return {(u(i + 7) << 8) | u(i + 8), (u(i + 5) << 8) | u(i + 6)};
    i += 2 + static_cast<size_t>(len);
  }
  return {0, 0};
}

// A service whose background media tasks stay off, so that the test alone
// decides when thumbnails are made.
struct MediaService : Service {
  std::string cookie;
  explicit MediaService(std::function<void(base::Config&)> tweak = {}) : Service("release", std::move(tweak)) {
    app->mediaTasks = false;
    start();
    cookie = owner();
  }
  fs::path captures() const { return cfg().capturesDir(); }
  std::optional<Answer> get(const std::string& target, const std::string& headers = "") const {
    return req("GET", target, cookie + headers);
  }
};

// PathFirst puts a directory first on PATH for the life of the object.
struct PathFirst {
  std::string saved;
  explicit PathFirst(const fs::path& dir) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", saved.c_str(), 1); }
};

}  // namespace

TEST(Recordings, NameRule) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"/api/recordings/dl/a.mp4", "a.mp4"},
      {"/api/recordings/dl/dravel-20261212-101500-000001.mp4", "dravel-20261212-101500-000001.mp4"},
      {"/api/recordings/dl/sub/b.mp4", "b.mp4"},  // the last element only
      {"/api/recordings/dl/config.json", std::nullopt},
      {"/api/recordings/dl/a.MP4", std::nullopt},
      {"/api/recordings/dl/a.mp4.jpg", std::nullopt},
      {"/api/recordings/dl/..a.mp4", std::nullopt},
      {"/api/recordings/dl/..", std::nullopt},
      {"/api/recordings/dl/x\\..\\a.mp4", std::nullopt},
      {"/api/recordings/dl/", std::nullopt},
      {"/api/recordings/dl/.mp4", ".mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(recordingName(c.path, kDownloadPrefix), c.want) << c.path;
}

TEST(Recordings, NewestAndList) {
  TempRoot root;
  fs::path dir = root.path / "captures";
  EXPECT_FALSE(newestRecording(dir));  // unreadable
  EXPECT_TRUE(listRecordings(dir).empty());
  auto t0 = base::WallClock::now() - 1h;
  writeText(dir / "a.mp4", std::string(1500, 'x'));
  writeText(dir / "b.mp4", std::string(10, 'x'));
  writeText(dir / "c.mp4", "xx");
  writeText(dir / "notes.txt", "x");
  fs::create_directories(dir / "d.mp4");
  setMtime(dir / "a.mp4", t0);
  setMtime(dir / "b.mp4", t0 + 20s);
  setMtime(dir / "c.mp4", t0 + 20s);  // as new as b: the first in name order stays
  setMtime(dir / "d.mp4", t0 + 1h);   // a directory: never a recording

  auto n = newestRecording(dir);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "b.mp4");
  EXPECT_EQ(n->size, 10);

  auto list = listRecordings(dir);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].name, "a.mp4");
  auto j = toJSON(list[2]);
  EXPECT_EQ(j.dump(), json({{"name", "a.mp4"},
                            {"sizeMB", 0.0015},
                            {"modified", localStamp(t0)},
                            {"modUnix", base::WallClock::to_time_t(t0)},
                            {"url", "/api/recordings/dl/a.mp4"}})
                          .dump());
}

TEST(Recordings, RoutesListDownloadDelete) {
  MediaService s;
  EXPECT_EQ(s.req("GET", "/api/recordings")->status, 401);  // behind the owner's guard
  auto empty = s.get("/api/recordings");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "[]\n");  // never null

  copyInto(fixtures().frag, s.captures(), "old.mp4");
  copyInto(fixtures().plain, s.captures(), "new.mp4");
  setMtime(s.captures() / "old.mp4", base::WallClock::now() - 2h);
  auto list = s.get("/api/recordings");
  ASSERT_TRUE(list && list->status == 200);
  auto j = json::parse(list->body);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["name"], "new.mp4");
  EXPECT_EQ(j[1]["name"], "old.mp4");
  EXPECT_EQ(j[0]["url"], "/api/recordings/dl/new.mp4");
  EXPECT_EQ(list->header("cache-control"), "no-store");
  // The status document names the newest one.
  json rec;
  EXPECT_TRUE(base::testing::eventually([&] {
    rec = json::parse(s.get("/api/status")->body)["recording"];
    return rec["file"] == "new.mp4";
  })) << rec.dump();
  EXPECT_EQ(rec["count"], 2);

  // A ranged download answers exactly the bytes asked for.
  std::string whole = fileText(s.captures() / "new.mp4");
  auto part = s.get("/api/recordings/dl/new.mp4", "Range: bytes=100-1123\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, whole.substr(100, 1024));
  EXPECT_EQ(part->header("content-range"), "bytes 100-1123/" + std::to_string(whole.size()));
  EXPECT_EQ(part->header("content-type"), "video/mp4");
  auto full = s.get("/api/recordings/dl/new.mp4");
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->body, whole);
  auto notModified = s.get("/api/recordings/dl/new.mp4", "If-Modified-Since: " + full->header("last-modified") + "\r\n");
  EXPECT_EQ(notModified->status, 304);

  // Delete twice: the second finds nothing.
  auto del = s.req("DELETE", "/api/recordings/dl/old.mp4", s.cookie);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(del->body, "{\"deleted\":true}\n");
  EXPECT_FALSE(fs::exists(s.captures() / "old.mp4"));
  auto again = s.req("DELETE", "/api/recordings/dl/old.mp4", s.cookie);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(again->body, "404 page not found\n");
  j = json::parse(s.get("/api/recordings")->body);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["name"], "new.mp4");
}

TEST(Recordings, RoutesRefuseNames) {
  MediaService s;
  writeText(s.captures() / "..x.mp4", "secret");
  writeText(s.captures() / "a\\b.mp4", "secret");
  writeText(s.captures() / "notes.txt", "secret");
  for (const char* target : {"/api/recordings/dl/config.json", "/api/recordings/dl/notes.txt",
                             "/api/recordings/dl/..x.mp4", "/api/recordings/dl/a%5Cb.mp4",
                             "/api/recordings/dl/..%2F..%2Fauth.json", "/api/recordings/thumb/..x.mp4",
                             "/api/recordings/thumb/notes.txt"}) {
    for (const char* method : {"GET", "DELETE"}) {
      auto a = s.req(method, target, s.cookie);
      ASSERT_TRUE(a) << target;
      EXPECT_NE(a->status, 200) << method << " " << target;
      EXPECT_EQ(a->body.find("secret"), std::string::npos) << target;
      if (a->status != 301) {
        EXPECT_EQ(a->status, 404) << method << " " << target;
        EXPECT_EQ(a->body, "404 page not found\n") << target;
      }
    }
  }
  EXPECT_TRUE(fs::exists(s.captures() / "..x.mp4"));
  EXPECT_TRUE(fs::exists(s.captures() / "a\\b.mp4"));
  EXPECT_TRUE(fs::exists(s.cfg().authPath()));
}

TEST(Thumbnails, RouteMakesOneAndServesIt) {
  MediaService s;
  copyInto(fixtures().plain, s.captures(), "plain.mp4");
  copyInto(fixtures().shortClip, s.captures(), "short.mp4");
  copyInto(fixtures().empty, s.captures(), "empty.mp4");

  auto a = s.get("/api/recordings/thumb/plain.mp4");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  EXPECT_EQ(a->header("content-type"), "image/jpeg");
  EXPECT_EQ(a->header("cache-control"), "private, max-age=86400, immutable");
  EXPECT_EQ(jpegSize(a->body), std::make_pair(480, 270));
  EXPECT_EQ(fileText(s.cfg().thumbsDir() / "plain.mp4.jpg"), a->body);
  EXPECT_EQ(fs::status(s.cfg().thumbsDir()).permissions() & fs::perms::all, fs::perms(0755));

  // Shorter than a second: its first frame.
  auto b = s.get("/api/recordings/thumb/short.mp4");
  ASSERT_EQ(b->status, 200) << b->body;
  EXPECT_EQ(jpegSize(b->body).first, 480);

  auto e = s.get("/api/recordings/thumb/empty.mp4");
  EXPECT_EQ(e->status, 503);
  EXPECT_EQ(e->body, "could not generate thumbnail\n");
  EXPECT_EQ(s.get("/api/recordings/thumb/missing.mp4")->status, 404);
  for (const auto& f : fs::directory_iterator(s.cfg().thumbsDir()))
    EXPECT_EQ(f.path().extension(), ".jpg") << f.path();  // no temporary files left
}

TEST(Thumbnails, TwoAtOnceOneIsRefused) {
  // An ffmpeg that waits to be released keeps the first generation running
  // until the other request has had its answer (the fixtures are made with
  // the real one first).
  const auto& fx = fixtures();
  TempRoot bin;
  auto real = base::findProgram("ffmpeg");
  ASSERT_TRUE(real);
  const fs::path release = bin.path / "release";
  writeText(bin.path / "ffmpeg", "#!/bin/sh\nwhile [ ! -e \"" + release.string() + "\" ]; do sleep 0.05; done\nexec " +
                                     *real + " \"$@\"\n");
  fs::permissions(bin.path / "ffmpeg", fs::perms(0755));
  PathFirst path(bin.path);

  MediaService s;
  copyInto(fx.frag, s.captures(), "one.mp4");
  copyInto(fx.plain, s.captures(), "two.mp4");
  auto one = std::async(std::launch::async, [&] { return s.get("/api/recordings/thumb/one.mp4"); });
  auto two = std::async(std::launch::async, [&] { return s.get("/api/recordings/thumb/two.mp4"); });
  auto answered = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  EXPECT_TRUE(base::testing::eventually([&] { return answered(one) || answered(two); }))
      << "neither request was answered while one generation was held";
  writeText(release, "");
  auto a = one.get(), b = two.get();
  ASSERT_TRUE(a && b);
  std::multiset<int> statuses{a->status, b->status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 503}));
  // The gate is free again; a thumbnail once made is served without ffmpeg.
  auto again = s.get(a->status == 503 ? "/api/recordings/thumb/one.mp4" : "/api/recordings/thumb/two.mp4");
  EXPECT_EQ(again->status, 200);
}

TEST(Thumbnails, PregenMakesMissingAndDropsOrphans) {
  MediaService s;
  copyInto(fixtures().frag, s.captures(), "frag.mp4");
  copyInto(fixtures().empty, s.captures(), "empty.mp4");
  writeText(s.cfg().thumbsDir() / "gone.mp4.jpg", "old");
  writeText(s.cfg().thumbsDir() / "keep.txt", "not a thumbnail");
  EXPECT_TRUE(thumbPregenPass(*s.app, 0s));
  EXPECT_EQ(jpegSize(fileText(s.cfg().thumbsDir() / "frag.mp4.jpg")).first, 480);
  EXPECT_FALSE(fs::exists(s.cfg().thumbsDir() / "gone.mp4.jpg"));
  EXPECT_FALSE(fs::exists(s.cfg().thumbsDir() / "empty.mp4.jpg"));
  EXPECT_TRUE(fs::exists(s.cfg().thumbsDir() / "keep.txt"));
}

TEST(Finalize, FragmentTest) {
  TempRoot root;
  auto box = [](uint32_t size, const char* type) {
    std::string b(8, '\0');
    b[0] = char(size >> 24), b[1] = char(size >> 16), b[2] = char(size >> 8), b[3] = char(size);
    b.replace(4, 4, type);
    return b;
  };
  // A first box with a 64-bit size: the walk goes by that size.
  std::string large = box(1, "free");
  large += std::string("\0\0\0\0\0\0\0\x18", 8) + std::string(8, 'x');
  struct Case {
    const char* name;
    std::string data;
    bool want;
  } cases[] = {
      {"large.mp4", large + box(8, "moof"), true},
      {"third.mp4", box(8, "ftyp") + box(8, "moov") + box(8, "moof"), true},
      {"fourth.mp4", box(8, "ftyp") + box(8, "free") + box(8, "moov") + box(8, "moof"), false},
      {"zero.mp4", box(0, "mdat") + box(8, "moof"), false},
      {"short.mp4", box(16, "ftyp"), false},
  };
  for (const auto& c : cases) {
    writeText(root.path / c.name, c.data);
    EXPECT_EQ(isFragmented(root.path / c.name), c.want) << c.name;
  }
  EXPECT_TRUE(isFragmented(fixtures().frag));
  EXPECT_FALSE(isFragmented(fixtures().plain));
  EXPECT_FALSE(isFragmented(root.path / "missing.mp4"));
}

TEST(Finalize, OnePass) {
  TempRoot root;
  fs::path dir = root.path / "captures";
  auto now = base::WallClock::now();
  auto old = now - 10min + 123456789ns;
  copyInto(fixtures().frag, dir, "a.mp4");
  copyInto(fixtures().frag, dir, "fresh.mp4");
  copyInto(fixtures().plain, dir, "plain.mp4");
  writeText(dir / "broken.mp4", std::string("\0\0\0\x08moofgarbage-not-an-mp4", 24));
  for (const char* n : {"a.mp4", "plain.mp4", "broken.mp4"}) setMtime(dir / n, old);
  setMtime(dir / "fresh.mp4", now - 30s);
  auto size = fs::file_size(dir / "a.mp4");

  base::CapturedLog log;
  unsigned long long freeBytes = size * 3 / 2 - 1;
  FinalizeOptions o;
  o.dir = dir;
  o.freeSpace = [&](const fs::path&) { return std::optional<FsBytes>(FsBytes{freeBytes, 1ull << 40}); };
  o.logf = log.logger();
  o.now = now;
  o.pauseAfter = 0s;

  // Less than one and a half times its size free: left alone.
  EXPECT_TRUE(finalizePass(o).empty());
  EXPECT_TRUE(isFragmented(dir / "a.mp4"));

  freeBytes = (size * 3 + 1) / 2;
  EXPECT_EQ(finalizePass(o), std::vector<std::string>{"a.mp4"});
  auto boxes = topBoxes(dir / "a.mp4");
  auto moov = std::find(boxes.begin(), boxes.end(), "moov"), mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  EXPECT_LT(moov, mdat);
  EXPECT_FALSE(isFragmented(dir / "a.mp4"));
  auto m = mtimeOf(dir / "a.mp4"), want = mtimeOf(dir / "plain.mp4");
  EXPECT_EQ(m.tv_sec, want.tv_sec);
  EXPECT_EQ(m.tv_nsec, want.tv_nsec);
  EXPECT_TRUE(log.contains("finalize: a.mp4 -> faststart (instant playback)"));
  EXPECT_TRUE(log.contains("finalize: broken.mp4 failed: exit status 1 (kept original)"));

  // The fresh one is still settling, the plain one is no fragment, the
  // broken one stays as it was, and nothing temporary is left.
  EXPECT_TRUE(isFragmented(dir / "fresh.mp4"));
  EXPECT_EQ(fileText(dir / "plain.mp4"), fileText(fixtures().plain));
  EXPECT_EQ(fs::file_size(dir / "broken.mp4"), 24u);
  for (const auto& f : fs::directory_iterator(dir)) EXPECT_EQ(f.path().extension(), ".mp4") << f.path();
  // Once finalised, never again.
  EXPECT_TRUE(finalizePass(o).empty());
}

TEST(Snapshot, GateAndPhotoBit) {
  MediaService s;
  // A busy gate refuses at once.
  ASSERT_TRUE(s.app->snapshotGate.tryTake());
  auto busy = s.get("/api/snapshot.jpg");
  s.app->snapshotGate.release();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->header("retry-after"), "1");
  EXPECT_EQ(busy->body, std::string(kSnapshotBusy) + "\n");

  // A stranger may watch by default but not save photos.
  auto refused = s.req("GET", "/api/snapshot.jpg?save=1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->header("cache-control"), "no-store");
  EXPECT_EQ(refused->body, std::string(kNoPhotos) + "\n");
  EXPECT_TRUE(s.app->snapshotGate.tryTake());  // freed on the way out
  s.app->snapshotGate.release();
}

TEST(Snapshot, FromTheLiveFeed) {
  TempRoot media;
  mediastandin::Options o;
  o.capturesDir = media.path / "captures";
  o.feed = true;
  auto started = mediastandin::StandIn::start(o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& server = **started;
  ASSERT_TRUE(server.waitReady("dravel", true)) << server.logText();
  MediaService s([&](base::Config& c) { c.rtspBase = server.rtspBase(); });
  // The grab waits for a key frame and measures the frame rate before it
  // takes its frame: a second or two here, far more on a crowded machine.
  // The device's limit has its own check below; this one looks at the
  // picture.
  s.app->snapshotLimit = base::testing::kPatience;

  auto a = s.get("/api/snapshot.jpg?save=1");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  EXPECT_EQ(a->header("content-type"), "image/jpeg");
  EXPECT_EQ(a->header("cache-control"), "no-store");
  EXPECT_EQ(jpegSize(a->body), std::make_pair(1280, 720));
  std::string disposition = a->header("content-disposition");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"dravel-") && disposition.ends_with(".jpg\""))
      << disposition;
  EXPECT_TRUE(s.app->snapshotGate.tryTake());  // freed after a picture too
  s.app->snapshotGate.release();

  // Nothing publishes the branded feed: no picture.
  auto b = s.get("/api/snapshot.jpg?src=broadcast");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 503);
  EXPECT_EQ(b->body, std::string(kNoPicture) + "\n");
  EXPECT_EQ(b->header("content-disposition"), "");
}

TEST(Snapshot, AGrabThatHangsIsEndedAtTheLimit) {
  // An ffmpeg that notes its arguments and process id and never answers.
  TempRoot bin;
  writeText(bin.path / "ffmpeg", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" +
                                     (bin.path / "args").string() + "\"\necho $$ > \"" + (bin.path / "pid").string() +
                                     "\"\nexec sleep 600\n");
  fs::permissions(bin.path / "ffmpeg", fs::perms(0755));
  PathFirst path(bin.path);
  MediaService s;
  // timedGet answers the request and how long it took.
  auto timedGet = [&](const std::string& target) {
    auto start = std::chrono::steady_clock::now();
    auto a = s.get(target);
    return std::make_pair(a, std::chrono::steady_clock::now() - start);
  };

  // The device's limit: the branded feed while nothing publishes it gets
  // the live-feed sentence once 8 s have passed, and nothing is left running.
  EXPECT_EQ(s.app->snapshotLimit, 8s);
  auto [a, device] = timedGet("/api/snapshot.jpg?src=broadcast");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 503);
  EXPECT_EQ(a->body, std::string(kNoPicture) + "\n");
  EXPECT_GE(device, 8s);
  EXPECT_EQ(fileText(bin.path / "args"),
            "-y\n-loglevel\nerror\n-rtsp_transport\ntcp\n-i\nrtsp://127.0.0.1:8554/broadcast\n-frames:v\n1\n-f\n"
            "image2pipe\n-vcodec\nmjpeg\npipe:1\n");
  std::string pid = fileText(bin.path / "pid");
  ASSERT_FALSE(pid.empty()) << "the grab never started";
  EXPECT_TRUE(::kill(std::stoi(pid), 0) == -1 && errno == ESRCH) << "the grab (process " << pid << ") still runs";
  EXPECT_TRUE(s.app->snapshotGate.tryTake());
  s.app->snapshotGate.release();

  // A lowered limit ends the grab well before the device's did.
  s.app->snapshotLimit = 500ms;
  auto [b, lowered] = timedGet("/api/snapshot.jpg?save=1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 503);
  EXPECT_EQ(b->body, std::string(kNoPicture) + "\n");
  EXPECT_GE(lowered, 500ms);
  EXPECT_LT(lowered, device / 2);
  EXPECT_TRUE(s.app->snapshotGate.tryTake());
  s.app->snapshotGate.release();
}

TEST(Thumbnails, PregenRunsFromStartUpAndStopsWithTheService) {
  auto s = std::make_unique<Service>();
  copyInto(fixtures().plain, s->cfg().capturesDir(), "plain.mp4");
  s->start();
  fs::path thumb = s->cfg().thumbsDir() / "plain.mp4.jpg";
  EXPECT_TRUE(base::testing::eventually([&] { return fs::exists(thumb); })) << "no thumbnail made";
  auto t0 = std::chrono::steady_clock::now();
  s.reset();  // the pre-generator is in its pause: it ends at once
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// A file in the captures directory that is not an MP4 but a playlist naming
// a video elsewhere: no tool opens that video, so nothing is made of it.
TEST(Recordings, APlaylistAmongTheRecordingsOpensNothingElse) {
  MediaService s;
  TempRoot outside;
  fs::path secret = outside.path / "secret.ts";
  base::RunSpec ts;
  ts.argv = {"ffmpeg", "-y", "-loglevel", "error", "-i", fixtures().plain.string(), "-c", "copy", "-f", "mpegts",
             secret.string()};
  auto made = base::runProgram(ts);
  ASSERT_TRUE(made && made->success());
  fs::create_directories(s.captures());
  const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2,\n" + secret.string() +
                               "\n#EXT-X-ENDLIST\n";
  writeText(s.captures() / "playlist.mp4", playlist);
  // Left to guess the format, ffprobe follows the playlist to that video.
  base::RunSpec guess;
  guess.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", (s.captures() / "playlist.mp4").string()};
  auto guessed = base::runProgram(guess);
  ASSERT_TRUE(guessed && guessed->success() && guessed->out.find("duration=2") != std::string::npos)
      << "the playlist does not lead ffprobe to the outside video: " << (guessed ? guessed->out + guessed->err : "");

  EXPECT_FALSE(ffprobeVideo(s.captures() / "playlist.mp4")) << "the probe followed the playlist";
  EXPECT_EQ(recordingSeconds(*s.app, "playlist.mp4"), 0);
  auto still = extractStill([] { return false; }, s.captures() / "playlist.mp4", 1);
  EXPECT_FALSE(still) << "a still came from the video the playlist names";
  auto thumb = s.get("/api/recordings/thumb/playlist.mp4");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->status, 503) << "a thumbnail came from the video the playlist names";
  EXPECT_FALSE(fs::exists(thumbPathFor(s.cfg(), "playlist.mp4")));
}

// The finaliser hands a recording to ffmpeg as MP4 from that file only.
TEST(Finalize, ReadsTheRecordingAsMp4FromItsFileOnly) {
  TempRoot root;
  fs::path dir = root.path / "captures", bin = root.path / "bin";
  copyInto(fixtures().frag, dir, "a.mp4");
  setMtime(dir / "a.mp4", base::WallClock::now() - 10min);
  fs::create_directories(bin);
  writeText(bin / "ffmpeg", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + (root.path / "args").string() +
                                "\"\nexit 1\n");
  fs::permissions(bin / "ffmpeg", fs::perms(0755));
  PathFirst first(bin);
  base::CapturedLog log;
  FinalizeOptions o;
  o.dir = dir;
  o.freeSpace = [](const fs::path&) { return std::optional<FsBytes>(FsBytes{1ull << 40, 1ull << 40}); };
  o.logf = log.logger();
  o.now = base::WallClock::now();
  o.pauseAfter = 0s;
  EXPECT_TRUE(finalizePass(o).empty());
  std::vector<std::string> args;
  std::istringstream in(fileText(root.path / "args"));
  for (std::string line; std::getline(in, line);) args.push_back(line);
  auto input = std::find(args.begin(), args.end(), "-i");
  ASSERT_NE(input, args.end()) << "ffmpeg was not run";
  ASSERT_NE(input + 1, args.end());
  EXPECT_EQ(*(input + 1), (dir / "a.mp4").string());
  std::vector<std::string> before(args.begin(), input);
  for (const auto& want : std::vector<std::pair<std::string, std::string>>{
           {"-f", "mov"}, {"-protocol_whitelist", "file,pipe"}, {"-enable_drefs", "0"}, {"-use_absolute_path", "0"}}) {
    auto at = std::find(before.begin(), before.end(), want.first);
    ASSERT_NE(at, before.end()) << want.first << " is missing before -i";
    ASSERT_NE(at + 1, before.end());
    EXPECT_EQ(*(at + 1), want.second) << want.first;
  }
}

// With the clock set back below the date of an earlier recording, the one
// being written now still counts as being written: in the status document,
// for the recording policy and for the viewer library.
TEST(Recordings, BeingWrittenWithTheClockSetBack) {
  struct File {
    const char* name;
    base::Duration age;  // before the clock's time; negative: dated ahead
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    const char* shown;    // the status document's file
    bool active;          // and its active flag, with the feed online
  } cases[] = {
      {"written now, an earlier one dated ahead",
       {{"ahead.mp4", -1h}, {"now.mp4", 1s}, {"old.mp4", 2h}}, "now.mp4", true},
      {"two being written, the later one shown", {{"ahead.mp4", -1h}, {"a.mp4", 3s}, {"b.mp4", 2s}}, "b.mp4", true},
      {"written now, nothing ahead", {{"now.mp4", 1s}, {"old.mp4", 2h}}, "now.mp4", true},
      {"none written now, one dated ahead", {{"ahead.mp4", -1h}, {"stopped.mp4", 5s}}, "ahead.mp4", false},
      {"one dated a moment ahead", {{"ahead.mp4", -1s}}, "ahead.mp4", false},
      {"stopped writing", {{"stopped.mp4", 4s}}, "stopped.mp4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    base::FakeClock clock;
    auto cfg = base::Config::underRoot(root.path);
    App app(cfg, base::Logger([](std::string_view) {}), clock);
    fs::create_directories(cfg.capturesDir());
    for (const auto& f : c.files) {
      copyInto(fixtures().frag, cfg.capturesDir(), f.name);
      setMtime(cfg.capturesDir() / f.name, clock.now() - f.age);
    }
    hookRecordingStatus(app);
    app.status.mediaPath = [] { return std::optional<MediaPath>(MediaPath{true, {"H264"}, 1000, 0}); };
    GatherState st;
    Status s = gather(app, st, clock.now(), clock.mono());
    EXPECT_EQ(s.recording.file, c.shown);
    EXPECT_EQ(s.recording.active, c.active);
    EXPECT_EQ(recordingBeingWritten(app), c.active);
    // The viewer library leaves out what is being written, and only that.
    auto list = viewerRecordings(app, true);
    std::set<std::string> listed;
    for (const auto& r : list) listed.insert(r.name);
    for (const auto& f : c.files) {
      bool writing = f.age >= 0s && f.age < 4s;
      EXPECT_EQ(listed.count(f.name) == 0, writing) << f.name;
    }
  }
}

namespace {

// bytesReadHere is what this thread has read through read calls so far.
uint64_t bytesReadHere() {
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  uint64_t v = 0;
  while (in >> key >> v)
    if (key == "rchar:") return v;
  return 0;
}

// The duration index: a listing keeps the durations of the finished
// recordings, a restarted service lists them reading nothing but the
// index, an entry counts only for the version of the file it was measured
// at, and a damaged index is written anew.
TEST(Recordings, DurationIndexKeepsFinishedRecordingsAcrossRestarts) {
  TempRoot root;
  const auto cfg = base::Config::underRoot(root.path);
  const base::FakeClock clock;
  const fs::path captures = cfg.capturesDir(), index = cfg.dataDir / kDurationIndexName;
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "live.mp4"}) {
    copyInto(fixtures().frag, captures, name);
    setMtime(captures / name, clock.now() - (std::string(name) == "live.mp4" ? 1s : 1h));
  }
  auto silent = base::Logger([](std::string_view) {});
  auto listed = [&](bool hideLive) {
    App app(cfg, silent, clock);
    std::map<std::string, double> out;
    for (const auto& r : viewerRecordings(app, hideLive)) out[r.name] = r.seconds;
    return out;
  };
  auto indexed = [&] {
    std::map<std::string, double> out;
    auto doc = base::readJSONFile(index);
    if (doc && doc->is_object())
      for (const auto& [name, e] : doc->items()) out[name] = e.value("seconds", -1.0);
    return out;
  };

  auto first = listed(false);
  ASSERT_EQ(first.size(), 4u);
  for (const auto& [name, seconds] : first) EXPECT_NEAR(seconds, 2.0, 0.05) << name;
  auto kept = indexed();
  EXPECT_EQ(kept.size(), 3u) << "the recording being written was kept as finished";
  EXPECT_EQ(kept.count("live.mp4"), 0u);

  // A restart: the listing reads the index and none of the recordings.
  const uint64_t before = bytesReadHere();
  auto again = listed(true);
  const uint64_t read = bytesReadHere() - before;
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(again["a.mp4"], first["a.mp4"]);
  EXPECT_LE(read, fs::file_size(index) + 1024) << "recordings were read";

  // Entries made by hand: only the one whose size, modification time,
  // inode and change time all match the file counts; one without the
  // inode and change time (as an older service wrote them) does not.
  struct stat aSt {}, bSt {};
  ASSERT_EQ(::stat((captures / "a.mp4").c_str(), &aSt), 0);
  ASSERT_EQ(::stat((captures / "b.mp4").c_str(), &bSt), 0);
  auto entry = [](const struct stat& st) {
    auto ns = [](const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; };
    return nlohmann::ordered_json{{"size", static_cast<long long>(st.st_size)},
                                  {"modNs", ns(st.st_mtim)},
                                  {"inode", static_cast<unsigned long long>(st.st_ino)},
                                  {"changeNs", ns(st.st_ctim)},
                                  {"seconds", 1234.5}};
  };
  struct {
    const char* what;
    const char* key;
    long long by;
  } off[] = {{"modification time", "modNs", 1}, {"size", "size", 1}, {"inode", "inode", 1}, {"change time", "changeNs", 1}};
  for (const auto& o : off) {
    SCOPED_TRACE(std::string("another ") + o.what);
    nlohmann::ordered_json doc;
    doc["a.mp4"] = entry(aSt);
    doc["b.mp4"] = entry(bSt);
    doc["b.mp4"][o.key] = doc["b.mp4"][o.key].get<long long>() + o.by;
    writeText(index, doc.dump());
    auto handMade = listed(true);
    EXPECT_EQ(handMade["a.mp4"], 1234.5);
    EXPECT_NEAR(handMade["b.mp4"], 2.0, 0.05) << "an entry for another version counted";
  }
  {
    nlohmann::ordered_json doc;
    doc["a.mp4"] = entry(aSt);
    doc["a.mp4"].erase("inode");
    doc["a.mp4"].erase("changeNs");
    writeText(index, doc.dump());
    EXPECT_NEAR(listed(true)["a.mp4"], 2.0, 0.05) << "an entry without inode and change time counted";
  }

  // A damaged index is written anew, without the recordings that are gone.
  for (const std::string damaged : {"{\"a.mp4\": {\"size\": 1, ", "[1,2]", "{\"a.mp4\":{\"size\":\"x\"}}"}) {
    SCOPED_TRACE(damaged);
    writeText(index, damaged);
    auto rebuilt = listed(true);
    EXPECT_NEAR(rebuilt["a.mp4"], 2.0, 0.05);
    EXPECT_EQ(indexed().size(), 3u);
  }
  fs::remove(captures / "c.mp4");
  (void)listed(true);
  EXPECT_EQ(indexed().count("c.mp4"), 0u) << "a deleted recording stayed in the index";
  EXPECT_EQ(indexed().size(), 2u);
}

// A recording replaced by another of the same size and modification time
// (renamed over it, or rewritten in place) is measured again, by the
// running service and after a restart; one measured while it was written
// reaches the index once it is finished, without changing.
TEST(Recordings, DurationIndexTellsReplacedAndFinishedRecordings) {
  TempRoot root;
  const auto cfg = base::Config::underRoot(root.path);
  base::FakeClock clock;
  const fs::path captures = cfg.capturesDir(), index = cfg.dataDir / kDurationIndexName;
  auto silent = base::Logger([](std::string_view) {});
  App app(cfg, silent, clock);
  auto seconds = [&](App& a, const std::string& name) {
    for (const auto& r : viewerRecordings(a, false))
      if (r.name == name) return r.seconds;
    return -1.0;
  };
  auto indexed = [&](const std::string& name) {
    auto doc = base::readJSONFile(index);
    return doc && doc->is_object() && doc->contains(name) ? (*doc)[name].value("seconds", -1.0) : -1.0;
  };

  // The whole fixture (2 s) and the same bytes with a movie header saying
  // 1 s: equal sizes.
  std::ifstream in(fixtures().plain, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  std::string halved = whole;
  const size_t mvhd = halved.find("mvhd");
  ASSERT_NE(mvhd, std::string::npos);
  ASSERT_EQ(halved[mvhd + 4], 0) << "the fixture's movie header is not version 0";
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(halved[at + i]);
    return v;
  };
  const uint32_t half = be32(mvhd + 20) / 2;
  for (int i = 0; i < 4; i++) halved[mvhd + 20 + i] = static_cast<char>(half >> (24 - 8 * i));

  struct {
    const char* how;
    bool inPlace;
  } replacements[] = {{"renamed over it", false}, {"rewritten in place", true}};
  for (const auto& r : replacements) {
    SCOPED_TRACE(r.how);
    const std::string name = std::string(r.inPlace ? "in-place" : "renamed") + ".mp4";
    const auto mod = clock.now() - 1h;
    writeText(captures / name, whole);
    setMtime(captures / name, mod);
    settle(captures / name);
    ASSERT_NEAR(seconds(app, name), 2.0, 0.05);
    ASSERT_NEAR(indexed(name), 2.0, 0.05);
    if (r.inPlace) {
      writeText(captures / name, halved);
    } else {
      writeText(captures / (name + ".new"), halved);
      fs::rename(captures / (name + ".new"), captures / name);
    }
    setMtime(captures / name, mod);
    ASSERT_EQ(fs::file_size(captures / name), whole.size());
    EXPECT_NEAR(seconds(app, name), 1.0, 0.05) << "the running service kept the old duration";
    App restarted(cfg, silent, clock);
    EXPECT_NEAR(seconds(restarted, name), 1.0, 0.05) << "the index kept the old duration";
    EXPECT_NEAR(indexed(name), 1.0, 0.05);
  }

  // Being written (modified a second ago), then finished as it was.
  writeText(captures / "live.mp4", whole);
  setMtime(captures / "live.mp4", clock.now() - 1s);
  settle(captures / "live.mp4");
  EXPECT_NEAR(seconds(app, "live.mp4"), 2.0, 0.05);
  EXPECT_EQ(indexed("live.mp4"), -1.0) << "the recording being written went to the index";
  clock.advance(1min);
  EXPECT_NEAR(seconds(app, "live.mp4"), 2.0, 0.05);
  EXPECT_NEAR(indexed("live.mp4"), 2.0, 0.05) << "the finished recording never reached the index";
}

}  // namespace
