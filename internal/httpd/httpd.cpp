/*
 * Implements the request, response and routing helpers: a case-insensitive header list, query and
 * cookie parsing, a capped body reader, HTTP dates, cookie formatting, Location escaping, path
 * cleaning and the router. Router::route runs the global gates, then redirects paths not in clean
 * form and subtree paths missing their final slash. It then finds an exact or longest subtree
 * match and runs that route's gates, and serve runs the handler and begins its Later. Request
 * keeps read_, limit_ and tooLarge_ across readBody calls, so limitBody must come before the first
 * read for a cap to apply to it.
 */
#include "httpd/httpd.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace httpd {

const char* const kBodyTooLarge = "http: request body too large";

// Folding goes through unsigned char because tolower on a negative char is undefined. Only
// single-byte case differences are folded.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// ---- Headers

std::string Headers::get(std::string_view name) const {
  // The first match in insertion order wins. An absent header and an empty one both give "", so
  // has tells the two apart.
  for (const auto& [k, v] : items_)
    if (equalFold(k, name)) return v;
  return "";
}

bool Headers::has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return equalFold(kv.first, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Every entry of that name, in any case, is removed first, so the header moves to the end of the
  // order.
  del(name);
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return equalFold(kv.first, name); });
}

// ---- Request

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A '%' not followed by two hex digits is copied as it stands, along with whatever follows it.
    if (c == '%' && i + 2 < s.size()) {
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    // Only query decoding turns '+' into a space; decodePath keeps '+'.
    if (c == '+' && plusIsSpace) c = ' ';
    out.push_back(c);
  }
  return out;
}

class StringBody : public BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    // off_ never passes the string's size, so reads past the end answer 0.
    size_t k = std::min(n, s_.size() - off_);
    std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

}  // namespace

std::string decodePath(std::string_view p) { return unescape(p, false); }

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& line : headers.values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      // Names match case-sensitively. The first matching pair across all Cookie lines wins, and
      // surrounding double quotes are stripped from its value.
      if (part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::multimap<std::string, std::string> Request::queryValues() const {
  std::multimap<std::string, std::string> out;
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // With no '=', substr up to npos takes the whole part as the key, and the value is "".
    std::string k = unescape(part.substr(0, eq), true);
    std::string v = eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1), true);
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

std::string Request::query(std::string_view key) const {
  auto q = queryValues();
  auto it = q.find(std::string(key));
  return it == q.end() ? "" : it->second;
}

bool Request::hasQuery(std::string_view key) const { return queryValues().count(std::string(key)) > 0; }

std::string Request::remoteHost() const {
  std::string_view a = remoteAddr;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    return std::string(a.substr(1, close == std::string_view::npos ? a.size() - 1 : close - 1));
  }
  size_t colon = a.rfind(':');
  return std::string(colon == std::string_view::npos ? a : a.substr(0, colon));
}

int64_t Route::capFor(const Request& req) const {
  if (req.ownerShown) return bodyCap;
  if (req.method == "GET" || req.method == "HEAD" || streamsOwnerBody) return 0;
  // With bodyCap 65536 and strangerCap 4096, a stranger's POST may send 4096 bytes. With
  // strangerCap -1 it gets the full bodyCap.
  return strangerCap >= 0 ? std::min(bodyCap, strangerCap) : bodyCap;
}

// Clamping negatives to 0 keeps -1, meaning no cap, reserved for the default.
void Request::limitBody(int64_t max) { limit_ = max < 0 ? 0 : max; }

