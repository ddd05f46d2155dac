// Stand-in for nmcli, iw, systemctl and journalctl on a machine without a
// Wi-Fi radio, NetworkManager or systemd: one small program, called by the
// name of the tool it plays. It starts in a few milliseconds even on a busy
// machine, so it is never what a check waits for.
//
// Link it as "nmcli", "iw", "systemctl" and "journalctl" into one folder, put
// "state.json" beside the links and that folder first on PATH. Every call
// appends its argument list (a JSON array, the program name first) to
// "calls.log" in the same folder and plays the radio from "state.json":
//
//   interfaces      station interfaces "iw dev" lists besides "ap0"
//   ap              {"ssid", "channel", "running", "unitState", "stations",
//                    "stationDumpFails", "restartFails", "defaultChannel"}
//   operstate       file to write "up"/"down" into as the access point runs
//   channelFile     the "ap-channel.env" the unit reads on restart
//   journal         text "journalctl" prints
//   networks        [{"ssid" or "ssidRaw" (as iw prints it), "freq", "signal",
//                     "secured", "password"}]
//   scan            {"exit": status, "sleep": seconds}
//   profiles        NetworkManager profiles (written by nmcli)
//   station         {"ssid", "profile"} while the station is linked
//   failModify      "nmcli con modify" fails
//   failRename      profile names whose "nmcli con modify NAME connection.id ..." fails
//   iwFails         "iw dev" finds no radio
// A call holds the lock "calls.lock" in the folder while it reads and writes
// the state, so the tests' changes and the calls never cross.
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<std::string> gArgs;

// truthy: what Python's truth test makes of a JSON value.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}
const json& get(const json& o, const char* key) {
  static const json null;
  if (!o.is_object()) return null;
  auto it = o.find(key);
  return it == o.end() ? null : *it;
}
json& objectAt(json& st, const char* key) {
  if (!st.contains(key)) st[key] = json::object();
  return st[key];
}

void out(const std::string& text) { std::cout << text; }
int fail(int code, const std::string& text) {
  std::cerr << text << "\n";
  return code;
}

std::string format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// argsText: the argument list as a list literal, for error messages.
std::string argsText() {
  std::string s = "[";
  for (size_t i = 0; i < gArgs.size(); ++i) s += (i ? ", '" : "'") + gArgs[i] + "'";
  return s + "]";
}

// escape: a network name as iw prints it: printable ASCII as it is, a space
// only inside the name, every other byte as \xNN.
std::string escape(const std::string& name) {
  std::string res;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c > 0x20 && c < 0x7F && c != 0x5C) res += static_cast<char>(c);
    else if (c == 0x20 && i > 0 && i + 1 < name.size()) res += ' ';
    else res += format("\\x%02x", c);
  }
  return res;
}

std::string printed(const json& net) {
  if (net.contains("ssidRaw")) return net["ssidRaw"].get<std::string>();
  return escape(net.at("ssid").get<std::string>());
}

int channelOf(int freq) {
  if (freq == 2484) return 14;
  if (freq >= 2412 && freq <= 2484) return (freq - 2412) / 5 + 1;
  return 0;
}

void setOperstate(const json& st, bool up) {
  const json& p = get(st, "operstate");
  if (!truthy(p)) return;
  fs::path path = p.get<std::string>();
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << (up ? "up\n" : "down\n");
}

