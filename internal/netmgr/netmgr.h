// The Wi-Fi network manager: one radio shared by the Vevaruri's own access
// point ("ap0"), the pilot's ExpressLRS TX Backpack and a network the pilot
// chose. The device operations run "iw", "nmcli", "systemctl" and
// "journalctl" with fixed argument lists; the manager's loop decides, pass
// after pass, what the radio should do; scans, joins and leaves come from
// the console's network routes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "base/log.h"
#include "base/process.h"
#include "base/result.h"

namespace netmgr {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The access point is always this interface.
inline constexpr const char* kAPInterface = "ap0";
inline constexpr const char* kAPUnit = "dravel-ap.service";
// The two NetworkManager profiles.
inline constexpr const char* kRadioProfile = "dravel-radio";
inline constexpr const char* kNetworkProfile = "dravel-network";
// A new pilot-network profile is built under this name and renamed once it
// was written whole.
inline constexpr const char* kNetworkProfileNew = "dravel-network-new";
// While the new profile takes the name, the previous one waits under this
// name, so that it can be put back.
inline constexpr const char* kNetworkProfileOld = "dravel-network-old";
// nmcli's exit status for a profile that does not exist.
inline constexpr int kNmcliNotFound = 10;
// Every backpack's network name begins with this.
inline constexpr std::string_view kBackpackPrefix = "ExpressLRS TX Backpack";
// The backpack's fixed WPA password (it cannot be changed on the radio).
// It goes to NetworkManager only, never into a log line, answer or error.
inline constexpr const char* kBackpackPassword = "quillfrond";
// The Vevaruri's fixed address on the backpack's network.
inline constexpr const char* kBackpackAddress = "10.0.0.200/24";
// The radio scan's deadline.
inline constexpr std::chrono::seconds kScanDeadline{8};

// Sentence of a manager without a station interface.
inline constexpr const char* kNoAdapter = "No Wi-Fi adapter was found on this device.";
// Error code of the manager's errors that mean "no station interface".
inline constexpr int kErrNoAdapter = 1;

// ---- Status words (the `network` section of the status document)

struct Join {
  std::string name, state, detail, advice, trade;
  bool operator==(const Join&) const = default;
};

struct Status {
  std::string mode;
  bool apUp = false;
  std::string apName;
  int apChannel = 0;
  int clients = 0;
  bool radioLinked = false;
  std::string radioName;
  std::string detail;
  bool radioConflict = false;
  std::string diagnostic;
  std::string radioAdvice;
  Join join;
};

void to_json(json& j, const Join& v);
void to_json(json& j, const Status& v);

// The fixed sentence on what joining costs.
extern const char* const kTrade;

// joinWords: the state of the pilot's chosen network.
Join joinWords(const std::string& want, const std::string& station, bool apUp, int apChannel, int wantChannel,
               int clients, bool clientsKnown, const std::string& joinError);

struct ConflictWords {
  std::string detail, advice;
};
ConflictWords radioConflictWords(int apChannel, int radioChannel, bool followable);

// ---- Scans

struct Network {
  std::string ssid;
  int channel = 0;
  double signal = 0;
  bool secured = false;
  bool joinable = false;
  std::string why;
  bool needsMove = false;
};
void to_json(json& j, const Network& v);

struct Scan {
  std::vector<Network> networks;
  int apChannel = 0;
  std::string detail;
};
void to_json(json& j, const Scan& v);

// One scan block: a network plus its frequency.
struct bss {
  Network net;
  int freq = 0;
  // The name decodes to bytes that are not UTF-8, or holds a control
  // character: it can be neither shown as it is nor joined.
  bool unreadableName = false;
};

struct backpack {
  std::string SSID;
  int Channel = 0;
  double Signal = 0;
};

// freqToChannel: 2.4 GHz channel of a frequency in MHz, 0 outside 2412-2484.
int freqToChannel(int mhz);
// decodeSSID undoes the "\xNN" escapes with which "iw" prints bytes of a
// network name that are not plain printable ASCII.
std::string decodeSSID(std::string_view printed);
// joinableName: a name that can be shown and handed to NetworkManager: 1 to
// 32 bytes of UTF-8 without control characters.
bool joinableName(std::string_view ssid);
bool validUTF8(std::string_view s);
bool hasControlChar(std::string_view s);
// quote writes a name for a log line or a sentence: in double quotes, with
// quotes, backslashes, control characters and stray bytes escaped.
std::string quote(std::string_view s);
// shown: a name for the status words: as it is when it reads as text, else
// escaped as quote does it (without the quotes).
std::string shown(std::string_view s);

// scanBlocks splits a scan into its blocks (names decoded).
std::vector<bss> scanBlocks(std::string_view text);
std::optional<backpack> parseScanForBackpack(std::string_view text);
std::vector<Network> parseScan(std::string_view text, const std::string& ownSSID, int apChannel);
std::string scanWords(size_t count, int apChannel);
// scanFailureReason: the sentence for a failed scan run (run error when the
// program did not run at all).
std::string scanFailureReason(const base::Result<base::RunResult>& run);

// ---- Radio readings

struct APInfo {
  std::string ssid;
  int channel = 0;
};
APInfo parseAPInfo(std::string_view text);
// parseLink: (linked, SSID) of "iw dev IF link".
std::pair<bool, std::string> parseLink(std::string_view text);
// baseInterface runs "iw dev" and answers the station interface.
base::Result<std::string> baseInterface();
// parseInterfaces: the station candidates of "iw dev", first in byte order.
std::optional<std::string> parseInterfaces(std::string_view text);

struct APState {
  bool up = false;
  std::string name;
  int channel = 0;
  int clients = 0;
  bool clientsKnown = false;
};

// The join intent ("network.json").
struct intent {
  std::string ssid;
  int channel = 0;
};
// parseIntent reads the file's text; a malformed file or one naming a
// network that cannot be joined (bad name, channel outside 1-11) is an
// error that says why.
base::Result<intent> parseIntent(std::string_view text);
std::string encodeIntent(const intent& w);
// channelAllowed: the channels the Vevaruri pins and joins on, 1 to 11.
inline bool channelAllowed(int ch) { return ch >= 1 && ch <= 11; }

// The backpack's network, 10.0.0.0/24, parsed from kBackpackAddress.
struct IPv4Net {
  uint32_t addr = 0;  // host byte order
  int prefix = 0;
  bool contains(uint32_t ip) const;
  bool contains(std::string_view dotted) const;
};
const IPv4Net& backpackNetwork();

// The files the manager reads and writes.
struct Paths {
  fs::path intent;      // dataDir/"network.json"
  fs::path halted;      // dataDir/"ap-halted"
  fs::path apChannel;   // "/run/dravel/ap-channel.env"
  fs::path sysClassNet; // "/sys/class/net"
  static Paths forConfig(const base::Config& cfg);
};

// operState: the trimmed "operstate" of an interface, "" when unreadable.
std::string operState(const Paths& p, const std::string& iface);
// writeAPChannel writes the channel file the access-point unit reads.
base::Result<void> writeAPChannel(const Paths& p, int channel);
// haltedReason: the sentence of the unit's halt note, "" when there is none.
std::string haltedReason(const Paths& p);

// ---- The manager

class Manager {
 public:
  struct Options {
    Paths paths;
    base::Logger logf;
    const base::Clock* clock = &base::systemClock();
    std::chrono::milliseconds interval{20000};
    // Substitutes for the access-point unit operations; unset: "systemctl"
    // and "journalctl".
    std::function<base::Result<void>(const std::string& verb)> apUnit;
    std::function<std::string()> apJournal;
    std::function<std::string()> apUnitState;
  };

