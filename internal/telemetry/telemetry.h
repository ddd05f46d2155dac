// CRSF telemetry from the radio's Wi-Fi backpack: the UDP listener, the
// frame decoder and the latest reading of each telemetry group.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"

namespace telemetry {

// Have says which telemetry groups have been received (or, as a
// suppression set, which are hidden).
struct Have {
  bool battery = false;
  bool gps = false;
  bool baro = false;
  bool attitude = false;
  bool mode = false;
  bool link = false;

  bool any() const { return battery || gps || baro || attitude || mode || link; }
  bool operator==(const Have&) const = default;
};

// Telemetry is the latest CRSF reading: the status document's telemetry
// section, the flight recorder's input and the MQTT telemetry payload.
// `source` names the sender whose frames are shown ("host:port").
struct Telemetry {
  bool online = false;
  std::string source;
  int64_t ageMs = 0;
  std::string updated;
  double voltageV = 0;
  double currentA = 0;
  int usedMAh = 0;
  int batteryPct = 0;
  bool hasGps = false;
  double lat = 0;
  double lon = 0;
  int altM = 0;
  double groundMs = 0;
  double headingDeg = 0;
  int sats = 0;
  double baroAltM = 0;
  double baroVarioMs = 0;
  double pitchDeg = 0;
  double rollDeg = 0;
  double yawDeg = 0;
  std::string flightMode;
  int uplinkRssiDbm = 0;
  int uplinkLq = 0;
  int uplinkSnr = 0;
  int downlinkRssiDbm = 0;
  int downlinkLq = 0;
  int txPowerMw = 0;
  Have have;

  // forget clears the values and the have flag of every group named in g.
  void forget(const Have& g);
};

void to_json(nlohmann::ordered_json& j, const Have& h);
void to_json(nlohmann::ordered_json& j, const Telemetry& t);

// jsonNumber is a float as a JSON value in its shortest decimal form: whole
// values are written without a fraction ("100", not "100.0"), and -0 as 0.
nlohmann::ordered_json jsonNumber(double v);

// rfc3339Local formats t in local time as "2006-01-02T15:04:05Z07:00", with
// fracDigits (0 to 9) digits of the second after a "." when fracDigits > 0.
std::string rfc3339Local(base::WallTime t, int fracDigits = 0);

// crc8 is the CRSF checksum (CRC-8/DVB-S2: polynomial 0xD5, initial 0, no
// reflection, no final XOR).
uint8_t crc8(const uint8_t* p, size_t n);

// txPowerMw maps the link statistics' power index to milliwatts.
int txPowerMw(uint8_t index);

// framePossible says whether a frame payload of a known type is whole and
// holds values its type can have: a latitude within ±90°, a longitude
// within ±180°, a course under 360°, a voltage up to 200 V (every real
// pack: a 24S LiHV pack is 104.4 V), a remaining
// charge and link qualities up to 100 %, a pitch within ±90° and a roll
// within ±180° (the yaw field holds no impossible value: flight
// controllers send headings of 0 to 360° that wrap in it), a flight mode
// of printable text ending in its zero byte. Barometer frames are whole
// from two bytes on; any other type is never possible.
bool framePossible(uint8_t type, const uint8_t* p, size_t n);

// kRunWindow: the longest gap between two datagrams of one run, and the
// silence in accepted frames after which another sender may be followed.
inline constexpr base::Duration kRunWindow = std::chrono::seconds(3);

// kFreshFor: the link reads online while an accepted frame is younger than
// it; once it is offline every group reads absent (its `have` flag false,
// its values zero).
inline constexpr base::Duration kFreshFor = std::chrono::seconds(3);

// While the link is online each group ages by its own rhythm: it reads
// absent once it is overdue by three of its latest intervals, the longest
// of the last kGroupGaps, never sooner than kFreshFor after its last frame
// and never later than kGroupStaleMax. A group heard once has no rhythm
// yet: it lasts kGroupStaleMax.
inline constexpr int kGroupGaps = 3;
inline constexpr base::Duration kGroupStaleMax = std::chrono::seconds(30);

// GroupAge is when a group was last refreshed and how often it arrives.
struct GroupAge {
  base::MonoTime at{};
  uint64_t datagram = 0;  // the datagram that refreshed it; 0: none yet
  std::array<base::Duration, kGroupGaps> gaps{};  // its latest intervals, newest first
  int known = 0;                                  // how many of gaps are measured

