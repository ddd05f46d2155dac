/*
 * Runs a mosquitto child process in a private temporary directory and gives tests a matching MQTT
 * client. On the first start, prepare() writes any password file and TLS certificates. A loopback
 * port is then picked and a config written, and mosquitto is launched and its stderr read until it
 * reports that it runs. After that, a drain thread keeps appending stderr to log_ under logMu_.
 * stop() kills the process group and joins that thread, and because port_ stays set, a later
 * start() reuses the port and files. Peer wraps an asynchronous client connected to the Broker's
 * url(), and its next() reads from the client's consume queue.
 */
#include "broker.h"

#include <mqtt/async_client.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace testing_mqtt {

namespace fs = std::filesystem;

namespace {

// Binding to port 0 makes the kernel choose an unused loopback port, which is read back with
// getsockname. If bind or getsockname fails, the result is 0. The port is free only at this
// moment, so start() retries when mosquitto loses the race.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Each tool gets 60 s. A spawn failure passes its error through, and an unsuccessful run becomes
// an error naming argv[0] with the run's err text.
base::Result<void> run(const std::vector<std::string>& argv) {
  base::RunSpec runSpec;
  runSpec.argv = argv;
  runSpec.timeout = std::chrono::milliseconds(60000);
  auto r = base::runProgram(runSpec);
  if (!r) return r.error();
  if (!r->success()) return base::errorf("{} failed: {}", argv[0], r->err);
  return base::ok();
}

}  // namespace