  explicit Manager(Options o);
  ~Manager();  // ends the loop (tests); the service never stops it
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Start starts the loop once; later calls do nothing.
  void Start();
  Status Snapshot() const;

  base::Result<Scan> ScanNetworks();
  base::Result<void> JoinNetwork(const std::string& ssid, const std::string& password, int channel);
  base::Result<void> LeaveNetwork();

  // stationInterface: the station interface, "" until the loop found it.
  std::string stationInterface() const;
  // passes counts finished converge passes (tests wait on it).
  uint64_t passes() const;

  // converge runs one pass; the loop calls it, tests may too.
  void converge();
  // findInterface and loadIntent are the loop's first steps; false when
  // there is no station interface (the manager is then disabled).
  bool findInterface();
  void loadIntent();

 private:
  void run();
  void set(const std::function<void(Status&)>& change);
  void wakeUp();

  // Device operations; the caller holds act_.
  APState apState();
  std::pair<bool, std::string> staState();
  // scanRadio: the scan text, or the failure sentence as the error.
  base::Result<std::string> scanRadio();
  std::optional<backpack> findBackpack();
  bool apUnitBusy();
  base::Result<void> apSystemctl(const std::string& verb);
  std::string journal();
  base::Result<void> startAP(int channel);
  base::Result<void> disconnectSTA();
  base::Result<void> joinBackpack(const std::string& ssid);
  base::Result<void> writeProfile(const std::string& ssid, const std::string& password);
  base::Result<void> activateNetwork();
  base::Result<void> deactivateNetwork();
  base::Result<void> saveIntent(const std::string& ssid, int channel);
  std::string ifName();

  Options o_;
  mutable std::mutex mu_;  // over st_ and baseIf_
  Status st_;
  std::string baseIf_;
  std::once_flag once_;
  std::mutex act_;
  intent want_;
  std::optional<base::MonoTime> lastAPStart_, lastJoin_;
  std::string joinError_, lastScan_, lastConflict_;

  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wake_ = false, stop_ = false;
  uint64_t passes_ = 0;
  std::thread loop_;
};

}  // namespace netmgr