  // refresh notes a frame of the group in datagram number seq at t; frames
  // of one datagram count once.
  void refresh(base::MonoTime t, uint64_t seq);
  // staleAfter is how long after its last frame the group reads absent.
  base::Duration staleAfter() const;
};

// Monitor holds the latest telemetry and runs the UDP receive loop.
class Monitor {
 public:
  struct Options {
    const base::Clock* clock = &base::systemClock();
    base::Logger logf;
    // Back-off before the socket is reopened after a receive error; it
    // doubles on every failed reopen up to backoffMax.
    base::Duration backoff = std::chrono::seconds(1);
    base::Duration backoffMax = std::chrono::seconds(30);
    // recvFn replaces recvfrom(2) (tests provoke receive errors with it);
    // it fills in the sender's address.
    std::function<ssize_t(int fd, void* buf, size_t len, sockaddr_storage* from)> recvFn;
  };

  Monitor();
  explicit Monitor(Options opts);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Run opens a UDP socket on addr (":14550" is port 14550 on every local
  // address, IPv4 and IPv6; "127.0.0.1:0" picks a free loopback port) and
  // starts the receive loop in the background. It returns the open error.
  base::Result<void> Run(const std::string& addr);

  // Port is the local port of the listening socket; 0 when not listening.
  int Port() const { return port_.load(); }

  // Snapshot is the current reading: groups overdue by their own rhythm
  // read absent, and every group once the link is offline.
  Telemetry Snapshot() const;
  // OfflineAt is the moment the link goes offline unless another accepted
  // frame comes first (the last one's time plus kFreshFor); none while
  // offline. A reader that looks once a second looks then as well, so the
  // link reads offline the same time after its last frame every time.
  std::optional<base::MonoTime> OfflineAt() const;
  void Suppress(const Have& g);
  Have Suppressed() const;

  // consume scans one datagram for CRSF frames, plain or inside MSP v2.
  // A frame is accepted when its checksum matches, its group is not
  // suppressed, its payload is whole and its values are possible
  // (framePossible). Accepted frames are shown only in a run: two
  // datagrams in a row that carry accepted frames, less than kRunWindow
  // apart. The frames of a run's first datagram wait for its second. A
  // datagram without an accepted frame ends the run and drops what waits,
  // unless it is made of nothing but frames that pass their checksum (other
  // frame types the radio sends, or suppressed groups): such a datagram
  // neither ends nor extends a run.
  //
  // The monitor follows one radio at a time: the first whose datagram
  // carries accepted frames, until it has sent none for kRunWindow (its
  // noise and its impossible frames do not count). A radio is its address:
  // a datagram from another port of the followed address is the same radio
  // (a forwarder may open a socket per datagram), and `source` names the
  // latest port. Only when the port it left sends again within kRunWindow
  // do two radios share the address: the first port is followed again with
  // what it had shown, and from then on the ports tell them apart. Other
  // senders' datagrams are ignored meanwhile; one that carries accepted
  // frames is logged once per radio.
  void consume(const uint8_t* b, size_t n, std::string_view sender = {});
  void consume(std::string_view b, std::string_view sender = {}) {
    consume(reinterpret_cast<const uint8_t*>(b.data()), b.size(), sender);
  }

  // Datagrams is the number of datagrams the receive loop has handed to
  // consume.
  uint64_t Datagrams() const { return datagrams_.load(); }

 private:
  struct Datagram;
  // How each group ages, in the order of Have's fields.
  using GroupTimes = std::array<GroupAge, 6>;
  // What the followed radio has shown: kept aside when it moves to a new
  // port, and restored when the port it left turns out to be another radio.
  struct Shown {
    Telemetry cur;
    GroupTimes fresh{};
    bool seen = false;
    base::MonoTime last{};
    base::WallTime lastWall{};
    bool runOpen = false;
    base::MonoTime runAt{};
    std::optional<Telemetry> pending;
    GroupTimes pendingFresh{};
    base::MonoTime fromAt{};
  };
  Shown shown() const;
  void show(Shown s);
  // followedSends says whether a datagram from sender (at host) comes from
  // the radio followed, following it to a new port or telling two radios
  // on one address apart; mu is held.
  bool followedSends(std::string_view sender, std::string_view host, base::MonoTime mono);
  // consumeFollowed is consume for a datagram of the followed radio, or of
  // a sender that may be followed; mu is held.
  void consumeFollowed(const uint8_t* b, size_t n, std::string_view sender, std::string_view host, bool followed,
                       base::WallTime wall, Datagram& d);
  // scan finds the frames of one datagram and applies the accepted ones.
  void scan(const uint8_t* b, size_t n, Datagram& d);
  // decodeCRSFFrame checks the length and CRC of one frame and applies it.
  bool decodeCRSFFrame(const uint8_t* f, size_t n, Datagram& d);
  void decode(uint8_t type, const uint8_t* p, size_t n, Datagram& d);
  void receiveLoop(std::string addr, int fd);
  bool waitStopped(base::Duration d);

  Options opts_;
  mutable std::shared_mutex mu;
  Telemetry cur;
  GroupTimes fresh{};          // how cur's groups age
  bool seen = false;           // an accepted frame has arrived
  base::MonoTime last{};       // monotonic time of the last accepted frame
  base::WallTime lastWall{};   // wall time of it, shown as `updated`
  Have suppress;
  uint64_t datagramSeq = 0;    // datagrams consumed, numbering each
  // The run of datagrams with accepted frames (see consume).
  bool runOpen = false;
  base::MonoTime runAt{};             // the run's latest datagram
  std::optional<Telemetry> pending;   // cur with the frames not yet shown
  GroupTimes pendingFresh{};
  // The radio followed (see consume).
  bool following = false;
  std::string from;                   // its "host:port", the latest port
  std::string fromHost;
  base::MonoTime fromAt{};            // its latest datagram with accepted frames
  bool portsApart = false;            // two radios on fromHost: ports tell them apart
  // Its move to a new port within kRunWindow, and what it had shown before.
  std::optional<Shown> beforeMove;
  std::string movedFrom;
  base::MonoTime movedAt{};
  std::set<std::string> ignoredLogged;  // radios logged while following from

  std::atomic<int> port_{0};
  std::atomic<uint64_t> datagrams_{0};
  int wakeFd_ = -1;  // eventfd that stops the receive loop
  std::atomic<bool> stopping_{false};
  std::thread loop_;
};

// Listen runs m on addr as the service's start-up does and logs the
// outcome: "telemetry: listening for ELRS CRSF on UDP <addr>" or
// "telemetry: UDP <addr> bind failed: <error>".
base::Result<void> Listen(Monitor& m, const std::string& addr, const base::Logger& logf);

// Development fault injection: the logic behind the development-only route
// "/api/dev/telemetry-faults" once its build and credential checks passed.
struct devFaultsRequest {
  std::optional<Have> suppress;
};

struct devFaultsResponse {
  Have suppress;
  Telemetry telemetry;
};
void to_json(nlohmann::ordered_json& j, const devFaultsResponse& r);

// decodeDevFaultsRequest reads a request body strictly: keys are matched
// regardless of letter case (an exact match wins), unknown keys are refused,
// also inside "suppress", and so is a second JSON value.
base::Result<devFaultsRequest> decodeDevFaultsRequest(std::string_view body);

// DevFaultsAnswer is what the route writes: a JSON value through writeJSON
// when json is set, else plain text (without its final line feed) with the
// status, and the "Allow" header when allow is not empty.
struct DevFaultsAnswer {
  int status = 200;
  bool json = false;
  nlohmann::ordered_json value;
  std::string text;
  std::string allow;
};

inline constexpr size_t devFaultsBodyLimit = 4096;

// devFaults answers GET and POST of the fault-injection route for m; a POST
// replaces the suppression set and logs the change.
DevFaultsAnswer devFaults(Monitor& m, std::string_view method, std::string_view body,
                          const base::Logger& logf);

// devFaultsAnnounce is the log line of the route's registration.
std::string devFaultsAnnounce(std::string_view route);

}  // namespace telemetry
