// Tests of dravel-capture's pieces, driven as functions: the duml.bin loader,
// the liveview demultiplexer and its hold-back, the identification scan and
// file, the control dump, the ep0 event handler and the reader loop.
#define DRAVEL_CAPTURE_NO_MAIN 1
#pragma GCC diagnostic ignored "-Wunused-function"
#include "dravel-capture.cpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Drives dravel-capture's functions directly: the source is included with its main left out, and
// its globals and hook pointers are set per test. Helpers build the byte layouts the code parses:
// liveview frames, length-prefixed duml.bin records, identification replies and 12-byte ep0
// events. The Demux wrapper collects the demultiplexer's callbacks, and the fixtures point ep0,
// the gadget paths and the read, sleep and clock hooks at test objects, then put the real ones
// back in TearDown. TempDir makes a fresh directory with mkdtemp, removes it and everything in it
// on destruction, and its operator/ joins a name onto it.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/dravel-capture-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the file's bytes in binary mode, so no newline translation changes what the test
  // compares.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& b) {
  // Opening with std::ofstream truncates, so each call replaces the whole file; the tests rely on
  // this when they reuse one path.
  std::ofstream out(path, std::ios::binary);
  out.write((const char*)b.data(), (std::streamsize)b.size());
}

Bytes frame(char kind, const Bytes& payload) {
  // Header is eight bytes: the 0x55 0xCC marker, the kind byte, 'W', the payload length
  // little-endian in two bytes, then 0xAB 0xCD. A 300-byte payload gives length bytes 0x2C 0x01.
  // Sizes above 65535 would lose their upper bits, so callers keep payloads within 16 bits.
  Bytes f = {0x55, 0xCC, (uint8_t)kind, 'W', (uint8_t)(payload.size() & 0xFF), (uint8_t)(payload.size() >> 8), 0xAB,
             0xCD};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  // Appends the parts in order; an empty part adds nothing.
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n must not exceed b.size(); the tests use it to cut a buffer short by a byte or more.
Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + (long)n); }

Bytes filler(size_t n, uint8_t seed) {
  // Never contains 00 00 01, so never a start code, nor 0x55.
  Bytes b(n);
  // Every byte is 0x80 to 0xBF, so it can never be 0x00, 0x01 or 0x55; for example i=1 with seed 3
  // gives 0x8A.
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(0x80 | ((i * 7 + seed) & 0x3F));
  return b;
}

// A demultiplexer whose video and control payloads are collected.
struct Demux {
  // Owned by this wrapper: set up by demux_init in the constructor and released by demux_free in
  // the destructor.
  demux_state st;
  Bytes video;
  std::vector<size_t> videoWrites;  // size of each write
  // One entry per control payload, so the tests can check where payloads begin and end, not only
  // their bytes.
  std::vector<Bytes> ctrl;

  Demux() {
    demux_init(&st);
    // Captureless lambdas convert to plain function pointers; the context pointer is this object,
    // so a Demux must stay where it was built.
    st.video_cb = [](void* ctx, const uint8_t* p, size_t n) {
      auto* d = (Demux*)ctx;
      d->video.insert(d->video.end(), p, p + n);
      d->videoWrites.push_back(n);
    };
    st.video_ctx = this;
    st.ctrl_cb = [](void* ctx, const uint8_t* p, size_t n) { ((Demux*)ctx)->ctrl.emplace_back(p, p + n); };
    st.ctrl_ctx = this;
  }
  ~Demux() { demux_free(&st); }
  void feed(const Bytes& b) { demux_feed(&st, b.data(), b.size()); }
  // Bytes taken in but not yet parsed: everything between the parse start and the fill point of
  // the demultiplexer's buffer.
  size_t held() const { return st.fill - st.start; }
};

// ---------------------------------------------------------------------------
// duml.bin

Bytes record(const Bytes& f) {
  // A duml.bin record is a two-byte little-endian length followed by that many frame bytes.
  Bytes r = {(uint8_t)(f.size() & 0xFF), (uint8_t)(f.size() >> 8)};
  r.insert(r.end(), f.begin(), f.end());
  return r;
}

