// The status document: gathered once a second by the status loop, stored
// as statusCache, served whole to the owner and cut for everyone else.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "httpbody.h"

namespace control {

class App;

struct Device {
  std::string host, ip, model;
  int cores = 0;
  double tempC = 0;
  long long uptimeSec = 0;
  double diskFreeGB = 0;
};

struct Stream {
  bool online = false;
  std::string codec;
  int width = 0, height = 0;
  double fps = 0;
  double bitrateMbps = 0;
  int readers = 0;
  std::optional<std::vector<std::string>> tracks;  // null when none
};

struct Recording {
  bool enabled = false, active = false;
  std::string file;
  double sizeMB = 0;
  long long count = 0;
  double totalGB = 0;
};

struct ViewerCan {
  bool library = false, photo = false, request = false;
};

struct Equipment {
  long long subdevice = 0;
  std::string id, version, loader;
};

// Status keeps the sections other subsystems own as JSON in their own form.
struct Status {
  std::string brand, accent;
  Device device;
  Stream stream;
  Recording recording;
  json telemetry, restream, broadcast, services, power, visitor;
  std::optional<ViewerCan> can;
  json network, reach, storage, buffer, displays, mqtt;
  std::string version;
  json clock;
  std::vector<Equipment> equipment;
  std::string time;
};

json toJSON(const Status& s);

// What the media server says of the pilot path.
struct MediaPath {
  bool ready = false;
  std::vector<std::string> tracks;
  long long bytesReceived = 0;
  int readers = 0;
};

// The last live probe of the feed.
struct LiveProbe {
  std::string codec;
  int width = 0, height = 0;
  double fps = 0;
};

struct NewestRecording {
  std::string name;
  long long size = 0;
  base::WallTime modTime;
};

// StatusHub holds statusCache and the sources gather reads. Sources are set
// by the subsystems during start-up, before the loop starts, and only read
// afterwards; a source left unset gives its empty value.
class StatusHub {
 public:
  struct Section {
    std::function<json()> read;
    json empty = json::object();
  };
  Section telemetry, broadcast, power, network, reach, storage, buffer, mqtt;
  Section restream{nullptr, nullptr};   // a list: null when empty
  Section displays{nullptr, nullptr};   // a list
  std::function<json(bool online, base::WallTime now)> visitor;
  json visitorEmpty = json::object();
  std::function<json(base::WallTime now)> clock;
  json clockEmpty = json::object();
  std::function<std::string()> accent;
  std::function<std::string()> outboundIP;
  std::function<std::optional<MediaPath>()> mediaPath;           // the media server's path state
  std::function<std::optional<LiveProbe>()> liveProbe;           // the last live probe
  std::function<std::optional<bool>()> readRecordFlag;           // the media server's record flag
  std::function<std::optional<NewestRecording>()> newestRecording;
  std::function<void(base::WallTime now)> noteStreamLive;
  // nextChange is a moment at which a source's reading changes by itself
  // (the telemetry link's time-out): when it comes before the next pass
  // would, the loop's next pass runs then, so the change shows at once.
  std::function<std::optional<base::MonoTime>()> nextChange;
  // Called by the loop after each pass, in order, before the snapshot is
  // stored (feed notes, live probe, flight recorder) ...
  std::vector<std::function<void(const Status&)>> beforeStore;
  // ... and after it (HDMI output, MQTT status).
  std::vector<std::function<void(const Status&)>> afterStore;
  // authorized tells the owner from everyone else; viewerGrantOf is the
  // viewer grant read from the cookie only; viewerGrant resolves a typed
  // code too, sets the cookie and hands the grant to its continuation,
  // after the guess penalty where one is due (the answer is then left for
  // later, with no thread held). Unset: nobody is the owner and viewers
  // hold no grant.
  std::function<bool(const httpd::Request&)> authorized;
  std::function<httpd::Later(httpd::Request&, httpd::Response&, std::function<void(httpd::Response&, unsigned)>)>
      viewerGrant;
  std::function<unsigned(const httpd::Request&)> viewerGrantOf;
  // The clients of "/api/events"; each pass sends them the new snapshot.
  httpd::EventStream events;

  Status get() const {
    std::shared_lock lock(mu_);
    return cache_;
  }
  void set(Status s) {
    std::unique_lock lock(mu_);
    cache_ = std::move(s);
  }
  // resetRecordFlagCache makes the next pass ask the media server again;
  // any task may call it after a successful change of the record flag.
  void resetRecordFlagCache() { recordFlagReset_ = true; }
  bool takeRecordFlagReset() { return recordFlagReset_.exchange(false); }

  // emptyStatus is the record with every key at its empty value.
  Status emptyStatus() const;

 private:
  mutable std::shared_mutex mu_;
  Status cache_;
  std::atomic<bool> recordFlagReset_{false};
};

// GatherState is what the loop remembers from pass to pass.
struct GatherState {
  long long prevBytes = -1;
  std::optional<base::MonoTime> prevBytesAt;
  std::optional<base::MonoTime> servicesAt, displaysAt, reachAt, recordFlagAt;
  json services = nullptr, displays = nullptr, reach = json::object();
  bool recordFlag = false;
  bool haveReach = false;
};

// gather takes one snapshot; now is the pass's wall time and mono its
// monotonic time.
Status gather(App& app, GatherState& st, base::WallTime now, base::MonoTime mono);

// publicStatus is the cut of a status for a viewer with the given grant.
Status publicStatus(const StatusHub& hub, unsigned grant, const Status& s);
inline constexpr const char* kNotSharing = "The pilot is not sharing the live picture right now.";

// The identification file of the capture program.
std::vector<Equipment> loadGogglesIdent(const std::filesystem::path& path);

// rfc3339 formats a time with whole seconds and the local zone's offset.
std::string rfc3339(base::WallTime t);

// startStatusLoop starts the updater as a background task of app.
void startStatusLoop(App& app);

httpd::Later hStatus(App& app, httpd::Request& req, httpd::Response& res);
void hEvents(App& app, httpd::Request& req, httpd::Response& res);
// publishEvents sends a snapshot to the event-stream clients (each pass).
void publishEvents(App& app, const Status& s);

}  // namespace control