int iw(json& st) {
  json& ap = objectAt(st, "ap");
  const auto& a = gArgs;
  if (a == std::vector<std::string>{"dev"}) {
    if (truthy(get(st, "iwFails"))) return fail(1, "nl80211 not found.");
    std::string text = "phy#0\n";
    std::vector<std::string> names;
    for (const auto& n : get(st, "interfaces")) names.push_back(n.get<std::string>());
    names.push_back("ap0");
    for (const auto& n : names) text += "\tInterface " + n + "\n\t\tifindex 3\n\t\twdev 0x1\n\t\ttype managed\n";
    out(text);
    return 0;
  }
  if (a.size() < 3 || a[0] != "dev") return fail(1, "stand-in iw: unknown command " + argsText());
  const std::string& dev = a[1];
  std::vector<std::string> what(a.begin() + 2, a.end());
  const int channel = get(ap, "channel").is_number() ? get(ap, "channel").get<int>() : 0;
  if (dev == "ap0" && what == std::vector<std::string>{"info"}) {
    if (!truthy(get(ap, "running"))) return fail(237, "command failed: No such device (-19)");
    std::string ssid = get(ap, "ssid").is_string() ? get(ap, "ssid").get<std::string>() : "";
    out("Interface ap0\n\tifindex 4\n\twdev 0x2\n\taddr 02:00:00:00:00:aa\n\tssid " + escape(ssid) +
        "\n\ttype AP\n\twiphy 0\n" +
        format("\tchannel %d (%d MHz), width: 20 MHz, center1: %d MHz\n", channel, 2407 + 5 * channel,
               2407 + 5 * channel) +
        "\ttxpower 31.00 dBm\n");
    return 0;
  }
  if (dev == "ap0" && what == std::vector<std::string>{"station", "dump"}) {
    if (truthy(get(ap, "stationDumpFails"))) return fail(161, "command failed: Operation not supported (-95)");
    std::string text;
    int n = get(ap, "stations").is_number() ? get(ap, "stations").get<int>() : 0;
    for (int i = 0; i < n; ++i)
      text += format("Station 02:00:00:00:10:%02x (on ap0)\n\tinactive time:\t10 ms\n\tsignal:  \t-40 dBm\n", i);
    out(text);
    return 0;
  }
  if (what == std::vector<std::string>{"link"}) {
    const json& sta = get(st, "station");
    if (!truthy(sta)) {
      out("Not connected.\n");
      return 0;
    }
    out("Connected to 02:00:00:00:01:01 (on " + dev + ")\n\tSSID: " + escape(sta.at("ssid").get<std::string>()) +
        format("\n\tfreq: %d\n\tsignal: -50 dBm\n", 2407 + 5 * channel));
    return 0;
  }
  if (what == std::vector<std::string>{"scan"}) {
    const json& scan = get(st, "scan");
    if (truthy(get(scan, "sleep")))
      std::this_thread::sleep_for(std::chrono::duration<double>(get(scan, "sleep").get<double>()));
    if (truthy(get(scan, "exit"))) {
      int code = get(scan, "exit").get<int>();
      return fail(code, format("command failed: (%d)", code - 256));
    }
    std::string text;
    int i = 0;
    for (const auto& net : get(st, "networks")) {
      bool secured = truthy(get(net, "secured"));
      text += format("BSS 02:00:00:00:01:%02x(on %s)\n\tTSF: 0 usec\n\tfreq: %d\n\tbeacon interval: 100 TUs\n", i++,
                     dev.c_str(), net.at("freq").get<int>());
      text += format("\tcapability: ESS%s ShortSlotTime (0x0411)\n", secured ? " Privacy" : "");
      text += format("\tsignal: %.2f dBm\n\tlast seen: 100 ms ago\n", net.at("signal").get<double>());
      text += "\tSSID: " + printed(net) + "\n";
      if (secured) text += "\tRSN:\t * Version: 1\n\t\t * Group cipher: CCMP\n";
    }
    out(text);
    return 0;
  }
  return fail(1, "stand-in iw: unknown command " + argsText());
}

bool isStationProfile(const json& st, const std::string& name) {
  const json& p = get(get(st, "station"), "profile");
  return p.is_string() && p.get<std::string>() == name;
}

