#include "status.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "app.h"
#include "base/files.h"
#include "base/system.h"
#include "base/text.h"
#include "diskspace.h"

namespace control {

using namespace std::chrono_literals;

namespace {

json trackList(const std::optional<std::vector<std::string>>& t) {
  if (!t) return nullptr;
  return json(*t);
}

std::string hostName() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool olderThan(const std::optional<base::MonoTime>& at, base::MonoTime now, base::Duration d) {
  return !at || now - *at >= d;
}

// How long a pass waits in all for the reads that wait on something
// outside, and how old a path state it shows when the media server's
// answer to this pass is late: the pass before's, and none older.
constexpr auto kOutsideWait = 250ms;
constexpr auto kMediaFresh = 1500ms;

}  // namespace

std::string rfc3339(base::WallTime t) { return base::rfc3339Local(t); }

json toJSON(const Status& s) {
  json j;
  j["brand"] = s.brand;
  j["accent"] = s.accent;
  j["device"] = {{"host", s.device.host},       {"ip", s.device.ip},
                 {"model", s.device.model},     {"cores", s.device.cores},
                 {"tempC", jnum(s.device.tempC)},     {"uptimeSec", s.device.uptimeSec},
                 {"diskFreeGB", jnum(s.device.diskFreeGB)}};
  j["stream"] = {{"online", s.stream.online},   {"codec", s.stream.codec},
                 {"width", s.stream.width},     {"height", s.stream.height},
                 {"fps", jnum(s.stream.fps)},         {"bitrateMbps", jnum(s.stream.bitrateMbps)},
                 {"readers", s.stream.readers}, {"tracks", trackList(s.stream.tracks)}};
  j["recording"] = {{"enabled", s.recording.enabled}, {"active", s.recording.active},
                    {"file", s.recording.file},       {"sizeMB", jnum(s.recording.sizeMB)},
                    {"count", s.recording.count},     {"totalGB", jnum(s.recording.totalGB)}};
  j["telemetry"] = s.telemetry;
  j["restream"] = s.restream;
  j["broadcast"] = s.broadcast;
  j["services"] = s.services;
  j["power"] = s.power;
  j["visitor"] = s.visitor;
  if (s.can) j["can"] = {{"library", s.can->library}, {"photo", s.can->photo}, {"request", s.can->request}};
  j["network"] = s.network;
  j["reach"] = s.reach;
  j["storage"] = s.storage;
  j["buffer"] = s.buffer;
  j["displays"] = s.displays;
  j["mqtt"] = s.mqtt;
  j["version"] = s.version;
  j["clock"] = s.clock;
  if (!s.equipment.empty()) {
    json list = json::array();
    for (const auto& e : s.equipment)
      list.push_back({{"subdevice", e.subdevice}, {"id", e.id}, {"version", e.version}, {"loader", e.loader}});
    j["equipment"] = list;
  }
  j["time"] = s.time;
  return j;
}

Status StatusHub::emptyStatus() const {
  Status s;
  s.telemetry = telemetry.empty;
  s.restream = restream.empty;
  s.broadcast = broadcast.empty;
  s.services = nullptr;
  s.power = power.empty;
  s.visitor = visitorEmpty;
  s.network = network.empty;
  s.reach = reach.empty;
  s.storage = storage.empty;
  s.buffer = buffer.empty;
  s.displays = displays.empty;
  s.mqtt = mqtt.empty;
  s.clock = clockEmpty;
  return s;
}

Status publicStatus(const StatusHub& hub, unsigned grant, const Status& s) {
  Status out = hub.emptyStatus();
  out.brand = s.brand;
  out.accent = s.accent;
  out.time = s.time;
  if (grant & 1u) {
    out.stream = s.stream;
    out.broadcast = s.broadcast;
    out.visitor = s.visitor;
    if (grant & 2u) out.telemetry = s.telemetry;
    out.can = ViewerCan{(grant & 4u) != 0, (grant & 16u) != 0, (grant & 8u) != 0};
    return out;
  }
  json v = hub.visitorEmpty.is_object() ? hub.visitorEmpty : json::object();
  v["message"] = kNotSharing;
  v["lastLiveAt"] = "";
  v["offlineSec"] = 0;
  if (s.visitor.is_object()) {
    if (s.visitor.contains("standby")) v["standby"] = s.visitor["standby"];
    if (s.visitor.contains("picture")) v["picture"] = s.visitor["picture"];
  }
  out.visitor = v;
  return out;
}

namespace {

bool printableId(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

bool hexText(const std::string& s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::vector<Equipment> loadGogglesIdent(const std::filesystem::path& path) {
  auto text = base::readFile(path);
  if (!text || !base::jsonDepthWithin(*text)) return {};
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto it = doc.find("equipment");
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) return {};
  // A member of the wrong type refuses the whole file.
  for (const auto& e : *it) {
    if (e.is_null()) continue;
    if (!e.is_object()) return {};
    for (const char* k : {"id", "version", "loader"})
      if (e.contains(k) && !e[k].is_string() && !e[k].is_null()) return {};
    if (e.contains("subdevice") && !e["subdevice"].is_number_integer() && !e["subdevice"].is_null()) return {};
  }
  std::vector<Equipment> out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    Equipment q;
    q.subdevice = e.value("subdevice", 0LL);
    auto str = [&](const char* k) { return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : std::string(); };
    q.id = str("id");
    q.version = str("version");
    q.loader = str("loader");
    if (!printableId(q.id) || !hexText(q.version) || !hexText(q.loader)) continue;
    out.push_back(q);
    if (out.size() == 8) break;
  }
  return out;
}

namespace {

// The identification list, read at most every 5 s.
std::vector<Equipment> readGogglesIdent(App& app, base::MonoTime mono) {
  static std::mutex mu;
  static std::optional<base::MonoTime> at;
  static std::vector<Equipment> cache;
  std::lock_guard lock(mu);
  if (at && mono - *at < 5s) return cache;
  at = mono;
  cache = loadGogglesIdent(app.cfg.gogglesIdentPath());
  return cache;
}

void countRecordings(const std::filesystem::path& dir, Recording& r) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  long long total = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".mp4") continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, 0) != 0) continue;
    r.count++;
    total += st.st_size;
  }
  closedir(d);
  r.totalGB = static_cast<double>(total) / 1e9;
}

}  // namespace

