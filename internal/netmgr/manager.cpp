// The network manager: the converge loop, its status words, and the scan,
// join and leave the console asks for.
#include <fmt/format.h>

#include "base/files.h"
#include "netmgr/netmgr.h"

namespace netmgr {

using namespace std::chrono_literals;

namespace {
// Runs a background loop that keeps the device's own access point and its station link in line
// with a saved target network or, when none is saved, a nearby backpack radio, and publishes a
// Status for the console. run finds the station interface and loads the saved intent. It then
// calls converge once at start, on each interval tick and whenever wakeUp is called; ScanNetworks,
// JoinNetwork and LeaveNetwork are called from other threads. act_ serializes converge with those
// console actions, mu_ guards the published status, interface name and pass count, and wakeMu_
// with wakeCv_ carries wake and stop requests to the loop.
bool onBackpackName(const std::string& ssid) { return ssid.rfind(std::string(kBackpackPrefix), 0) == 0; }
// Minimum gap between access-point start or move attempts; the time is recorded before the
// attempt, so a failed start also waits the full 90 s.
constexpr auto kAPSpacing = 90s;
// Minimum gap between join attempts; converge requires strictly more than 60 s since the last
// attempt of either kind.
constexpr auto kJoinSpacing = 60s;
}  // namespace

Manager::Manager(Options o) : o_(std::move(o)) {
  // Without a supplied clock the spacing checks use the system clock; tests pass a fake one, while
  // run's tick timing always uses steady_clock directly.
  if (!o_.clock) o_.clock = &base::systemClock();
}

Manager::~Manager() {
  {
    std::lock_guard lock(wakeMu_);
    // stop_ is set under wakeMu_ so the loop's wait predicate cannot miss it between checking and
    // sleeping.
    stop_ = true;
  }
  wakeCv_.notify_all();
  // join waits for any converge in progress; the loop has already ended if findInterface failed.
  if (loop_.joinable()) loop_.join();
}

void Manager::Start() {
  // call_once makes repeated Start calls launch only one loop thread.
  std::call_once(once_, [this] { loop_ = std::thread([this] { run(); }); });
}

Status Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  return st_;
}

// Applies change to the status under mu_, so callers must not already hold mu_.
void Manager::set(const std::function<void(Status&)>& change) {
  std::lock_guard lock(mu_);
  change(st_);
}

std::string Manager::stationInterface() const {
  std::lock_guard lock(mu_);
  return baseIf_;
}

uint64_t Manager::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

void Manager::wakeUp() {
  {
    std::lock_guard lock(wakeMu_);
    wake_ = true;
  }
  wakeCv_.notify_all();
}

bool Manager::findInterface() {
  std::lock_guard act(act_);
  auto name = baseInterface();
  if (name) {
    std::lock_guard lock(mu_);
    baseIf_ = *name;
    return true;
  }
  // On failure the whole status is replaced by the no-adapter state, and run then ends without any
  // converge pass.
  o_.logf("netmgr: no built-in Wi-Fi found ({}); field network disabled", name.error().message());
  set([](Status& s) {
    s = Status{};
    s.mode = "off";
    s.detail = kNoAdapter;
  });
  return false;
}

void Manager::loadIntent() {
  std::lock_guard act(act_);
  auto text = base::readFileIfExists(o_.paths.intent);
  if (!text) {
    o_.logf("netmgr: could not read the saved network: {}", text.error().message());
    return;
  }
  // A missing file keeps the current intent without logging; read and parse errors are logged,
  // want_ stays as it was and the file is not touched.
  if (!text->has_value()) return;
  auto w = parseIntent(**text);
  if (!w) {
    o_.logf("netmgr: the saved network is unreadable ({}); leaving it alone", w.error().message());
    return;
  }
  want_ = *w;
  o_.logf("netmgr: the Vevaruri is set to join {} (channel {})", quote(want_.ssid), want_.channel);
}

