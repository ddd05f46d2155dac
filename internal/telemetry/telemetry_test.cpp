#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/netaddr.h"
#include "telemetry/crsftesting.h"
#include "telemetry/telemetry.h"

using namespace std::chrono_literals;
using telemetry::Have;
using telemetry::Monitor;
using telemetry::Telemetry;
using namespace crsftesting;

namespace {

Bytes dropLast(Bytes b) {
  b.pop_back();
  return b;
}

void feed(Monitor& m, const Bytes& b, std::string_view sender = {}) { m.consume(b.data(), b.size(), sender); }

double rad(int v) { return v / 10000.0 * 57.29578; }

}  // namespace

TEST(Crc, MatchesTheCheckValueAndTheBitwiseForm) {
  const char* check = "123456789";
  EXPECT_EQ(telemetry::crc8(reinterpret_cast<const uint8_t*>(check), 9), 0xBC);
  Bytes all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i * 7 + 3);
  EXPECT_EQ(telemetry::crc8(all.data(), all.size()), refCrc(all.data(), all.size()));
}

TEST(Decoder, FieldsSignsAndScales) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::function<void(const Telemetry&)> check;
  };
  std::vector<Case> cases = {
      {"24S pack", battery(1008, 0, 0, 100), [](const Telemetry& t) { EXPECT_DOUBLE_EQ(t.voltageV, 100.8); }},
      {"battery", battery(168, 125, 0x012345, 87),
       [](const Telemetry& t) {
         EXPECT_TRUE(t.have.battery);
         EXPECT_DOUBLE_EQ(t.voltageV, 16.8);
         EXPECT_DOUBLE_EQ(t.currentA, 12.5);
         EXPECT_EQ(t.usedMAh, 74565);
         EXPECT_EQ(t.batteryPct, 87);
       }},
      {"gps", gps(-338688000, 1512093000, 360, 12345, 1100, 12),
       [](const Telemetry& t) {
         EXPECT_TRUE(t.have.gps);
         EXPECT_TRUE(t.hasGps);
         EXPECT_DOUBLE_EQ(t.lat, -33.8688);
         EXPECT_DOUBLE_EQ(t.lon, 151.2093);
         EXPECT_DOUBLE_EQ(t.groundMs, 10);
         EXPECT_DOUBLE_EQ(t.headingDeg, 123.45);
         EXPECT_EQ(t.altM, 100);
         EXPECT_EQ(t.sats, 12);
       }},
      {"gps altitude field 0", gps(0, 0, 0, 0, 0, 0), [](const Telemetry& t) { EXPECT_EQ(t.altM, -1000); }},
      {"attitude", attitude(1000, -2000, 15708),
       [](const Telemetry& t) {
         EXPECT_TRUE(t.have.attitude);
         EXPECT_NEAR(t.pitchDeg, -5.73, 0.001);
         EXPECT_DOUBLE_EQ(t.pitchDeg, -rad(1000));
         EXPECT_DOUBLE_EQ(t.rollDeg, rad(-2000));
         EXPECT_DOUBLE_EQ(t.yawDeg, rad(15708));
       }},
      {"link", link(-70, 100, -5, 7, -80, 95),
       [](const Telemetry& t) {
         EXPECT_TRUE(t.have.link);
         EXPECT_EQ(t.uplinkRssiDbm, -70);
         EXPECT_EQ(t.uplinkLq, 100);
         EXPECT_EQ(t.uplinkSnr, -5);
         EXPECT_EQ(t.txPowerMw, 250);
         EXPECT_EQ(t.downlinkRssiDbm, -80);
         EXPECT_EQ(t.downlinkLq, 95);
       }},
      {"link power index 9", link(-70, 100, 3, 9, -80, 95), [](const Telemetry& t) { EXPECT_EQ(t.txPowerMw, 0); }},
      {"baro metres with vario", frame(0x09, {0x80, 0x64, 20}),
       [](const Telemetry& t) {
         EXPECT_TRUE(t.have.baro);
         EXPECT_DOUBLE_EQ(t.baroAltM, 100);
         EXPECT_DOUBLE_EQ(t.baroVarioMs, std::exp(0.026 * 20) - 1);
       }},
      {"baro decimetres, falling", frame(0x09, cat({u16(10250), {static_cast<uint8_t>(-20)}})),
       [](const Telemetry& t) {
         EXPECT_DOUBLE_EQ(t.baroAltM, 25);
         EXPECT_DOUBLE_EQ(t.baroVarioMs, -(std::exp(0.026 * 20) - 1));
       }},
      {"baro vario keeps its value with two bytes", cat({frame(0x09, {0x27, 0x10, 0x10}), frame(0x09, u16(9000))}),
       [](const Telemetry& t) {
         EXPECT_DOUBLE_EQ(t.baroAltM, -100);
         EXPECT_DOUBLE_EQ(t.baroVarioMs, std::exp(0.026 * 16) - 1);
       }},
      {"flight mode up to its zero byte", frame(0x21, {'A', 'C', 'R', 'O', 0}),
       [](const Telemetry& t) {
         EXPECT_TRUE(t.have.mode);
         EXPECT_EQ(t.flightMode, "ACRO");
       }},
      {"flight mode, other sync byte", frame(0x21, {'!', 'F', 'S', '!', ' ', '*', 0}, 0xEA),
       [](const Telemetry& t) { EXPECT_EQ(t.flightMode, "!FS! *"); }},
      {"MSP v2 envelope with a wrong checksum", msp(battery(111, 0, 0, 50), '>'),
       [](const Telemetry& t) { EXPECT_DOUBLE_EQ(t.voltageV, 11.1); }},
      {"several frames back to back, in order",
       cat({battery(100, 0, 0, 10), msp(link(-60, 99, 5, 3, -61, 98), '!'), battery(120, 0, 0, 20), gps(1, 2, 0, 0, 1000, 5)}),
       [](const Telemetry& t) {
         EXPECT_DOUBLE_EQ(t.voltageV, 12.0);
         EXPECT_EQ(t.txPowerMw, 100);
         EXPECT_EQ(t.sats, 5);
         EXPECT_TRUE(t.have.battery && t.have.link && t.have.gps);
       }},
      {"length 1 steps over the sync byte only", cat({{0xC8, 0x01}, battery(90, 0, 0, 1)}),
       [](const Telemetry& t) { EXPECT_DOUBLE_EQ(t.voltageV, 9.0); }},
      {"length 63 steps over the sync byte only", cat({{0xEE, 63}, battery(91, 0, 0, 1)}),
       [](const Telemetry& t) { EXPECT_DOUBLE_EQ(t.voltageV, 9.1); }},
      {"a frame cut by the datagram's end is skipped", cat({battery(92, 0, 0, 1), dropLast(battery(150, 0, 0, 1))}),
       [](const Telemetry& t) { EXPECT_DOUBLE_EQ(t.voltageV, 9.2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Monitor m;
    // A run of two datagrams shows their frames.
    feed(m, c.datagram);
    feed(m, c.datagram);
    Telemetry t = m.Snapshot();
    EXPECT_TRUE(t.online);
    EXPECT_FALSE(t.updated.empty());
    c.check(t);
  }
}

TEST(Decoder, PowerTableEnds) {
  EXPECT_EQ(telemetry::txPowerMw(0), 0);
  EXPECT_EQ(telemetry::txPowerMw(1), 10);
  EXPECT_EQ(telemetry::txPowerMw(6), 2000);
  EXPECT_EQ(telemetry::txPowerMw(7), 250);
  EXPECT_EQ(telemetry::txPowerMw(8), 50);
  EXPECT_EQ(telemetry::txPowerMw(9), 0);
  EXPECT_EQ(telemetry::txPowerMw(255), 0);
}

TEST(Decoder, RejectedFramesChangeNothing) {
  // A wrong CRC, with a valid battery frame hidden in its payload: nothing
  // changes, and the scanner resumes after the whole bad frame.
  Bytes inner = battery(150, 0, 0, 1);
  Bytes bad = frame(0x7F, inner);
  bad.back() ^= 0x01;
  // Garbage without sync bytes, an MSP envelope too short to hold a frame.
  Bytes junk{0x00, 0x24, 0x58, 0x3C, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00};
  Monitor m;
  for (int i = 0; i < 2; i++) feed(m, cat({bad, junk, msp({0xC8, 0x02, 0x08}, '<')}));
  Telemetry t = m.Snapshot();
  EXPECT_FALSE(t.online);
  EXPECT_TRUE(t.updated.empty());
  EXPECT_EQ(t.ageMs, 0);
  EXPECT_FALSE(t.have.battery);
  EXPECT_EQ(t.voltageV, 0);
}

TEST(Decoder, ArbitraryBytesStayWithinTheDatagram) {
  // Random bytes salted with sync bytes and MSP headers; each datagram is
  // copied to a buffer of its exact size so a sanitizer build sees any read
  // past its end.
  std::mt19937 rng(15);
  Monitor m;
  const uint8_t salt[] = {0xC8, 0xEA, 0xEC, 0xEE, '$', 'X', '<', '>', '!', 0, 62, 63, 255};
  for (int n = 0; n < 20000; n++) {
    size_t len = rng() % 80;
    auto buf = std::make_unique<uint8_t[]>(len);
    for (size_t i = 0; i < len; i++) buf[i] = (rng() % 3 == 0) ? salt[rng() % std::size(salt)] : static_cast<uint8_t>(rng());
    m.consume(buf.get(), len);
  }
  SUCCEED();
}

// Only a frame of a known type with its whole payload and values its type
// can hold is a sign of life: a short payload, an impossible value, a mode
// that is not printable text ending in its zero byte or an unknown type
// (noise that passed the 8-bit check) changes nothing, not even "updated".
TEST(Decoder, OnlyWholePossibleFramesAreSignsOfLife) {
  struct Case {
    const char* name;
    Bytes frame;
    bool alive;
  };
  const Case cases[] = {
      {"battery, 8 bytes", frame(0x08, {0, 100, 0, 0, 0, 0, 0, 50}), true},
      {"battery, 7 bytes", frame(0x08, {0, 100, 0, 0, 0, 0, 0}), false},
      {"gps, 14 bytes", frame(0x02, Bytes(14, 1)), false},
      {"gps, 15 bytes", frame(0x02, Bytes(15, 1)), true},
      {"baro, 1 byte", frame(0x09, {0x80}), false},
      {"baro, 2 bytes", frame(0x09, {0x80, 0x64}), true},
      {"link, 9 bytes", frame(0x14, Bytes(9, 0)), false},
      {"link, 10 bytes", frame(0x14, Bytes(10, 0)), true},
      {"attitude, 5 bytes", frame(0x1E, Bytes(5, 0)), false},
      {"attitude, 6 bytes", frame(0x1E, Bytes(6, 0)), true},
      {"mode text starting with zero", frame(0x21, {0, 'X'}), false},
      {"mode text", frame(0x21, {'A', 'C', 'R', 'O', 0}), true},
      {"unknown type", frame(0x55, {1, 2, 3}), false},
      {"device ping", frame(0x28, {0, 0}), false},
      // Values at the edge of what each type can hold, and just past it.
      {"100.0 V, 100 %", battery(1000, 0, 0, 100), true},
      {"104.4 V, a 24S LiHV pack", battery(1044, 0, 0, 50), true},
      {"200.0 V", battery(2000, 0, 0, 50), true},
      {"200.1 V", battery(2001, 0, 0, 50), false},
      {"3025.9 V", battery(30259, 0, 0, 50), false},
      {"101 %", battery(160, 0, 0, 101), false},
      {"130 %", battery(160, 0, 0, 130), false},
      {"latitude -90, longitude 180, course 360", gps(-900000000, 1800000000, 0, 36000, 1000, 9), true},
      {"latitude 90 and a bit", gps(900000001, 0, 0, 0, 1000, 9), false},
      {"latitude -90.38", gps(-903800000, 0, 0, 0, 1000, 9), false},
      {"longitude -180 and a bit", gps(0, -1800000001, 0, 0, 1000, 9), false},
      {"course 360.01", gps(0, 0, 0, 36001, 1000, 9), false},
      {"link qualities 100 %", link(-70, 100, 0, 3, -70, 100), true},
      {"uplink quality 101 %", link(-70, 101, 0, 3, -70, 100), false},
      {"downlink quality 101 %", link(-70, 100, 0, 3, -70, 101), false},
      {"pitch ±90°, roll ±180°, any yaw", attitude(-15708, 31416, -32768), true},
      {"pitch past 90°", attitude(15709, 0, 0), false},
      {"roll past -180°", attitude(0, -31417, 0), false},
      {"mode text of one byte without its zero", frame(0x21, {'X'}), false},
      {"mode text without its zero", frame(0x21, {'A', 'N', 'G', 'L', 'E'}), false},
      {"mode text with bytes after its zero", frame(0x21, {'A', 'C', 'R', 'O', 0, 'x', 'y'}), false},
      {"mode text with a control byte", frame(0x21, {'A', 0x01, 'R', 0}), false},
      {"mode text with a byte past ASCII", frame(0x21, {'M', 0xFF, 0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    Monitor::Options o;
    o.clock = &clock;
    Monitor m(o);
    for (int i = 0; i < 2; i++) feed(m, frame(0x21, {'H', 'O', 'R', 'Z', 0}));
    ASSERT_TRUE(m.Snapshot().online);
    clock.advance(5s);
    Telemetry was = m.Snapshot();
    ASSERT_FALSE(was.online);
    ASSERT_FALSE(was.have.mode) << "a mode 5 s old reads as current";
    for (int i = 0; i < 2; i++) feed(m, c.frame);
    Telemetry t = m.Snapshot();
    EXPECT_EQ(t.online, c.alive);
    EXPECT_EQ(t.updated != was.updated, c.alive);
    EXPECT_EQ(t.flightMode, c.frame == frame(0x21, {'A', 'C', 'R', 'O', 0}) ? "ACRO" : "");
    if (!c.alive) {
      // Nothing of the frame shows.
      t.online = was.online;
      t.ageMs = was.ageMs;
      EXPECT_EQ(nlohmann::ordered_json(t), nlohmann::ordered_json(was));
    }
  }
}

namespace {

// quiet is n random bytes with no sync byte and no MSP start among them, so
// that no frame hides in it by chance.
Bytes quiet(std::mt19937& rng, size_t n) {
  Bytes d(n);
  for (auto& b : d) {
    do b = static_cast<uint8_t>(rng());
    while (b == 0xC8 || b == 0xEA || b == 0xEC || b == 0xEE || b == '$');
  }
  return d;
}

struct Clocked {
  base::FakeClock clock;
  std::unique_ptr<Monitor> m;
  explicit Clocked(base::Logger logf = {}) {
    Monitor::Options o;
    o.clock = &clock;
    o.logf = std::move(logf);
    m = std::make_unique<Monitor>(o);
  }
};

}  // namespace

// The link comes up on a run: two datagrams in a row with accepted frames,
// less than 3 s apart. The first one's frames wait for the second.
TEST(Monitor, FramesShowOnlyInARun) {
  Clocked c;
  Monitor& m = *c.m;
  std::mt19937 rng(7);
  feed(m, gps(10000000, 20000000, 36, 100, 1010, 7));
  Telemetry t = m.Snapshot();
  EXPECT_FALSE(t.online);
  EXPECT_FALSE(t.have.gps) << "a lone datagram's frames showed";
  EXPECT_EQ(t.updated, "");
  c.clock.advance(2999ms);
  feed(m, battery(150, 0, 0, 60));
  t = m.Snapshot();
  EXPECT_TRUE(t.online);
  EXPECT_DOUBLE_EQ(t.lat, 1.0) << "the run's first frames were lost";
  EXPECT_DOUBLE_EQ(t.voltageV, 15.0);

  struct Case {
    const char* name;
    std::vector<std::pair<base::Duration, Bytes>> datagrams;  // each after a pause
    double voltageV;  // 0: none of them showed (the old 15.0 V has gone stale)
  };
  const Case cases[] = {
      {"3 s apart", {{0s, battery(151, 0, 0, 60)}, {3s, battery(152, 0, 0, 60)}}, 0},
      {"noise between", {{0s, battery(151, 0, 0, 60)}, {0s, quiet(rng, 40)}, {0s, battery(152, 0, 0, 60)}}, 0},
      {"an impossible frame in noise between",
       {{0s, battery(151, 0, 0, 60)}, {0s, cat({quiet(rng, 9), battery(30259, 0, 0, 130)})}, {0s, battery(152, 0, 0, 60)}},
       0},
      {"a ping between", {{0s, battery(151, 0, 0, 60)}, {1s, frame(0x28, {0, 0})}, {1s, battery(152, 0, 0, 60)}}, 15.2},
      {"an impossible frame alone between",
       {{0s, battery(151, 0, 0, 60)}, {0s, battery(30259, 0, 0, 130)}, {0s, battery(152, 0, 0, 60)}}, 15.2},
      {"frames in noise twice in a row",
       {{0s, cat({quiet(rng, 30), battery(151, 0, 0, 60), quiet(rng, 30)})},
        {0s, cat({quiet(rng, 30), battery(152, 0, 0, 60)})}},
       15.2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Clocked c2;
    Monitor& m2 = *c2.m;
    for (int i = 0; i < 2; i++) feed(m2, battery(150, 0, 0, 60));
    c2.clock.advance(10s);
    ASSERT_FALSE(m2.Snapshot().online);
    for (const auto& [pause, d] : k.datagrams) {
      c2.clock.advance(pause);
      feed(m2, d);
    }
    t = m2.Snapshot();
    EXPECT_DOUBLE_EQ(t.voltageV, k.voltageV);
    EXPECT_EQ(t.online, k.voltageV != 0);
    EXPECT_EQ(t.have.battery, k.voltageV != 0);
  }
}

// Random bytes holding frames that pass their checksum but hold impossible
// values (3025.9 V at 130 %, a flight mode of one byte without its zero),
// and now and then a possible frame alone in noise: the link stays offline
// and nothing shows; then the radio's own frames bring it up.
TEST(Monitor, NoiseWithImpossibleFramesShowsNothing) {
  Clocked c;
  Monitor& m = *c.m;
  std::mt19937 rng(54);
  const Bytes impossible = battery(30259, 0, 0, 130), oneByteMode = frame(0x21, {'X'});
  const Telemetry before = m.Snapshot();
  for (int i = 0; i < 400; i++) {
    Bytes d = cat({quiet(rng, rng() % 40), impossible, quiet(rng, rng() % 40), oneByteMode, quiet(rng, rng() % 40)});
    if (i % 7 == 3) d = cat({quiet(rng, 20), attitude(1000, 2000, 3000), quiet(rng, 20)});
    feed(m, d);
    if (i % 50 == 0) feed(m, cat({impossible, oneByteMode}));
    c.clock.advance(5ms);
    Telemetry t = m.Snapshot();
    ASSERT_FALSE(t.online) << "after datagram " << i;
    ASSERT_EQ(nlohmann::ordered_json(t), nlohmann::ordered_json(before)) << "after datagram " << i;
  }
  for (int i = 0; i < 2; i++) feed(m, cat({battery(168, 0, 0, 56), frame(0x21, {'A', 'C', 'R', 'O', 0})}));
  Telemetry t = m.Snapshot();
  EXPECT_TRUE(t.online);
  EXPECT_DOUBLE_EQ(t.voltageV, 16.8);
  EXPECT_EQ(t.batteryPct, 56);
  EXPECT_EQ(t.flightMode, "ACRO");
  EXPECT_FALSE(t.have.attitude);
}

// A flood of random datagrams, 300,000 in 30 s: frames whose 8-bit check
// matches by chance come by the dozen, but never two datagrams in a row,
// so the link stays offline and no group fills.
TEST(Monitor, RandomFloodNeverComesOnline) {
  Clocked c;
  Monitor& m = *c.m;
  std::mt19937_64 rng(300000);
  Bytes d(1024);
  for (int i = 0; i < 300000; i++) {
    size_t n = rng() % d.size();
    for (size_t k = 0; k < n; k += 8) {
      uint64_t r = rng();
      std::memcpy(d.data() + k, &r, std::min<size_t>(8, n - k));
    }
    m.consume(d.data(), n);
    c.clock.advance(100us);
    if (i % 1000 == 999) {
      ASSERT_FALSE(m.Snapshot().online) << "after datagram " << i;
    }
  }
  Telemetry t = m.Snapshot();
  EXPECT_FALSE(t.online);
  EXPECT_EQ(t.have, Have{});
  EXPECT_EQ(t.updated, "");
}

TEST(Monitor, OnlineWindowFollowsTheMonotonicClock) {
  base::FakeClock clock;
  Monitor::Options o;
  o.clock = &clock;
  Monitor m(o);
  Telemetry t = m.Snapshot();
  EXPECT_FALSE(t.online);
  EXPECT_EQ(t.ageMs, 0);
  EXPECT_EQ(t.updated, "");

  EXPECT_FALSE(m.OfflineAt());
  feed(m, battery(160, 0, 0, 50));
  feed(m, battery(160, 0, 0, 50));
  // The moment it goes offline is known from the last frame alone, so a
  // reader can look then rather than at its next tick.
  const auto offlineAt = clock.mono() + telemetry::kFreshFor;
  EXPECT_EQ(m.OfflineAt(), offlineAt);
  std::string updated = m.Snapshot().updated;
  EXPECT_EQ(updated, telemetry::rfc3339Local(clock.now()));
  clock.advance(2999ms);
  // Noise and a lone frame of another sender do not move it.
  feed(m, Bytes{1, 2, 3, 4});
  feed(m, battery(170, 0, 0, 50), "192.168.4.9:5000");
  EXPECT_EQ(m.OfflineAt(), offlineAt);
  t = m.Snapshot();
  EXPECT_TRUE(t.online);
  EXPECT_EQ(t.ageMs, 2999);
  // Setting the wall clock neither ages nor refreshes the reading.
  clock.setWall(clock.now() + std::chrono::hours(24 * 400));
  t = m.Snapshot();
  EXPECT_TRUE(t.online);
  EXPECT_EQ(t.updated, updated);
  EXPECT_TRUE(t.have.battery);
  clock.advance(1ms);
  ASSERT_EQ(clock.mono(), offlineAt);
  t = m.Snapshot();
  EXPECT_FALSE(t.online);
  EXPECT_FALSE(m.OfflineAt());
  EXPECT_EQ(t.ageMs, 3000);
  EXPECT_EQ(t.updated, updated);
  // The reading has gone stale: it is not shown as current.
  EXPECT_FALSE(t.have.battery);
  EXPECT_EQ(t.voltageV, 0);
}

// Each group has its own age: a flight controller that loses its GPS
// module (or stops sending any one group) while the rest keeps coming
// shows that group absent 3 s after its last frame.
TEST(Monitor, AGroupThatStopsReadsAbsentWhileTheOthersGoOn) {
  Clocked c;
  Monitor& m = *c.m;
  const Bytes all = cat({gps(473977000, 85456000, 0, 0, 1000, 12), battery(168, 0, 0, 80), frame(0x09, {0x80, 0x64}),
                         attitude(870, 0, 0), frame(0x21, {'A', 'C', 'R', 'O', 0}), link(-60, 100, 5, 3, -61, 100)});
  for (int i = 0; i < 2; i++) feed(m, all);
  ASSERT_EQ(m.Snapshot().have, (Have{true, true, true, true, true, true}));
  // Battery alone, ten times a second.
  for (int i = 1; i <= 30; i++) {
    c.clock.advance(100ms);
    feed(m, battery(160, 0, 0, 79));
    Telemetry t = m.Snapshot();
    ASSERT_TRUE(t.online);
    ASSERT_EQ(t.have.gps, i < 30) << "after " << i * 100 << " ms";
  }
  Telemetry t = m.Snapshot();
  EXPECT_EQ(t.have, Have{.battery = true});
  EXPECT_FALSE(t.hasGps);
  EXPECT_EQ(t.lat, 0);
  EXPECT_EQ(t.sats, 0);
  EXPECT_EQ(t.flightMode, "");
  EXPECT_EQ(t.pitchDeg, 0);
  EXPECT_EQ(t.uplinkLq, 0);
  EXPECT_DOUBLE_EQ(t.voltageV, 16.0);
}

// Two radios on the port: the first heard is followed until it has sent
// nothing for 3 s, and `source` names it; the other's frames are ignored
// and logged once, a stranger's noise is not logged at all.
TEST(Monitor, FollowsOneSenderAtATime) {
  base::CapturedLog log;
  Clocked c(log.logger());
  Monitor& m = *c.m;
  base::FakeClock& clock = c.clock;
  std::mt19937 rng(2);
  const std::string a = "192.168.4.2:51000", b = "192.168.4.3:51000";
  const Bytes fromA = cat({battery(168, 0, 0, 80), frame(0x21, {'A', 'C', 'R', 'O', 0}), gps(1, 2, 0, 0, 1000, 9)});
  const Bytes fromB = cat({battery(120, 0, 0, 20), frame(0x21, {'A', 'N', 'G', 'L', 0})});
  auto shows = [&](double voltageV, const char* mode, const std::string& source) {
    Telemetry t = m.Snapshot();
    return t.online && t.voltageV == voltageV && t.flightMode == mode && t.source == source;
  };
  for (int i = 0; i < 20; i++) {
    feed(m, fromA, a);
    feed(m, fromB, b);
    feed(m, quiet(rng, 30), "192.168.4.9:" + std::to_string(40000 + i));
    if (i > 0) {
      ASSERT_TRUE(shows(16.8, "ACRO", a)) << "round " << i;
    }
    clock.advance(100ms);
  }
  auto count = [&](const std::string& part) {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("telemetry: ignoring the frames from " + b + " — following " + a + " until it falls silent"), 1);
  EXPECT_EQ(count("192.168.4.9"), 0) << "noise was logged";

  // The first radio falls silent (its last datagram came at 1.9 s): the
  // other is followed from 3 s after it, with none of its readings.
  for (int i = 0; i < 28; i++) {
    feed(m, fromB, b);
    clock.advance(100ms);
  }
  ASSERT_TRUE(shows(16.8, "ACRO", a)) << "2.9 s after the first radio's last datagram";
  for (int i = 0; i < 3; i++) {
    feed(m, fromB, b);
    clock.advance(100ms);
  }
  EXPECT_TRUE(shows(12.0, "ANGL", b));
  EXPECT_FALSE(m.Snapshot().have.gps);
  feed(m, fromA, a);
  EXPECT_TRUE(shows(12.0, "ANGL", b));
  EXPECT_EQ(count("telemetry: ignoring the frames from " + a + " — following " + b), 1);
}

namespace {

// Stream is one sender's datagrams, `every` apart from `from` until before
// `until`; with newPort each datagram comes from the next port up.
struct Stream {
  std::string host;
  int port;
  base::Duration every, from, until;
  Bytes datagram;
  bool newPort = false;
};

std::string secs(base::Duration t) {
  return fmt::format("{:.2f} s", std::chrono::duration<double>(t).count());
}

}  // namespace

// Radios as they send in the field, played on the monotonic clock in 10 ms
// steps; the status is polled every 250 ms and each poll must read what the
// case expects at that time.
TEST(Monitor, RadiosAsTheySendThem) {
  using std::chrono::milliseconds;
  const Bytes gpsFix = gps(473977000, 85456000, 0, 0, 1000, 12), linkUp = link(-60, 100, 5, 3, -61, 100);
  const Bytes real = cat({battery(168, 0, 0, 80), linkUp}), other = cat({battery(120, 0, 0, 20), linkUp});
  const Bytes impossible = battery(30259, 0, 0, 50);
  struct Case {
    const char* name;
    std::vector<Stream> streams;
    base::Duration length;
    // expect says what is wrong with the reading t after the start; "" when
    // nothing is.
    std::function<std::string(base::Duration t, const Telemetry&)> expect;
    std::string loggedOnce = {};  // text that exactly one log line holds
  };
  const std::string a = "192.168.4.2:5000", a2 = "192.168.4.2:5001";
  const Case cases[] = {
      {"GPS every 4 s beside the link every 0.5 s",
       {{"192.168.4.2", 5000, 4s, 0s, 60s, gpsFix}, {"192.168.4.2", 5000, 500ms, 0s, 60s, linkUp}},
       60s,
       [](base::Duration t, const Telemetry& r) -> std::string {
         if (t >= 500ms && !r.online) return "offline";
         if (r.online && !(r.have.gps && r.hasGps && r.sats == 12)) return "GPS absent while online";
         return "";
       }},
      {"a group that stops reads absent three of its intervals after its last frame",
       {{"192.168.4.2", 5000, 2s, 0s, 9s, gpsFix}, {"192.168.4.2", 5000, 500ms, 0s, 30s, linkUp}},
       30s,
       [](base::Duration t, const Telemetry& r) -> std::string {
         // Its last frame came at 8 s, 2 s after the one before.
         if (t >= 500ms && !r.online) return "offline";
         if (r.have.gps != (t < 14s)) return r.have.gps ? "GPS still present" : "GPS absent too soon";
         return "";
       }},
      {"a slow group lasts 30 s at most",
       {{"192.168.4.2", 5000, 12s, 0s, 25s, gpsFix}, {"192.168.4.2", 5000, 500ms, 0s, 60s, linkUp}},
       60s,
       [](base::Duration t, const Telemetry& r) -> std::string {
         if (r.have.gps != (t < 54s)) return r.have.gps ? "GPS still present" : "GPS absent too soon";
         return "";
       }},
      {"every group goes with the link, and a new flight does not bring them back",
       {{"192.168.4.2", 5000, 4s, 0s, 10s, gpsFix},
        {"192.168.4.2", 5000, 500ms, 0s, 10s, linkUp},
        {"192.168.4.2", 5000, 500ms, 30s, 40s, linkUp}},
       40s,
       [](base::Duration t, const Telemetry& r) -> std::string {
         // The link's last frame before the pause came at 9.5 s.
         // The link's first frames after it come at 30 s and 30.5 s.
         if (((t >= 500ms && t < 12500ms) || t >= 30500ms) && !r.online) return "offline";
         if (t >= 12500ms && t < 30500ms && r.online) return "online";
         if (r.have.gps != (r.online && t < 30s)) return r.have.gps ? "GPS present" : "GPS absent";
         if (r.have.link != r.online) return "link group present while offline";
         return "";
       }},
      {"each datagram from a new port",
       {{"192.168.4.2", 40000, 100ms, 0s, 4s, real, true}},
       4s,
       [](base::Duration t, const Telemetry& r) -> std::string {
         if (t >= 200ms && !(r.online && r.voltageV == 16.8)) return "not shown";
         if (t >= 200ms && base::hostOf(r.source) != "192.168.4.2") return "source " + r.source;
         return "";
       }},
      {"two radios on one address sending at once: the first port stays",
       {{"192.168.4.2", 5000, 100ms, 0s, 5s, real}, {"192.168.4.2", 5001, 100ms, 50ms, 5s, other}},
       5s,
       [a](base::Duration t, const Telemetry& r) -> std::string {
         if (t >= 250ms && !(r.online && r.voltageV == 16.8 && r.source == a))
           return fmt::format("shows {} V from {}", r.voltageV, r.source);
         return "";
       },
       "telemetry: ignoring the frames from " + a2 + " — following " + a + " until it falls silent"},
      {"a forwarder on another address while a radio is followed",
       {{"192.168.4.2", 5000, 100ms, 0s, 3s, real}, {"192.168.4.3", 40000, 100ms, 50ms, 2s, other, true}},
       3s,
       [a](base::Duration t, const Telemetry& r) -> std::string {
         if (t >= 250ms && !(r.online && r.voltageV == 16.8 && r.source == a))
           return fmt::format("shows {} V from {}", r.voltageV, r.source);
         return "";
       },
       "telemetry: ignoring the frames from 192.168.4.3:"},
      {"the followed radio sends only impossible frames: the other takes over",
       {{"192.168.4.2", 5000, 100ms, 0s, 2s, real},
        {"192.168.4.2", 5000, 100ms, 2s, 10s, impossible},
        {"192.168.4.3", 5000, 100ms, 50ms, 10s, other}},
       10s,
       [a](base::Duration t, const Telemetry& r) -> std::string {
         if (r.voltageV > 200) return "an impossible voltage shows";
         if (t >= 250ms && t < 2s && !(r.online && r.voltageV == 16.8 && r.source == a)) return "the first radio not shown";
         // Its last accepted frame came at 1.9 s.
         if (t >= 1900ms + 4s && !(r.online && r.voltageV == 12.0 && r.source == "192.168.4.3:5000"))
           return fmt::format("no hand-over: {} V from {}", r.voltageV, r.source);
         return "";
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    base::CapturedLog log;
    Clocked c(log.logger());
    Monitor& m = *c.m;
    std::vector<int> sent(k.streams.size(), 0);
    for (milliseconds t{0}; t <= k.length; t += 10ms) {
      for (size_t i = 0; i < k.streams.size(); i++) {
        const Stream& s = k.streams[i];
        if (t < s.from || t >= s.until || (t - s.from) % s.every != 0s) continue;
        int port = s.newPort ? s.port + sent[i] : s.port;
        sent[i]++;
        feed(m, s.datagram, s.host + ":" + std::to_string(port));
      }
      if (t % 250ms == 0s) {
        std::string wrong = k.expect(t, m.Snapshot());
        ASSERT_EQ(wrong, "") << "at " << secs(t);
      }
      c.clock.advance(10ms);
    }
    if (!k.loggedOnce.empty()) {
      const auto lines = log.lines();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(k.loggedOnce) != std::string::npos; }),
                1)
          << k.loggedOnce;
    }
  }
}

TEST(Monitor, SuppressionHidesAndForgetsGroups) {
  base::FakeClock clock;
  Monitor::Options o;
  o.clock = &clock;
  Monitor m(o);
  for (int i = 0; i < 2; i++) feed(m, cat({gps(10000000, 20000000, 36, 100, 1010, 7), battery(150, 10, 100, 90)}));
  m.Suppress(Have{.gps = true});
  EXPECT_EQ(m.Suppressed(), Have{.gps = true});
  clock.advance(10s);
  feed(m, gps(30000000, 40000000, 72, 200, 1020, 9));
  Telemetry t = m.Snapshot();
  EXPECT_FALSE(t.online) << "a suppressed frame is no sign of life";
  feed(m, battery(140, 10, 100, 80));
  EXPECT_FALSE(m.Snapshot().online) << "the run has one datagram";
  feed(m, battery(140, 10, 100, 80));
  t = m.Snapshot();
  EXPECT_TRUE(t.online);
  EXPECT_FALSE(t.hasGps);
  EXPECT_FALSE(t.have.gps);
  EXPECT_EQ(t.lat, 0);
  EXPECT_EQ(t.sats, 0);
  EXPECT_EQ(t.batteryPct, 80);
  // Ending suppression does not bring the old values back.
  m.Suppress(Have{});
  t = m.Snapshot();
  EXPECT_FALSE(t.have.gps);
  EXPECT_EQ(t.lat, 0);
  feed(m, gps(30000000, 40000000, 72, 200, 1020, 9));
  EXPECT_DOUBLE_EQ(m.Snapshot().lat, 3.0);

  // A group hidden while the link stays up starts its rhythm afresh once
  // shown again: the time it was hidden is no interval of its own.
  m.Suppress(Have{.gps = true});
  for (int i = 0; i < 20; i++) {
    clock.advance(500ms);
    feed(m, battery(140, 10, 100, 80));
  }
  m.Suppress(Have{});
  feed(m, gps(30000000, 40000000, 72, 200, 1020, 9));
  clock.advance(500ms);
  feed(m, cat({gps(30000000, 40000000, 72, 200, 1020, 9), battery(140, 10, 100, 80)}));
  for (int i = 1; i <= 6; i++) {
    clock.advance(500ms);
    feed(m, battery(140, 10, 100, 80));
    t = m.Snapshot();
    ASSERT_TRUE(t.online);
    EXPECT_EQ(t.have.gps, i < 6) << i * 500 << " ms after the last GPS frame";
  }
}

TEST(Telemetry, JsonKeysInOrderWithShortestNumbers) {
  Telemetry t;
  t.voltageV = 16.0;
  t.baroVarioMs = 0.68;
  t.pitchDeg = -0.0;
  t.flightMode = "<ACRO>";
  t.have.link = true;
  nlohmann::ordered_json j = t;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  std::vector<std::string> want = {"online", "source", "ageMs", "updated", "voltageV", "currentA", "usedMAh",
                                   "batteryPct", "hasGps", "lat", "lon", "altM", "groundMs", "headingDeg", "sats",
                                   "baroAltM", "baroVarioMs", "pitchDeg", "rollDeg", "yawDeg", "flightMode",
                                   "uplinkRssiDbm", "uplinkLq", "uplinkSnr", "downlinkRssiDbm", "downlinkLq",
                                   "txPowerMw", "have"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["voltageV"].dump(), "16");
  EXPECT_EQ(j["baroVarioMs"].dump(), "0.68");
  EXPECT_EQ(j["pitchDeg"].dump(), "0");
  EXPECT_EQ(j["have"].dump(),
            R"({"battery":false,"gps":false,"baro":false,"attitude":false,"mode":false,"link":true})");
}

TEST(Telemetry, Rfc3339LocalWithZoneOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // 2026-07-01 10:20:30.123456 UTC is 12:20:30 in summer time.
  base::WallTime t = base::WallTime(std::chrono::seconds(1782901230)) + std::chrono::microseconds(123456);
  EXPECT_EQ(telemetry::rfc3339Local(t), "2026-07-01T12:20:30+02:00");
  EXPECT_EQ(telemetry::rfc3339Local(t, 3), "2026-07-01T12:20:30.123+02:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(telemetry::rfc3339Local(t, 3), "2026-07-01T10:20:30.123Z");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

namespace {

struct Sender {
  int fd;
  explicit Sender() : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Sender() { ::close(fd); }
  // address is where its datagrams come from, once it has sent one.
  std::string address() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  void send(int port, const Bytes& b) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(b.size()));
  }
};

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

}  // namespace

TEST(Listener, DatagramsOnLoopbackReachTheSnapshot) {
  base::CapturedLog log;
  Monitor m;
  ASSERT_TRUE(telemetry::Listen(m, "127.0.0.1:0", log.logger()).ok());
  EXPECT_TRUE(log.contains("telemetry: listening for ELRS CRSF on UDP 127.0.0.1:0"));
  ASSERT_GT(m.Port(), 0);
  Sender s;
  for (int i = 0; i < 2; i++) s.send(m.Port(), cat({battery(152, 33, 420, 64), msp(attitude(-500, 0, 0))}));
  ASSERT_TRUE(eventually([&] { return m.Snapshot().have.attitude; }));
  Telemetry t = m.Snapshot();
  EXPECT_TRUE(t.online);
  EXPECT_DOUBLE_EQ(t.voltageV, 15.2);
  EXPECT_EQ(t.usedMAh, 420);
  EXPECT_NEAR(t.pitchDeg, 2.86, 0.01);

  // A second monitor on the same port cannot bind, and says so.
  Monitor other;
  std::string addr = "127.0.0.1:" + std::to_string(m.Port());
  EXPECT_FALSE(telemetry::Listen(other, addr, log.logger()).ok());
  EXPECT_TRUE(log.contains("telemetry: UDP " + addr + " bind failed: "));
}

TEST(Listener, EveryAddressFormReceivesIPv4) {
  Monitor m;
  ASSERT_TRUE(m.Run(":0").ok());
  Sender s;
  s.send(m.Port(), battery(99, 0, 0, 1));
  s.send(m.Port(), battery(99, 0, 0, 1));
  EXPECT_TRUE(eventually([&] { return m.Snapshot().have.battery; }));
  // The dual-stack socket names an IPv4 sender as IPv4.
  EXPECT_EQ(m.Snapshot().source, s.address());
}

// A forwarder that opens a socket per datagram: each comes from a new port
// of one address, and they are one radio.
TEST(Listener, ASocketPerDatagramIsOneRadio) {
  Monitor m;
  ASSERT_TRUE(m.Run(":0").ok());
  std::string lastFrom;
  for (int i = 0; i < 2; i++) {
    Sender s;
    s.send(m.Port(), battery(99, 0, 0, 1));
    lastFrom = s.address();
  }
  EXPECT_TRUE(eventually([&] { return m.Snapshot().have.battery; })) << "awaited the battery group";
  EXPECT_EQ(m.Snapshot().source, lastFrom);
}

TEST(Listener, ReceiveErrorReopensTheSocketAndLogsOnce) {
  base::CapturedLog log;
  std::atomic<int> failures{3};
  Monitor::Options o;
  o.logf = log.logger();
  o.backoff = 10ms;
  o.backoffMax = 40ms;
  o.recvFn = [&](int fd, void* buf, size_t len, sockaddr_storage* from) -> ssize_t {
    if (failures.load() > 0) {
      failures--;
      errno = EBADF;
      return -1;
    }
    socklen_t flen = sizeof *from;
    return ::recvfrom(fd, buf, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &flen);
  };
  Monitor m(o);
  ASSERT_TRUE(m.Run("127.0.0.1:0").ok());
  int port = m.Port();
  Sender s;
  // Each failed receive drops the socket; keep sending until frames get
  // through the reopened one, on the same port.
  ASSERT_TRUE(eventually([&] {
    s.send(port, battery(123, 0, 0, 1));
    return m.Snapshot().have.battery;
  }));
  EXPECT_EQ(m.Port(), port);
  EXPECT_DOUBLE_EQ(m.Snapshot().voltageV, 12.3);
  int failedLines = 0, againLines = 0;
  for (const auto& l : log.lines()) {
    if (l.find("receive failed: Bad file descriptor — reopening the socket") != std::string::npos) failedLines++;
    if (l.find("telemetry: listening for ELRS CRSF on UDP 127.0.0.1:0 again") != std::string::npos) againLines++;
  }
  EXPECT_EQ(failedLines, 1);
  EXPECT_EQ(againLines, 1);
}

TEST(DevFaults, AnswersAndLogLines) {
  base::CapturedLog log;
  Monitor m;
  for (int i = 0; i < 2; i++) feed(m, cat({gps(10000000, 20000000, 36, 100, 1010, 7), battery(150, 10, 100, 90)}));

  auto get = telemetry::devFaults(m, "GET", "", log.logger());
  EXPECT_EQ(get.status, 200);
  ASSERT_TRUE(get.json);
  EXPECT_EQ(get.value["suppress"]["gps"], false);
  EXPECT_EQ(get.value["telemetry"]["sats"], 7);

  auto post = telemetry::devFaults(m, "POST", R"({"Suppress":{"GPS":true}})", log.logger());
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.value["suppress"]["gps"], true);
  EXPECT_EQ(post.value["telemetry"]["hasGps"], false);
  EXPECT_EQ(post.value["telemetry"]["batteryPct"], 90);
  EXPECT_TRUE(log.contains(
      "telemetry fault injection ACTIVE: suppressing {Battery:false GPS:true Baro:false Attitude:false Mode:false "
      "Link:false} — telemetry is now DELIBERATELY WRONG; a restart clears it"));

  struct Refused {
    std::string method, body;
    int status;
    std::string text;
  };
  for (const auto& r : std::vector<Refused>{
           {"POST", R"({"suppress":{"gps":true},"extra":1})", 400, "bad request body: json: unknown field \"extra\""},
           {"POST", R"({"suppress":{"wind":true}})", 400, "bad request body: json: unknown field \"wind\""},
           {"POST", R"({"suppress":{"gps":"yes"}})", 400, "bad request body: json: cannot unmarshal string"},
           {"POST", R"({"suppress":{}} {})", 400, "bad request body: more than one JSON value"},
           {"POST", R"({"suppress":null})", 400,
            R"(body must contain "suppress", e.g. {"suppress":{"attitude":true}})"},
           {"POST", "{}", 400, R"(body must contain "suppress", e.g. {"suppress":{"attitude":true}})"},
           {"POST", std::string(5000, ' ') + "{}", 400, "bad request body: "},
           {"DELETE", "", 405, "method not allowed"},
       }) {
    SCOPED_TRACE(r.method + " " + r.body);
    auto a = telemetry::devFaults(m, r.method, r.body, log.logger());
    EXPECT_EQ(a.status, r.status);
    EXPECT_FALSE(a.json);
    EXPECT_EQ(a.text.rfind(r.text, 0), 0u) << a.text;
    if (r.status == 405) {
      EXPECT_EQ(a.allow, "GET, POST");
    }
  }
  EXPECT_EQ(m.Suppressed(), Have{.gps = true}) << "refused requests change nothing";

  auto clear = telemetry::devFaults(m, "POST", R"({"suppress":{}})", log.logger());
  EXPECT_EQ(clear.status, 200);
  EXPECT_EQ(m.Suppressed(), Have{});
  EXPECT_TRUE(log.contains("telemetry fault injection cleared: all groups reporting normally again"));
  EXPECT_EQ(telemetry::devFaultsAnnounce("/api/dev/telemetry-faults"),
            "telemetry fault injection: available at /api/dev/telemetry-faults (development build, loopback + "
            "automation credential only)");
}

// A stray sender of random bytes on the telemetry port does not make a
// lost link look alive, although its noise holds frames whose 8-bit check
// matches by chance.
TEST(Listener, NoiseOnThePortKeepsTheLinkOffline) {
  std::mt19937 rng(50);
  std::vector<Bytes> noise;
  int checked = 0;  // frames in the noise that pass the 8-bit check
  for (int n = 0; n < 400; n++) {
    Bytes d(1024);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    for (size_t i = 0; i + 1 < d.size(); i++) {
      bool sync = d[i] == 0xC8 || d[i] == 0xEA || d[i] == 0xEC || d[i] == 0xEE;
      size_t len = d[i + 1];
      if (sync && len >= 2 && len <= 62 && i + len + 2 <= d.size() && refCrc(&d[i + 2], len - 1) == d[i + len + 1])
        ++checked;
    }
    noise.push_back(std::move(d));
  }
  ASSERT_GT(checked, 0) << "the noise holds no frame that passes the check: it shows nothing";

  Monitor direct;
  for (const auto& d : noise) feed(direct, d);
  EXPECT_FALSE(direct.Snapshot().online);
  EXPECT_TRUE(direct.Snapshot().updated.empty());

  // Through the socket: a real frame last, so that once it is in, every
  // datagram before it has been read; the noise filled no group.
  Monitor m;
  ASSERT_TRUE(m.Run("127.0.0.1:0").ok());
  Sender s;
  // Fifty datagrams fit the socket's receive buffer, so none is lost.
  for (size_t i = 0; i < 50; i++) s.send(m.Port(), noise[i]);
  for (int i = 0; i < 2; i++) s.send(m.Port(), frame(0x21, {'A', 'C', 'R', 'O', 0}));
  ASSERT_TRUE(eventually([&] { return m.Snapshot().have.mode; })) << "the closing frame never arrived";
  Telemetry t = m.Snapshot();
  EXPECT_FALSE(t.have.battery);
  EXPECT_FALSE(t.have.gps);
  EXPECT_FALSE(t.have.link);
  EXPECT_FALSE(t.have.attitude);
  EXPECT_FALSE(t.have.baro);
}
