#include "standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"

#ifndef MEDIASTANDIN_PROGRAM
#error "MEDIASTANDIN_PROGRAM must name the stand-in program"
#endif

namespace mediastandin {

namespace {

using Clock = std::chrono::steady_clock;

// The time left until the deadline, clamped at 0 so poll returns at once instead of getting a
// negative value, which would make it wait forever.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The cast to unsigned char keeps bytes above 0x7f from reaching tolower as negative values, which
// is undefined behaviour.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Maps a Route to the name the `/standin/fault` body carries; `All` and any value outside the enum
// become "*".
const char* routeName(Route r) {
  switch (r) {
    case Route::PathsGet: return "paths/get";
    case Route::ConfigGet: return "config/get";
    case Route::ConfigPatch: return "config/patch";
    case Route::Whep: return "whep";
    case Route::All: return "*";
  }
  return "*";
}

// Maps a Fault to the mode the fault body carries; `None` and any value outside the enum become
// "off".
const char* faultName(Fault f) {
  switch (f) {
    case Fault::None: return "off";
    case Fault::Fail: return "fail";
    case Fault::Stall: return "stall";
    case Fault::BadJSON: return "badjson";
  }
  return "off";
}

// Processes (other than the leader) whose process group is pgid.
int groupMembers(pid_t pgid) {
  int n = 0;
  std::error_code ec;
  // Only numeric `/proc` entries are processes; one that vanishes during the scan fails getline
  // and is skipped, and zombies ("Z") are not counted because they have already exited.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::atoi(name.c_str()) == pgid) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name in parentheses may contain spaces or ')', so fields are read after the last
    // ')': for "123 (a b) S 1 123 ..." the rest is "S 1 123", giving state S, ppid 1 and pgrp 123.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string stateField;
    long ppid = 0, pgrp = 0;
    rest >> stateField >> ppid >> pgrp;
    if (pgrp == pgid && stateField != "Z") ++n;
  }
  return n;
}

}  // namespace

// Sends one request per connection with `Connection: close` and reads until the server closes;
// connect, send and receive all share the single deadline.
base::Result<HttpAnswer> httpRequest(int port, const std::string& method, const std::string& target,
                                     const std::string& body, std::chrono::milliseconds timeout,
                                     const std::string& contentType) {
  const auto deadline = Clock::now() + timeout;
  // The socket is nonblocking so that every wait goes through poll with only the remaining time.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::errorf("http: socket: {}", std::strerror(errno));
  struct Closer { int fd; ~Closer() { ::close(fd); } } closer{fd};

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the normal nonblocking result; the real outcome arrives as POLLOUT and is read
  // from SO_ERROR.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
    return base::errorf("http: connect to port {}: {}", port, std::strerror(errno));
  pollfd pfd{fd, POLLOUT, 0};
  if (::poll(&pfd, 1, remainingMs(deadline)) <= 0) return base::errorf("http: connect to port {}: timed out", port);
  int soErr = 0;
  socklen_t len = sizeof soErr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (soErr != 0) return base::errorf("http: connect to port {}: {}", port, std::strerror(soErr));

  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  // An empty POST, PATCH or PUT still gets `Content-Length: 0`, so the server does not wait for a
  // body.
  if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT")
    req += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", contentType, body.size());
  req += "\r\n" + body;

  size_t off = 0;
  while (off < req.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n > 0) { off += static_cast<size_t>(n); continue; }
    // A zero return, EAGAIN or EINTR falls through to waiting on poll for writability.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return base::errorf("http: send: {}", std::strerror(errno));
    pollfd w{fd, POLLOUT, 0};
    if (::poll(&w, 1, remainingMs(deadline)) <= 0) return base::Error("http: send: timed out");
  }

  std::string raw;
  char buf[65536];
  for (;;) {
    // Data is read until EOF (n == 0); when nothing is ready, poll waits for the remaining time
    // only.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) { raw.append(buf, static_cast<size_t>(n)); continue; }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::errorf("http: receive: {}", std::strerror(errno));
    pollfd r{fd, POLLIN, 0};
    if (::poll(&r, 1, remainingMs(deadline)) <= 0)
      return base::errorf("http: {} {}: no answer within {} ms", method, target, timeout.count());
  }

  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return base::errorf("http: {} {}: no complete answer", method, target);
  HttpAnswer ans;
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // The line must start with "HTTP/1." and have at least 12 characters so that offset 9 holds the
  // code: "HTTP/1.1 200 OK" gives atoi("200 OK") = 200.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return base::errorf("http: bad status line {:?}", line);
  ans.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Header names are lowercased so the lookup below ignores case; a repeated header keeps its
    // last value.
    ans.headers[lower(line.substr(0, colon))] = base::trimSpace(line.substr(colon + 1));
  }
  ans.body = raw.substr(headEnd + 4);
  // With Content-Length the body is cut to that length, and fewer bytes means the answer was
  // truncated; without it, every byte up to the close is the body.
  if (auto it = ans.headers.find("content-length"); it != ans.headers.end()) {
    auto want = static_cast<size_t>(std::atoll(it->second.c_str()));
    if (ans.body.size() < want) return base::errorf("http: {} {}: answer cut short", method, target);
    ans.body.resize(want);
  }
  return ans;
}

