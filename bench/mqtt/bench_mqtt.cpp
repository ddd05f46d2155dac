// Figures of the MQTT link, each beside a reference taken in the same run:
//   cpu      the service's CPU over N seconds with the link connected
//            (status checked and telemetry published every second, a
//            subscriber reading them), beside the same service with MQTT off;
//   latency  a record command from a client publishing it to the action
//            running, beside a plain message through the same broker from
//            one client to another.
//
//   bench_mqtt [cpu|latency|all] [seconds=60]
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "app.h"
#include "broker.h"
#include "mqttlink/mqttlink.h"

using namespace std::chrono;
namespace fs = std::filesystem;
using testing_mqtt::Broker;
using testing_mqtt::Peer;

namespace {

// CPU seconds of this whole process, user plus system; the service runs in-process, so its threads
// count too. E.g. 1 s 250,000 µs user and 0 s 500,000 µs system gives 1.75.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// serviceCPU runs a service for secs seconds and answers its CPU seconds.
double serviceCPU(const std::string& config, int secs, Broker* b) {
  // Each run gets its own temporary root, removed at the end, so the off and on runs share no
  // state.
  char tmpl[] = "/tmp/bench_mqtt.XXXXXX";
  fs::path root = mkdtemp(tmpl);
  auto cfg = base::Config::underRoot(root);
  cfg.listenAddr = "127.0.0.1:0";
  cfg.telemetryAddr = "127.0.0.1:0";
  fs::create_directories(cfg.dataDir);
  // The config is written before the App is built, so its mqtt setting is read at start.
  std::ofstream(cfg.configPath()) << config;
  double used;
  {
    control::App app(cfg, base::Logger([](std::string_view) {}));
    if (auto s = app.startBackground(); !s) {
      std::fprintf(stderr, "start: %s\n", s.error().message().c_str());
      std::exit(1);
    }
    std::unique_ptr<Peer> reader;
    if (b) {
      while (app.mqttLink->Status().state != "connected") std::this_thread::sleep_for(10ms);
      reader = std::make_unique<Peer>(*b, "bench-reader");
      reader->subscribe("dravel/#");
    }
    // Start-up and connecting fall before this point, so neither figure includes them.
    double start = cpuSeconds();
    std::this_thread::sleep_for(seconds(secs));
    used = cpuSeconds() - start;
  }
  fs::remove_all(root);
  return used;
}

void cpu(int secs) {
  Broker b;
  if (auto s = b.start(); !s) {
    std::fprintf(stderr, "mosquitto: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  // Off first, then on, each over the same number of seconds against the same broker.
  double off = serviceCPU(R"({"mqtt":{"enabled":false}})", secs, nullptr);
  double on = serviceCPU(R"({"mqtt":{"enabled":true,"broker":")" + b.url() + R"(","readOnly":false}})", secs, &b);
  // E.g. 60 s, off 0.6 s, on 0.9 s: 1.00 %, 1.50 %, ratio 1.50, extra 5.00 ms/s; the ratio shows 0
  // when off is 0.
  std::printf("cpu: %d s, MQTT off %.3f s CPU (%.2f%%), MQTT on %.3f s CPU (%.2f%%), on/off %.2f, extra %.2f ms/s\n",
              secs, off, 100 * off / secs, on, 100 * on / secs, off > 0 ? on / off : 0.0, 1000 * (on - off) / secs);
}

struct Stats {
  double median, p99;
};
// Takes the vector by value and sorts it; the median is index size/2 (the upper middle for even
// sizes) and p99 is index size*99/100 capped at size-1. For 500 rounds: indices 250 and 495.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

void latency(int rounds) {
  Broker b;
  if (auto s = b.start(); !s) {
    std::fprintf(stderr, "mosquitto: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  mqttlink::Manager::Options o;
  o.deviceID = "bench";
  // The flag is ignored; each call only counts under mu and wakes the waiting loop.
  o.acts.SetRecording = [&](bool) -> base::Result<void> {
    {
      std::lock_guard lock(mu);
      ++seen;
    }
    cv.notify_all();
    return base::ok();
  };
  o.logf = base::Logger([](std::string_view) {});
  mqttlink::Manager m(o);
  mqttlink::Settings s;
  s.Enabled = true;
  s.Broker = b.url();
  s.ReadOnly = false;
  m.Reconcile(s);
  // Waits until the broker's log holds this text, so no command is published before the manager's
  // subscription has reached the broker.
  testing_mqtt::waitUntil([&] { return b.log().find(" 1 dravel/cmd") != std::string::npos; });

  Peer sender(b, "bench-sender"), receiver(b, "bench-receiver");
  receiver.subscribe("bench/echo");
  std::vector<double> cmd, plain;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = steady_clock::now();
    // Odd rounds send on and even rounds off.
    sender.publish("dravel/cmd", i % 2 ? R"({"action":"record","on":true})" : R"({"action":"record","on":false})");
    {
      std::unique_lock lock(mu);
      // Waits for call i+1 of the action; if 10 s pass first, the round is recorded at about 10 s
      // rather than failing.
      cv.wait_for(lock, 10s, [&] { return seen > i; });
    }
    cmd.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());

    // Reference: the same broker, sender to receiver, timed until receiver.next returns the
    // message.
    t0 = steady_clock::now();
    sender.publish("bench/echo", "x");
    receiver.next("bench/echo");
    plain.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  auto c = stats(cmd), p = stats(plain);
  std::printf("latency: %d rounds, command to action median %.3f ms p99 %.3f ms; plain message median %.3f ms p99 "
              "%.3f ms; ratio of medians %.2f\n",
              rounds, c.median, c.p99, p.median, p.p99, c.median / p.median);
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "all";
  // atoi turns a non-number into 0; the seconds apply only to cpu, while latency always runs 500
  // rounds.
  int secs = argc > 2 ? std::atoi(argv[2]) : 60;
  if (what == "cpu" || what == "all") cpu(secs);
  // With "all", cpu runs first (two runs of secs each), then latency.
  if (what == "latency" || what == "all") latency(500);
  return 0;
}