Status gather(App& app, GatherState& st, base::WallTime now, base::MonoTime mono) {
  auto& hub = app.status;
  Status s = hub.emptyStatus();
  s.brand = app.brandName;
  s.accent = hub.accent ? hub.accent() : "";
  s.time = rfc3339(now);

  s.device.host = hostName();
  s.device.ip = hub.outboundIP ? hub.outboundIP() : "";
  std::string model = base::readTrim(app.cfg.procRoot / "device-tree/model");
  while (!model.empty() && model.back() == '\0') model.pop_back();
  s.device.model = model;
  s.device.cores = app.cores;
  s.device.tempC = base::cpuTemp(app.cfg);
  s.device.uptimeSec = base::uptimeSec(app.cfg);
  s.device.diskFreeGB = static_cast<double>(statfsBytes(app.cfg.capturesDir()).free) / 1e9;

  // The reads that wait on something outside run on workers of their own,
  // asked first so that they run beside the rest of the pass; the pass
  // waits for them at most kOutsideWait in all.
  const auto outsideUntil = std::chrono::steady_clock::now() + kOutsideWait;
  if (hub.mediaPath) {
    if (!st.mediaPath) st.mediaPath = std::make_unique<SlowReading<std::optional<MediaPath>>>([&hub] { return hub.mediaPath(); });
    st.mediaPath->ask(mono);
  }
  if (hub.takeRecordFlagReset()) {
    st.recordFlagAt.reset();
    st.recordFlagAsked = mono;  // an answer asked before the change is stale
  }
  const bool recordFlagDue = olderThan(st.recordFlagAt, mono, 3s) && hub.readRecordFlag;
  if (recordFlagDue) {
    if (!st.recordFlagRead)
      st.recordFlagRead = std::make_unique<SlowReading<std::optional<bool>>>([&hub] { return hub.readRecordFlag(); });
    st.recordFlagRead->ask(mono);
    if (!st.recordFlagAsked) st.recordFlagAsked = mono;
  }
  const bool servicesDue = olderThan(st.servicesAt, mono, 5s);
  if (servicesDue) {
    if (!st.servicesRead)
      st.servicesRead = std::make_unique<SlowReading<json>>([] {
        json m = json::object();
        for (const auto& [unit, active] :
             base::systemctlActive({"dravel-capture", "mediamtx", "dravel-control"}, 2000ms))
          m[unit] = active;
        return m;
      });
    st.servicesRead->ask(mono);
    if (!st.servicesAsked) st.servicesAsked = mono;
  }

  s.equipment = readGogglesIdent(app, mono);
  if (hub.power.read) s.power = hub.power.read();

  // The path state of this pass, else of the pass before when this one's
  // is late; none when the media server has not answered for longer.
  std::optional<MediaPath> path;
  std::optional<base::MonoTime> pathAt;
  if (st.mediaPath) {
    if (auto a = st.mediaPath->take(mono, mono - kMediaFresh, outsideUntil)) {
      path = a->value;
      pathAt = a->askedAt;
    }
  }
  if (path && pathAt && st.prevBytesAt && *pathAt == *st.prevBytesAt) {
    // The same answer as the pass before: no new count to rate.
    s.stream.online = path->ready;
    s.stream.tracks = path->tracks;
    if (path->tracks.empty()) s.stream.tracks = std::nullopt;
    s.stream.readers = path->readers;
    if (!path->tracks.empty()) s.stream.codec = path->tracks.front();
    s.stream.bitrateMbps = st.prevRate;
  } else if (path) {
    s.stream.online = path->ready;
    s.stream.tracks = path->tracks;
    if (path->tracks.empty()) s.stream.tracks = std::nullopt;
    s.stream.readers = path->readers;
    if (!path->tracks.empty()) s.stream.codec = path->tracks.front();
    if (st.prevBytes >= 0 && st.prevBytesAt) {
      double secs = std::chrono::duration<double>(*pathAt - *st.prevBytesAt).count();
      if (secs > 0) {
        double rate = static_cast<double>(path->bytesReceived - st.prevBytes) * 8 / secs / 1e6;
        s.stream.bitrateMbps = rate < 0 ? 0 : rate;
      }
    }
    st.prevBytes = path->bytesReceived;
    st.prevBytesAt = pathAt;
    st.prevRate = s.stream.bitrateMbps;
  } else {
    st.prevBytes = -1;
    st.prevBytesAt.reset();
  }

  if (hub.liveProbe) {
    if (auto p = hub.liveProbe(); p && !p->codec.empty()) {
      s.stream.width = p->width;
      s.stream.height = p->height;
      s.stream.fps = p->fps;
      if (s.stream.codec.empty()) s.stream.codec = p->codec;
    }
  }

  countRecordings(app.cfg.capturesDir(), s.recording);
  if (hub.newestRecording) {
    if (auto n = hub.newestRecording()) {
      s.recording.file = n->name;
      s.recording.sizeMB = static_cast<double>(n->size) / 1e6;
      // The source names the recording being written when there is one; a
      // file dated after now (the clock was set back) is not being written.
      s.recording.active = n->modTime <= now && (now - n->modTime) < 4s && s.stream.online;
    }
  }

  // The record flag and the services keep their last reading until a read
  // asked since they were due (or since the flag was changed) answers.
  if (st.recordFlagAsked && st.recordFlagRead) {
    if (auto a = st.recordFlagRead->take(*st.recordFlagAsked, *st.recordFlagAsked, outsideUntil)) {
      st.recordFlag = a->value.value_or(false);
      st.recordFlagAt = a->askedAt;
      st.recordFlagAsked.reset();
    }
  }
  s.recording.enabled = st.recordFlag;

  if (st.servicesAsked) {
    if (auto a = st.servicesRead->take(*st.servicesAsked, *st.servicesAsked, outsideUntil)) {
      st.services = a->value;
      st.servicesAt = a->askedAt;
      st.servicesAsked.reset();
    }
  }
  s.services = st.services;

  if (hub.displays.read) {
    if (olderThan(st.displaysAt, mono, 2s)) {
      st.displays = hub.displays.read();
      st.displaysAt = mono;
    }
    s.displays = st.displays;
  }
  if (hub.reach.read) {
    if (olderThan(st.reachAt, mono, 2s)) {
      st.reach = hub.reach.read();
      st.reachAt = mono;
    }
    s.reach = st.reach;
  }

  if (hub.telemetry.read) s.telemetry = hub.telemetry.read();
  if (hub.restream.read) s.restream = hub.restream.read();
  if (hub.broadcast.read) s.broadcast = hub.broadcast.read();
  if (hub.buffer.read) s.buffer = hub.buffer.read();

  if (s.stream.online && hub.noteStreamLive) hub.noteStreamLive(now);
  if (hub.visitor) s.visitor = hub.visitor(s.stream.online, now);

  if (hub.network.read) s.network = hub.network.read();
  if (hub.storage.read) s.storage = hub.storage.read();
  if (hub.mqtt.read) s.mqtt = hub.mqtt.read();
  s.version = app.cfg.build.version.empty() ? "dev" : app.cfg.build.version;
  if (hub.clock) s.clock = hub.clock(now);
  return s;
}