// Keepalive indices are the frames whose exact contents occur more than once, each listed at its
// first position. In "A B A C B A", A (index 0) and B (index 1) repeat and C does not, giving {0,
// 1}. A and A2 share a prefix but differ in length, so only A2 counts. A zero length stops the
// load after the two As, and a record that claims 10 bytes but has 2 is dropped.
TEST(Duml, LoadsFramesAndPicksRepeatedContentsAsKeepalive) {
  TempDir dir;
  const Bytes A = {1, 2, 3}, B = {4, 5}, C = {1, 2, 3, 4}, A2 = {1, 2};  // A2 shares A's first bytes
  struct Case {
    const char* name;
    Bytes file;
    int frames;
    std::vector<int> keep;
  } cases[] = {
      {"A B A C B A", cat({record(A), record(B), record(A), record(C), record(B), record(A)}), 6, {0, 1}},
      {"prefix is not the same content", cat({record(A), record(A2), record(C), record(A2)}), 4, {1}},
      {"zero length ends the load", cat({record(A), record(A), Bytes{0, 0}, record(B), record(B)}), 2, {0}},
      {"truncated last record is dropped", cat({record(B), record(C), Bytes{10, 0, 1, 2}}), 2, {}},
      {"empty file", {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "duml.bin", c.file);
    // The loader's log lines go to stderr, so they are captured to check the frame and keepalive
    // counts it prints.
    testing::internal::CaptureStderr();
    load_duml((dir / "duml.bin").c_str());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n_frames, c.frames);
    EXPECT_EQ(std::vector<int>(keepalive, keepalive + n_keepalive), c.keep);
    EXPECT_NE(log.find("[ctrl] loaded " + std::to_string(c.frames) + " DUML frames (" +
                       std::to_string(c.keep.size()) + " keepalive)\n"),
              std::string::npos);
    // The warning must appear exactly when no frame was loaded.
    EXPECT_EQ(log.find("WARNING: no DUML frames loaded") != std::string::npos, c.frames == 0);
  }
  // Frame contents as stored, in file order.
  writeFile(dir / "duml.bin", cat({record(A), record(B), record(A)}));
  testing::internal::CaptureStderr();
  load_duml((dir / "duml.bin").c_str());
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(n_frames, 3);
  EXPECT_EQ(Bytes(frame_buf[1], frame_buf[1] + frame_len[1]), B);
}

