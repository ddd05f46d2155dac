/*
 * Forwards WHEP signalling requests (POST, PATCH, DELETE or OPTIONS under /dravel/whep or
 * /broadcast/whep, optionally behind /webrtc) to a configured media server and hands its answer
 * back. parseProxyTarget checks the configured address; whepProxy builds a route whose gate
 * refuses a viewer on the header alone when no seat is free, and whose handler, Proxy::take,
 * builds the upstream request with hop-by-hop, credential, Host and Content-Length headers removed
 * and X-Forwarded-For extended. Proxy::answer passes the media server's status, headers and body
 * on, rewriting a Location header through resolveSessionLocation into a /webrtc path. One Seats
 * object, shared by gate and handler, limits viewers' exchanges in flight per address and in
 * total; the owner takes no seat.
 */
#include "whep.h"

#include <cctype>
#include <set>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "authhttp.h"
#include "base/netaddr.h"
#include "httpclient/httpclient.h"
#include "viewerhttp.h"

namespace control {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool iequal(std::string_view a, std::string_view b) { return httpd::equalFold(a, b); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// URL reference parts (RFC 3986), kept in their escaped form.
struct Ref {
  std::string scheme;
  bool hasAuthority = false;
  std::string authority;
  std::string path;
  // The has-flags tell an empty part from an absent one: "a?" has an empty query, "a" has none,
  // and resolveSessionLocation keeps that difference.
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};

// Every '%' must be followed by two hex digits: "%41" passes, "%4" and "%zz" fail. The error
// quotes at most three characters from the '%'.
base::Result<void> checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
      return base::errorf("invalid URL escape \"{}\"", s.substr(i, std::min<size_t>(3, s.size() - i)));
    i += 2;
  }
  return base::ok();
}

// Splits in the order fragment, scheme, query, authority, path. Control characters are refused
// before any splitting.
base::Result<Ref> parseRef(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return base::Error("net/url: invalid control character in URL");
  Ref r;
  if (auto h = s.find('#'); h != std::string_view::npos) {
    r.hasFragment = true;
    r.fragment = std::string(s.substr(h + 1));
    s = s.substr(0, h);
  }
  // A scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      r.scheme = std::string(s.substr(0, i));
      s = s.substr(i + 1);
    }
    break;
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    r.hasQuery = true;
    r.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (startsWith(s, "//")) {
    s.remove_prefix(2);
    auto slash = s.find('/');
    r.hasAuthority = true;
    r.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    // Userinfo before the last '@' is skipped, and only a ':' after any ']' starts a port, so the
    // colons of "[::1]" are not read as one. An empty port, as in "h:", passes.
    std::string_view hostport = r.authority;
    if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport = hostport.substr(at + 1);
    size_t colon = hostport.rfind(':');
    size_t bracket = hostport.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      for (char c : hostport.substr(colon + 1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return base::errorf("invalid port \"{}\" after host", hostport.substr(colon));
    }
  } else if (r.scheme.empty()) {
    // With neither scheme nor authority, a colon in the first segment is refused, as in "1x:y",
    // where the scheme search stopped at the digit.
    auto firstSeg = s.substr(0, s.find('/'));
    if (firstSeg.find(':') != std::string_view::npos)
      return base::Error("first path segment in URL cannot contain colon");
  }
  r.path = std::string(s);
  // Only the path and the query are checked for escapes; the authority and the fragment are kept
  // as given.
  if (auto e = checkEscapes(r.path); !e) return e.error();
  if (auto e = checkEscapes(r.query); !e) return e.error();
  return r;
}

// "." segments are dropped and ".." removes the segment before it, never climbing above the root.
// A path ending in "." or ".." keeps a trailing slash. Example: "/a/b/../c/./" gives "/a/c/", and
// "/a/.." gives "/". Empty segments in the middle, as in "a//b", are kept.
std::string removeDotSegments(std::string_view in) {
  std::vector<std::string> out;
  bool absolute = startsWith(in, "/");
  size_t pos = absolute ? 1 : 0;
  bool trailing = false;
  while (pos <= in.size()) {
    size_t slash = in.find('/', pos);
    std::string_view seg = in.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.emplace_back(seg);
      trailing = false;
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) r += "/";
    r += out[i];
  }
  if (trailing && (r.empty() || r.back() != '/')) r += "/";
  return r;
}

