// The device operations: each runs one outside program with a fixed
// argument list and reads its text. The caller holds the manager's act
// lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/files.h"
#include "netmgr/netmgr.h"

namespace netmgr {

namespace {

// Wraps base::runProgram with the given argument list. When no timeout is passed, none is set on
// the run.
base::Result<base::RunResult> runTool(std::vector<std::string> argv,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  base::RunSpec runSpec;
  runSpec.argv = std::move(argv);
  runSpec.timeout = timeout;
  return base::runProgram(runSpec);
}

// runError is the text of a run that failed: why it did not run, or how it
// ended.
std::string runError(const base::Result<base::RunResult>& r) {
  // The checks run in order: a run that never started gives its start error, and a timed-out run
  // reads "signal: killed" whatever its exit fields hold. A non-negative exit code is a normal
  // exit, so exit 4 gives "exit status 4"; otherwise the signal number is named through strsignal.
  if (!r) return r.error().message();
  if (r->timedOut) return "signal: killed";
  if (r->exitCode >= 0) return fmt::format("exit status {}", r->exitCode);
  return fmt::format("signal: {}", strsignal(r->signal));
}

// Counts as success only when the program started and its result reports success, so a run that
// never started also counts as failed.
bool succeeded(const base::Result<base::RunResult>& r) { return r && r->success(); }

// combined is standard output and standard error of a run, trimmed.
std::string combined(const base::Result<base::RunResult>& r) {
  if (!r) return "";
  // Standard error is appended straight after standard output with no separator, then the whole is
  // trimmed. A run that never started yields "".
  return base::trimSpace(r->out + r->err);
}

// redact keeps passwords out of error texts made from a tool's output.
std::string redact(std::string text, std::initializer_list<std::string_view> secrets) {
  for (auto s : secrets) {
    // An empty secret is skipped because find of an empty string matches at every position.
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), "(password)");
      // Skips past the 10-character "(password)" just written, so a secret that also occurs inside
      // that marker, such as "pass", is not found again in an endless loop.
      at += 10;
    }
  }
  return text;
}

// toolError: "PREFIX%v: %s" with the run error and its output.
base::Error toolError(std::string_view prefix, const base::Result<base::RunResult>& r,
                      std::initializer_list<std::string_view> secrets = {}) {
  // For example, prefix "add: ", exit 4 and output "Error: x" give "add: exit status 4: Error: x".
  // Redaction runs over the whole text, prefix included.
  return base::Error(
      redact(fmt::format("{}{}: {}", prefix, runError(r), combined(r)), secrets));
}

}  // namespace

Paths Paths::forConfig(const base::Config& cfg) {
  Paths p;
  p.intent = cfg.networkIntentPath();
  p.halted = cfg.apHaltedPath();
  p.apChannel = cfg.apChannelPath();
  // sysClassNet is sysRoot/class/net; operState reads interface files beneath it.
  p.sysClassNet = cfg.sysRoot / "class" / "net";
  return p;
}

std::string operState(const Paths& p, const std::string& iface) {
  // Reads sysClassNet/<iface>/operstate trimmed; apState treats only the exact text "up" as up.
  return base::readTrim(p.sysClassNet / iface / "operstate");
}

base::Result<void> writeAPChannel(const Paths& p, int channel) {
  std::error_code ec;
  fs::path dir = p.apChannel.parent_path();
  // The directory is created, and given mode 0755, only when it does not already exist.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return base::errorf("mkdir {}: {}", dir.string(), ec.message());
    fs::permissions(dir, fs::perms(0755), ec);
  }
  // A channel of 0 or less writes an empty value; for example channel 6 gives "AP_CHANNEL=6\n".
  std::string line = channel > 0 ? fmt::format("AP_CHANNEL={}\n", channel) : std::string("AP_CHANNEL=\n");
  // O_TRUNC replaces any earlier content; mode 0644 applies only when the file is created.
  int fd = ::open(p.apChannel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::errorf("open {}: {}", p.apChannel.string(), std::strerror(errno));
  ssize_t n = ::write(fd, line.data(), line.size());
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  // A single write is made; a partial write reports "short write", a failed one the saved errno
  // text.
  if (n != static_cast<ssize_t>(line.size()))
    return base::errorf("write {}: {}", p.apChannel.string(), n < 0 ? std::strerror(err) : "short write");
  return base::ok();
}