base::Result<std::unique_ptr<StandIn>> StandIn::start(Options opts) {
  if (opts.capturesDir.empty()) return base::Error("media stand-in: no captures directory given");
  std::error_code ec;
  fs::create_directories(opts.capturesDir, ec);
  if (ec) return base::errorf("media stand-in: captures directory: {}", ec.message());

  std::unique_ptr<StandIn> s(new StandIn());
  s->opts_ = opts;
  // mkdtemp replaces the XXXXXX in place, so the string itself becomes the new folder's path.
  std::string tmpl = (fs::temp_directory_path() / "mediastandin-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return base::errorf("media stand-in: temporary directory: {}", std::strerror(errno));
  s->workDir_ = tmpl;

  const auto ready = s->workDir_ / "ready.json";
  std::vector<std::string> argv = {
      opts.program.empty() ? std::string(MEDIASTANDIN_PROGRAM) : opts.program,
      "--api-port", std::to_string(opts.apiPort), "--rtsp-port", std::to_string(opts.rtspPort),
      "--captures", opts.capturesDir.string(),
      "--ready-file", ready.string(),
      "--log", (s->workDir_ / "standin.log").string(),
  };
  if (opts.feed) argv.push_back("--feed");
  if (opts.segmentSeconds > 0) {
    argv.push_back("--segment-seconds");
    argv.push_back(fmt::format("{}", opts.segmentSeconds));
  }
  if (opts.whep) {
    argv.push_back("--whep-port");
    argv.push_back(std::to_string(opts.whepPort));
  }
  base::Child::Options co;
  co.pipeStderr = false;
  auto child = base::Child::start(argv, co);
  if (!child) return child.error().wrap("media stand-in");
  s->child_ = std::move(*child);

  const auto deadline = Clock::now() + opts.startTimeout;
  for (;;) {
    // The child is checked before the ready file so that a crash is reported with its wait status
    // and log instead of as a timeout; `stopped_` makes the destructor's `stop` do nothing.
    if (auto st = s->child_.tryWait()) {
      s->stopped_ = true;
      return base::errorf("media stand-in ended at start ({}): {}", base::describeWaitStatus(*st), s->logText());
    }
    if (fs::exists(ready)) break;
    if (Clock::now() > deadline) return base::errorf("media stand-in did not start in time: {}", s->logText());
    std::this_thread::sleep_for(20ms);
  }
  auto text = base::readFile(ready);
  if (!text) return text.error().wrap("media stand-in");
  try {
    auto doc = nlohmann::json::parse(*text);
    s->apiPort_ = doc.at("api").get<int>();
    s->rtspPort_ = doc.at("rtsp").get<int>();
    s->whepPort_ = doc.value("whep", 0);
  } catch (const nlohmann::json::exception& e) {
    return base::errorf("media stand-in: ready file: {}", e.what());
  }
  // The ports are known now; the API is polled every 50 ms until it answers, within the same
  // deadline as the ready file.
  for (;;) {
    auto st = s->state();
    if (st) break;
    if (Clock::now() > deadline) return st.error().wrap("media stand-in does not answer");
    std::this_thread::sleep_for(50ms);
  }
  // A missing "whep" key reads as 0, which here means the child opened no WHEP port although one
  // was asked for.
  if (opts.whep && s->whepPort_ == 0) return base::errorf("media stand-in: no WHEP port: {}", s->logText());
  return s;
}

StandIn::~StandIn() {
  stop();
  std::error_code ec;
  if (!workDir_.empty()) fs::remove_all(workDir_, ec);
}

StopResult StandIn::stop(std::chrono::milliseconds grace) {
  StopResult res;
  // A repeated call, or a child that has already ended, returns a default StopResult.
  if (stopped_ || !child_.running()) {
    stopped_ = true;
    return res;
  }
  stopped_ = true;
  const pid_t pid = child_.pid();
  ::kill(pid, SIGTERM);
  // Wait without reaping, so the group id stays ours while we look at it.
  const auto deadline = Clock::now() + grace;
  bool exited = false;
  while (Clock::now() < deadline) {
    siginfo_t info{};
    // With WNOHANG, waitid returns 0 with si_pid 0 while the child is still running, so si_pid
    // must be checked too.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // `killed` means the child ignored SIGTERM for the whole grace period; the group SIGKILL below
  // ends it.
  if (!exited) res.killed = true;
  // Give orphaned children time to notice (on a busy machine that can take
  // seconds), then count and sweep them.
  for (auto until = Clock::now() + grace; groupMembers(pid) > 0 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  // Group members still alive after the second grace period are counted as leftovers; SIGKILL then
  // goes to the whole group (-pid), the leader included, before wait reaps the child.
  res.leftovers = groupMembers(pid);
  ::kill(-pid, SIGKILL);
  res.waitStatus = child_.wait();
  return res;
}

std::string StandIn::apiBase() const { return fmt::format("http://127.0.0.1:{}", apiPort_); }
std::string StandIn::rtspBase() const { return fmt::format("rtsp://127.0.0.1:{}", rtspPort_); }
std::string StandIn::rtspURL(const std::string& path) const { return rtspBase() + "/" + path; }
std::string StandIn::whepBase() const { return fmt::format("http://127.0.0.1:{}", whepPort_); }

// Returns the raw answer whatever its status, so callers can check error codes themselves.
base::Result<HttpAnswer> StandIn::api(const std::string& method, const std::string& target, const std::string& body,
                                      std::chrono::milliseconds timeout) const {
  return httpRequest(apiPort_, method, target, body, timeout);
}

// Control-route calls get a fixed 60 s timeout; the status must be exactly 200 and the body must
// parse as JSON.
base::Result<nlohmann::json> StandIn::standinCall(const std::string& method, const std::string& target,
                                                  const std::string& body) const {
  auto ans = httpRequest(apiPort_, method, target, body, 60s);
  if (!ans) return ans.error();
  if (ans->status != 200) return base::errorf("media stand-in: {} {}: status {}: {}", method, target, ans->status, ans->body);
  try {
    return nlohmann::json::parse(ans->body);
  } catch (const nlohmann::json::exception& e) {
    return base::errorf("media stand-in: {} {}: {}", method, target, e.what());
  }
}

base::Result<nlohmann::json> StandIn::state() const { return standinCall("GET", "/standin/state"); }

// The state's "paths" object is keyed by path name; a path missing from it is an error, not an
// empty value.
base::Result<nlohmann::json> StandIn::pathState(const std::string& path) const {
  auto st = state();
  if (!st) return st.error();
  auto it = st->find("paths");
  if (it == st->end() || !it->contains(path)) return base::errorf("media stand-in: no path {}", path);
  return (*it)[path];
}

base::Result<void> StandIn::startFeed() {
  auto r = standinCall("POST", "/standin/feed", R"({"on":true})");
  if (!r) return r.error();
  return base::ok();
}

base::Result<void> StandIn::stopFeed() {
  auto r = standinCall("POST", "/standin/feed", R"({"on":false})");
  if (!r) return r.error();
  return base::ok();
}

base::Result<void> StandIn::setWhepMedia(bool on) {
  auto r = standinCall("POST", "/standin/whep", on ? R"({"media":true})" : R"({"media":false})");
  if (!r) return r.error();
  return base::ok();
}

// The body looks like {"route":"whep","mode":"stall","status":503}; status is passed on as given,
// whatever the mode.
base::Result<void> StandIn::setFault(Route route, Fault fault, int status) {
  nlohmann::json doc = {{"route", routeName(route)}, {"mode", faultName(fault)}, {"status", status}};
  auto r = standinCall("POST", "/standin/fault", doc.dump());
  if (!r) return r.error();
  return base::ok();
}

base::Result<void> StandIn::clearFaults() {
  auto r = standinCall("DELETE", "/standin/faults");
  if (!r) return r.error();
  return base::ok();
}

// Goes through the ordinary API rather than `/standin`, so any status below 300 counts as success.
base::Result<void> StandIn::setRecord(bool on) const {
  auto ans = api("PATCH", "/v3/config/paths/patch/dravel", on ? R"({"record":true})" : R"({"record":false})");
  if (!ans) return ans.error();
  if (ans->status >= 300) return base::errorf("media stand-in: record change answered {}", ans->status);
  return base::ok();
}

// Polls every 100 ms, treating errors as "not yet"; a missing "ready" field defaults to the
// opposite of want, so it never matches.
bool StandIn::waitReady(const std::string& path, bool want, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto st = pathState(path);
    if (st && st->value("ready", !want) == want) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

base::Result<nlohmann::json> StandIn::requests() const { return standinCall("GET", "/standin/requests"); }

base::Result<void> StandIn::clearRequests() const {
  auto r = standinCall("DELETE", "/standin/requests");
  if (!r) return r.error();
  return base::ok();
}

// An unreadable log gives an empty string, so error messages can always append it.
std::string StandIn::logText() const {
  auto text = base::readFile(workDir_ / "standin.log");
  return text ? *text : std::string();
}

// Finds a process whose command line contains "testsrc2" and whose parent is the child, and
// returns the first one found; the pid is 0 when there is none or the `/proc` scan fails.
pid_t StandIn::feedPublisher() const {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = base::readFile(it->path() / "cmdline");
    if (!cmd.ok() || cmd->find("testsrc2") == std::string::npos) continue;
    auto stat = base::readFile(it->path() / "stat");
    if (!stat.ok() || stat->rfind(')') == std::string::npos) continue;
    std::istringstream rest(stat->substr(stat->rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid()) return std::stoi(name);
  }
  return 0;
}

}  // namespace mediastandin
