#include "restream/restream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/ffjob.h"
#include "base/files.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "restream/probes.h"

namespace restream {

namespace {

constexpr const char* kMask = "****";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// unescape decodes %XX (and "+" as a blank in a query); none when an
// escape is malformed.
std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int a = hexVal(s[i + 1]), b = hexVal(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

struct URL {
  std::string scheme;  // lower case
  bool hasUser = false;
  std::string userinfo;
  std::string host;  // with the port
  std::string query;
};

bool validPort(std::string_view p) {  // ":" followed by digits, or empty
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validHostChar(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) != std::string_view::npos;
}

// parseURL reads an address as a general URL parser does: a scheme, then
// "//", user information, host and port; false when it does not parse.
std::optional<URL> parseURL(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  URL u;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = lower(std::string(raw.substr(0, i)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//" || rest.substr(0, 3) == "///") return u;  // no authority
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUser = true;
    u.userinfo = std::string(authority.substr(0, at));
    host = authority.substr(at + 1);
  }
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos || !validPort(host.substr(close + 1))) return std::nullopt;
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon))) return std::nullopt;
  }
  for (unsigned char c : host)
    if (!validHostChar(c)) return std::nullopt;
  if (!unescape(host, false)) return std::nullopt;
  u.host = std::string(host);
  return u;
}

