#include "apconfig.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "app.h"
#include "authhttp.h"
#include "base/files.h"
#include "httpbody.h"
#include "reach/reach.h"
#include "videostart.h"

namespace control {

using namespace std::chrono_literals;

accessPointConfig parseAccessPointConfig(std::string_view text) {
  accessPointConfig c;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string trimmed = base::trimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = base::trimSpace(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    if (!value.empty() && value.front() == '"') value.remove_prefix(1);
    if (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (key == "AP_SSID") {
      c.ssid = value;
    } else if (key == "AP_PSK") {
      c.psk = value;
    } else if (key == "AP_CHANNEL") {
      c.channel = value;
    } else if (key == "AP_COUNTRY") {
      c.country = value;
      for (char& ch : c.country)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
  }
  return c;
}

namespace {

// The settings of each "ap.conf" as last read or written, so that the
// setup check of every guarded request costs a stat, not an open, a read
// and a parse. A change by hand is seen on the next call all the same.
class AccessPointMemo {
 public:
  std::optional<accessPointConfig> lookup(const std::string& path, const base::FileStamp& now) {
    std::shared_lock lock(mu_);
    auto it = byPath_.find(path);
    if (it == byPath_.end() || !it->second.settled || !(it->second.stamp == now)) return std::nullopt;
    return it->second.config;
  }
  void remember(const std::string& path, const base::FileStamp& stamp, const accessPointConfig& c) {
    std::unique_lock lock(mu_);
    byPath_[path] = Entry{stamp, stamp.settled(), c};
  }
  void forget(const std::string& path) {
    std::unique_lock lock(mu_);
    byPath_.erase(path);
  }

 private:
  struct Entry {
    base::FileStamp stamp;
    bool settled = false;
    accessPointConfig config;
  };
  std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> byPath_;
};

AccessPointMemo& accessPointMemo() {
  static AccessPointMemo memo;
  return memo;
}

}  // namespace

accessPointConfig readAccessPointConfig(const std::filesystem::path& path) {
  auto stamp = base::stampOf(path);
  if (!stamp) return accessPointConfig{};
  if (auto known = accessPointMemo().lookup(path.native(), *stamp)) return *known;
  auto file = base::readFileStamped(path);
  if (!file || !*file) return accessPointConfig{};
  accessPointConfig c = parseAccessPointConfig((*file)->text);
  accessPointMemo().remember(path.native(), (*file)->stamp, c);
  return c;
}

std::string formatAccessPointConfig(const accessPointConfig& c) {
  return "# Dravel Vevaruri access point — edited from the console.\nAP_SSID=" + c.ssid + "\nAP_PSK=" + c.psk +
         "\nAP_CHANNEL=" + c.channel + "\nAP_COUNTRY=" + c.country + "\n";
}

base::Result<void> writeAccessPointConfig(const std::filesystem::path& path, const accessPointConfig& c) {
  auto w = base::writeFileDurable(path, formatAccessPointConfig(c), 0600);
  // Even a failed write may have put the new file in place (a directory
  // sync that fails comes after the rename).
  auto stamp = base::stampOf(path);
  if (stamp && w)
    accessPointMemo().remember(path.native(), *stamp, c);
  else
    accessPointMemo().forget(path.native());
  return w;
}

base::Result<void> pinAccessPointChannel(App& app, const std::string& channel) {
  std::lock_guard lock(app.apConfigMu);
  accessPointConfig c = readAccessPointConfig(app.cfg.apConfigPath());
  if (c.ssid.empty() || c.channel == channel) return base::ok();
  c.channel = channel;
  return writeAccessPointConfig(app.cfg.apConfigPath(), c);
}

const std::array<std::string_view, 176> regulatoryCountries = {
"AD", "AE", "AF", "AI", "AL", "AM", "AN", "AR", "AS", "AT", "AU", "AW", "AZ", "BA", "BB", "BD", 
"BE", "BF", "BG", "BH", "BL", "BM", "BN", "BO", "BR", "BS", "BT", "BW", "BY", "BZ", "CA", "CF", 
"CH", "CI", "CL", "CN", "CO", "CR", "CU", "CX", "CY", "CZ", "DE", "DK", "DM", "DO", "DZ", "EC", 
"EE", "EG", "ES", "ET", "FI", "FM", "FR", "GB", "GD", "GE", "GF", "GH", "GL", "GP", "GR", "GT", 
"GU", "GY", "HK", "HN", "HR", "HT", "HU", "ID", "IE", "IL", "IN", "IR", "IS", "IT", "JM", "JO", 
"JP", "KE", "KH", "KN", "KP", "KR", "KW", "KY", "KZ", "LB", "LC", "LI", "LK", "LS", "LT", "LU", 
"LV", "MA", "MC", "MD", "ME", "MF", "MH", "MK", "MN", "MO", "MP", "MQ", "MR", "MT", "MU", "MV", 
"MW", "MX", "MY", "NA", "NG", "NI", "NL", "NO", "NP", "NZ", "OM", "PA", "PE", "PF", "PG", "PH", 
"PK", "PL", "PM", "PR", "PT", "PW", "PY", "QA", "RE", "RO", "RS", "RU", "RW", "SA", "SE", "SG", 
"SI", "SK", "SN", "SR", "SV", "SX", "SY", "TC", "TD", "TG", "TH", "TN", "TR", "TT", "TW", "TZ", 
"UA", "UG", "US", "UY", "UZ", "VC", "VE", "VI", "VN", "VU", "WF", "WS", "YE", "YT", "ZA", "ZW"};

bool knownCountry(std::string_view code) {
  return code == "00" || std::binary_search(regulatoryCountries.begin(), regulatoryCountries.end(), code);
}

namespace {

// cleanSerial: NULs off both ends, then white space, then lower case.
std::string cleanSerial(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  std::string out = base::trimSpace(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string lowerASCII(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

base::Result<std::string> boardSerial(const base::Config& cfg) {
  if (auto dt = base::readFile(cfg.procRoot / "device-tree/serial-number")) {
    std::string s = cleanSerial(*dt);
    if (!s.empty()) return s;
  }
  auto info = base::readFile(cfg.procRoot / "cpuinfo");
  if (info) {
    std::string_view text = *info;
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (lowerASCII(base::trimSpace(line.substr(0, colon))) != "serial") continue;
      std::string s = cleanSerial(line.substr(colon + 1));
      if (!s.empty()) return s;
    }
  }
  return base::Error("no board serial number in the device tree or in cpuinfo");
}

std::string deviceTagFromSerial(std::string_view serial) {
  std::string input = "dravel-ap-ssid:" + std::string(serial);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  return fmt::format("{:02X}{:02X}", digest[0], digest[1]);
}

std::string deviceTag(const base::Config& cfg) {
  auto serial = boardSerial(cfg);
  return serial ? deviceTagFromSerial(*serial) : "";
}

std::string suggestedAccessPointSSID(App& app) {
  std::string tag = deviceTag(app.cfg);
  if (!tag.empty()) return "Dravel Vevaruri " + tag;
  // The serial does not come back on a later read: once is enough.
  std::call_once(app.noSerialLogged, [&] {
    app.logf("access point: this board would not report its serial, so the suggested network name cannot be made "
             "unique to it");
  });
  return "Dravel Vevaruri";
}

std::string interfaceIPv4(const std::string& iface) {
  auto list = reach::listInterfaces();
  if (!list) return "";
  for (const auto& i : *list)
    if (i.name == iface) return i.ipv4.empty() ? "" : i.ipv4.front();
  return "";
}

void hAccessPoint(App& app, httpd::Request&, httpd::Response& res) {
  accessPointConfig c = readAccessPointConfig(app.cfg.apConfigPath());
  json countries = json::array();
  for (auto code : regulatoryCountries) countries.push_back(code);
  json view;
  view["apAddress"] = interfaceIPv4(reach::kAPInterface);
  view["configured"] = !c.ssid.empty();
  view["countries"] = std::move(countries);
  view["country"] = c.country;
  view["password"] = c.psk;
  view["running"] = base::readTrim(app.cfg.sysRoot / "class/net" / reach::kAPInterface / "operstate") == "up";
  view["ssid"] = c.ssid;
  view["suggestedSsid"] = suggestedAccessPointSSID(app);
  writeJSON(res, view);
}

namespace {

// controlCharacter: U+0000 to U+001F, U+007F and U+0080 to U+009F (the
// last written in UTF-8 as C2 80 to C2 9F).
bool hasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

bool quotedAtAnEnd(std::string_view s) { return !s.empty() && (s.front() == '"' || s.back() == '"'); }

std::string upperASCII(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

namespace {

// A settings request read and checked on its own, before the stored
// settings are looked at: the network name (trimmed) and password, and the
// country as given (trimmed and upper-cased), or the refusal.
struct CheckedSettings {
  int status = 200;
  std::string refusal;
  std::string ssid, password, country;
  bool countryGiven = false;
};

CheckedSettings checkSettings(std::string_view text) {
  CheckedSettings c;
  auto refuse = [&](const char* why) {
    c.status = 400;
    c.refusal = why;
    return c;
  };
  auto body = decodeJSONText(text, true, {"SSID", "Password", "Country"});
  if (body) {
    auto it = body->find("Country");
    c.countryGiven = it != body->end() && !it->is_null();
  }
  if (!body || !optText(*body, "SSID", c.ssid) || !optText(*body, "Password", c.password) ||
      !optText(*body, "Country", c.country))
    return refuse("invalid json");
  c.ssid = base::trimSpace(c.ssid);
  if (c.ssid.empty() || c.ssid.size() > 32) return refuse("network name must be 1 to 32 characters");
  if (c.password.size() < 8 || c.password.size() > 63)
    return refuse("password must be at least 8 characters (Wi-Fi requires this)");
  if (c.ssid.find_first_of("+%&=") != std::string::npos || c.password.find_first_of("+%&=") != std::string::npos)
    return refuse("please avoid the characters + % & = — some devices cannot join networks that use them");
  if (hasControlCharacter(c.ssid) || hasControlCharacter(c.password))
    return refuse("network name and password cannot contain line breaks or control characters");
  // The file holds values without quotes, and its reader drops one quote at
  // either end: such a value would come back changed.
  if (quotedAtAnEnd(c.ssid) || quotedAtAnEnd(c.password))
    return refuse("network name and password cannot begin or end with a double quote (\")");
  if (c.countryGiven) {
    c.country = upperASCII(base::trimSpace(c.country));
    if (c.country.empty() || c.country == "00") return refuse("choose the country where the Vevaruri is being used");
  }
  return c;
}

// The last request body that passed checkSettings, with what it read as and
// its answer when it changes nothing: the console saves the same settings
// again and again, and these are what such a save would spend its time on.
class LastSettingsRequest {
 public:
  std::optional<CheckedSettings> lookup(std::string_view body) {
    std::lock_guard lock(mu_);
    if (!known_ || body != body_) return std::nullopt;
    return checked_;
  }
  void remember(std::string_view body, const CheckedSettings& c) {
    std::lock_guard lock(mu_);
    known_ = true;
    body_ = body;
    checked_ = c;
    answered_.clear();
  }
  // unchangedAnswer is the answer to a save of (ssid, country) that
  // changes nothing.
  std::string unchangedAnswer(const std::string& ssid, const std::string& country) {
    std::lock_guard lock(mu_);
    if (answered_.empty() || answeredSsid_ != ssid || answeredCountry_ != country) {
      json answer;
      answer["country"] = country;
      answer["ok"] = true;
      answer["restarting"] = false;
      answer["ssid"] = ssid;
      answered_ = encodeJSON(answer) + "\n";
      answeredSsid_ = ssid;
      answeredCountry_ = country;
    }
    return answered_;
  }

 private:
  std::mutex mu_;
  bool known_ = false;
  std::string body_;
  CheckedSettings checked_;
  std::string answered_, answeredSsid_, answeredCountry_;
};

LastSettingsRequest& lastSettingsRequest() {
  static LastSettingsRequest last;
  return last;
}

}  // namespace

namespace {

// How long the access point waits after a change before it restarts, and
// the longest a restart waits for changes to pause.
constexpr auto kRestartSettle = 400ms;
constexpr auto kRestartLatest = 2s;

// AccessPointRestarts merges the restarts that changes ask for: one worker
// (a task of the App) waits until changes have paused for kRestartSettle,
// at most kRestartLatest after the first one it has not yet restarted
// for, then restarts the unit once, which reads the file as the last
// change left it. Changes asked for during a restart get one more. One per
// settings file (one per App).
class AccessPointRestarts {
 public:
  void ask(App& app) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    auto& s = byPath_[app.cfg.apConfigPath().native()];
    if (!s.firstAsked) s.firstAsked = now;
    s.lastAsked = now;
    if (s.working) return;  // the worker sees the new time when it wakes
    s.working = true;
    app.spawn([this, &app] { work(app); });
  }

 private:
  struct State {
    std::optional<std::chrono::steady_clock::time_point> firstAsked;
    std::chrono::steady_clock::time_point lastAsked;
    bool working = false;
  };

  void work(App& app) {
    const std::string key = app.cfg.apConfigPath().native();
    for (;;) {
      std::chrono::steady_clock::duration wait{};
      {
        std::lock_guard lock(mu_);
        auto& s = byPath_[key];
        if (!s.firstAsked) {
          s.working = false;
          return;
        }
        auto due = std::min(s.lastAsked + kRestartSettle, *s.firstAsked + kRestartLatest);
        wait = due - std::chrono::steady_clock::now();
        if (wait <= wait.zero()) s.firstAsked.reset();  // the restart below covers every change so far
      }
      if (wait > wait.zero()) {
        if (app.stopping.waitFor(std::chrono::duration_cast<base::Duration>(wait))) break;
        continue;
      }
      if (auto r = systemctlUnits("restart", {kAPUnit}); !r)
        app.logf("access point: could not restart after a Wi-Fi settings change: {}", r.error().message());
    }
    std::lock_guard lock(mu_);
    byPath_.erase(key);
  }

  std::mutex mu_;
  std::unordered_map<std::string, State> byPath_;
};

AccessPointRestarts& accessPointRestarts() {
  static AccessPointRestarts restarts;
  return restarts;
}

}  // namespace

void hAccessPointSet(App& app, httpd::Request& req, httpd::Response& res) {
  auto text = req.readAll(4096);
  if (!text) {
    httpError(res, 400, "invalid json");
    return;
  }
  auto& last = lastSettingsRequest();
  CheckedSettings checked;
  if (auto known = last.lookup(*text)) {
    checked = std::move(*known);
  } else {
    checked = checkSettings(*text);
    if (checked.status != 200) {
      httpError(res, checked.status, checked.refusal);
      return;
    }
    last.remember(*text, checked);
  }
  auto path = app.cfg.apConfigPath();
  std::unique_lock lock(app.apConfigMu);
  accessPointConfig current = readAccessPointConfig(path);
  std::string country = checked.countryGiven ? checked.country : current.country;
  if (!knownCountry(country)) {
    httpError(res, 400, "that country is not supported by this wireless database");
    return;
  }
  accessPointConfig next{checked.ssid, checked.password, current.channel, country};
  if (next == current) {
    lock.unlock();
    res.headers().set("Content-Type", "application/json");
    res.headers().set("Cache-Control", "no-store");
    res.write(last.unchangedAnswer(next.ssid, next.country));
    return;
  }
  if (auto w = writeAccessPointConfig(path, next); !w) {
    httpError(res, base::saveFailureStatus(w.error()),
              "could not save the access point settings: " + w.error().message());
    return;
  }
  lock.unlock();
  accessPointRestarts().ask(app);
  json answer;
  answer["country"] = next.country;
  answer["ok"] = true;
  answer["restarting"] = true;
  answer["ssid"] = next.ssid;
  writeJSON(res, answer);
}

void hConnectivityCheck(App&, httpd::Request& req, httpd::Response& res) {
  auto endsWith = [&](std::string_view tail) {
    return req.path.size() >= tail.size() && req.path.compare(req.path.size() - tail.size(), tail.size(), tail) == 0;
  };
  auto text = [&](const char* type, std::string_view body) {
    res.headers().set("Content-Type", type);
    res.write(body);
  };
  if (endsWith("ncsi.txt"))
    text("text/plain", "Microsoft NCSI");
  else if (endsWith("connecttest.txt"))
    text("text/plain", "Microsoft Connect Test");
  else if (endsWith("success.txt"))
    text("text/plain", "success\n");
  else if (req.path.find("hotspot-detect") != std::string::npos || req.path.find("success.html") != std::string::npos)
    text("text/html", "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>");
  else
    res.status(204);
}

void registerAccessPointRoutes(App& app) {
  app.routes.handle("/api/ap", guard(app, [&app](httpd::Request& req, httpd::Response& res) {
                      if (req.method == "POST" || req.method == "PUT")
                        hAccessPointSet(app, req, res);
                      else
                        hAccessPoint(app, req, res);
                    }));
  // Open to every client and every host name: phones ask these with the
  // name of some outside site.
  for (const char* path : kConnectivityPaths) {
    app.routes.handle(path, [&app](httpd::Request& req, httpd::Response& res) { hConnectivityCheck(app, req, res); });
    app.hostCheckExempt.insert(path);
  }
}

}  // namespace control