void startStatusLoop(App& app) {
  app.spawn([&app] {
    GatherState st;
    for (;;) {
      // A change due during the pass may have come after the pass read
      // its source: then the next pass runs at once.
      auto due = app.status.nextChange ? app.status.nextChange() : std::nullopt;
      Status s = gather(app, st, app.clock.now(), app.clock.mono());
      for (const auto& f : app.status.beforeStore) f(s);
      app.status.set(s);
      publishEvents(app, s);
      for (const auto& f : app.status.afterStore) f(s);
      base::Duration wait = 1s;
      if (auto at = app.status.nextChange ? app.status.nextChange() : std::nullopt) {
        // Just past the moment, so the pass finds the change made.
        auto until = *at - app.clock.mono() + 1ms;
        if (until > base::Duration(0) && until < wait) wait = until;
      } else if (due && *due <= app.clock.mono()) {
        wait = base::Duration(0);
      }
      if (app.stopping.waitFor(wait)) return;
    }
  });
}

namespace {

Status statusFor(App& app, const httpd::Request& req, unsigned grant, const Status& s) {
  if (app.status.authorized && app.status.authorized(req)) return s;
  return publicStatus(app.status, grant, s);
}

}  // namespace

httpd::Later hStatus(App& app, httpd::Request& req, httpd::Response& res) {
  auto answer = [&app, &req](httpd::Response& res, unsigned grant) {
    Status copy = app.status.get();
    writeJSON(res, toJSON(statusFor(app, req, grant, copy)));
  };
  if (app.status.viewerGrant) return app.status.viewerGrant(req, res, answer);
  answer(res, 0);
  return {};
}