base::Result<size_t> Request::readBody(char* buf, size_t n) {
  if (!body_) return size_t{0};
  if (tooLarge_) return base::Error(kBodyTooLarge);
  // The declared length is checked before any byte is read. A chunked body (-1) can only fail
  // while reading.
  if (limit_ >= 0 && contentLength > limit_) {
    tooLarge_ = true;
    return base::Error(kBodyTooLarge);
  }
  if (limit_ >= 0) {
    // Read one byte more than allowed to tell "exactly at the cap" from "past it".
    int64_t room = limit_ - read_;
    // With limit 10 and 4 bytes read, room is 6 and 7 bytes are asked for. Receiving all 7 proves
    // the body passes the cap without reading further.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), room + 1));
    if (want == 0) want = 1;
    auto r = body_->read(buf, want);
    if (!r) {
      // A source's own kBodyTooLarge becomes sticky, so later reads fail at once.
      if (r.error().message() == kBodyTooLarge) tooLarge_ = true;
      return r;
    }
    if (static_cast<int64_t>(*r) > room) {
      tooLarge_ = true;
      return base::Error(kBodyTooLarge);
    }
    read_ += static_cast<int64_t>(*r);
    return r;
  }
  auto r = body_->read(buf, n);
  if (r) read_ += static_cast<int64_t>(*r);
  else if (r.error().message() == kBodyTooLarge) tooLarge_ = true;
  return r;
}

