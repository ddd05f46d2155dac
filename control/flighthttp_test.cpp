/*
 * Drives the flight log routes through a running Service with the owner's cookie. writeFlight has
 * a real Recorder write flights under a fake clock, and the test checks the list, a short flight's
 * detail, a long flight's thinning, an all-silent file and the refusals. The expected events and
 * durations follow from the seconds writeFlight marks, so changing them changes the checks.
 */
#include <gtest/gtest.h>

#include "flighthttp.h"
#include "flightlog/flightlog.h"
#include "testsupport.h"

using namespace std::chrono_literals;
using control::testing::Service;
using control::testing::writeText;
using json = nlohmann::ordered_json;

namespace {

// writeFlight has the recorder write n live seconds (the picture lost at
// 3 s and 4 s, the link quality 0 at 6 s), then `silence` silent seconds.
void writeFlight(const std::filesystem::path& dir, base::FakeClock& c, int n, int silence) {
  base::CapturedLog log;
  flightlog::Recorder r(dir, log.logger());
  ASSERT_TRUE(r.Start().ok());
  for (int s = 0; s < n + silence; s++) {
    flightlog::Observation o;
    o.At = c.now();
    o.Mono = c.mono();
    bool live = s < n;
    // Offline at 3 s and 4 s gives the picture event from 3000 to 5000 ms and the offlineMs of
    // 2000 checked below.
    o.StreamOnline = live && s != 3 && s != 4;
    o.BitrateMbps = 5;
    if (live) {
      o.Telemetry.online = true;
      o.Telemetry.have.link = true;
      // Quality 0 at 6 s alone gives the weak event from 6000 to 7000 ms with worstLq 0.
      o.Telemetry.uplinkLq = s == 6 ? 0 : 100;
    }
    r.step(o);
    // One sample per second, so sample s sits at s*1000 ms and the last live one of ten at 9000.
    c.advance(1s);
  }
}

}  // namespace

TEST(FlightsRoute, ListDetailAndRefusals) {
  Service svc;
  svc.start();
  auto cookie = svc.owner();
  const auto dir = svc.cfg().flightsDir();

  auto a = svc.req("GET", "/api/flights", cookie);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "[]\n");

  base::FakeClock c(base::WallTime(std::chrono::seconds(1780000000)));
  writeFlight(dir, c, 10, 20);
  // The hour between the two flights gives the long flight the later id, and the list puts it
  // first.
  c.advance(1h);
  writeFlight(dir, c, 5000, 0);
  auto list = svc.req("GET", "/api/flights/", cookie);
  ASSERT_TRUE(list && list->status == 200);
  auto l = json::parse(list->body);
  ASSERT_EQ(l.size(), 2u) << list->body;
  const std::string longId = l[0]["id"], shortId = l[1]["id"];
  EXPECT_GT(longId, shortId);
  // The listing counts all 30 written samples, silent ones included; the detail below shows only
  // the 10 live ones.
  EXPECT_EQ(l[1]["samples"], 30);
  EXPECT_EQ(l[1]["durationMs"], 9000);  // to the last live sample
  std::vector<std::string> keys;
  for (auto& [k, v] : l[1].items()) keys.push_back(k);
  // ordered_json keeps the key order, so this pins the exact order of the listing's fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "startedAt", "durationMs", "samples", "bytes", "haveLink",
                                            "haveBattery", "haveGps", "haveAttitude", "haveFootage", "truncated"}));

  // The short flight: the trailing silence is dropped, the moments are there.
  auto d = svc.req("GET", "/api/flights/" + shortId, cookie);
  ASSERT_TRUE(d && d->status == 200) << (d ? d->body : "");
  EXPECT_EQ(d->header("cache-control"), "no-store");
  auto v = json::parse(d->body);
  EXPECT_EQ(v["flight"]["id"], shortId);
  EXPECT_EQ(v["samples"].size(), 10u);
  EXPECT_EQ(v["thinned"], false);
  EXPECT_EQ(v["stats"]["samples"], 10);
  EXPECT_EQ(v["stats"]["video"]["offlineMs"], 2000);
  EXPECT_EQ(v["stats"]["events"].dump(),
            R"([{"kind":"picture","startMs":3000,"endMs":5000},{"kind":"weak","startMs":6000,"endMs":7000,"worstLq":0}])");

  // The long one is thinned to 2000.
  d = svc.req("GET", "/api/flights/" + longId, cookie);
  ASSERT_TRUE(d && d->status == 200);
  v = json::parse(d->body);
  EXPECT_EQ(v["samples"].size(), 2000u);
  EXPECT_EQ(v["thinned"], true);
  EXPECT_EQ(v["stats"]["samples"], 5000);

  // A flight whose samples are all silent answers samples null.
  writeText(dir / "flight-20200101-000000.ndjson",
            R"({"at":"2020-01-01T00:00:00.000+01:00","tMs":0,"video":{"online":false,"bitrateMbps":0}})" "\n");
  d = svc.req("GET", "/api/flights/flight-20200101-000000.ndjson", cookie);
  ASSERT_TRUE(d && d->status == 200);
  EXPECT_TRUE(json::parse(d->body)["samples"].is_null()) << d->body;

  // An unknown date, a name with its 7-character ".ndjson" swapped for ".json", encoded slash and
  // backslash paths, a name not shaped like the others, then methods other than GET.
  struct Refusal {
    std::string method, target;
    int status;
  } refusals[] = {
      {"GET", "/api/flights/flight-20990101-000000.ndjson", 404},
      {"GET", "/api/flights/" + shortId.substr(0, shortId.size() - 7) + ".json", 404},
      {"GET", "/api/flights/sub%2F" + shortId, 404},
      {"GET", "/api/flights/..%5C" + shortId, 404},
      {"GET", "/api/flights/notes.ndjson", 404},
      {"POST", "/api/flights", 405},
      {"DELETE", "/api/flights/" + shortId, 405},
  };
  for (const auto& r : refusals) {
    // Non-GET requests add an Origin header of the service's own address to the cookie's header
    // lines.
    auto x = svc.req(r.method, r.target, cookie + (r.method != "GET" ? "Origin: http://127.0.0.1\r\n" : ""));
    ASSERT_TRUE(x);
    EXPECT_EQ(x->status, r.status) << r.method << " " << r.target << ": " << x->body;
  }
  // Without the owner's cookie the list answers 401.
  auto anon = svc.req("GET", "/api/flights");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
}