void Manager::run() {
  if (!findInterface()) return;
  loadIntent();
  converge();
  auto next = std::chrono::steady_clock::now() + o_.interval;
  for (;;) {
    {
      std::unique_lock lock(wakeMu_);
      // wait_until returns the predicate's value, so false means the deadline passed with no wake
      // or stop request.
      bool woken = wakeCv_.wait_until(lock, next, [this] { return wake_ || stop_; });
      // Stop is checked before wake so a pending wake cannot add one more pass during shutdown.
      if (stop_) return;
      if (woken) {
        wake_ = false;
      } else {
        // A tick; a late one is not made up for.
        auto now = std::chrono::steady_clock::now();
        // With a 10 s interval and a tick due at 10 s that runs at 35 s, next becomes 20 s, which
        // is already past, so it is reset to 45 s; a woken pass leaves next unchanged.
        next += o_.interval;
        if (next <= now) next = now + o_.interval;
      }
    }
    // converge runs outside wakeMu_, so wakeUp and the destructor never block on a pass.
    converge();
  }
}

void Manager::converge() {
  std::lock_guard act(act_);
  const auto now = o_.clock->mono();
  // The intent is copied once so the whole pass decides against one consistent target.
  const intent w = want_;
  auto [linked, sta] = staState();
  bool onBackpack = linked && onBackpackName(sta);

  std::optional<backpack> bp;
  // The backpack is looked for only when no network is saved and the station is unlinked, so a
  // linked pass does no scan.
  if (w.ssid.empty() && !linked) bp = findBackpack();

  APState ap = apState();
  bool busy = apUnitBusy();

  // target is the channel the access point should be on: the saved network's channel, else the
  // backpack's if channelAllowed accepts it, else 0 for no preference; a backpack on a refused
  // channel such as 13 leaves target at 0.
  int target = 0;
  if (!w.ssid.empty())
    target = w.channel;
  else if (bp && channelAllowed(bp->Channel))
    target = bp->Channel;

  bool mismatch = false, moveNeeded = false, moveAllowed = false;
  // mismatch means the backpack differs from a known AP channel, moveNeeded means a nonzero target
  // differs from it, and moveAllowed additionally needs a known client count of zero; derive runs
  // again after a start because the channel may have changed.
  auto derive = [&] {
    bool known = ap.up && ap.channel != 0;
    mismatch = known && bp && bp->Channel != ap.channel;
    moveNeeded = known && target != 0 && target != ap.channel;
    moveAllowed = moveNeeded && ap.clientsKnown && ap.clients == 0;
  };
  derive();

  // Access-point action: start it when down, move it when nobody is on it.
  if ((!ap.up || moveAllowed) && !busy && (!lastAPStart_ || now - *lastAPStart_ >= kAPSpacing)) {
    std::string words;
    if (ap.up) {
      std::string reason = w.ssid.empty() ? std::string("to reach the pilot's radio")
                                          : fmt::format("to join the network {} the pilot chose", quote(w.ssid));
      words = fmt::format("nothing is connected to the Vevaruri's Wi-Fi, so moving it to channel {} {}", target, reason);
    } else {
      words = "starting the Vevaruri's Wi-Fi";
    }
    o_.logf("netmgr: {}", words);
    // Recorded before the attempt so a failing start is retried only after kAPSpacing; the first
    // attempt is never delayed because lastAPStart_ starts empty.
    lastAPStart_ = now;
    // staState is queried afresh; a linked station is disconnected before startAP so the access
    // point can come up first.
    if (staState().first) {
      o_.logf.line("netmgr: freeing the radio so the Vevaruri's Wi-Fi can start first");
      if (auto d = disconnectSTA(); !d) o_.logf("netmgr: could not free the radio: {}", d.error().message());
    }
    if (auto s = startAP(target); !s) {
      o_.logf("netmgr: could not start the Wi-Fi: {}", s.error().message());
      std::string diag = base::trimSpace(s.error().message());
      Join j = joinWords(w.ssid, "", false, 0, w.channel, 0, false, "");
      set([&](Status& st) {
        st.apUp = false;
        st.mode = "off";
        st.detail = "The Vevaruri could not start its own Wi-Fi network.";
        st.diagnostic = diag;
        st.radioConflict = false;
        st.radioAdvice.clear();
        st.join = j;
      });
      // A failed start still counts as a pass and returns before any join; diagnostic stays set
      // and is carried by later passes while the AP is down.
      std::lock_guard lock(mu_);
      ++passes_;
      return;
    }
    ap = apState();
    derive();
    // After a start the pass treats the station as unlinked, so the join step below can run in
    // this same pass.
    linked = false;
    sta.clear();
    onBackpack = false;
  }

  // Join action: the pilot's network, or else the backpack found now.
  bool joinDue = !lastJoin_ || now - *lastJoin_ > kJoinSpacing;
  // joinDue is true with no earlier attempt, or once strictly more than 60 s have passed since
  // one.
  if (!w.ssid.empty()) {
    // The saved network is joined only when no AP move is pending, so the AP already sits on its
    // channel, and only while the station is on another network or none.
    if (ap.up && !moveNeeded && sta != w.ssid && joinDue) {
      lastJoin_ = now;
      o_.logf("netmgr: joining the pilot's Wi-Fi network {} on channel {}", quote(w.ssid), ap.channel);
      if (auto a = activateNetwork(); a) {
        joinError_.clear();
      } else {
        // joinError_ feeds the status join words until a later attempt succeeds or JoinNetwork or
        // LeaveNetwork clears it.
        joinError_ = a.error().message();
        o_.logf("netmgr: could not join {}: {}", quote(w.ssid), a.error().message());
      }
      std::tie(linked, sta) = staState();
      onBackpack = linked && onBackpackName(sta);
    }
  } else if (bp) {
    // A backpack is joined only while its channel matches the AP's and the station is unlinked.
    if (ap.up && !mismatch && !linked && joinDue) {
      lastJoin_ = now;
      o_.logf("netmgr: joining the pilot's radio {} on channel {}", quote(bp->SSID), bp->Channel);
      if (auto j = joinBackpack(bp->SSID); !j) o_.logf("netmgr: could not join the radio: {}", j.error().message());
      std::tie(linked, sta) = staState();
      onBackpack = linked && onBackpackName(sta);
    }
  }

  // The conflict line, once per change.
  if (!mismatch) {
    // Clearing when there is no mismatch means a conflict that goes away and comes back is logged
    // again.
    lastConflict_.clear();
  } else {
    std::string reason;
    // With a target, the move was held back by clients, an unknown count or the start spacing;
    // with no target, the backpack's channel itself was refused.
    if (target != 0) {
      if (!ap.clientsKnown)
        reason = "we cannot tell whether anyone is connected to it";
      else if (ap.clients > 0)
        reason = fmt::format("{} device(s) are connected to it", ap.clients);
      else
        reason = "it was started moments ago and is still settling";
    } else {
      reason = fmt::format("channel {} is outside the 1-11 that every country permits", bp->Channel);
    }
    std::string line = fmt::format(
        "netmgr: the pilot's radio is on channel {} and the Vevaruri's Wi-Fi is on channel {}; not moving the Wi-Fi "
        "because {}",
        bp->Channel, ap.channel, reason);
    // Only a change in the full line, reason included, is logged; later passes with the same
    // conflict stay quiet.
    if (line != lastConflict_) {
      lastConflict_ = line;
      o_.logf.line(line);
    }
  }

  // The pass words.
  Status words;
  words.apUp = ap.up;
  words.apName = shown(ap.name);
  words.apChannel = ap.channel;
  words.clients = ap.clients;
  words.radioLinked = onBackpack;
  words.radioName = onBackpack ? shown(sta) : "";
  words.join = joinWords(w.ssid, sta, ap.up, ap.channel, w.channel, ap.clients, ap.clientsKnown, joinError_);
  // The branches are checked in order, so a starting or stopped AP outranks every station state,
  // and a halted note, when haltedReason returns one, replaces the not-running sentence.
  if (!ap.up && busy) {
    words.mode = "off";
    words.detail = "The Vevaruri's Wi-Fi is starting.";
  } else if (!ap.up) {
    words.mode = "off";
    words.detail = "The Vevaruri's Wi-Fi is not running.";
    if (auto halted = haltedReason(o_.paths); !halted.empty()) words.detail = halted;
  } else if (onBackpack) {
    words.mode = "field";
    words.detail = "Ready. Your Wi-Fi is on and the Vevaruri is receiving from your radio.";
  } else if (!sta.empty()) {
    words.mode = "joined";
    words.detail = fmt::format(
        "The Vevaruri is on the Wi-Fi network {}, so flight data from your radio cannot reach it.", quote(sta));
  } else if (!w.ssid.empty()) {
    words.mode = "field";
    words.detail = fmt::format("Your Wi-Fi is on. The Vevaruri is not on {} yet.", quote(w.ssid));
  } else if (mismatch) {
    words.mode = "field";
    words.radioConflict = true;
    auto c = radioConflictWords(ap.channel, bp->Channel, target != 0);
    words.detail = c.detail;
    words.radioAdvice = c.advice;
  } else if (bp) {
    words.mode = "field";
    words.detail = "Your Wi-Fi is on. Trying to connect to your radio.";
  } else {
    words.mode = "field";
    words.detail = "Your Wi-Fi is on. No ExpressLRS radio found nearby — that is normal if it is switched off.";
  }
  std::lock_guard lock(mu_);
  // The diagnostic from a failed start is carried over only while the AP is still down; the first
  // pass with the AP up drops it.
  std::string diagnostic = ap.up ? std::string() : st_.diagnostic;
  st_ = std::move(words);
  st_.diagnostic = std::move(diagnostic);
  ++passes_;
}

