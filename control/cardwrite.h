// Removable cards: the card list ("/api/cards"), writing a delivery onto a
// card ("/api/cards/write"), and the process-wide card state they share.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app.h"
#include "correlate.h"
#include "post/cards.h"
#include "post/post.h"
#include "recordpolicy.h"

namespace control {

namespace fs = std::filesystem;

// CardLock is the one card lock of the process. A write holds it from its
// mount to its unmount; a listing holds it while it mounts the cards. A
// listing or a write that finds a write in progress is refused; one that
// finds a listing waits for it (a listing is short).
class CardLock {
 public:
  enum class Kind { Idle, Listing, Writing };
  bool take(Kind k);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Kind held_ = Kind::Idle;
};

// Cards is the card state of the process: the tools, the lock, the anchor
// store and the lock of "card-files.json".
struct Cards {
  post::CardTools tools;
  // The pilot feed's path state (mtxGet unless a test replaces it).
  std::function<std::optional<mtxPath>()> pathState;
  // The card-file probe (ffprobeCardVideo unless a test replaces it).
  CardProbe probe;
  CardLock lock;
  std::unique_ptr<post::Store> anchorStore;
  std::mutex inventoryMu;
};

// kCardBusy answers a listing or a write while a card is being written.
extern const char* const kCardBusy;

// cardMountRoot is "/run/dravel/cards"; cardFilesPath "card-files.json" in
// the data directory.
fs::path cardMountRoot(const base::Config& cfg);
fs::path cardFilesPath(const base::Config& cfg);

// initCards builds the card state (the initialisation); tests replace its
// tools afterwards.
void initCards(App& app);
// unmountStaleCardMounts unmounts whatever is still mounted under
// cardMountRoot (a crash or a failed unmount left it), so the card is
// offered again. At start-up and before every listing or write, under the
// card lock.
void unmountStaleCardMounts(App& app);
void registerCardRoutes(App& app);

void hCards(App& app, httpd::Request& req, httpd::Response& res);
void hCardWrite(App& app, httpd::Request& req, httpd::Response& res);

// cardIdentity is the card's filesystem uuid, or "<label>-<whole GiB>GB".
std::string cardIdentity(const post::removableCard& c);

// Delivery entries: relative path (folder, "/", the file's path in it) to
// bytes; each lands at "DRAVEL/" + path on the card.
using CardEntries = std::map<std::string, std::string>;

// writeBundleToCard writes every entry crash-safely and answers how many
// were finished.
struct CardWriteResult {
  int written = 0;
  std::optional<base::Error> error;
};
CardWriteResult writeBundleToCard(const fs::path& mountPoint, const CardEntries& entries,
                                  const std::function<base::Result<int64_t>(const fs::path&)>& freeBytes);
// verifyWritten reads every entry back and compares all bytes.
base::Result<void> verifyWritten(const fs::path& mountPoint, const CardEntries& entries);

// zipEntries reads every member of a ZIP that is not a folder, whole.
base::Result<CardEntries> zipEntries(const std::string& zipBytes);
// path0 is a ZIP file name without ".zip", up to the first "/".
std::string path0(std::string_view zipName);

// ndjsonSpan: the first and last sample times of a flight log.
std::optional<std::pair<base::WallTime, base::WallTime>> ndjsonSpan(std::string_view text);
// flightLogsCovering: the flight logs within an hour of the recordings'
// starts, by file name.
struct FlightLogs {
  std::map<std::string, std::string> logs;
  std::optional<base::Error> error;
};
FlightLogs flightLogsCovering(const fs::path& flightsDir, const std::vector<std::string>& recordings);

// cardToolReason is a card tool's failure (mount, umount) as the owner
// reads it: without the tool's name, the card's mount point or its device
// path (named in words) and without a closing full stop.
std::string cardToolReason(std::string text, const std::string& device, const std::filesystem::path& mountPoint);

// CardWriteRequest is the body of "/api/cards/write".
struct CardWriteRequest {
  std::string card;
  std::string footageRoot;
  std::string recording;
  bool includeFlightLog = false;
};

// CardDelivery is what goes onto the card: the entries, their folder and
// the recordings they cover (from the requests they were built from).
struct CardDelivery {
  CardEntries entries;
  std::string folder;
  std::vector<std::string> recordings;
};
// CardRefusal is an answer other than success (status and message).
struct CardRefusal {
  int status = 0;
  std::string message;
};
// A delivery builder runs with the card mounted, after the correlation.
using CardDeliveryBuilder = std::function<std::variant<CardDelivery, CardRefusal>()>;

// writeDeliveryToCard runs the card write from the recording gate to the
// last unmount: it takes the card lock, mounts the card, correlates it
// with the recordings of the outstanding requests, builds the delivery,
// writes it, reads it back from the card and unmounts. The answer is the
// refusal, or the number of files and the folder.
struct CardWriteOutcome {
  std::optional<CardRefusal> refusal;
  int files = 0;
  std::string folder;
};
CardWriteOutcome writeDeliveryToCard(App& app, const CardWriteRequest& rq,
                                     const std::vector<std::string>& outstandingRecordings,
                                     const CardDeliveryBuilder& build);

}  // namespace control