TEST(Duml, StopsAt512FramesAndSurvivesAMissingFile) {
  TempDir dir;
  Bytes file;
  // Each record holds i as two bytes, so all 600 contents differ and no keepalive can be chosen;
  // the load must stop at 512.
  for (int i = 0; i < 600; i++) file = cat({file, record({(uint8_t)(i & 0xFF), (uint8_t)(i >> 8)})});
  writeFile(dir / "duml.bin", file);
  testing::internal::CaptureStderr();
  load_duml((dir / "duml.bin").c_str());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(n_frames, 512);
  EXPECT_EQ(n_keepalive, 0);

  testing::internal::CaptureStderr();
  // A missing file must leave n_frames at zero, not at the 512 from the load before, and log the
  // strerror text.
  load_duml((dir / "missing.bin").c_str());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n_frames, 0);
  EXPECT_NE(log.find("[ctrl] open duml.bin: No such file or directory\n"), std::string::npos);
  EXPECT_NE(log.find("[main] WARNING: no DUML frames loaded — stream may not start\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Demultiplexer

const Bytes kSps = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1E};

TEST(Demux, ParsesFramesAcrossReadsAndResynchronises) {
  // kSps is a four-byte start code and NAL header 0x67, whose low five bits give type 7, a
  // sequence parameter set.
  Bytes sps = cat({kSps, filler(20, 1)});
  Bytes v1 = filler(100, 2), c1 = filler(30, 3);
  {
    SCOPED_TRACE("header split after 5 bytes");
    Demux d;
    Bytes f = frame('J', sps);
    // Five bytes are less than the eight-byte header, so nothing is emitted and all five stay
    // held.
    d.feed(Bytes(f.begin(), f.begin() + 5));
    EXPECT_EQ(d.st.video_frames, 0u);
    EXPECT_EQ(d.held(), 5u);
    d.feed(Bytes(f.begin() + 5, f.end()));
    EXPECT_EQ(d.video, sps);
    EXPECT_EQ(d.held(), 0u);
    EXPECT_EQ(d.st.desyncs, 0u);
  }
  {
    SCOPED_TRACE("three garbage bytes before a frame");
    Demux d;
    // The three leading bytes count as one resynchronisation, after which both frames are parsed
    // normally.
    d.feed(cat({Bytes{1, 2, 3}, frame('J', sps), frame('I', c1)}));
    EXPECT_EQ(d.st.desyncs, 1u);
    EXPECT_EQ(d.video, sps);
    ASSERT_EQ(d.ctrl.size(), 1u);
    EXPECT_EQ(d.ctrl[0], c1);
    EXPECT_EQ(d.st.ctrl, 1u);
  }
  {
    SCOPED_TRACE("garbage only, no marker");
    Demux d;
    // filler holds no 0x55, so no marker can start anywhere and the demultiplexer keeps none of
    // the 5000 bytes.
    d.feed(filler(5000, 9));
    EXPECT_EQ(d.st.desyncs, 1u);
    EXPECT_EQ(d.held(), 0u);
  }
  {
    SCOPED_TRACE("a marker cut at the end of a garbage read");
    Demux d;
    Bytes f = frame('J', sps);
    // The read ends with 55 CC 'J'. Those three bytes may begin a frame, so they are held rather
    // than dropped with the garbage, and the next read completes the frame without a second
    // desync.
    d.feed(cat({filler(50, 4), Bytes(f.begin(), f.begin() + 3)}));
    EXPECT_EQ(d.st.desyncs, 1u);
    EXPECT_EQ(d.held(), 3u);
    d.feed(Bytes(f.begin() + 3, f.end()));
    EXPECT_EQ(d.video, sps);
    EXPECT_EQ(d.st.desyncs, 1u);
  }
  {
    SCOPED_TRACE("counters");
    Demux d;
    d.feed(cat({frame('J', v1), frame('J', sps), frame('I', c1), frame('J', v1)}));
    EXPECT_EQ(d.st.video_frames, 3u);
    // video_bytes sums payload sizes: 2 × 100 + 28 = 228 bytes here.
    EXPECT_EQ(d.st.video_bytes, 2 * v1.size() + sps.size());
    EXPECT_EQ(d.st.ctrl, 1u);
  }
}

TEST(Demux, AFullReadNeverCutsAHeldPartialFrame) {
  // A largest frame held up to its last byte, then a full 256 KiB read that
  // completes it: nothing may be dropped to make room.
  Demux d;
  // 65535 is the largest payload a 16-bit length allows, so f is 65543 bytes and all but its last
  // byte is held.
  Bytes big = cat({kSps, filler(65535 - kSps.size(), 5)});
  Bytes f = frame('J', big);
  d.feed(Bytes(f.begin(), f.end() - 1));
  EXPECT_EQ(d.held(), f.size() - 1);
  Bytes rest = {f.back()};
  Bytes more;
  while (more.size() + 1 + 40008 <= kReadSize) more = cat({more, frame('J', filler(40000, 6))});
  rest = cat({rest, more, filler(kReadSize - 1 - more.size(), 7)});
  ASSERT_EQ(rest.size(), kReadSize);
  d.feed(rest);
  EXPECT_EQ(d.st.desyncs, 1u);  // only the trailing filler
  // One frame is the completed large one; the rest are the 40000-byte frames.
  EXPECT_EQ(d.st.video_frames, 1 + more.size() / 40008);
  EXPECT_EQ(Bytes(d.video.begin(), d.video.begin() + (long)big.size()), big);
}

// Random frames and garbage fed in random chunk sizes give the same payloads
// as the stream fed whole.
TEST(Demux, AnyChunkingGivesTheSamePayloads) {
  // A fixed seed makes the stream and the chunk sizes the same on every run.
  std::mt19937 rng(42);
  Bytes stream, wantVideo;
  std::vector<Bytes> wantCtrl;
  size_t garbageRuns = 0;
  for (int i = 0; i < 300; i++) {
    // Roughly one iteration in ten adds a garbage run and two in ten a control frame; every
    // iteration then adds a video frame.
    int kind = (int)(rng() % 10);
    if (kind == 0) {
      Bytes g(1 + rng() % 40);
      // Bytes 0x56 to 0x95 never equal 0x55, so garbage can never look like the start of a marker.
      for (auto& b : g) b = (uint8_t)(0x56 + rng() % 0x40);  // never 0x55
      stream = cat({stream, g});
      garbageRuns++;
    } else if (kind < 3) {
      Bytes c(rng() % 200);
      for (auto& b : c) b = (uint8_t)rng();
      stream = cat({stream, frame('I', c)});
      wantCtrl.push_back(c);
    }
    // The first video payload is the SPS, so the hold-back starts at once and all later video is
    // written. Every 17th payload may reach 65535 bytes; the others stay under 3000.
    Bytes v = i == 0 ? kSps : Bytes(rng() % (i % 17 == 0 ? 65536 : 3000));
    if (i) for (auto& b : v) b = (uint8_t)rng();
    stream = cat({stream, frame('J', v)});
    wantVideo = cat({wantVideo, v});
  }
  // The stream must be more than twice kParseCap long, so feeding it passes more data through the
  // demultiplexer than its parse buffer holds.
  ASSERT_GT(stream.size(), 2 * kParseCap);
  for (size_t maxChunk : {size_t(1), size_t(7), size_t(4096), size_t(70000), size_t(kReadSize)}) {
    SCOPED_TRACE(maxChunk);
    Demux d;
    for (size_t off = 0; off < stream.size();) {
      // Every case except kReadSize uses random sizes from 1 to maxChunk, drawn from the same
      // generator after the stream was built.
      size_t n = std::min(stream.size() - off, maxChunk == kReadSize ? maxChunk : 1 + rng() % maxChunk);
      d.feed(Bytes(stream.begin() + (long)off, stream.begin() + (long)(off + n)));
      off += n;
    }
    EXPECT_TRUE(d.video == wantVideo);
    EXPECT_TRUE(d.ctrl == wantCtrl);
    // Each garbage run is one resynchronisation, or two when a read ends in
    // it (tiny reads may cut a run more often).
    EXPECT_GE(d.st.desyncs, garbageRuns);
    // Reads of one or seven bytes can split a garbage run many times, so the upper bound is
    // checked only for larger reads.
    if (maxChunk >= 4096) {
      EXPECT_LE(d.st.desyncs, 2 * garbageRuns);
    }
  }
}

// Video is held back until the first start code followed by a NAL header of type 7; the first
// write begins at that start code. In the first case, 00 00 01 41 is type 1, so nothing starts
// until payload 4, whose first 30 bytes are dropped. 0x27 is also type 7. A start code can span
// payloads: 00 00 ending payload 0 plus 00 01 67 makes a six-byte first write that includes the
// held zeros.
TEST(HoldBack, WritesFromTheFirstSequenceParameterSet) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    size_t spsPayload;  // the payload that completes the SPS start
    Bytes wantFirstWrite;
  } cases[] = {
      {"four-byte start code in the fifth payload",
       {filler(100, 1), filler(100, 2), cat({filler(10, 3), Bytes{0, 0, 1, 0x41}, filler(10, 4)}), filler(100, 5),
        cat({filler(30, 6), kSps, filler(40, 7)}), filler(50, 8), filler(60, 9)},
       4, cat({kSps, filler(40, 7)})},
      {"three-byte start code after a non-zero byte",
       {filler(100, 1), cat({filler(9, 2), Bytes{0x12, 0, 0, 1, 0x27, 0x64}}), filler(10, 3)},
       1, Bytes{0, 0, 1, 0x27, 0x64}},
      {"start code split across payloads", {cat({filler(20, 1), Bytes{0, 0}}), Bytes{0, 1, 0x67, 0x11}}, 1,
       Bytes{0, 0, 0, 1, 0x67, 0x11}},
      {"NAL header in the next payload", {cat({filler(20, 1), Bytes{0, 0, 1}}), Bytes{0x67, 0x11}}, 1,
       Bytes{0, 0, 1, 0x67, 0x11}},
      {"at the very start", {cat({kSps, filler(5, 1)}), filler(7, 2)}, 0, cat({kSps, filler(5, 1)})},
      // An empty payload before anything is held (found by fuzzing: it
      // copied from nowhere into no buffer).
      {"after an empty payload", {Bytes{}, cat({kSps, filler(5, 1)})}, 1, cat({kSps, filler(5, 1)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Demux d;
    Bytes want = c.wantFirstWrite;
    for (size_t i = 0; i < c.payloads.size(); i++) {
      d.feed(frame('J', c.payloads[i]));
      // started must turn on exactly at the payload that completes the SPS start, not before.
      EXPECT_EQ(d.st.started, i >= c.spsPayload);
      // Payloads after the starting one pass through whole.
      if (i > c.spsPayload) want = cat({want, c.payloads[i]});
    }
    ASSERT_FALSE(d.videoWrites.empty());
    EXPECT_EQ(d.videoWrites[0], c.wantFirstWrite.size());
    EXPECT_FALSE(d.st.started_without_sps);
    EXPECT_EQ(d.video, want);
    // Once writing has started, the held buffer is released.
    EXPECT_EQ(d.st.held, nullptr);
  }
}

// With no SPS, payloads are held until one would take the total past kHoldLimit; that payload
// starts writing alone and the held ones are not written. With a 16 MiB limit, 279 payloads of
// 60000 bytes (16740000 bytes) fit and the 280th crosses it.
TEST(HoldBack, WithoutSpsWithin16MiBStartsAtThePayloadThatCrossesTheBound) {
  Demux d;
  Bytes p = filler(60000, 3);
  size_t n = 0;
  while ((n + 1) * p.size() <= kHoldLimit) {
    d.feed(frame('J', p));
    n++;
  }
  EXPECT_FALSE(d.st.started);
  EXPECT_TRUE(d.video.empty());
  Bytes crossing = filler(60000, 4);
  d.feed(frame('J', crossing));
  EXPECT_TRUE(d.st.started);
  EXPECT_TRUE(d.st.started_without_sps);
  EXPECT_EQ(d.video, crossing);
  EXPECT_EQ(d.st.held, nullptr);
  // A later SPS changes nothing: payloads pass unchanged.
  d.feed(frame('J', kSps));
  EXPECT_EQ(d.video, cat({crossing, kSps}));
}

// ---------------------------------------------------------------------------
// Identification

Bytes reply(uint8_t sub, const std::string& id, Bytes version = {1, 2, 3, 4}, Bytes loader = {5, 6, 7, 8},
            size_t len = 40) {
  // Builds a reply: 0x55, then a 10-bit length with its low 8 bits in byte 1 and top 2 bits in
  // byte 2 beside the 0x04 flag, subdevice in byte 4, 0x80 in byte 8, a 16-byte zero-padded id at
  // 13, version at 29 and loader at 33. For len 300 the length bytes are 0x2C and 0x05. len must
  // be at least 37 to hold the fields.
  Bytes r(len, 0xEE);
  r[0] = 0x55;
  r[1] = (uint8_t)(len & 0xFF);
  r[2] = (uint8_t)(0x04 | ((len >> 8) & 0x03));
  r[4] = sub;
  r[8] = 0x80;
  r[9] = 0x00;
  r[10] = 0x01;
  r[11] = 0x00;
  for (size_t i = 0; i < 16; i++) r[13 + i] = i < id.size() ? (uint8_t)id[i] : 0;
  std::copy(version.begin(), version.end(), r.begin() + 29);
  std::copy(loader.begin(), loader.end(), r.begin() + 33);
  return r;
}

// The cases set the scan's rules. The first reply for a subdevice wins. An id must begin with a
// non-zero byte and contain only bytes below 0x7F. A length field of 38 is refused while 40 and
// 300 are taken. A reply must end inside its payload, and at most four units are kept.
TEST(Ident, PicksVersionRepliesOutOfControlPayloads) {
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<std::string> want;  // "subdevice:id"
  } cases[] = {
      {"two replies in one payload", cat({filler(5, 1), reply(0x0A, "GOGGLES"), filler(3, 2), reply(0x02, "AIR")}),
       {"10:GOGGLES", "2:AIR"}},
      {"same subdevice twice: the first counts", cat({reply(3, "FIRST", {9, 9, 9, 9}), reply(3, "SECOND")}),
       {"3:FIRST"}},
      {"id of 16 characters without a zero", reply(4, "ABCDEFGHIJKLMNOP"), {"4:ABCDEFGHIJKLMNOP"}},
      {"id beginning with a zero byte", reply(5, ""), {}},
      {"id with a byte of 0x7F", reply(5, "AB\x7F"), {}},
      {"id with a byte above 0x7F", reply(5, "AB\xC3\xA9"), {}},
      {"length field 38", reply(6, "SHORT", {1, 2, 3, 4}, {5, 6, 7, 8}, 38), {}},
      {"reply ending past the payload", head(reply(7, "CUT"), 39), {}},
      {"longer reply with bytes after the fields", reply(8, "LONG", {1, 2, 3, 4}, {5, 6, 7, 8}, 300), {"8:LONG"}},
      {"five units: the fifth is not added",
       cat({reply(1, "U1"), reply(2, "U2"), reply(3, "U3"), reply(4, "U4"), reply(5, "U5")}),
       {"1:U1", "2:U2", "3:U3", "4:U4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Demux d;
    d.feed(frame('I', c.payload));
    std::vector<std::string> got;
    // ident[i].id is used as a C string; the 16-character case shows an id that fills the whole
    // field still reads back in full.
    for (int i = 0; i < d.st.n_ident; i++)
      got.push_back(std::to_string(d.st.ident[i].subdevice) + ":" + d.st.ident[i].id);
    EXPECT_EQ(got, c.want);
  }
  {
    SCOPED_TRACE("reply bit 7 of byte 8 clear");
    Bytes r = reply(9, "X");
    // Clearing bit 7 of byte 8 turns the same bytes into a non-reply, which the scan must ignore.
    r[8] = 0x00;
    Demux d;
    d.feed(frame('I', r));
    EXPECT_EQ(d.st.n_ident, 0);
  }
}

TEST(Ident, WritesTheFileWholeAndLogsEachUnit) {
  TempDir dir;
  std::string path = dir / "goggles.json";
  Demux d;
  // The id holds a quote and a backslash to check JSON escaping in the file against the raw text
  // in the log.
  d.feed(frame('I', cat({reply(0x0A, "GOG\"GLES\\", {0x01, 0x02, 0x03, 0x04}, {0xAA, 0xBB, 0xCC, 0xDD}),
                         reply(0xF1, "AIR UNIT", {0, 0, 0, 0}, {0x10, 0x20, 0x30, 0x40})})));
  testing::internal::CaptureStderr();
  ident_report(&d.st, path.c_str());
  std::string log = testing::internal::GetCapturedStderr();
  // In the file, ids are JSON-escaped, subdevices are decimal and version and loader are eight
  // lowercase hex digits.
  EXPECT_EQ(readFile(path),
            "{\"equipment\":[{\"subdevice\":10,\"id\":\"GOG\\\"GLES\\\\\",\"version\":\"01020304\",\"loader\":"
            "\"aabbccdd\"},{\"subdevice\":241,\"id\":\"AIR UNIT\",\"version\":\"00000000\",\"loader\":\"10203040\"}]}"
            "\n");
  // The file is written to path.tmp first; no .tmp may remain once it is complete.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // In the log, subdevices are two-digit hex and ids are printed unescaped.
  EXPECT_EQ(log,
            "[ident] subdevice 0x0a reports \"GOG\"GLES\\\" ver=01020304 ldr=aabbccdd\n"
            "[ident] subdevice 0xf1 reports \"AIR UNIT\" ver=00000000 ldr=10203040\n");

  // Without a path only the log lines happen; an unwritable place is logged.
  testing::internal::CaptureStderr();
  ident_report(&d.st, nullptr);
  // A missing directory makes the open of the .tmp file fail; that failure is logged and the call
  // returns.
  ident_report(&d.st, (dir / "missing/goggles.json").c_str());
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ident] open " + (dir / "missing/goggles.json.tmp") + ": No such file or directory\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Control dump

TEST(Dump, OneLinePerControlPayloadInAPrivateFile) {
  TempDir dir;
  std::string path = dir / "duml.log";
  // open_dump takes its path from DRAVEL_DUML_DUMP.
  setenv("DRAVEL_DUML_DUMP", path.c_str(), 1);
  testing::internal::CaptureStderr();
  FILE* f = open_dump();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(log, "[read] DUML control dump ON -> " + path + "\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The dump file is created with mode 0600, readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Demux d;
  // dump_cb replaces the collecting callback, so control payloads go only to the file.
  d.st.ctrl_cb = dump_cb;
  d.st.ctrl_ctx = f;
  // The empty payload must produce no line; the other two give one line each.
  d.feed(cat({frame('I', {0x00, 0xAB, 0x7F}), frame('I', {}), frame('I', Bytes(300, 0x5A))}));
  std::string text = readFile(path);
  // Each line is seconds with three decimals, the payload length, then the payload in lowercase
  // hex.
  std::regex line(R"(\d+\.\d{3} (\d+) ([0-9a-f]*)\n)");
  std::vector<std::string> got;
  for (std::sregex_iterator it(text.begin(), text.end(), line), e; it != e; ++it)
    got.push_back((*it)[1].str() + " " + (*it)[2].str().substr(0, 8));
  EXPECT_EQ(got, (std::vector<std::string>{"3 00ab7f", "300 5a5a5a5a"}));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  fclose(f);

  setenv("DRAVEL_DUML_DUMP", "", 1);
  // An empty variable means no dump, so no file is opened.
  EXPECT_EQ(open_dump(), nullptr);
  setenv("DRAVEL_DUML_DUMP", (dir / "no/such/dir").c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_dump(), nullptr);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[read] WARNING: cannot open " + (dir / "no/such/dir") +
                     " for the DUML dump: No such file or directory — capture continues\n"),
            std::string::npos);
  // Removed so later tests do not open a dump.
  unsetenv("DRAVEL_DUML_DUMP");
}

// ---------------------------------------------------------------------------
// ep0 events

Bytes event(uint8_t type, uint8_t reqType = 0, uint8_t req = 0, uint16_t value = 0, uint16_t index = 0,
            uint16_t length = 0) {
  // Lays out an ep0 event as 12 bytes: the 8-byte setup packet with wValue, wIndex and wLength
  // little-endian, then the event type and three zero bytes, as functionfs delivers events.
  return {reqType, req, (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)index, (uint8_t)(index >> 8),
          (uint8_t)length, (uint8_t)(length >> 8), type, 0, 0, 0};
}

// ep0 is one end of a Unix socket pair and host is the other, so the test reads what the handler
// sends and writes what it should read.
struct Ep0Fixture : testing::Test {
  TempDir dir;
  int host = -1;  // the other end of ep0
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ep0 = sv[0];
    host = sv[1];
    fs::create_directories(dir.path / "ffs");
    fs::create_directories(dir.path / "gadget");
    writeFile(dir / "gadget/UDC", {'u', 'd', 'c', '0'});
    // g_ffs, g_gadget and g_outpath keep raw pointers, so the strings are static to outlive SetUp;
    // their values change with each test's directory.
    static std::string ffs, gadget, out;
    ffs = dir / "ffs";
    gadget = dir / "gadget";
    out = dir / "out.h264";
    g_ffs = ffs.c_str();
    g_gadget = gadget.c_str();
    g_outpath = out.c_str();
  }
  void TearDown() override {
    close(ep0);
    close(host);
    // Reset so no later test writes to a closed descriptor.
    ep0 = -1;
  }
  void handle(const Bytes& events) { handle_ep0_events(events.data(), events.size()); }
};

TEST_F(Ep0Fixture, SetupAnswersEveryRequestAndLogsIt) {
  testing::internal::CaptureStderr();
  // To the host, longer than the scratch buffer: 4096 zero bytes.
  handle(event(EV_SETUP, 0xC0, 0x33, 0x1234, 0x0002, 8000));
  Bytes got(8192);
  size_t n = 0;
  while (n < 4096) {
    ssize_t r = read(host, got.data() + n, got.size() - n);
    ASSERT_GT(r, 0);
    n += (size_t)r;
  }
  EXPECT_EQ(n, 4096u);
  EXPECT_EQ(std::count(got.begin(), got.begin() + 4096, 0), 4096);
  // From the host: the data stage is read and dropped, nothing more.
  Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFF};
  ASSERT_EQ(write(host, data.data(), data.size()), (ssize_t)data.size());
  // 0x40 is a request from the host with 10 data bytes; the handler must read exactly those,
  // leaving the 0xFF as the only unread byte.
  handle(event(EV_SETUP, 0x40, 0x01, 0, 0, 10));
  uint8_t left = 0;
  ASSERT_EQ(read(ep0, &left, 1), 1);
  EXPECT_EQ(left, 0xFF);
  // Zero-length requests go through without waiting.
  handle(cat({event(EV_SETUP, 0x80, 6, 0x0100, 0, 0), event(EV_SETUP, 0x00, 9, 1, 0, 0), event(EV_SUSPEND),
              event(EV_RESUME), event(EV_BIND), event(42)}));
  std::string log = testing::internal::GetCapturedStderr();
  // Each SETUP logs two lines: the event name, then the five setup fields.
  EXPECT_EQ(log,
            "[ep0] SETUP\n[ep0] SETUP type=0xc0 req=0x33 val=0x1234 idx=0x0002 len=8000\n"
            "[ep0] SETUP\n[ep0] SETUP type=0x40 req=0x01 val=0x0000 idx=0x0000 len=10\n"
            "[ep0] SETUP\n[ep0] SETUP type=0x80 req=0x06 val=0x0100 idx=0x0000 len=0\n"
            "[ep0] SETUP\n[ep0] SETUP type=0x00 req=0x09 val=0x0001 idx=0x0000 len=0\n"
            "[ep0] SUSPEND\n[ep0] RESUME\n[ep0] BIND\n[ep0] ?\n");
  // A partial event at the end of a read is not looked at.
  testing::internal::CaptureStderr();
  // Eleven bytes are less than one 12-byte event, so the handler must ignore them and log nothing.
  handle(head(event(EV_DISABLE), 11));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Ep0Fixture, SessionEndUnbindsAndExitsAtOnce) {
  for (uint8_t type : {(uint8_t)EV_DISABLE, (uint8_t)EV_UNBIND}) {
    std::string name = event_name(type);
    // EXPECT_EXIT runs the call in a child process. The child must exit at the session end without
    // looking at the SETUP behind it, and the log must end at the exit line.
    EXPECT_EXIT(handle(cat({event(EV_SUSPEND), event(type), event(EV_SETUP, 0xC0, 0, 0, 0, 64)})),
                testing::ExitedWithCode(0),
                "\\[ep0\\] SUSPEND\n\\[ep0\\] " + name + "\n\\[main\\] session ended \\(" + name +
                    "\\) — exiting for clean restart\n$");
    // The binding is cleared with a line feed.
    EXPECT_EQ(readFile(dir / "gadget/UDC"), "\n");
    writeFile(dir / "gadget/UDC", {'u', 'd', 'c', '0'});
  }
  // Nothing was answered for the SETUP behind the session end.
  struct pollfd p = {host, POLLIN, 0};
  // A zero poll result shows the host end has nothing to read: no answer was sent.
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(Ep0Fixture, EnableWaitsForBothEndpointsAndClosesWhatOpened) {
  // Only ep1 exists, as a FIFO, so the first endpoint open can succeed while ep2's fails.
  mkfifo((dir / "ffs/ep1").c_str(), 0600);
  int before = dup(0);
  // before is the lowest free descriptor before the call; after the call the same number must be
  // free again.
  close(before);
  testing::internal::CaptureStderr();
  handle(event(EV_ENABLE));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(threads_started);
  EXPECT_NE(log.find("[main] opened " + (dir / "ffs/ep1")), std::string::npos);
  EXPECT_NE(log.find("[main] open " + (dir / "ffs/ep2") + ": No such file or directory\n"), std::string::npos);
  EXPECT_NE(log.find("[main] endpoint open failed\n"), std::string::npos);
  // The ep1 descriptor that did open must be closed and reset to -1 when the second open fails.
  EXPECT_EQ(ep1, -1);
  int after = dup(0);  // the lowest free descriptor: nothing leaked
  close(after);
  EXPECT_EQ(after, before);
  // No output file may be created when the endpoints did not open.
  EXPECT_FALSE(fs::exists(dir / "out.h264"));
}

TEST(Udc, BindClearsThenWritesTheControllerName) {
  TempDir dir;
  static std::string gadget;
  gadget = dir.path.string();
  g_gadget = gadget.c_str();
  g_udc = "fe980000.usb";
  // A stale value longer than the new name checks that the file is truncated, not overwritten in
  // place.
  writeFile(dir / "UDC", Bytes(40, 'x'));  // a longer stale value
  testing::internal::CaptureStderr();
  EXPECT_EQ(bind_udc(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[main] bound gadget to UDC fe980000.usb\n");
  EXPECT_EQ(readFile(dir / "UDC"), "fe980000.usb");
  // write_udc with no controller name leaves a single line feed, which clears the binding.
  write_udc();
  EXPECT_EQ(readFile(dir / "UDC"), "\n");

  fs::remove(dir / "UDC");
  testing::internal::CaptureStderr();
  // A missing UDC file makes the bind fail with -1; the file must not be created.
  EXPECT_EQ(bind_udc(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[main] open UDC: No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir / "UDC"));
}

// ---------------------------------------------------------------------------
// Reader loop

// Scripted endpoint reads: each entry is data, or an error number (as a
// negative length), or empty for a zero-byte read. After the script the
// loop is stopped.
std::deque<std::pair<int, Bytes>> g_script;
// Seconds returned by the clock hook; tests move it forward to cross the 15-second mark.
double g_fakeNow = 0;
// Count of sleep-hook calls.
int g_sleeps = 0;

ssize_t scriptedRead(int, void* buf, size_t cap) {
  // When the script is used up, the loop is stopped and the read fails with EINTR, so reader_run
  // returns rather than waiting.
  if (g_script.empty()) {
    running = 0;
    errno = EINTR;
    return -1;
  }
  auto [err, data] = g_script.front();
  g_script.pop_front();
  if (err) {
    errno = err;
    return -1;
  }
  // Data longer than cap is cut to cap; the rest of that entry is lost.
  size_t n = std::min(cap, data.size());
  if (n > 0) memcpy(buf, data.data(), n);  // an empty read has no data pointer
  return (ssize_t)n;
}

struct ReaderFixture : testing::Test {
  reader_loop r;
  void SetUp() override {
    g_script.clear();
    g_fakeNow = 0;
    g_sleeps = 0;
    g_read_ep = scriptedRead;
    // A captureless lambda fits the function-pointer hook; it only counts calls, so the loop never
    // really sleeps.
    g_sleep_ms = [](int) { g_sleeps++; };
    g_mono_now = [] { return g_fakeNow; };
    running = 1;
    demux_init(&r.st);
    r.st.video_cb = [](void*, const uint8_t*, size_t) {};
    // Start time is fake time 0, so the advice clock runs from zero.
    r.t0 = g_mono_now();
    // No identification file is written by these tests.
    g_identpath = nullptr;
  }
  void TearDown() override {
    demux_free(&r.st);
    // Restores the real read, sleep and clock so other tests see the process's normal behaviour.
    g_read_ep = ::read;
    g_sleep_ms = sleep_ms_real;
    g_mono_now = mono_now_real;
    running = 1;
  }
  void script(int n, int err) {
    for (int i = 0; i < n; i++) g_script.push_back({err, {}});
  }
};

// ESHUTDOWN and ECONNRESET both count toward the limit; a data read resets the count, and
// zero-byte reads and EIO neither reset nor add to it. Here 200 in a row do not exit, the frame
// resets the count, then 150 + 50 reach 200 again. Had EIO or the zero reads counted, the total
// would pass 200.
TEST_F(ReaderFixture, EndpointDownEndsTheProcessOnlyAfter200InARow) {
  script(200, ESHUTDOWN);
  g_script.push_back({0, frame('I', {1, 2, 3})});
  script(150, ECONNRESET);
  script(3, 0);      // zero-byte reads do not reset the count
  script(2, EIO);    // nor do other errors
  script(50, ESHUTDOWN);
  testing::internal::CaptureStderr();
  reader_run(&r);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.down, 200);
  EXPECT_EQ(r.st.ctrl, 1u);
  EXPECT_EQ(log.find("endpoint down"), std::string::npos);
  EXPECT_NE(log.find("[read] ep2 err: Input/output error\n"), std::string::npos);

  g_script.clear();
  running = 1;
  r.down = 0;
  // 201 errors in a row must exit before the frame that follows them is read.
  script(201, ECONNRESET);
  g_script.push_back({0, frame('I', {1})});
  EXPECT_EXIT(reader_run(&r), testing::ExitedWithCode(0), "^\\[read\\] endpoint down; exiting\n$");
}

TEST_F(ReaderFixture, AdviceOnceAfter15SecondsWithoutPicture) {
  // Zero-byte reads for 16 s: one advice line, with the suffix.
  for (int i = 0; i < 40; i++) g_script.push_back({0, {}});
  testing::internal::CaptureStderr();
  g_fakeNow = 15.0;
  // At exactly 15 seconds no advice is given yet.
  reader_step(&r);
  EXPECT_FALSE(r.advised);
  g_fakeNow = 16.0;
  // From 16 seconds on, the advice appears once across the remaining zero-byte reads.
  reader_run(&r);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "[read] no picture 15s after the goggles connected. The goggles did not respond as expected. Common "
            "causes, most likely first: \"Share Liveview to Mobile Device via Wi-Fi\" is switched on in the goggles "
            "(it disables the USB connection); the goggles are showing Real View or the Album; another phone or "
            "tablet is already receiving the liveview; or this is a goggles firmware we have not tested. No "
            "equipment identified itself, so the control link may not have come up at all.\n");
}

TEST_F(ReaderFixture, AdviceWithoutSuffixOnceEquipmentSpoke) {
  running = 1;
  // An identification reply arrives before the advice time, so the advice must drop its "No
  // equipment" suffix.
  g_script.push_back({0, frame('I', reply(1, "GOGGLES"))});
  g_script.push_back({0, frame('J', filler(10, 1))});
  testing::internal::CaptureStderr();
  reader_step(&r);
  g_fakeNow = 20.0;
  // At 20 seconds with no SPS yet, the advice is logged.
  reader_step(&r);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ident] subdevice 0x01 reports \"GOGGLES\""), std::string::npos);
  EXPECT_NE(log.find("we have not tested.\n"), std::string::npos);
  EXPECT_EQ(log.find("No equipment"), std::string::npos);
}

