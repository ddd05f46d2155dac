#include "whep.h"

#include <cctype>
#include <set>
#include <string_view>
#include <vector>

#include "httpclient/httpclient.h"

namespace control {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool iequal(std::string_view a, std::string_view b) { return httpd::equalFold(a, b); }

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// URL reference parts (RFC 3986), kept in their escaped form.
struct Ref {
  std::string scheme;
  bool hasAuthority = false;
  std::string authority;
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};

base::Result<void> checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
      return base::errorf("invalid URL escape \"{}\"", s.substr(i, std::min<size_t>(3, s.size() - i)));
    i += 2;
  }
  return base::ok();
}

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
    std::string_view hostport = r.authority;
    if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport = hostport.substr(at + 1);
    size_t colon = hostport.rfind(':');
    size_t bracket = hostport.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      for (char c : hostport.substr(colon + 1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return base::errorf("invalid port \"{}\" after host", hostport.substr(colon));
    }
  } else if (r.scheme.empty()) {
    auto firstSeg = s.substr(0, s.find('/'));
    if (firstSeg.find(':') != std::string_view::npos)
      return base::Error("first path segment in URL cannot contain colon");
  }
  r.path = std::string(s);
  if (auto e = checkEscapes(r.path); !e) return e.error();
  if (auto e = checkEscapes(r.query); !e) return e.error();
  return r;
}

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

httpd::Handler whepProxy(App& app, ProxyTarget target, std::chrono::milliseconds limit) {
  return [&app, target = std::move(target), limit](httpd::Request& req, httpd::Response& res) {
    std::string_view p = req.path;
    if (startsWith(p, "/webrtc")) p.remove_prefix(7);
    if (!admitted(p)) {
      httpd::httpError(res, 404, "404 page not found");
      return;
    }
    const std::string& m = req.method;
    if (m != "POST" && m != "PATCH" && m != "DELETE" && m != "OPTIONS") {
      httpd::httpError(res, 405, "method not allowed");
      return;
    }
    // cause tells the failures apart for the log's ration.
    auto upstreamFailed = [&](std::string_view cause, const std::string& why) {
      // Anyone the pilot lets watch reaches this: the line is cut short and
      // rationed per address and cause.
      app.requestLog.log(app.logf, req.remoteHost(), cause, "webrtc signaling: " + why);
      httpd::httpError(res, 502, kPreviewUnavailable);
    };
    auto body = req.readAll(kWhepMaxBody);
    if (!body) {
      upstreamFailed("webrtc body", body.error().message());
      return;
    }

    const std::string upstreamPath = target.path + escapePath(p);
    httpclient::Request up;
    up.method = m;
    up.url = target.scheme + "://" + target.host + upstreamPath + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
    up.body = std::move(*body);
    up.connectTimeout = limit;
    up.timeout = limit;
    up.maxBody = 16 << 20;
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
    std::string client = req.remoteHost();
    if (!client.empty()) {
      std::string prior;
      for (const auto& v : req.headers.values("X-Forwarded-For")) prior += (prior.empty() ? "" : ", ") + v;
      up.headers.emplace_back("X-Forwarded-For", prior.empty() ? client : prior + ", " + client);
    }

    auto answer = httpclient::send(up);
    if (!answer) {
      upstreamFailed("webrtc upstream", answer.error().message());
      return;
    }
    std::string location = answer->header("Location");
    if (!location.empty()) {
      auto rewritten = resolveSessionLocation(location, upstreamPath, req.rawQuery);
      if (!rewritten) {
        upstreamFailed("webrtc location", "invalid WHEP session location: " + rewritten.error().message());
        return;
      }
      location = *rewritten;
    }
    // Headers this server has already set (the security headers) stay as
    // they are.
    std::set<std::string> own;
    for (const auto& [k, v] : res.headers().all()) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      own.insert(lower);
    }
    for (const auto& [k, v] : answer->headers) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (own.count(lower) || hopByHop(k) || lower == "content-length" || lower == "location") continue;
      res.headers().add(k, v);
    }
    if (!location.empty()) res.headers().set("Location", location);
    res.status(answer->status);
    res.write(answer->body);
  };
}

}  // namespace control