namespace {

// The cut of the status document an event-stream client receives, tested
// again at every event: the owner's, or the public cut of a grant. The
// stream's walk asks it on a loop thread, under the stream's lock, so what
// it asks answers from memory: the owner's check never waits on a write.
std::string eventCut(App& app, const httpd::Request& req) {
  if (app.status.authorized && app.status.authorized(req)) return "owner";
  return std::to_string(app.status.viewerGrantOf ? app.status.viewerGrantOf(req) : 0);
}

std::string eventFor(App& app, const std::string& cut, const Status& s) {
  std::string data = cut == "owner" ? encodeJSON(toJSON(s))
                                    : encodeJSON(toJSON(publicStatus(app.status, std::stoul(cut), s)));
  return "data: " + data + "\n\n";
}

}  // namespace

// publishEvents sends one snapshot to every event-stream client, encoded
// once per cut in use, on the loops that hold them (after this returns).
void publishEvents(App& app, const Status& s) {
  auto snapshot = std::make_shared<const Status>(s);
  app.status.events.publish([&app](const httpd::Request& req) { return eventCut(app, req); },
                            [&app, snapshot](const std::string& cut) { return eventFor(app, cut, *snapshot); });
}

// hEvents answers the first event at once; the connection then joins the
// stream that each status pass feeds, and holds no worker.
void hEvents(App& app, httpd::Request& req, httpd::Response& res) {
  if (!res.canFlush()) {
    httpError(res, 500, "no stream");
    return;
  }
  res.headers().set("Content-Type", "text/event-stream");
  res.headers().set("Cache-Control", "no-store");
  res.headers().set("Connection", "keep-alive");
  res.write(eventFor(app, eventCut(app, req), app.status.get()));
  res.joinStream(app.status.events);
}

}  // namespace control