TEST_F(ReaderFixture, NoAdviceOnceThePictureStarted) {
  // The SPS starts the picture and logs one line; after that no advice is given even at 100
  // seconds.
  g_script.push_back({0, frame('J', kSps)});
  g_script.push_back({0, frame('J', filler(10, 1))});
  testing::internal::CaptureStderr();
  reader_step(&r);
  g_fakeNow = 100.0;
  reader_run(&r);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[read] clean H.264 started (first SPS reached)\n");
}

TEST(Sink, WritesEverythingAndExitsWhenTheReaderIsGone) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // sink writes to out_fd and adds the bytes written to total_written, so both are set first.
  out_fd = p[1];
  total_written = 0;
  Bytes data = filler(1000, 1);
  sink(nullptr, data.data(), data.size());
  EXPECT_EQ(total_written.load(), 1000u);
  Bytes got(2000);
  EXPECT_EQ(read(p[0], got.data(), got.size()), 1000);
  close(p[0]);
  // With SIGPIPE ignored, a write to the closed pipe fails with EPIPE rather than killing the
  // process, and sink must log that and exit with code 0.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EXIT(sink(nullptr, data.data(), data.size()), testing::ExitedWithCode(0),
              "^\\[sink\\] output closed \\(Broken pipe\\); exiting so systemd republishes\n$");
  close(p[1]);
  out_fd = -1;
}

}  // namespace