// secretsOf lists what must never be shown of a destination's address.
std::vector<std::string> secretsOf(const Target& t) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  if (t.Kind == "rtmp") add(base::trimSpace(t.Key));
  auto u = parseURL(t.full());
  if (!u) {
    // An address that does not parse is never started; still hide what
    // looks like a query secret or user information.
    u = URL{};
    auto q = t.full().find('?');
    if (q != std::string::npos) u->query = t.full().substr(q + 1);
  }
  if (u->hasUser) {
    add(u->userinfo);
    auto colon = u->userinfo.find(':');
    if (colon != std::string::npos) add(u->userinfo.substr(colon + 1));
  }
  size_t pos = 0;
  std::string_view q = u->query;
  while (pos <= q.size()) {
    auto amp = q.find_first_of("&;", pos);
    auto part = q.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = part.find('=');
    if (eq != std::string_view::npos) {
      auto name = lower(unescape(part.substr(0, eq), true).value_or(std::string(part.substr(0, eq))));
      if (name == "passphrase" || name == "streamid" || name == "key" || name == "password" || name == "pass" ||
          name == "token") {
        auto raw = std::string(part.substr(eq + 1));
        add(raw);
        if (auto dec = unescape(raw, true)) add(*dec);
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

// findKey finds a member by exact name, else regardless of letter case.
const json* findKey(const json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (lower(i.key()) == lower(std::string(name))) return &*i;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- targets

std::string Target::full() const {
  if (Kind == "rtmp" && !Key.empty()) {
    std::string u = URL;
    while (!u.empty() && u.back() == '/') u.pop_back();
    return u + "/" + base::trimSpace(Key);
  }
  return base::trimSpace(URL);
}

std::string redact(std::string text, const Target& t) {
  for (const auto& s : secretsOf(t)) {
    for (size_t pos = 0; (pos = text.find(s, pos)) != std::string::npos;) {
      text.replace(pos, s.size(), kMask);
      pos += std::char_traits<char>::length(kMask);
    }
  }
  return text;
}

std::string Target::redacted() const { return redact(full(), *this); }

bool wantsBranded(const std::vector<Target>& targets) {
  return std::any_of(targets.begin(), targets.end(),
                     [](const Target& t) { return t.Enabled && t.Branded && !base::trimSpace(t.URL).empty(); });
}

std::string validateTarget(const Target& t) {
  if (t.URL.size() > 4096 || t.Key.size() > 2048) return "destination address is too long";
  std::string addr = t.full();
  if (addr.empty()) return "destination URL is empty";
  if (addr.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return "destination URL contains a control character";
  auto u = parseURL(addr);
  if (!u || u->host.empty()) return "destination URL needs a protocol and host";
  if (u->hasUser) return "put credentials in the stream-key field, not in the URL";
  auto mismatch = [&](const char* kind) { return fmt::format("{} destination cannot use {}", kind, base::quoteText(u->scheme)); };
  if (t.Kind == "srt") return u->scheme == "srt" ? "" : mismatch("SRT");
  if (t.Kind == "rtmp") return u->scheme == "rtmp" || u->scheme == "rtmps" ? "" : mismatch("RTMP");
  if (t.Kind == "mpegts") return u->scheme == "udp" || u->scheme == "tcp" ? "" : mismatch("MPEGTS");
  return fmt::format("unsupported destination type {}", base::quoteText(t.Kind));
}

std::optional<std::vector<std::string>> ffmpegArgs(const std::string& source, const Target& t) {
  if (!validateTarget(t).empty()) return std::nullopt;
  auto argv = base::ffmpegInputArgs(source);
  if (t.Kind == "srt" || t.Kind == "mpegts") {
    argv.insert(argv.end(), {"-c:v", "copy", "-f", "mpegts", t.full()});
  } else if (t.Kind == "rtmp") {
    // The silent track never ends: "-shortest" ends the run with the
    // picture, so a feed that goes away is noticed and reconnected.
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-map", "0:v:0", "-map", "1:a:0",
                             "-c:v", "copy", "-c:a", "aac", "-b:a", "128k", "-shortest", "-f", "flv", t.full()});
  } else {
    return std::nullopt;
  }
  return argv;
}

std::vector<Target> loadDestinations(const json& config) {
  if (!config.is_object()) return {};
  const json* sec = findKey(config, "destinations");
  if (!sec || sec->is_null()) return {};
  if (!sec->is_object()) return {};
  const json* list = findKey(*sec, "targets");
  if (!list || list->is_null()) return {};
  if (!list->is_array()) return {};
  std::vector<Target> out;
  for (const auto& el : *list) {
    Target t;
    if (el.is_null()) {
      out.push_back(t);
      continue;
    }
    if (!el.is_object()) return {};
    auto str = [&](const char* name, std::string& v) {
      auto k = findKey(el, name);
      if (!k || k->is_null()) return true;
      if (!k->is_string()) return false;
      v = k->get<std::string>();
      return true;
    };
    auto flag = [&](const char* name, bool& v) {
      auto k = findKey(el, name);
      if (!k || k->is_null()) return true;
      if (!k->is_boolean()) return false;
      v = k->get<bool>();
      return true;
    };
    if (!(str("id", t.ID) && str("kind", t.Kind) && str("name", t.Name) && str("url", t.URL) && str("key", t.Key) &&
          flag("enabled", t.Enabled) && flag("branded", t.Branded)))
      return {};
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<Target> loadDestinations(const fs::path& configPath) {
  auto config = base::readJSONFile(configPath);
  if (!config) return {};
  return loadDestinations(*config);
}

void to_json(json& j, const Status& s) {
  j = json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["kind"] = s.kind;
  j["state"] = s.state;
  j["source"] = s.source;
  j["note"] = s.note;
  j["sinceSec"] = s.sinceSec;
  j["restarts"] = s.restarts;
  j["lastErr"] = s.lastErr;
}

// ---------------------------------------------------------------- runners

std::string sourcePeer(const std::string& source) {
  auto u = parseURL(source);
  if (!u || u->host.empty()) return "";
  std::string host = u->host, port = "554";
  if (host[0] == '[') {
    auto close = host.find(']');
    if (close + 1 < host.size()) port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  char* end = nullptr;
  unsigned long n = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end || n > 65535) return "";
  sockaddr_storage a{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(n));
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(n));
  } else {
    return "";
  }
  return base::addrText(a);
}

namespace {

// How a destination's stream is carried, which says what can be seen of
// the destination taking it.
enum class Carriage {
  TCP,       // RTMP, RTMPS, MPEG-TS over TCP: one connection whose queue and acknowledgements are seen
  Unseen,    // SRT: the destination can hold the output back, but its queue is not seen
  Datagram,  // MPEG-TS over UDP: ffmpeg never waits for the destination
};

Carriage carriageOf(const Target& t) {
  if (t.Kind == "rtmp") return Carriage::TCP;
  auto u = parseURL(t.full());
  if (t.Kind == "mpegts" && u && u->scheme == "tcp") return Carriage::TCP;
  if (t.Kind == "mpegts") return Carriage::Datagram;
  return Carriage::Unseen;
}

// endedErr tells why a run ended by itself, in the service's words. The
// feed is named only when its end is known: ffmpeg's line names the input,
// ffmpeg ended cleanly (its input ended), or the media server says the
// feed has no publisher; and then only while the video server that serves
// it answers: a refused connection to it (in ffmpeg's line, or when it is
// asked with askServer) is the server's. A run killed by a signal, or
// ending with nothing said of either end while the feed is there, stopped
// for a reason of its own.
std::string endedErr(const base::FfJobEnd& end, const std::string& source, const Target& t,
                     const base::FeedWords& feed, const std::function<std::optional<bool>()>& published,
                     bool askServer) {
  switch (base::ffEnd(end, source, t.full())) {
    case base::FfEnd::Killed:
      return kRunEndedErr;
    case base::FfEnd::Output:
      return end.progressed ? kDestinationEndedErr : kDestinationRefusedErr;
    case base::FfEnd::Input:
      break;
    case base::FfEnd::Unknown:
      if (!published || published() != false) return kRunEndedErr;
      break;
  }
  if (base::saysRefused(end.lastLine) || (askServer && base::sourceServerRefuses(source))) return kVideoServerErr;
  return end.progressed ? feed.ended : feed.missing;
}

}  // namespace

struct Manager::runner {
  runner(Target t, bool b, const base::Clock& c) : target(std::move(t)), branded(b), clock(c) {}

  const Target target;
  const bool branded;
  const base::Clock& clock;
  base::CancelFlag cancel;
  std::thread thread;
  std::atomic<bool> done{false};

  std::mutex mu;
  std::string state;
  base::MonoTime since{};
  int restarts = 0;
  std::string lastErr;
  std::string note;

  // set stores a state (a new one restarts the clock of sinceSec) and a
  // non-empty error text, with the destination's secrets hidden.
  void set(const std::string& st, const std::string& errText) {
    std::string shown = errText.empty() ? "" : redact(errText, target);
    std::lock_guard lock(mu);
    if (st != state) {
      state = st;
      since = clock.mono();
    }
    if (!shown.empty()) lastErr = shown;
  }

  struct Windows {
    base::Duration stallAfter, stopAfter, settleAfter;
    double slowBelow;
    base::Duration slowFor, pauseAfter;
  };
  // copiesRefused is called when the system refuses copies of ffmpeg's
  // sockets.
  std::function<void()> copiesRefused;
  base::Logger logf;

  // feedPublished and askVideoServer: see Options.
  std::function<std::optional<bool>()> feedPublished;
  bool askVideoServer = false;

  // Why a run was stopped by its runner.
  enum class Stop { None, NotTaking, TooSlow, FeedGone, Stalled };
  // Who a run that has sent nothing for stallAfter is held up by.
  enum class Stall { None, Destination, Feed, Unknown };

  void run(const std::string& source, const std::function<bool()>& live, const Windows& w) {
    const base::FeedWords& feed = branded ? base::kBrandedFeedWords : base::kPilotFeedWords;
    // The observer watches the job's progress and, when ffmpeg prints
    // nothing, who holds it up: a destination that stops reading leaves
    // ffmpeg blocked on a full send queue; a feed that delivers nothing
    // leaves it waiting on an empty source connection.
    struct Observer : base::FfJobObserver {
      runner* r;
      const base::FeedWords* feed;
      base::Backoff* backoff;
      SentConnections* sent;
      std::optional<CpuWait> cpu;
      Carriage carriage = Carriage::Unseen;
      Windows w;
      bool* onProbation;  // stopped for not taking the stream, not yet settled since
      base::MonoTime lastProgress{};
      bool progressed = false;
      std::optional<base::MonoTime> progressSince;  // start of the progress without a stall
      std::optional<double> position;               // the newest output position
      Pace pace;
      // The span since the last progress line, as the checks saw it: how
      // long the destination held the output back, and how long the
      // source delivered nothing.
      base::MonoTime lastCheck{};
      bool movedSinceCheck = false;
      base::Duration heldFor{}, starvedFor{};
      std::optional<Sent> lastSent;
      std::optional<SentConnections::Source> lastSource;
      // The media server's last word on the feed's publisher.
      std::optional<base::MonoTime> askedAt;
      bool feedThere = true;
      Stall stall = Stall::None;
      Stop stop = Stop::None;

      void onProgress(std::string_view line) override {
        auto now = r->clock.mono();
        lastProgress = now;
        progressed = movedSinceCheck = true;
        stall = Stall::None;
        if (!progressSince) {
          progressSince = now;
          sent->collect();
        }
        if (auto t = progressTime(line)) position = *t;
        // Probation ends once the run has moved on without a stall for the
        // settling time and its destination was seen to keep pace over that
        // much of the source's delivery (or the whole window, if shorter):
        // time in which nothing was seen proves nothing.
        if (*onProbation &&
            (now - *progressSince < w.settleAfter || !pace.keepsPace(std::min(w.settleAfter, w.slowFor))))
          return;
        *onProbation = false;
        r->set("live", "");
        backoff->reset();
      }
      base::Duration tickEvery() const override { return std::chrono::milliseconds(500); }

      // watch adds the span since the last check to what held the run up.
      void watch(base::MonoTime now, const SentConnections::Seen& seen, base::Duration cpuWait) {
        auto span = now - lastCheck;
        lastCheck = now;
        auto src = sent->source();
        if (movedSinceCheck) {
          movedSinceCheck = false;
          heldFor = starvedFor = {};
        } else {
          bool held = false;
          if (carriage == Carriage::TCP) {
            // The send queue full, and nothing of it acknowledged.
            held = seen.full == true && (!seen.sent || !lastSent || seen.sent->acked == lastSent->acked);
          } else if (carriage == Carriage::Unseen) {
            // The source's data waits unread while ffmpeg has the CPU it
            // wants: it is held up sending.
            held = src && lastSource && src->unread > base::kFeedNothing && src->unread >= lastSource->unread &&
                   cpuWait * 2 < span;
          }
          bool starved = src && lastSource && src->received - lastSource->received < base::kFeedNothing &&
                         src->unread < base::kFeedNothing;
          if (held) heldFor += span;
          else if (starved) starvedFor += span;
        }
        lastSent = seen.sent;
        lastSource = src;
      }

      // stillPublished asks the media server, at most every few seconds,
      // whether the feed's publisher is still there; when it cannot tell,
      // it is taken as there.
      bool stillPublished(base::MonoTime now) {
        if (!r->feedPublished) return true;
        if (!askedAt || now - *askedAt >= std::chrono::seconds(5)) {
          askedAt = now;
          feedThere = r->feedPublished() != false;
        }
        return feedThere;
      }

      bool onTick() override {
        sent->collect();
        auto now = r->clock.mono();
        auto seen = carriage == Carriage::TCP ? sent->destination() : SentConnections::Seen{};
        auto cpuWait = cpu ? cpu->sinceLast() : base::Duration::zero();
        pace.check(now, position, seen.full, cpuWait, seen.sent);
        watch(now, seen, cpuWait);
        auto idle = now - lastProgress;
        if (idle >= w.stallAfter) {
          // Named by what was seen over at least half the stall time.
          auto enough = w.stallAfter / 2;
          auto cause = heldFor >= enough && heldFor >= starvedFor ? Stall::Destination
                       : starvedFor >= enough                     ? Stall::Feed
                                                                  : Stall::Unknown;
          if (cause != stall) {
            stall = cause;
            progressSince.reset();
            switch (cause) {
              case Stall::Destination:
                r->set("error", kNotTakingErr);
                break;
              case Stall::Feed:
                // A run still opening its source stays "connecting".
                r->set(progressed || *onProbation ? "error" : "connecting", feed->silent);
                break;
              default:
                if (progressed) r->set("error", kRunSilentErr);
                break;
            }
          }
        }
        if (idle >= w.stopAfter) {
          if (stall == Stall::Feed) {
            if (stillPublished(now)) return true;  // a new run would wait just the same
            stop = Stop::FeedGone;
          } else {
            stop = stall == Stall::Destination ? Stop::NotTaking : Stop::Stalled;
          }
          return false;
        }
        // A stalled run is the stall rule's; a moving one must keep pace.
        if (stall == Stall::None && pace.tooSlow()) {
          stop = Stop::TooSlow;
          r->set("error", kTooSlowErr);
          return false;
        }
        return true;
      }
    };
    base::Backoff backoff;
    bool onProbation = false;
    const std::function<std::optional<bool>()> published = feedPublished;
    while (!cancel.cancelled()) {
      if (live && !live()) {
        set("waiting", "");
        if (cancel.waitFor(std::chrono::seconds(1))) return;
        continue;
      }
      // On probation the destination keeps reading "error".
      if (!onProbation) set("connecting", "");
      auto argv = ffmpegArgs(source, target);
      if (!argv) {
        set("error", "invalid restream destination");
        return;
      }
      auto job = base::FfJob::start(*argv);
      if (!job) {
        set("error", job.error().message());
        if (cancel.waitFor(backoff.current())) return;
        backoff.grow();
        continue;
      }
      SentConnections sent(job->pid(), sourcePeer(source), copiesRefused);
      Observer obs;
      obs.r = this;
      obs.feed = &feed;
      obs.backoff = &backoff;
      obs.sent = &sent;
      obs.cpu.emplace(job->pid());
      obs.carriage = carriageOf(target);
      obs.w = w;
      Pace::Rules rules;
      rules.slowBelow = w.slowBelow;
      rules.window = w.slowFor;
      rules.pauseAfter = w.pauseAfter;
      rules.backPressure = obs.carriage != Carriage::Datagram;
      obs.pace = Pace(rules);
      obs.onProbation = &onProbation;
      obs.lastProgress = obs.lastCheck = clock.mono();
      auto end = job->run(&cancel, &obs);
      // What a destination that does not take the stream has queued is
      // stale: it is dropped. Any other end (the owner's stop, ffmpeg's
      // own exit) closes the connections cleanly.
      const bool destinationsFault = obs.stop == Stop::NotTaking || obs.stop == Stop::TooSlow;
      sent.release(destinationsFault || obs.stall == Stall::Destination);
      if (end.cancelled || cancel.cancelled()) return;
      {
        std::lock_guard lock(mu);
        ++restarts;
      }
      if (destinationsFault) onProbation = true;
      std::string why;
      switch (obs.stop) {
        case Stop::NotTaking:
          why = kNotTakingErr;
          break;
        case Stop::TooSlow:
          why = kTooSlowErr;
          break;
        case Stop::FeedGone:
          why = askVideoServer && base::sourceServerRefuses(source) ? kVideoServerErr
                : obs.progressed                                     ? feed.ended
                                                                     : feed.missing;
          break;
        case Stop::Stalled:
          why = kRunStalledErr;
          break;
        case Stop::None:
          // ffmpeg's own words go to the log; the status tells what
          // happened in the service's.
          logf("restream \"{}\": ffmpeg ended ({}): {}", target.Name, end.exitError.value_or("exit status 0"),
               redact(end.lastLine.empty() ? "nothing said" : end.lastLine, target));
          why = endedErr(end, source, target, feed, published, askVideoServer);
          break;
      }
      set("error", why);
      if (cancel.waitFor(backoff.current())) return;
      backoff.grow();
    }
  }
};

Manager::Options Manager::optionsFor(const base::Config& cfg) {
  Options o;
  o.pilotSource = cfg.rtspBase + "/dravel";
  o.brandedSource = cfg.rtspBase + "/broadcast";
  o.askVideoServer = true;
  return o;
}

Manager::Manager(Options opts) : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : base::systemClock()) {}

Manager::~Manager() {
  std::vector<std::shared_ptr<runner>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : runners_) all.push_back(r);
    runners_.clear();
    all.insert(all.end(), dropped_.begin(), dropped_.end());
    dropped_.clear();
  }
  for (auto& r : all) r->cancel.cancel();
  for (auto& r : all)
    if (r->thread.joinable()) r->thread.join();
}