Broker::Broker(Options o) : opts_(std::move(o)) {
  char tmpl[] = "/tmp/dravel_mqtt.XXXXXX";
  // mkdtemp rewrites the X's in tmpl in place, so tmpl then holds the created directory's path.
  dir_ = mkdtemp(tmpl);
  // mosquitto started as root drops to its own user, which must read here.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

Broker::~Broker() {
  // The broker is stopped before its config, keys and password file are removed. remove_all errors
  // are ignored through ec.
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Broker::url() const {
  // The TLS URL names localhost because the server certificate's subjectAltName is DNS:localhost,
  // so hostname checks pass.
  return (opts_.tls ? "ssl://localhost:" : "tcp://127.0.0.1:") + std::to_string(port_);
}

std::string Broker::log() const {
  // The drain thread appends concurrently, so a locked copy is returned.
  std::lock_guard lock(logMu_);
  return log_;
}

base::Result<void> Broker::prepare() {
  if (!opts_.username.empty()) {
    // -c creates the password file anew and -b takes the password from the command line.
    if (auto r = run({"mosquitto_passwd", "-b", "-c", (dir_ / "passwd").string(), opts_.username, opts_.password});
        !r)
      return r;
  }
  if (opts_.tls) {
    auto p = [&](const char* n) { return (dir_ / n).string(); };
    std::ofstream(dir_ / "san.ext") << "subjectAltName=DNS:localhost\n";
    // Order matters: a self-signed CA valid for 2 days, then a server key and request for CN
    // localhost, then the CA signs that request with the SAN from san.ext. Each step reads files
    // that the previous step wrote.
    for (auto& argv : std::vector<std::vector<std::string>>{
             {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.crt"),
              "-days", "2", "-subj", "/CN=Dravel Test CA"},
             {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out", p("server.csr"),
              "-subj", "/CN=localhost"},
             {"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
              "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile", p("san.ext")}})
      if (auto r = run(argv); !r) return r;
  }
  return base::ok();
}

base::Result<void> Broker::start() {
  if (child_.running()) return base::ok();
  // port_ == 0 means this broker never started. A restart skips prepare() and keeps the port, so
  // clients can reconnect to the same URL.
  bool fresh = port_ == 0;
  if (fresh)
    if (auto r = prepare(); !r) return r;
  // A port another process takes between our probe and mosquitto's bind
  // makes mosquitto exit; a fresh broker then tries another port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (fresh) port_ = freePort();
    // The config is rewritten on every attempt because a fresh broker may try a different port
    // each time.
    std::ofstream conf(dir_ / "mosquitto.conf", std::ios::trunc);
    conf << "per_listener_settings false\nlog_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n"
            "log_type information\nlog_type subscribe\n";
    conf << "listener " << port_ << " 127.0.0.1\n";
    if (opts_.tls)
      conf << "cafile " << (dir_ / "ca.crt").string() << "\ncertfile " << (dir_ / "server.crt").string()
           << "\nkeyfile " << (dir_ / "server.key").string() << "\n";
    if (!opts_.username.empty()) conf << "allow_anonymous false\npassword_file " << (dir_ / "passwd").string() << "\n";
    else conf << "allow_anonymous true\n";
    conf.close();
    // Read access for group and others is added to every file here, including the keys and the
    // password file.
    for (const auto& e : fs::directory_iterator(dir_))
      fs::permissions(e.path(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    auto c = base::Child::start({"mosquitto", "-c", (dir_ / "mosquitto.conf").string()});
    if (!c) return c.error();
    child_ = std::move(*c);
    // Wait for the line that says it runs (or for its end).
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool up = false, ended = false;
    // stderr is polled 200 ms at a time for up to 30 s. A read of 0 or an error means the pipe
    // closed, so the process ended.
    while (!up && !ended && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{child_.stderrFd(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(child_.stderrFd(), buf, sizeof buf);
      if (n <= 0) {
        ended = true;
        break;
      }
      seen.append(buf, n);
      // The whole accumulated text is searched, because " running" may be split across two reads.
      up = seen.find(" running") != std::string::npos;
    }
    {
      std::lock_guard lock(logMu_);
      log_ += seen;
    }
    if (up) {
      // The thread keeps reading stderr so later lines reach log() and the pipe never fills. Its
      // read returns 0 once the process's end of the pipe closes.
      drain_ = std::thread([this, fd = child_.stderrFd()] {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
          std::lock_guard lock(logMu_);
          log_.append(buf, n);
        }
      });
      return base::ok();
    }
    child_.stop();
    // Only a fresh broker whose output says "in use" tries again with a new port. A restart's port
    // is fixed, so its failure is final.
    if (!fresh || seen.find("in use") == std::string::npos)
      return base::errorf("mosquitto did not start on port {}: {}", port_, seen);
  }
  // This is reached only after five "in use" failures in a row.
  return base::Error("mosquitto found no free port");
}

void Broker::stop() {
  // A kill, not SIGTERM: mosquitto forgets a SIGTERM that arrives just
  // after it reports that it runs. Its clients see the connection drop.
  if (child_.running()) {
    child_.signalGroup(SIGKILL);
    child_.wait();
  }
  // The join follows the kill and wait, because the drain thread's read ends only when the pipe
  // closes.
  if (drain_.joinable()) drain_.join();  // its pipe ends with the broker
  // Replacing child_ makes running() false, so a later start() launches anew.
  child_ = base::Child();
}

struct Peer::Impl {
  mqtt::async_client cli;
  Impl(const std::string& url, const std::string& id) : cli(url, id, static_cast<mqtt::iclient_persistence*>(nullptr)) {}
};

Peer::Peer(const Broker& b, const std::string& id, const std::string& user, const std::string& pass)
    : impl_(std::make_unique<Impl>(b.url(), id)) {
  // Consuming starts before connecting so that messages arriving right after subscribe() are
  // queued for next().
  impl_->cli.start_consuming();
  mqtt::connect_options o;
  o.set_clean_session(true);
  if (!user.empty()) {
    o.set_user_name(user);
    o.set_password(pass);
  }
  impl_->cli.connect(o)->wait_for(std::chrono::seconds(20));
}

Peer::~Peer() {
  try {
    // Errors here, for example when the broker was already killed, are swallowed so the destructor
    // never throws.
    impl_->cli.disconnect()->wait_for(std::chrono::seconds(2));
  } catch (const mqtt::exception&) {
  }
}

void Peer::subscribe(const std::string& filter) { impl_->cli.subscribe(filter, 1)->wait_for(std::chrono::seconds(20)); }

void Peer::publish(const std::string& topic, const std::string& payload, int qos) {
  // Messages are sent without the retain flag, and the call waits up to 20 s for the delivery
  // token.
  impl_->cli.publish(topic, payload.data(), payload.size(), qos, false)->wait_for(std::chrono::seconds(20));
}

std::optional<std::string> Peer::next(const std::string& topic) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    mqtt::const_message_ptr m;
    // Messages on other topics are removed from the queue and dropped, so a later next() for them
    // will not see them.
    if (impl_->cli.try_consume_message_for(&m, std::chrono::milliseconds(200)) && m && m->get_topic() == topic)
      return m->to_string();
  }
  return std::nullopt;
}

}  // namespace testing_mqtt
