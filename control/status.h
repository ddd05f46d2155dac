// The status document: gathered once a second by the status loop, stored
// as statusCache, served whole to the owner and cut for everyone else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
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

// SlowReading runs one source's read that may wait on something outside
// (the media server's API, systemctl) on a worker of its own, so that a
// read that hangs holds up no other reading of a status pass. A pass asks
// for a read and takes an answer within a short time box; a read that has
// not answered by then answers a later pass. Answers carry the time they
// were asked at, on the pass's clock.
template <class T>
class SlowReading {
 public:
  struct Answer {
    T value;
    base::MonoTime askedAt;
  };
  explicit SlowReading(std::function<T()> read) : read_(std::move(read)) {}
  ~SlowReading() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();  // a read under way ends by its own time-out
  }
  SlowReading(const SlowReading&) = delete;
  SlowReading& operator=(const SlowReading&) = delete;

  // ask starts a read asked at `at`, unless one is under way or waiting.
  void ask(base::MonoTime at) {
    std::lock_guard lock(mu_);
    if (asked_ || busy_) return;
    asked_ = at;
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    cv_.notify_all();
  }
  // take waits until an answer asked at or after `want` is in, or until
  // `until` passes, then gives the newest answer if it was asked at or
  // after `accept`.
  std::optional<Answer> take(base::MonoTime want, base::MonoTime accept, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return ending_ || (last_ && last_->askedAt >= want); });
    if (!last_ || last_->askedAt < accept) return std::nullopt;
    return last_;
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return ending_ || asked_; });
      if (ending_) return;
      auto at = *asked_;
      asked_.reset();
      busy_ = true;
      lock.unlock();
      T value = read_();
      lock.lock();
      busy_ = false;
      last_ = Answer{std::move(value), at};
      cv_.notify_all();
    }
  }

  const std::function<T()> read_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::MonoTime> asked_;
  bool busy_ = false, ending_ = false;
  std::optional<Answer> last_;
  std::thread worker_;
};

// GatherState is what the loop remembers from pass to pass.
struct GatherState {
  long long prevBytes = -1;
  std::optional<base::MonoTime> prevBytesAt;  // when the count was asked for
  double prevRate = 0;
  std::optional<base::MonoTime> servicesAt, displaysAt, reachAt, recordFlagAt;
  json services = nullptr, displays = nullptr, reach = json::object();
  bool recordFlag = false;
  bool haveReach = false;
  // The reads that wait on the media server and on systemctl, started by
  // the first pass that needs them; what each pass took last.
  std::unique_ptr<SlowReading<std::optional<MediaPath>>> mediaPath;
  std::unique_ptr<SlowReading<std::optional<bool>>> recordFlagRead;
  std::unique_ptr<SlowReading<json>> servicesRead;
  std::optional<base::MonoTime> recordFlagAsked, servicesAsked;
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