base::Result<Scan> Manager::ScanNetworks() {
  std::lock_guard act(act_);
  // No station interface gives the same no-adapter code and message that JoinNetwork returns.
  if (ifName().empty()) return base::Error(kNoAdapter, kErrNoAdapter);
  APState ap = apState();
  auto text = scanRadio();
  if (!text) return text.error();
  Scan s;
  // A down AP is reported as channel 0, and its name is not passed to parseScan.
  s.apChannel = ap.up ? ap.channel : 0;
  s.networks = parseScan(*text, ap.up ? ap.name : std::string(), s.apChannel);
  s.detail = scanWords(s.networks.size(), s.apChannel);
  return s;
}

base::Result<void> Manager::JoinNetwork(const std::string& ssid, const std::string& password, int channel) {
  // Arguments are checked before act_ is taken, so a bad request never waits for a pass: 0 and 15
  // fail the 1 to 14 range with the no-channel message, while 13 passes it and fails
  // channelAllowed.
  if (ssid.empty()) return base::Error("no network name");
  if (channel < 1 || channel > 14)
    return base::errorf("the Vevaruri needs to know which channel {} is on, and the scan did not say", quote(ssid));
  if (!channelAllowed(channel))
    return base::errorf("the Vevaruri only uses Wi-Fi channels 1 to 11, so it cannot join {} on channel {}",
                        quote(ssid), channel);
  if (!joinableName(ssid)) return base::Error("that network name is not something the Vevaruri can read");
  std::lock_guard act(act_);
  if (ifName().empty()) return base::Error(kNoAdapter, kErrNoAdapter);
  // The profile is written before the intent, so a failed profile write leaves the saved intent
  // unchanged.
  if (auto p = writeProfile(ssid, password); !p) return p.error();
  if (auto s = saveIntent(ssid, channel); !s) return s.error().wrap("could not remember the network for next time");
  // Clearing joinError_ and publishing fresh join words at once lets the status show the new
  // request before the loop runs.
  joinError_.clear();
  o_.logf("netmgr: the pilot asked the Vevaruri to join {} on channel {}", quote(ssid), channel);
  APState ap = apState();
  Join j = joinWords(ssid, "", ap.up, ap.channel, channel, ap.clients, ap.clientsKnown, "");
  set([&](Status& st) { st.join = j; });
  // wakeUp asks for a pass now rather than at the next tick.
  wakeUp();
  return base::ok();
}

base::Result<void> Manager::LeaveNetwork() {
  std::lock_guard act(act_);
  o_.logf("netmgr: the pilot asked the Vevaruri to leave {}", quote(want_.ssid));
  // The empty intent is saved first, and if that fails nothing is disconnected; a disconnect error
  // is only logged, so leaving twice still succeeds.
  if (auto s = saveIntent("", 0); !s) return s.error();
  if (auto d = deactivateNetwork(); !d) o_.logf("netmgr: could not disconnect from the network: {}", d.error().message());
  joinError_.clear();
  set([](Status& st) { st.join = Join{}; });
  wakeUp();
  return base::ok();
}

}  // namespace netmgr