// escapePath writes a decoded path in escaped form.
std::string escapePath(std::string_view p) {
  // Letters, digits and the listed marks pass; every other byte, '%' included, becomes %XX in
  // upper-case hex, so "%2F" comes out as "%252F".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Compared without regard to case; used both for the headers sent upstream and for those copied
// back from the answer.
bool hopByHop(std::string_view name) {
  static const char* const names[] = {"Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                      "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
                                      "Upgrade"};
  for (const char* n : names)
    if (iequal(name, n)) return true;
  return false;
}

// connectionTokens are the header names an incoming Connection header
// marks as hop-by-hop.
std::vector<std::string> connectionTokens(const httpd::Headers& h) {
  std::vector<std::string> out;
  for (const auto& v : h.values("Connection")) {
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      if (comma == std::string::npos) comma = v.size();
      std::string t(v.substr(pos, comma - pos));
      t.erase(0, t.find_first_not_of(" \t"));
      t.erase(t.find_last_not_of(" \t") + 1);
      if (!t.empty()) out.push_back(t);
      pos = comma + 1;
    }
  }
  return out;
}

// privateHeader: the owner's and viewers' credentials, which the media
// server has no use for.
bool privateHeader(std::string_view name) {
  return iequal(name, "Cookie") || iequal(name, "Authorization") ||
         (name.size() >= 9 && iequal(name.substr(0, 9), "X-Dravel-"));
}

// A path only counts under an endpoint when a slash follows it: "/dravel/whep/abc" passes,
// "/dravel/whepx" does not.
bool admitted(std::string_view p) {
  return p == "/dravel/whep" || p == "/broadcast/whep" || startsWith(p, "/dravel/whep/") ||
         startsWith(p, "/broadcast/whep/");
}

}  // namespace

