// The installer's handle on the control service: stop, start and a probe
// of its status route.
#include <fmt/format.h>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "httpclient/httpclient.h"
#include "update.h"
#include "videostart.h"

namespace control {

namespace {
// Gives the installer a runner for the control service. Stop refuses when this process itself runs
// inside the target unit, which it finds from its cgroup file. Start and Stop use the injected run
// function when one is set, and systemctl otherwise. Healthy polls the local status route about
// once a second until it returns a status snapshot or the window runs out. All timing goes through
// the injected clock.
constexpr std::chrono::milliseconds kHealthWindow{30'000};
constexpr std::chrono::milliseconds kProbeTimeout{3'000};
constexpr int64_t kProbeBody = 1048576;

std::string durationText(std::chrono::milliseconds d) {
  // Whole seconds print as integers (30000 ms gives "30s"), and anything else prints as a fraction
  // (1500 ms gives "1.5s").
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
}
}  // namespace

std::string localStatusURL(const std::string& listenAddr) {
  std::string port = "80";
  // The port is whatever follows the last colon. "[::]:8080" gives 8080, while a missing colon, an
  // empty tail or a non-numeric tail keeps 80. The probe always targets the loopback address.
  if (auto colon = listenAddr.rfind(':'); colon != std::string::npos) {
    std::string p = listenAddr.substr(colon + 1);
    if (!p.empty() && p.find_first_not_of("0123456789") == std::string::npos) port = p;
  }
  return "http://127.0.0.1:" + port + "/api/status";
}

// Each line is cut after its last colon and split on '/'. The last element ending in ".service" is
// kept, and the first line with such an element decides. For example, "0::/system.slice/a.service"
// gives "a.service".
std::string unitFromCgroup(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (auto colon = line.rfind(':'); colon != std::string_view::npos) line.remove_prefix(colon + 1);
    std::string found;
    size_t i = 0;
    while (i <= line.size()) {
      size_t j = line.find('/', i);
      if (j == std::string_view::npos) j = line.size();
      std::string_view el = line.substr(i, j - i);
      if (el.size() >= 8 && el.substr(el.size() - 8) == ".service") found = std::string(el);
      i = j + 1;
    }
    if (!found.empty()) return found;
    // The break ends the scan after the last line, even when the text has no trailing newline.
    if (end == text.size()) break;
    start = end + 1;
  }
  return "";
}

std::string currentUnit(const std::filesystem::path& cgroupFile) {
  auto text = base::readFile(cgroupFile);
  return text ? unitFromCgroup(*text) : "";
}

base::Result<void> probeStatusEndpoint(const std::string& url) {
  auto r = httpclient::get(url, kProbeTimeout, -1);
  if (!r) return r.error();
  if (r->status != 200) return base::errorf("answered {}", r->status);
  std::string_view body(r->body);
  // At most 1 MiB of the body is parsed.
  if (static_cast<int64_t>(body.size()) > kProbeBody) body = body.substr(0, kProbeBody);
  // Parsing does not throw: bad JSON comes back as a discarded value. A JSON null passes here but
  // then fails the empty-time test below.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null()))
    return base::Error("did not return readable status: not a JSON object");
  std::string time;
  if (j.is_object()) {
    auto it = j.find("time");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_string()) return base::Error("did not return readable status: \"time\" is not a string");
      time = it->get<std::string>();
    }
  }
  // A service that answers but whose "time" is missing, null or blank is not yet healthy.
  if (base::trimSpace(time).empty()) return base::Error("answered, but has not produced a status snapshot");
  return base::ok();
}

base::Result<void> serviceRunner::Stop() {
  std::string here = currentUnit(cgroupFile);
  // The unit names are compared without regard to case.
  if (!here.empty() && strcasecmp(here.c_str(), unit.c_str()) == 0)
    return base::errorf(
        "update: refusing to stop the service this process is running in — an update must be applied from outside it "
        "({})",
        unit);
  return run ? run("stop", {unit}) : systemctlUnits("stop", {unit});
}

base::Result<void> serviceRunner::Start() { return run ? run("start", {unit}) : systemctlUnits("start", {unit}); }

base::Result<void> serviceRunner::Healthy() {
  std::string url = healthURL.empty() ? localStatusURL(listenAddr) : healthURL;
  // A zero or negative deadline falls back to the 30 s window.
  auto window = deadline.count() > 0 ? deadline : kHealthWindow;
  auto end = clock->mono() + window;
  for (;;) {
    auto p = probeStatusEndpoint(url);
    if (p) return base::ok();
    // The loop gives up when one more 1 s sleep would reach the end, so a 30 s window allows about
    // 30 probes.
    if (!(clock->mono() + std::chrono::seconds(1) < end))
      return base::errorf("the service did not answer on {} within {}: {}", url, durationText(window),
                          p.error().message());
    clock->sleepFor(std::chrono::seconds(1));
  }
}

}  // namespace control