std::string haltedReason(const Paths& p) {
  int fd = ::open(p.halted.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing or unreadable file, or an empty one, gives "" (no reason).
  if (fd < 0) return "";
  char buf[4096];
  // Only the first 4096 bytes are read, in one read call.
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "";
  std::string_view text(buf, static_cast<size_t>(n));
  // Everything from "Technical detail" onward is dropped before trimming.
  if (auto at = text.find("Technical detail"); at != std::string_view::npos) text = text.substr(0, at);
  return base::trimSpace(text);
}

base::Result<std::string> baseInterface() {
  auto r = runTool({"iw", "dev"});
  // The tool's output is added to the error only when the program actually started.
  if (!succeeded(r)) return base::Error(runError(r) + (r ? ": " + combined(r) : std::string()));
  if (auto name = parseInterfaces(r->out)) return *name;
  return base::Error("no wireless interface");
}

std::string Manager::ifName() {
  // baseIf_ is read under mu_ and returned by value; device commands fetch it through here when
  // building their argument lists.
  std::lock_guard lock(mu_);
  return baseIf_;
}

APState Manager::apState() {
  APState s;
  // Each failed check returns a default APState. The AP counts as up only when operstate is "up",
  // iw info succeeds and an SSID is parsed.
  if (operState(o_.paths, kAPInterface) != "up") return s;
  auto info = runTool({"iw", "dev", kAPInterface, "info"});
  if (!succeeded(info)) return s;
  APInfo ai = parseAPInfo(info->out);
  if (ai.ssid.empty()) return s;
  s.up = true;
  s.name = ai.ssid;
  s.channel = ai.channel;
  auto dump = runTool({"iw", "dev", kAPInterface, "station", "dump"});
  if (succeeded(dump)) {
    std::string_view out = dump->out;
    // Clients are counted by occurrences of "Station ", so a dump with two station blocks gives 2.
    // The search resumes one byte after each match.
    for (size_t at = out.find("Station "); at != std::string_view::npos; at = out.find("Station ", at + 1)) ++s.clients;
    // clientsKnown is set only when the dump ran successfully; otherwise the count stays at its
    // default.
    s.clientsKnown = true;
  }
  return s;
}

std::pair<bool, std::string> Manager::staState() {
  auto r = runTool({"iw", "dev", ifName(), "link"});
  // A failed iw run reads as not connected with an empty name.
  if (!succeeded(r)) return {false, ""};
  return parseLink(r->out);
}

base::Result<std::string> Manager::scanRadio() {
  // The scan is bounded by kScanDeadline; its failure text comes from scanFailureReason.
  auto r = runTool({"iw", "dev", ifName(), "scan"}, std::chrono::duration_cast<std::chrono::milliseconds>(kScanDeadline));
  if (succeeded(r)) return std::move(r->out);
  return base::Error(scanFailureReason(r));
}

std::optional<backpack> Manager::findBackpack() {
  std::string line;
  std::optional<backpack> found;
  auto scan = scanRadio();
  if (!scan) {
    line = "netmgr: could not look for the pilot's radio: " + scan.error().message();
  } else if (found = parseScanForBackpack(*scan); !found) {
    line = "netmgr: looked for the pilot's radio and found none nearby";
  } else {
    line = fmt::format("netmgr: found the pilot's radio {} on channel {}", quote(found->SSID), found->Channel);
  }
  // lastScan_ keeps the last outcome text, so repeated identical outcomes are logged once until
  // the outcome changes.
  if (line != lastScan_) {
    lastScan_ = line;
    o_.logf.line(line);
  }
  return found;
}

bool Manager::apUnitBusy() {
  std::string state;
  // When o_.apUnitState is set, it replaces the systemctl call.
  if (o_.apUnitState) {
    state = base::trimSpace(o_.apUnitState());
  } else {
    auto r = runTool({"systemctl", "is-active", kAPUnit});
    // The output is read whenever the program ran, whatever its exit status; a run that never
    // started gives "" and so counts as not busy.
    state = r ? base::trimSpace(r->out) : "";
  }
  // Only the two transitional states count as busy.
  return state == "activating" || state == "deactivating";
}

base::Result<void> Manager::apSystemctl(const std::string& verb) {
  if (o_.apUnit) return o_.apUnit(verb);
  auto r = runTool({"systemctl", verb, kAPUnit});
  if (succeeded(r)) return base::ok();
  std::string out = combined(r);
  // The tool's own output is preferred as the error text; the exit or signal text is used only
  // when the output is empty.
  if (!out.empty()) return base::errorf("systemctl {} {}: {}", verb, kAPUnit, out);
  return base::errorf("systemctl {} {}: {}", verb, kAPUnit, runError(r));
}

std::string Manager::journal() {
  if (o_.apJournal) return base::trimSpace(o_.apJournal());
  // Takes the last 120 journal lines of the AP unit; any failure yields "".
  auto r = runTool({"journalctl", "-u", kAPUnit, "-n", "120", "--no-pager"});
  if (!succeeded(r)) return "";
  return base::trimSpace(r->out);
}

base::Result<void> Manager::startAP(int channel) {
  // A failed channel write is only logged; the restart still goes ahead.
  if (auto w = writeAPChannel(o_.paths, channel); !w)
    o_.logf("netmgr: could not pin the Wi-Fi channel ({}) — using the saved one", w.error().message());
  auto r = apSystemctl("restart");
  if (r) return base::ok();
  std::string tail = journal();
  if (tail.empty()) return r.error();
  // On restart failure the journal tail follows the systemctl error after a blank line.
  return base::Error(r.error().message() + "\n\n" + tail);
}

base::Result<void> Manager::disconnectSTA() {
  auto r = runTool({"nmcli", "device", "disconnect", ifName()});
  if (succeeded(r)) return base::ok();
  return toolError("", r);
}

base::Result<void> Manager::joinBackpack(const std::string& ssid) {
  (void)runTool({"nmcli", "con", "delete", kRadioProfile});
  auto add = runTool({"nmcli", "con", "add", "type", "wifi", "ifname", ifName(), "con-name", kRadioProfile, "autoconnect",
                  "no", "ssid", ssid});
  // Steps stop at the first failure, leaving any profile already added in place. Each error
  // redacts kBackpackPassword.
  if (!succeeded(add)) return toolError("add: ", add, {kBackpackPassword});
  auto mod = runTool({"nmcli", "con", "modify", kRadioProfile, "wifi-sec.key-mgmt", "wpa-psk", "wifi-sec.psk",
                  kBackpackPassword, "802-11-wireless-security.pmf", "1", "ipv4.method", "manual", "ipv4.addresses",
                  kBackpackAddress, "ipv4.gateway", "", "ipv4.never-default", "yes", "ipv6.method", "ignore"});
  if (!succeeded(mod)) return toolError("modify: ", mod, {kBackpackPassword});
  auto up = runTool({"nmcli", "con", "up", kRadioProfile});
  if (!succeeded(up)) return toolError("up: ", up, {kBackpackPassword});
  return base::ok();
}

base::Result<void> Manager::writeProfile(const std::string& ssid, const std::string& password) {
  // The new profile is built whole under a name of its own; the pilot's
  // previous profile goes only once the new one is complete.
  (void)runTool({"nmcli", "con", "delete", kNetworkProfileNew});
  auto add = runTool({"nmcli", "con", "add", "type", "wifi", "ifname", ifName(), "con-name", kNetworkProfileNew,
                  "autoconnect", "no", "ssid", ssid});
  if (!succeeded(add)) return toolError("add: ", add, {password, kBackpackPassword});
  std::vector<std::string> mod = {"nmcli", "con", "modify", kNetworkProfileNew, "ipv4.method", "auto", "ipv6.method",
                                  "auto"};
  // With an empty password no security settings are added, so the profile has no key.
  if (!password.empty()) {
    for (const char* a : {"wifi-sec.key-mgmt", "wpa-psk", "wifi-sec.psk"}) mod.emplace_back(a);
    mod.push_back(password);
  }
  auto m = runTool(mod);
  if (!succeeded(m)) {
    (void)runTool({"nmcli", "con", "delete", kNetworkProfileNew});
    return toolError("modify: ", m, {password, kBackpackPassword});
  }
  // The previous profile is set aside, not deleted, until the new one has
  // its name: a failed rename puts it back, so the pilot's network is never
  // lost on the way. nmcli ends with status 10 when there is no such
  // profile: then there is nothing to keep.
  (void)runTool({"nmcli", "con", "delete", kNetworkProfileOld});
  auto aside = runTool({"nmcli", "con", "modify", kNetworkProfile, "connection.id", kNetworkProfileOld});
  bool kept = succeeded(aside);
  // The step goes on when the rename worked, or when nmcli exited with kNmcliNotFound without
  // timing out, meaning there is no earlier profile. Any other outcome deletes the new profile,
  // leaves the current one untouched and returns.
  if (!kept && !(aside && !aside->timedOut && aside->exitCode == kNmcliNotFound)) {
    (void)runTool({"nmcli", "con", "delete", kNetworkProfileNew});
    auto err = toolError("rename: ", aside, {password, kBackpackPassword});
    o_.logf("netmgr: the previous Wi-Fi profile could not be set aside ({}); it is kept and the new one for {} was "
            "not put in place",
            err.message(), quote(ssid));
    return err;
  }
  auto rename = runTool({"nmcli", "con", "modify", kNetworkProfileNew, "connection.id", kNetworkProfile});
  if (!succeeded(rename)) {
    (void)runTool({"nmcli", "con", "delete", kNetworkProfileNew});
    auto err = toolError("rename: ", rename, {password, kBackpackPassword});
    // With nothing set aside there is nothing to restore.
    if (!kept) return err;
    auto back = runTool({"nmcli", "con", "modify", kNetworkProfileOld, "connection.id", kNetworkProfile});
    if (succeeded(back)) {
      o_.logf("netmgr: the new Wi-Fi profile for {} could not be put in place ({}); the previous profile is kept",
              quote(ssid), err.message());
    } else {
      o_.logf("netmgr: the new Wi-Fi profile for {} could not be put in place ({}), and the previous profile could "
              "not be put back ({}); it is kept as {}",
              quote(ssid), err.message(), toolError("", back, {password, kBackpackPassword}).message(),
              quote(kNetworkProfileOld));
    }
    return err;
  }
  // The set-aside profile is deleted only after the new one holds kNetworkProfile.
  if (kept) (void)runTool({"nmcli", "con", "delete", kNetworkProfileOld});
  return base::ok();
}

base::Result<void> Manager::activateNetwork() {
  auto r = runTool({"nmcli", "con", "up", kNetworkProfile});
  if (succeeded(r)) return base::ok();
  return toolError("", r, {kBackpackPassword});
}

base::Result<void> Manager::deactivateNetwork() {
  (void)runTool({"nmcli", "con", "down", kNetworkProfile});
  auto r = runTool({"nmcli", "con", "delete", kNetworkProfile});
  if (succeeded(r)) return base::ok();
  return toolError("", r);
}

base::Result<void> Manager::saveIntent(const std::string& ssid, int channel) {
  // An empty SSID clears the intent: the file is removed, a missing file is not an error, and
  // want_ is reset.
  if (ssid.empty()) {
    std::error_code ec;
    fs::remove(o_.paths.intent, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return base::errorf("remove {}: {}", o_.paths.intent.string(), ec.message());
    want_ = intent{};
    return base::ok();
  }
  intent w{ssid, channel};
  std::string text = encodeIntent(w);
  if (auto r = base::writeFileDurable(o_.paths.intent, text, 0600); !r) {
    // Only the directory sync may fail once the file is in place; that
    // one is not a failure of the save.
    auto now = base::readFileIfExists(o_.paths.intent);
    // The save counts as done when the file reads back equal to text and no ".tmp" file is left
    // beside it.
    bool inPlace = now && now->has_value() && **now == text && !fs::exists(o_.paths.intent.string() + ".tmp");
    if (!inPlace) return r.error();
  }
  // want_ changes only after the file holds the new intent, so memory and disk agree.
  want_ = w;
  return base::ok();
}

}  // namespace netmgr