base::Result<ProxyTarget> parseProxyTarget(const std::string& target) {
  auto r = parseRef(target);
  if (!r) return base::errorf("parse \"{}\": {}", target, r.error().message());
  for (auto& c : r->scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (r->scheme != "http" && r->scheme != "https")
    return base::errorf("parse \"{}\": the address must begin http:// or https://", target);
  if (!r->hasAuthority || r->authority.empty() || r->authority.find('@') != std::string::npos)
    return base::errorf("parse \"{}\": the address names no host", target);
  ProxyTarget t{r->scheme, r->authority, r->path};
  while (!t.path.empty() && t.path.back() == '/') t.path.pop_back();
  return t;
}

// Resolves the media server's Location against the path and query of the upstream request, then
// prefixes "/webrtc" so the client's next request comes back through this server. An absolute URL
// keeps only its path and query; an empty reference keeps the upstream path and, unless it has its
// own, the upstream query. Example: upstreamPath "/dravel/whep" and location "whep/abc" merge to
// "/dravel/whep/abc", giving "/webrtc/dravel/whep/abc".
base::Result<std::string> resolveSessionLocation(const std::string& location, const std::string& upstreamPath,
                                                 const std::string& upstreamQuery) {
  auto parsed = parseRef(location);
  if (!parsed) return base::errorf("parse \"{}\": {}", location, parsed.error().message());
  const Ref& r = *parsed;
  std::string path, query;
  bool hasQuery = false;
  if (!r.scheme.empty() || r.hasAuthority) {
    path = removeDotSegments(r.path);
    hasQuery = r.hasQuery;
    query = r.query;
  } else if (r.path.empty()) {
    path = upstreamPath;
    hasQuery = r.hasQuery || !upstreamQuery.empty();
    query = r.hasQuery ? r.query : upstreamQuery;
  } else {
    if (startsWith(r.path, "/")) {
      path = removeDotSegments(r.path);
    } else {
      auto slash = upstreamPath.rfind('/');
      std::string merged = (slash == std::string::npos ? std::string("/") : upstreamPath.substr(0, slash + 1)) + r.path;
      path = removeDotSegments(merged);
    }
    hasQuery = r.hasQuery;
    query = r.query;
  }
  if (path.empty() || path.front() != '/') path = "/" + path;
  std::string out = "/webrtc" + path;
  if (hasQuery) out += "?" + query;
  if (r.hasFragment) out += "#" + r.fragment;
  return out;
}

namespace {

// Seats counts viewers' exchanges in flight, per address and in total.
class Seats {
 public:
  // Only looks, without reserving, so a seat it reports as free may be gone by the time take runs;
  // take checks again under the lock.
  bool free(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = perAddress_.find(key);
    return room(it == perAddress_.end() ? 0 : it->second);
  }
  bool take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = perAddress_.find(key);
    if (!room(it == perAddress_.end() ? 0 : it->second)) return false;
    ++perAddress_[key];
    ++total_;
    return true;
  }
  // An unknown key is ignored. An address's entry is erased at zero, so the map holds only
  // addresses with exchanges in flight.
  void give(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = perAddress_.find(key);
    if (it == perAddress_.end()) return;
    if (--it->second == 0) perAddress_.erase(it);
    --total_;
  }

 private:
  // room: whether an address holding n places may take one more. Its first
  // may take any free place; the rest leave the kept places to addresses
  // with nothing in flight.
  bool room(int n) const {
    // An address's first exchange may use up to kWhepViewersTotal places; any later one stops
    // kWhepKeptForNewAddresses short of it and is capped at kWhepPerAddress per address.
    if (n == 0) return total_ < kWhepViewersTotal;
    return n < kWhepPerAddress && total_ < kWhepViewersTotal - kWhepKeptForNewAddresses;
  }

  mutable std::mutex mu_;
  std::map<std::string, int> perAddress_;
  int total_ = 0;
};

// Seat is one viewer's exchange in flight; it is given back when the
// exchange's answer has been handed on.
struct Seat {
  // Holds the Seats through a shared pointer, so the count it gives back to outlives any one
  // handler.
  Seat(std::shared_ptr<Seats> s, std::string k) : seats(std::move(s)), key(std::move(k)) {}
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  ~Seat() { seats->give(key); }
  std::shared_ptr<Seats> seats;
  std::string key;
};

// The gate and the handler use the same refusal, so a viewer sees the same answer whichever of
// them turns it away.
void busy(httpd::Response& res) {
  res.headers().set("Retry-After", kWhepRetryAfter);
  res.headers().set("Cache-Control", "no-store");
  httpd::httpError(res, 503, kWhepBusy);
}

bool methodTaken(std::string_view m) { return m == "POST" || m == "PATCH" || m == "DELETE" || m == "OPTIONS"; }

// Only a leading "/webrtc" is removed; "/webrtcx/…" leaves "x/…", which admitted then refuses.
std::string_view unprefixed(std::string_view p) {
  if (startsWith(p, "/webrtc")) p.remove_prefix(7);
  return p;
}

// Proxy is the one forwarding handler's state: the target and the client
// whose thread runs every exchange. The exchanges' outcomes hold no
// reference to it (the client's thread must never be the one to end it).
struct Proxy : std::enable_shared_from_this<Proxy> {
  App& app;
  ProxyTarget target;
  // Used both as the connect timeout and as the whole exchange's timeout.
  std::chrono::milliseconds limit;
  std::shared_ptr<Seats> seats = std::make_shared<Seats>();
  httpclient::Client upstream;

  Proxy(App& a, ProxyTarget t, std::chrono::milliseconds l) : app(a), target(std::move(t)), limit(l) {}

  // now answers with a plain-text failure once the grant is known; a
  // logged failure is cut short and rationed per address and cause, as
  // anyone the pilot lets watch reaches it.
  Answerer now(int status, std::string sentence, std::string host = "", std::string cause = "",
               std::string why = "") {
    // Only a failure given a cause is logged, so the plain 404 and 405 answers leave no log line.
    return [&app = app, status, sentence, host, cause, why](httpd::Reply reply, Decorate decorate) {
      if (!cause.empty()) app.requestLog.log(app.logf, host, cause, "webrtc signaling: " + why);
      std::move(reply).send([decorate, status, sentence](httpd::Response& res) {
        if (decorate) decorate(res);
        httpd::httpError(res, status, sentence);
      });
    };
  }

  Answerer take(httpd::Request& req, bool owner) {
    std::string_view p = unprefixed(req.path);
    if (!admitted(p)) return now(404, "404 page not found");
    const std::string& m = req.method;
    if (!methodTaken(m)) return now(405, "method not allowed");
    const std::string client = req.remoteHost();
    // The body is read before any seat is taken; a read failure answers 502 and is logged as
    // "webrtc body".
    auto body = req.readAll(kWhepMaxBody);
    if (!body) return now(502, kPreviewUnavailable, client, "webrtc body", body.error().message());

    // The request path without "/webrtc", escaped, goes under the target's path: target "/base"
    // and "/webrtc/dravel/whep" give "/base/dravel/whep".
    std::string upstreamPath = target.path + escapePath(p);
    httpclient::Request up;
    up.method = m;
    up.url = target.scheme + "://" + target.host + upstreamPath + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
    up.body = std::move(*body);
    up.connectTimeout = limit;
    up.timeout = limit;
    // Caps the media server's answer body at 16 << 20, which is 16,777,216 bytes.
    up.maxBody = 16 << 20;
    // Names the client listed in Connection are dropped like the fixed hop-by-hop ones; Host is
    // replaced by the target's host.
    auto dropped = connectionTokens(req.headers);
    for (const auto& [k, v] : req.headers.all()) {
      if (hopByHop(k) || privateHeader(k) || iequal(k, "Host") || iequal(k, "Content-Length") ||
          iequal(k, "X-Forwarded-For"))
        continue;
      bool listed = false;
      for (const auto& d : dropped) listed = listed || iequal(k, d);
      if (!listed) up.headers.emplace_back(k, v);
    }
    up.headers.emplace_back("Host", target.host);
    if (!client.empty()) {
      std::string prior;
      for (const auto& v : req.headers.values("X-Forwarded-For")) prior += (prior.empty() ? "" : ", ") + v;
      up.headers.emplace_back("X-Forwarded-For", prior.empty() ? client : prior + ", " + client);
    }

    return [self = shared_from_this(), up = std::move(up), owner, client, upstreamPath = std::move(upstreamPath),
            rawQuery = req.rawQuery](httpd::Reply reply, Decorate decorate) mutable {
      std::shared_ptr<Seat> seat;
      // The gate only checked that a seat was free, so the viewer's seat is taken here; without it
      // a viewer could pass the gate and still be refused.
      if (!owner) {
        std::string key = base::shareKey(client);
        if (!self->seats->take(key)) {
          std::move(reply).send([decorate](httpd::Response& res) {
            if (decorate) decorate(res);
            busy(res);
          });
          return;
        }
        seat = std::make_shared<Seat>(self->seats, std::move(key));
      }
      // Passing this to start lets the upstream exchange be aborted when the client leaves; answer
      // then sees kAborted and sends nothing.
      auto gone = reply.watch();
      // The client's outcomes are copyable functions: the one Reply is
      // held through a shared pointer.
      auto held = std::make_shared<httpd::Reply>(std::move(reply));
      self->upstream.start(
          std::move(up),
          [&app = self->app, held, seat, decorate, client, upstreamPath, rawQuery](base::Result<httpclient::Response> a) {
            answer(app, std::move(*held), decorate, client, upstreamPath, rawQuery, std::move(a));
          },
          std::move(gone));
    };
  }

  // answer sends the media server's answer (or the one failure sentence).
  static void answer(App& app, httpd::Reply reply, const Decorate& decorate, const std::string& client,
                     const std::string& upstreamPath, const std::string& rawQuery,
                     base::Result<httpclient::Response> a) {
    // The upstream error detail goes only to the log; the client sees one 502 sentence.
    auto failed = [&](std::string_view cause, const std::string& why) {
      app.requestLog.log(app.logf, client, cause, "webrtc signaling: " + why);
      std::move(reply).send([decorate](httpd::Response& res) {
        if (decorate) decorate(res);
        httpd::httpError(res, 502, kPreviewUnavailable);
      });
    };
    if (!a) {
      // The client that asked has left: there is no one to answer.
      if (a.error().code() == httpclient::kAborted) return;
      return failed("webrtc upstream", a.error().message());
    }
    std::string location = a->header("Location");
    if (!location.empty()) {
      auto rewritten = resolveSessionLocation(location, upstreamPath, rawQuery);
      // A Location that cannot be parsed turns the whole answer into a 502, even when the media
      // server succeeded.
      if (!rewritten) return failed("webrtc location", "invalid WHEP session location: " + rewritten.error().message());
      location = *rewritten;
    }
    std::move(reply).send([decorate, location, up = std::move(*a)](httpd::Response& res) {
      if (decorate) decorate(res);
      // Headers this server has already set (the security headers) stay
      // as they are.
      std::set<std::string> own;
      // Headers already on the response, such as those set by decorate, are gathered in lower case
      // so the media server cannot replace them. Content-Length is skipped because the body is
      // written here, and Location is set from the rewritten value.
      for (const auto& [k, v] : res.headers().all()) own.insert(lower(k));
      for (const auto& [k, v] : up.headers) {
        std::string l = lower(k);
        if (own.count(l) || hopByHop(k) || l == "content-length" || l == "location") continue;
        res.headers().add(k, v);
      }
      if (!location.empty()) res.headers().set("Location", location);
      // The media server's status is passed on as it is, its errors included.
      res.status(up.status);
      res.write(up.body);
    });
  }
};

}  // namespace

httpd::Route whepProxy(App& app, ProxyTarget target, std::chrono::milliseconds limit) {
  // The one Proxy, and the Seats it shares with the gate, live as long as the route does.
  auto proxy = std::make_shared<Proxy>(app, std::move(target), limit);
  httpd::Route route;
  route.takesBody(kWhepMaxBody).takesFromStrangers(kWhepOfferLimit);
  // A viewer's exchange that would find no room is refused on its header,
  // its body unread; the handler takes the seat.
  route.gates.push_back([&app, seats = proxy->seats](httpd::Request& req, httpd::Response& res) {
    // Anything the handler will refuse anyway (a path not admitted, a method not taken) and any
    // authorised owner's request pass through, so only a viewer's WHEP exchange is counted here.
    if (!admitted(unprefixed(req.path)) || !methodTaken(req.method) || authorized(app, req)) return true;
    if (seats->free(base::shareKey(req.remoteHost()))) return true;
    busy(res);
    return false;
  });
  return requireWatchLater(app, std::move(route),
                           [proxy](httpd::Request& req, bool owner) { return proxy->take(req, owner); });
}

}  // namespace control