void Manager::reapLocked() {
  for (auto it = dropped_.begin(); it != dropped_.end();) {
    if (!(*it)->thread.joinable() || (*it)->done.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = dropped_.erase(it);
    } else {
      ++it;
    }
  }
}

void Manager::Reconcile(const std::vector<Target>& targets, bool brandedAvailable, const std::string& note) {
  struct plan {
    Target target;
    bool branded = false;
    std::string note;
  };
  std::lock_guard lock(mu_);
  reapLocked();
  std::map<std::string, plan> plans;
  for (const auto& t : targets) {
    if (!t.Enabled) continue;
    plan p{t, t.Branded && brandedAvailable, ""};
    if (t.Branded && !brandedAvailable) p.note = note;
    plans[t.ID] = std::move(p);
  }
  for (auto it = runners_.begin(); it != runners_.end();) {
    auto p = plans.find(it->first);
    if (p == plans.end() || !(p->second.target == it->second->target) || p->second.branded != it->second->branded) {
      it->second->cancel.cancel();
      dropped_.push_back(it->second);
      it = runners_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, p] : plans) {
    if (auto it = runners_.find(id); it != runners_.end()) {
      std::lock_guard rl(it->second->mu);
      it->second->note = p.note;
      continue;
    }
    auto r = std::make_shared<runner>(p.target, p.branded, clock_);
    r->state = "connecting";
    r->since = clock_.mono();
    r->note = p.note;
    runners_[id] = r;
    if (auto bad = validateTarget(p.target); !bad.empty()) {
      r->set("error", bad);
      continue;
    }
    std::string source = p.branded ? opts_.brandedSource : opts_.pilotSource;
    std::function<bool()> live = p.branded ? opts_.brandedLive : nullptr;
    if (p.branded && !live) live = [] { return false; };
    runner::Windows w{opts_.stallAfter, opts_.stopAfter, opts_.settleAfter,
                      opts_.slowBelow,  opts_.slowFor,  opts_.pauseAfter};
    r->logf = opts_.logf;
    r->askVideoServer = opts_.askVideoServer;
    if (opts_.feedPublished) r->feedPublished = [f = opts_.feedPublished, b = p.branded] { return f(b); };
    r->copiesRefused = [logf = opts_.logf, logged = copiesRefusedLogged_] {
      if (!logged->exchange(true))
        logf("restream: the system refuses this program copies of ffmpeg's connections (a stricter ptrace "
             "scope?), so a destination stopped for not taking the stream may still be sent what was queued "
             "for it");
    };
    r->thread = std::thread([r, source, live, w] {
      r->run(source, live, w);
      r->done = true;
    });
  }
}

std::vector<restream::Status> Manager::Status() const {
  std::vector<restream::Status> out;
  std::lock_guard lock(mu_);
  auto now = clock_.mono();
  for (const auto& [id, r] : runners_) {
    std::lock_guard rl(r->mu);
    restream::Status s;
    s.id = r->target.ID;
    s.name = r->target.Name;
    s.kind = r->target.Kind;
    s.state = r->state;
    s.source = r->branded ? "branded" : "pilot";
    s.note = r->state == "waiting" ? kWaitingNote : r->note;
    s.sinceSec = std::chrono::duration_cast<std::chrono::seconds>(now - r->since).count();
    s.restarts = r->restarts;
    s.lastErr = r->lastErr;
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace restream