base::Result<std::string> Request::readAll(int64_t limit) {
  limitBody(limit);
  std::string out;
  char buf[16384];
  for (;;) {
    // Any error returns the error alone, discarding what was read so far.
    auto r = readBody(buf, sizeof buf);
    if (!r) return r.error();
    if (*r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

void Request::setBodyString(std::string s) {
  // owned_ keeps the in-memory body alive while body_ points at it.
  owned_ = std::make_unique<StringBody>(std::move(s));
  body_ = owned_.get();
}

// ---- Cookies and dates

std::string httpDate(base::WallTime t) {
  time_t tt = base::WallClock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<base::WallTime> parseHttpDate(std::string_view s) {
  std::string str(s);
  struct tm tm {};
  // Three date forms are tried in order, and each must consume the whole string. timegm reads the
  // fields as UTC.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    tm = {};
    const char* end = strptime(str.c_str(), fmt, &tm);
    if (end && *end == '\0') return base::WallClock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

std::string Cookie::headerValue() const {
  std::string v = value;
  // A value holding a space or comma is sent inside double quotes.
  bool quote = v.find_first_of(" ,") != std::string::npos;
  std::string out = name + "=" + (quote ? "\"" + v + "\"" : v);
  if (!path.empty()) out += "; Path=" + path;
  if (!domain.empty()) out += "; Domain=" + domain;
  if (expires) out += "; Expires=" + httpDate(*expires);
  if (maxAge > 0) out += "; Max-Age=" + std::to_string(maxAge);
  else if (maxAge < 0) out += "; Max-Age=0";
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  if (!sameSite.empty()) out += "; SameSite=" + sameSite;
  return out;
}

// ---- Response helpers

void Response::status(int code) {
  // Once the answer is committed, a new code is ignored.
  if (committed_) return;
  status_ = code;
  statusSet_ = true;
}

void Response::setFileBody(int fd, int64_t off, int64_t len) {
  // The Response owns the descriptor, so a replaced one is closed rather than leaked.
  if (fileFd_ >= 0) ::close(fileFd_);
  fileFd_ = fd;
  fileOff_ = off;
  fileLen_ = len;
}

Response::~Response() {
  if (fileFd_ >= 0) ::close(fileFd_);
}

void httpError(Response& res, int status, std::string_view message) {
  // Content-Length is dropped because the message replaces whatever body length was set.
  res.headers().del("Content-Length");
  res.headers().set("Content-Type", "text/plain; charset=utf-8");
  res.headers().set("X-Content-Type-Options", "nosniff");
  res.status(status);
  res.write(message);
  res.write("\n");
}

namespace {

bool plainPathChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also finds the terminating nul, so 0 is excluded explicitly.
  return std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr && c != 0;
}

bool isHex(char c) { return hexVal(c) >= 0; }

void appendEscaped(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out.push_back('%');
  // The high nibble comes first: a space, 0x20, becomes "%20".
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

}  // namespace

std::string escapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (char ch : p) {
    auto c = static_cast<unsigned char>(ch);
    // A decoded '?' is escaped so it cannot start a query in the URL.
    if (plainPathChar(c) && c != '?') out.push_back(ch);
    else appendEscaped(out, c);
  }
  return out;
}

std::string safeLocation(std::string_view location) {
  std::string out;
  out.reserve(location.size());
  for (size_t i = 0; i < location.size(); ++i) {
    auto c = static_cast<unsigned char>(location[i]);
    // A valid escape such as "%2F" is kept. A bare '%' becomes "%25".
    if (plainPathChar(c)) out.push_back(location[i]);
    else if (c == '%' && i + 2 < location.size() && isHex(location[i + 1]) && isHex(location[i + 2]))
      out.push_back('%');  // an escape already
    else appendEscaped(out, c);
  }
  // A target that begins "//" would name another host.
  if (out.size() >= 2 && out[0] == '/' && out[1] == '/') out.replace(1, 1, "%2F");
  return out;
}

void redirect(Request& req, Response& res, std::string_view target, int status) {
  std::string location = safeLocation(target);
  res.headers().set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.headers().set("Content-Type", "text/html; charset=utf-8");
  }
  res.status(status);
  // Only GET gets a body, and it is HTML-escaped so the Location cannot break out of the href
  // attribute.
  if (req.method == "GET") {
    res.write("<a href=\"");
    for (char c : location) {
      switch (c) {
        case '<': res.write("&lt;"); break;
        case '>': res.write("&gt;"); break;
        case '&': res.write("&amp;"); break;
        case '"': res.write("&#34;"); break;
        default: res.write(std::string_view(&c, 1));
      }
    }
    res.write("\">Moved Permanently</a>.\n\n");
  }
}

// ---- Router

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Using <= processes the final segment. A ".." at the root is dropped, so "/a/./b/../c/" becomes
  // "/a/c/".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += "/";
    out += s;
  }
  if (out.empty()) return "/";
  // The final slash is kept only when the input ended with one: "/a/b/.." gives "/a".
  if (p.back() == '/') out += "/";
  return out;
}

void Router::handle(const std::string& pattern, Route r) { routes_[pattern] = std::move(r); }

const Route* Router::route(Request& req, Response& res) const {
  for (const auto& g : gates_)
    if (!g(req, res)) return nullptr;
  std::string path = req.path.empty() ? "/" : req.path;
  std::string clean = cleanPath(path);
  // CONNECT targets are not paths and are exempt. The redirect keeps the raw query.
  if (req.method != "CONNECT" && clean != path) {
    std::string loc = escapePath(clean);
    if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
    redirect(req, res, loc, 301);
    return nullptr;
  }
  const Route* found = nullptr;
  if (auto it = routes_.find(path); it != routes_.end()) {
    found = &it->second;
  } else if (path.back() != '/' && routes_.count(path + "/")) {
    // A subtree's own path without its final "/".
    std::string loc = escapePath(path + "/");
    if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
    redirect(req, res, loc, 301);
    return nullptr;
  } else {
    size_t bestLen = 0;
    for (const auto& [pat, r] : routes_) {
      if (pat.empty() || pat.back() != '/') continue;
      // The longest "/"-ended prefix wins: for "/static/a.css" with "/" and "/static/" registered,
      // "/static/" is chosen.
      if (path.compare(0, pat.size(), pat) == 0 && pat.size() > bestLen) {
        found = &r;
        bestLen = pat.size();
      }
    }
  }
  if (!found) {
    httpError(res, 404, "404 page not found");
    return nullptr;
  }
  // The route's own gates run after the router's gates and only once a route is found.
  return found->admit(req, res) ? found : nullptr;
}

void Router::serve(Request& req, Response& res) const {
  // A route with no handler answers nothing further. A handler's Later begins its Reply on the
  // same Response.
  if (const Route* r = route(req, res); r && r->handles()) r->run(req, res).begin(res);
}

}  // namespace httpd