int nmcli(json& st) {
  json& profiles = objectAt(st, "profiles");
  const auto& a = gArgs;
  if (a.size() == 3 && a[0] == "device" && a[1] == "disconnect") {
    st["station"] = nullptr;
    out("Device '" + a[2] + "' successfully disconnected.\n");
    return 0;
  }
  if (a.size() < 3 || a[0] != "con") return fail(2, "Error: stand-in nmcli: unknown command " + argsText());
  const std::string verb = a[1], name = a[2];
  if (verb == "add") {
    json opts = json::object();
    for (size_t i = 2; i + 1 < a.size(); i += 2) opts[a[i]] = a[i + 1];
    std::string con = opts.at("con-name");
    profiles[con] = {{"ssid", opts.at("ssid")},
                     {"ifname", opts.at("ifname")},
                     {"autoconnect", opts.at("autoconnect")},
                     {"settings", json::object()}};
    out("Connection '" + con + "' successfully added.\n");
    return 0;
  }
  if (!profiles.contains(name)) return fail(10, "Error: unknown connection '" + name + "'.");
  if (verb == "delete") {
    profiles.erase(name);
    if (isStationProfile(st, name)) st["station"] = nullptr;
    out("Connection '" + name + "' successfully deleted.\n");
    return 0;
  }
  if (verb == "modify") {
    if (truthy(get(st, "failModify"))) return fail(2, "Error: failed to modify connection '" + name + "'.");
    std::vector<std::string> pairs(a.begin() + 3, a.end());
    if (pairs.size() % 2) return fail(2, "Error: value for '" + pairs.back() + "' is missing.");
    for (size_t i = 0; i < pairs.size(); i += 2) {
      if (pairs[i] != "connection.id") continue;
      for (const auto& n : get(st, "failRename"))
        if (n == name) return fail(4, "Error: failed to modify connection '" + name + "': the connection is busy.");
    }
    json& settings = profiles[name]["settings"];
    for (size_t i = 0; i < pairs.size(); i += 2) settings[pairs[i]] = pairs[i + 1];
    if (settings.contains("connection.id")) {
      std::string renamed = settings["connection.id"];
      settings.erase("connection.id");
      json prof = profiles[name];
      profiles.erase(name);
      profiles[renamed] = prof;
    }
    return 0;
  }
  if (verb == "up") {
    const json& prof = profiles[name];
    const json* net = nullptr;
    for (const auto& n : get(st, "networks"))
      if (get(n, "ssid") == prof.at("ssid")) {
        net = &n;
        break;
      }
    if (!net) return fail(10, "Error: Connection activation failed: No suitable network found.");
    const json& ap = get(st, "ap");
    if (truthy(get(ap, "running")) && json(channelOf(net->at("freq").get<int>())) != get(ap, "channel"))
      return fail(4, format("Error: Connection activation failed: the radio is serving channel %d.",
                            get(ap, "channel").is_number() ? get(ap, "channel").get<int>() : 0));
    if (!get(*net, "password").is_null() && get(get(prof, "settings"), "wifi-sec.psk") != get(*net, "password"))
      return fail(4, "Error: Connection activation failed: Secrets were required, but not provided.");
    st["station"] = {{"ssid", prof.at("ssid")}, {"profile", name}};
    out("Connection successfully activated (D-Bus active path: /org/freedesktop/NetworkManager/ActiveConnection/7)\n");
    return 0;
  }
  if (verb == "down") {
    if (!isStationProfile(st, name)) return fail(10, "Error: '" + name + "' is not an active connection.");
    st["station"] = nullptr;
    return 0;
  }
  return fail(2, "Error: stand-in nmcli: unknown command " + argsText());
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

int systemctl(json& st) {
  if (gArgs.size() != 2) return 0;
  const std::string verb = gArgs[0], unit = gArgs[1];
  json& ap = objectAt(st, "ap");
  if (unit != "dravel-ap.service") {
    if (verb == "is-active") {
      out("inactive\n");
      return 3;
    }
    return 0;
  }
  if (verb == "is-active") {
    std::string state = ap.contains("unitState") ? ap["unitState"].get<std::string>()
                                                 : (truthy(get(ap, "running")) ? "active" : "inactive");
    out(state + "\n");
    return state == "active" ? 0 : 3;
  }
  if (verb == "restart" || verb == "start") {
    if (truthy(get(ap, "restartFails"))) {
      ap["running"] = false;
      ap["unitState"] = "failed";
      setOperstate(st, false);
      return fail(1,
                  "Job for dravel-ap.service failed because the control process exited with error code.\n"
                  "See \"systemctl status dravel-ap.service\" and \"journalctl -xeu dravel-ap.service\" "
                  "for details.");
    }
    int channel = 0;
    const json& file = get(st, "channelFile");
    if (truthy(file) && fs::exists(file.get<std::string>())) {
      std::ifstream f(file.get<std::string>());
      for (std::string line; std::getline(f, line);) {
        const std::string key = "AP_CHANNEL=";
        std::string v = trim(line);
        if (line.rfind(key, 0) == 0 && v.size() > key.size()) channel = std::stoi(v.substr(key.size()));
      }
    }
    if (channel) ap["channel"] = channel;
    else if (!truthy(get(ap, "channel")))
      ap["channel"] = ap.contains("defaultChannel") ? ap["defaultChannel"] : json(6);
    ap["running"] = true;
    ap["unitState"] = "active";
    ap["stations"] = 0;
    ap["restarts"] = (get(ap, "restarts").is_number() ? get(ap, "restarts").get<int>() : 0) + 1;
    st["station"] = nullptr;  // the restart takes the radio
    setOperstate(st, true);
    return 0;
  }
  if (verb == "stop") {
    ap["running"] = false;
    ap["unitState"] = "inactive";
    setOperstate(st, false);
  }
  return 0;
}

int journalctl(json& st) {
  const json& j = get(st, "journal");
  if (j.is_string()) out(j.get<std::string>());
  if (truthy(j)) out("\n");
  return 0;
}

// callingPath: the path this program was started by (the link's, not the
// program's), as execve got it.
fs::path callingPath(const char* argv0) {
  auto fn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return fs::absolute(fn && *fn ? fn : argv0);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = callingPath(argv[0]);
  const fs::path here = self.parent_path();
  const std::string tool = self.filename().string();
  gArgs.assign(argv + 1, argv + argc);

  int lock = ::open((here / "calls.lock").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  try {
    {
      // The same line as a JSON encoder with ", " between the items.
      std::string line = "[" + json(tool).dump(-1, ' ', true, json::error_handler_t::replace);
      for (const auto& a : gArgs) line += ", " + json(a).dump(-1, ' ', true, json::error_handler_t::replace);
      std::ofstream(here / "calls.log", std::ios::app | std::ios::binary) << line << "]\n";
    }
    json st;
    {
      std::ifstream f(here / "state.json");
      st = json::parse(f);
    }
    int code;
    if (tool == "iw") code = iw(st);
    else if (tool == "nmcli") code = nmcli(st);
    else if (tool == "systemctl") code = systemctl(st);
    else if (tool == "journalctl") code = journalctl(st);
    else return fail(127, "stand-in: unknown tool " + tool);
    std::cout.flush();
    auto tmp = here / "state.json.tmp";
    std::ofstream(tmp, std::ios::trunc | std::ios::binary) << st.dump(1, ' ', false, json::error_handler_t::replace);
    fs::rename(tmp, here / "state.json");
    return code;
  } catch (const std::exception& e) {
    return fail(1, "stand-in " + tool + ": " + e.what());
  }
}
