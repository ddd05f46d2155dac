// The header reader against ffprobe over ffmpeg-made recordings of every
// kind the device keeps (whole, fragmented, fragmented and cut short), and
// against hand-made box layouts with broken sizes.
#include "mp4duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>

#include "base/process.h"
#include "clipbundle.h"
#include "mp4boxes_testing.h"
#include "testsupport.h"

using control::mp4Duration;
using control::testing::TempRoot;
using control::testing::writeText;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// probed is ffprobe's answer as the service reads it (nullopt when it has
// none).
std::optional<double> probed(const fs::path& p) {
  auto info = control::ffprobeVideoWithin(p, 60s);
  if (!info) return std::nullopt;
  return info->DurationMs / 1000;
}

void encode(const fs::path& out, std::vector<std::string> args) {
  base::RunSpec run;
  run.argv = {"ffmpeg", "-y", "-loglevel", "error"};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.argv.push_back(out.string());
  auto r = base::runProgram(run);
  ASSERT_TRUE(r && r->success()) << "ffmpeg could not make " << out << ": " << (r ? r->err : r.error().message());
}

using control::testing::TopBox;
using control::testing::topBoxes;

// What the header reader must do with a file: answer as ffprobe does, give
// no answer, or either (an answer it gives must be ffprobe's).
enum class Expect { Answer, None, Either };

std::string u32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string u64(uint64_t v) { return u32(uint32_t(v >> 32)) + u32(uint32_t(v)); }

// withoutIndex keeps a fragmented file's boxes but its fragment index.
std::string withoutIndex(const std::string& data) {
  std::string out;
  for (const auto& b : topBoxes(data))
    if (b.type != "mfra") out += data.substr(b.offset, b.size);
  return out;
}

// dropFragments leaves out the first n fragments (moof and its mdat), so
// every track starts late and at its own time; keepIndex keeps the index
// (now pointing at the wrong places).
std::string dropFragments(const std::string& data, size_t n, bool keepIndex) {
  std::string out;
  size_t moofs = 0;
  bool dropping = false;
  for (const auto& b : topBoxes(data)) {
    if (b.type == "moof") dropping = moofs++ < n;
    if (b.type == "mfra") dropping = !keepIndex;
    if ((b.type == "moof" || b.type == "mdat" || b.type == "mfra") && dropping) continue;
    out += data.substr(b.offset, b.size);
  }
  return out;
}

std::vector<TopBox> withoutIndexBoxes(const std::string& data) {
  std::vector<TopBox> out;
  for (const auto& b : topBoxes(data))
    if (b.type != "mfra") out.push_back(b);
  return out;
}

// emptyBoxesBeforeFragments puts n empty "free" boxes between the movie
// box and the first fragment (fragments address their data from their own
// start, so they still read).
std::string emptyBoxesBeforeFragments(const std::string& data, size_t n) {
  std::string out;
  for (const auto& b : withoutIndexBoxes(data)) {
    if (b.type == "moof" && n > 0) {
      std::string one = u32(8) + "free";
      out.reserve(data.size() + n * one.size());
      for (; n > 0; n--) out += one;
    }
    out += data.substr(b.offset, b.size);
  }
  return out;
}

// withMovieDuration gives a whole file (index at the end) a version 1 movie
// header with the given duration.
std::string withMovieDuration(const std::string& data, uint64_t duration) {
  auto boxes = topBoxes(data);
  const TopBox& moov = boxes.back();
  EXPECT_EQ(moov.type, "moov");
  std::string body = data.substr(moov.offset + 8, moov.size - 8);
  size_t at = body.find("mvhd");
  EXPECT_NE(at, std::string::npos);
  // mvhd version 0: size, type, version and flags, two times, time scale,
  // duration, 80 bytes more.
  std::string timescale = body.substr(at + 4 + 12, 4);
  std::string rest = body.substr(at + 4 + 20, 80);
  std::string v1 = u32(120) + "mvhd" + u32(1u << 24) + u64(0) + u64(0) + timescale + u64(duration) + rest;
  body.replace(at - 4, 108, v1);
  return data.substr(0, moov.offset) + u32(uint32_t(8 + body.size())) + "moov" + body;
}

TEST(Mp4Duration, SameAsFfprobeOnEveryRecordingKind) {
  TempRoot dir;
  const std::vector<std::string> src = {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30000/1001", "-t", "3.7"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = src;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "15", "-pix_fmt", "yuv420p"};
  auto h264 = [&](std::vector<std::string> more) {
    auto a = with(x264);
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Kind {
    const char* name;
    std::vector<std::string> args;
  } kinds[] = {
      {"plain", h264({})},
      {"faststart", h264({"-movflags", "+faststart"})},
      {"bframes", with({"-c:v", "libx264", "-preset", "medium", "-bf", "2", "-g", "15", "-pix_fmt", "yuv420p"})},
      {"fragmented", h264({"-movflags", "frag_keyframe+empty_moov+default_base_moof"})},
      {"fragmented-bframes", with({"-c:v", "libx264", "-preset", "medium", "-bf", "2", "-g", "15", "-pix_fmt",
                                   "yuv420p", "-movflags", "frag_keyframe+empty_moov+default_base_moof"})},
      {"fragmented-short-parts", h264({"-movflags", "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "200000"})},
      {"fragmented-first-in-moov", h264({"-movflags", "frag_keyframe"})},
      {"fragmented-with-sound", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i", "sine", "-t",
                                  "3.7", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                                  "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov+default_base_moof"}},
      // Video with a B-frame delay beside sound that ends first: the video
      // starts two frames late, and ends so.
      {"fragmented-bframes-with-sound",
       {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-f", "lavfi", "-i", "sine=duration=3.7", "-t", "3.7",
        "-c:v", "libx264", "-preset", "medium", "-bf", "2", "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "aac",
        "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-use_editlist", "1"}},
      {"fragmented-first-in-moov-bframes-with-sound",
       {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-f", "lavfi", "-i", "sine=duration=3.7", "-t", "3.7",
        "-c:v", "libx264", "-preset", "medium", "-bf", "2", "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "aac",
        "-movflags", "frag_keyframe"}},
      {"plain-with-sound", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i", "sine", "-t",
                            "3.7", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a",
                            "aac"}},
  };
  // Each file, and whether its header must answer (otherwise ffprobe is
  // asked, so any answer the header does give must be ffprobe's).
  std::vector<std::pair<fs::path, Expect>> files;
  for (const auto& k : kinds) {
    fs::path p = dir.path / (std::string(k.name) + ".mp4");
    encode(p, k.args);
    files.emplace_back(p, Expect::Answer);
  }
  auto add = [&](const std::string& name, const std::string& data, Expect e) {
    fs::path p = dir.path / (name + ".mp4");
    writeText(p, data);
    files.emplace_back(p, e);
  };
  // Fragmented files as the media server writes them (no index at the
  // end), whose tracks start late and each at its own time, and one whose
  // index no longer fits its fragments.
  for (const char* kind : {"fragmented", "fragmented-with-sound", "fragmented-bframes-with-sound",
                           "fragmented-short-parts", "fragmented-first-in-moov-bframes-with-sound"}) {
    std::string data = fileBytes(dir.path / (std::string(kind) + ".mp4"));
    ASSERT_FALSE(topBoxes(data).empty());
    EXPECT_EQ(topBoxes(data).back().type, "mfra") << kind << " has no fragment index to test with";
    add(std::string(kind) + "-without-index", withoutIndex(data), Expect::Answer);
    add(std::string(kind) + "-late-start", dropFragments(data, 2, false), Expect::Answer);
    add(std::string(kind) + "-stale-index", dropFragments(data, 2, true), Expect::Either);
  }
  {
    std::string frag = fileBytes(dir.path / "fragmented-with-sound.mp4");
    // A few thousand empty boxes are still a recording; more boxes than a
    // recording can hold are not.
    add("empty-boxes-few", emptyBoxesBeforeFragments(frag, 5000), Expect::Answer);
    add("empty-boxes-flood", emptyBoxesBeforeFragments(frag, control::kMaxTopBoxes + 10), Expect::None);
    std::string plain = fileBytes(dir.path / "plain.mp4");
    add("header-says-2^64-1", withMovieDuration(plain, UINT64_MAX), Expect::None);
    add("header-says-eight-days", withMovieDuration(plain, 8ull * 24 * 3600 * 1000), Expect::None);
    add("header-says-six-days", withMovieDuration(plain, 6ull * 24 * 3600 * 1000), Expect::Answer);
  }
  // The finaliser's rewrite of a fragmented recording.
  fs::path finalised = dir.path / "finalised.mp4";
  encode(finalised, {"-i", (dir.path / "fragmented.mp4").string(), "-c", "copy", "-movflags", "+faststart", "-f", "mp4"});
  files.emplace_back(finalised, Expect::Answer);

  // Fragmented recordings cut short by a power loss, at every kind of place:
  // inside the last media data, inside the last fragment header, right
  // after a fragment header, in the middle, and before the first fragment.
  for (const char* kind : {"fragmented", "fragmented-bframes", "fragmented-short-parts"}) {
    std::string data = fileBytes(dir.path / (std::string(kind) + ".mp4"));
    auto boxes = topBoxes(data);
    std::vector<const TopBox*> moofs;
    for (const auto& b : boxes)
      if (b.type == "moof") moofs.push_back(&b);
    ASSERT_GE(moofs.size(), 3u) << kind;
    const TopBox& last = *moofs.back();
    const TopBox& middle = *moofs[moofs.size() / 2];
    // A cut inside a fragment header is left to ffprobe, which takes the
    // fragment or refuses the whole file depending on where it falls.
    struct Cut {
      const char* where;
      uint64_t at;
      bool headerAnswers;
    } cuts[] = {
        {"mid-last-mdat", last.offset + last.size + 8 + 100, true},
        {"after-last-moof", last.offset + last.size, true},
        {"mid-file", middle.offset + middle.size + 1000, true},
        {"in-last-moof-header", last.offset + 4, true},
        {"mid-last-moof", last.offset + last.size / 2, false},
        {"near-end-of-last-moof", last.offset + last.size - 4, false},
        {"after-moof-box-header", last.offset + 8, false},
        {"in-first-moof", moofs.front()->offset + 20, false},
        {"after-moov", moofs.front()->offset, false},
    };
    for (const auto& c : cuts) {
      fs::path p = dir.path / (std::string(kind) + "-cut-" + c.where + ".mp4");
      writeText(p, data.substr(0, c.at));
      files.emplace_back(p, c.headerAnswers ? Expect::Answer : Expect::Either);
    }
  }
  // A whole recording cut short keeps its index at the front.
  std::string fast = fileBytes(dir.path / "faststart.mp4");
  writeText(dir.path / "faststart-cut.mp4", fast.substr(0, fast.size() / 2));
  files.emplace_back(dir.path / "faststart-cut.mp4", Expect::Answer);

  for (const auto& [p, expect] : files) {
    SCOPED_TRACE(p.filename().string());
    auto got = mp4Duration(p);
    if (expect == Expect::Answer) {
      EXPECT_TRUE(got) << "the header reader has no answer";
    }
    if (expect == Expect::None) {
      EXPECT_FALSE(got) << "the header reader says " << *got;
      continue;
    }
    if (!got) continue;
    auto want = probed(p);
    ASSERT_TRUE(want) << "ffprobe has no duration, the header reader says " << *got;
    // ffprobe rounds each stream's start and end to microseconds apart.
    EXPECT_NEAR(*got, *want, 2e-6);
  }
}

// A long fragmented recording with many fragments: with its index only the
// start and the end are read; without it, never more than two reads per
// fragment, and little of the media data.
TEST(Mp4Duration, ReadsHeadersAndTheLastFragmentOnly) {
  TempRoot dir;
  fs::path indexed = dir.path / "indexed.mp4";
  encode(indexed, {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "60", "-c:v", "libx264", "-preset",
                   "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-movflags",
                   "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "100000"});
  std::string data = fileBytes(indexed);
  size_t fragments = 0;
  for (const auto& b : topBoxes(data)) fragments += b.type == "moof";
  ASSERT_GE(fragments, 500u);
  fs::path bare = dir.path / "bare.mp4";
  writeText(bare, withoutIndex(data));

  auto want = probed(indexed);
  ASSERT_TRUE(want);
  control::Mp4Reads withIndex, without;
  auto a = mp4Duration(indexed, &withIndex);
  auto b = mp4Duration(bare, &without);
  ASSERT_TRUE(a && b);
  EXPECT_NEAR(*a, *want, 2e-6);
  EXPECT_NEAR(*b, *want, 2e-6);
  EXPECT_LE(withIndex.reads, 12u) << "the index should lead straight to the last fragment";
  EXPECT_LE(withIndex.bytes, 64u * 1024);
  EXPECT_LE(without.reads, 2 * fragments + 12) << "more than two reads per fragment";
  EXPECT_LT(without.bytes, data.size() / 4) << "the media data was read";
}

// Box writers for hand-made files.
std::string box(const std::string& type, const std::string& body) { return u32(uint32_t(8 + body.size())) + type + body; }
std::string full(const std::string& type, int version, uint32_t flags, const std::string& body) {
  return box(type, u32((uint32_t(version) << 24) | flags) + body);
}
std::string mvhd(uint32_t timescale, uint32_t duration) {
  return full("mvhd", 0, 0, u32(0) + u32(0) + u32(timescale) + u32(duration) + std::string(80, '\0'));
}
std::string trak(uint32_t id, uint32_t timescale, const char* handler = "vide") {
  return box("trak", full("tkhd", 0, 3, u32(0) + u32(0) + u32(id) + std::string(68, '\0')) +
                         box("mdia", full("mdhd", 0, 0, u32(0) + u32(0) + u32(timescale) + u32(0) + u32(0)) +
                                         full("hdlr", 0, 0, u32(0) + handler + std::string(13, '\0'))));
}
std::string trex(uint32_t id, uint32_t defaultDuration) {
  return full("trex", 0, 0, u32(id) + u32(1) + u32(defaultDuration) + u32(0) + u32(0));
}
// A fragment of count samples; tfhdDuration 0 leaves the default to trex;
// perSample gives each sample its own duration in the run.
std::string moof(uint32_t id, uint64_t tfdt, uint32_t count, uint32_t tfhdDuration, uint32_t perSample = 0) {
  std::string tfhd = tfhdDuration ? full("tfhd", 0, 0x020008, u32(id) + u32(tfhdDuration)) : full("tfhd", 0, 0x020000, u32(id));
  std::string samples;
  for (uint32_t i = 0; perSample && i < count; i++) samples += u32(perSample) + u32(100);
  std::string trun = full("trun", 0, perSample ? 0x301 : 0x1, u32(count) + u32(0) + samples);
  return box("moof", full("mfhd", 0, 0, u32(1)) + box("traf", tfhd + full("tfdt", 1, 0, u64(tfdt)) + trun));
}

TEST(Mp4Duration, HandMadeLayoutsAndBrokenSizes) {
  const std::string ftyp = box("ftyp", "isom" + u32(512) + "isomiso2");
  const std::string plainMoov = box("moov", mvhd(1000, 2500) + trak(1, 90000));
  const std::string fragMoov =
      box("moov", mvhd(1000, 0) + trak(1, 90000) + box("mvex", trex(1, 3000)));
  const std::string mdat = box("mdat", std::string(64, 'v'));
  const std::string frag1 = moof(1, 0, 30, 0) + mdat;               // 30 x 3000 from trex
  const std::string frag2 = moof(1, 90000, 10, 1500) + mdat;        // ends at 105000
  const std::string frag3 = moof(1, 105000, 4, 0, 4500) + mdat;     // ends at 123000
  // A 64-bit size header on the movie box.
  std::string moov64 = u32(1) + "moov" + u64(16 + plainMoov.size() - 8) + plainMoov.substr(8);
  // A per-sample run claiming four thousand million entries.
  const std::string hugeRun =
      box("moof", full("mfhd", 0, 0, u32(1)) +
                      box("traf", full("tfhd", 0, 0x020000, u32(1)) + full("tfdt", 1, 0, u64(200000)) +
                                      full("trun", 0, 0x301, u32(0xffffffffu) + u32(0) + u32(4500) + u32(100))));
  std::string moovCutChild = plainMoov;
  moovCutChild.replace(8, 4, u32(4000));  // mvhd claims more than its parent holds

  struct Case {
    const char* name;
    std::string data;
    std::optional<double> want;
  } cases[] = {
      {"whole file", ftyp + plainMoov + mdat, 2.5},
      {"index after the media data", ftyp + mdat + plainMoov, 2.5},
      {"64-bit box size", ftyp + moov64 + mdat, 2.5},
      {"last box sized 0 runs to the end", ftyp + plainMoov + u32(0) + "mdat" + std::string(100, 'v'), 2.5},
      {"media data sized 0 hides the index after it", ftyp + u32(0) + "mdat" + std::string(100, 'v') + plainMoov,
       std::nullopt},
      {"64-bit media data size past the end", ftyp + u32(1) + "mdat" + u64(1ull << 40) + plainMoov, std::nullopt},
      {"fragments", ftyp + fragMoov + frag1 + frag2 + frag3, 123000.0 / 90000},
      {"fragment defaults from trex", ftyp + fragMoov + frag1, 1.0},
      {"last fragment box cut short", ftyp + fragMoov + frag1 + frag2 + frag3.substr(0, 40), std::nullopt},
      {"last box header cut short", ftyp + fragMoov + frag1 + frag2 + frag3.substr(0, 6), 105000.0 / 90000},
      {"last fragment's media data cut", ftyp + fragMoov + frag1 + frag2 + frag3.substr(0, frag3.size() - 20),
       123000.0 / 90000},
      {"run longer than its box", ftyp + fragMoov + frag1 + hugeRun + mdat, std::nullopt},
      {"fragmented index, no fragment", ftyp + fragMoov, std::nullopt},
      {"box smaller than its header", ftyp + u32(4) + "free" + plainMoov, std::nullopt},
      {"child past its parent", ftyp + moovCutChild + mdat, std::nullopt},
      {"index cut short", ftyp + plainMoov.substr(0, plainMoov.size() - 10), std::nullopt},
      {"no video track", ftyp + box("moov", mvhd(1000, 2500) + trak(1, 44100, "soun")), std::nullopt},
      {"time scale 0", ftyp + box("moov", mvhd(0, 2500) + trak(1, 90000)), std::nullopt},
      {"no duration", ftyp + box("moov", mvhd(1000, 0) + trak(1, 90000)), std::nullopt},
      {"not an MP4", "this is a text file, not a recording at all\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"half a header", std::string("\0\0", 2), std::nullopt},
  };
  TempRoot dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir.path / "x.mp4";
    writeText(p, c.data);
    auto got = mp4Duration(p);
    if (!c.want) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_NEAR(*got, *c.want, 1e-6);
    }
  }
  EXPECT_FALSE(mp4Duration(dir.path / "missing.mp4"));
  EXPECT_FALSE(mp4Duration(dir.path));
}

}  // namespace

namespace {

// fragmentedBare makes a fragmented recording of the given length as the
// media server writes it: no fragment index at the end.
std::string fragmentedBare(const fs::path& dir, const std::string& name, const std::string& seconds,
                           const std::string& size = "640x360") {
  fs::path made = dir / (name + "-indexed.mp4");
  encode(made, {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30", "-t", seconds, "-c:v", "libx264", "-preset",
                "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-movflags",
                "frag_keyframe+empty_moov+default_base_moof"});
  return withoutIndex(fileBytes(made));
}

// A fragmented recording without an index is read in the same few reads
// however long it is: its last fragment is found from the end.
TEST(Mp4Duration, WithoutIndexReadsAsLittleForAnHourAsForSeconds) {
  TempRoot dir;
  struct Length {
    const char* seconds;
    fs::path path;
    control::Mp4Reads reads;
    size_t fragments = 0;
  } lengths[] = {{"10", {}, {}}, {"60", {}, {}}};
  for (auto& l : lengths) {
    std::string data = fragmentedBare(dir.path, std::string("s") + l.seconds, l.seconds);
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& b : topBoxes(data)) l.fragments += b.type == "moof";
    l.path = dir.path / (std::string("bare-") + l.seconds + ".mp4");
    writeText(l.path, data);
    SCOPED_TRACE(l.path.filename().string());
    auto got = mp4Duration(l.path, &l.reads);
    ASSERT_TRUE(got) << "the header reader has no answer";
    auto want = probed(l.path);
    ASSERT_TRUE(want);
    EXPECT_NEAR(*got, *want, 2e-6);
    EXPECT_LE(l.reads.reads, 12u) << "the fragments were walked";
  }
  ASSERT_GE(lengths[1].fragments, 5 * lengths[0].fragments / 2) << "the long fixture has too few fragments";
  EXPECT_EQ(lengths[0].reads.reads, lengths[1].reads.reads) << "the reads grow with the recording's length";
}

// A feed at a high bitrate makes fragments of several MB: the last one is
// still found from the tail, in a few reads, with at most about one
// fragment's worth of bytes (a small piece when the fragments are alike);
// also when the first fragment is small beside the others.
TEST(Mp4Duration, WithoutIndexLargeFragmentsReadAboutOneFragment) {
  TempRoot dir;
  const std::string data = fragmentedBare(dir.path, "spread", "40", "160x90");
  ASSERT_FALSE(HasFatalFailure());
  size_t fragments = 0;
  for (const auto& b : topBoxes(data)) fragments += b.type == "moof";
  ASSERT_GE(fragments, 30u) << "too few fragments to tell a walk from a jump";
  struct Layout {
    uint32_t media, firstMedia;
  } layouts[] = {{1'000'000, 0}, {2'500'000, 0}, {5'000'000, 0}, {12'000'000, 0}, {12'000'000, 300'000}};
  for (const auto& l : layouts) {
    SCOPED_TRACE(std::to_string(l.media) + " bytes a fragment, the first " + std::to_string(l.firstMedia));
    fs::path p = dir.path / "spread.mp4";
    ASSERT_TRUE(control::testing::writeSpread(data, p, l.media, l.firstMedia));
    control::Mp4Reads reads;
    auto got = mp4Duration(p, &reads);
    ASSERT_TRUE(got) << "the header reader has no answer";
    auto want = probed(p);
    ASSERT_TRUE(want);
    EXPECT_NEAR(*got, *want, 2e-6);
    // A tail read in steps of a quarter from a small first fragment's size
    // takes more reads, still far fewer than a walk's two a fragment.
    EXPECT_LE(reads.reads, l.firstMedia ? fragments : 12u) << "the fragments were walked";
    EXPECT_LE(reads.bytes, uint64_t(l.media) * 5 / 4 + (256u << 10)) << "more than about one fragment's worth was read";
    // Fragments all alike: the last one starts where the first one's
    // length puts it, and only the piece around there is read.
    if (!l.firstMedia) {
      EXPECT_LE(reads.bytes, 320u << 10) << "the tail was read far from where the last fragment starts";
    }
  }
}

// Crafted tails after a real recording, each once slow to search:
// fragments nested in each other's media data ahead of many small boxes,
// the last of which reaches past the end (each fragment was chained through
// all of them and then refused: 1+1 MiB took seconds, 4+4 MiB minutes),
// and many fragment boxes sharing one long run of children. The work grows
// with the tail at most, up to the search's ceiling and a walk of the
// boxes.
TEST(Mp4Duration, CraftedTailTakesBoundedWork) {
  TempRoot dir;
  const std::string head = fragmentedBare(dir.path, "head", "2", "160x90");
  ASSERT_FALSE(HasFatalFailure());
  auto fragment = [](uint32_t dataOffset) {
    return box("moof", full("mfhd", 0, 0, u32(1)) +
                           box("traf", full("tfhd", 0, 0x020008, u32(1) + u32(3000)) + full("tfdt", 1, 0, u64(0)) +
                                           full("trun", 0, 0x201, u32(1) + u32(dataOffset) + u32(16))));
  };
  const size_t fragmentBytes = fragment(0).size();
  auto smallBoxes = [](size_t bytes) {
    std::string out;
    out.reserve(bytes);
    while (out.size() + 8 <= bytes) out += u32(8) + "free";
    return out;
  };
  // n bytes of fragments, each in the media data of the one before, then
  // n bytes of small boxes, the last one cut short.
  auto nested = [&](size_t n) {
    const size_t unit = fragmentBytes + 8 + 16, count = n / unit;
    const std::string one = fragment(uint32_t(fragmentBytes + 8));
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < count; i++)
      out += one + u32(uint32_t(count * unit - i * unit - fragmentBytes)) + "mdat" + std::string(16, 'v');
    return out + smallBoxes(n - 8) + u32(16) + "free";
  };
  // n bytes of fragment boxes, each its header and a box reaching to n
  // bytes of small boxes it shares with all the others; they all end at
  // one media data box.
  auto shared = [&](size_t n) {
    const size_t count = n / 32, to = count * 32 + n;
    std::string out;
    out.reserve(to + 24);
    for (size_t i = 0; i < count; i++) {
      const size_t at = i * 32;
      out += u32(uint32_t(to - at)) + "moof" + full("mfhd", 0, 0, u32(1)) + u32(uint32_t(count * 32 - at - 24)) + "skip";
    }
    return out + smallBoxes(n) + box("mdat", std::string(16, 'v'));
  };
  struct Crafted {
    const char* name;
    std::function<std::string(size_t)> tail;
  } crafted[] = {{"nested fragments", nested}, {"shared children", shared}};
  for (const auto& c : crafted) {
    for (size_t mib : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(mib) + "+" + std::to_string(mib) + " MiB");
      const std::string tail = c.tail(mib << 20);
      fs::path p = dir.path / "crafted.mp4";
      writeText(p, head + tail);
      control::Mp4Reads reads;
      (void)mp4Duration(p, &reads);
      EXPECT_LE(reads.steps, control::kMaxTailSteps + tail.size() / 4) << "the work grows faster than the tail";
    }
  }
}

// Tails that look like a last fragment but are not one: the answer stays
// ffprobe's (the boxes are walked).
TEST(Mp4Duration, TailThatOnlyLooksLikeTheLastFragment) {
  TempRoot dir;
  const std::string data = fragmentedBare(dir.path, "tail", "4");
  ASSERT_FALSE(HasFatalFailure());
  const auto boxes = topBoxes(data);
  ASSERT_GE(boxes.size(), 4u);
  const TopBox& lastMdat = boxes.back();
  const TopBox& lastMoof = boxes[boxes.size() - 2];
  ASSERT_EQ(lastMdat.type, "mdat");
  ASSERT_EQ(lastMoof.type, "moof");
  // A fragment a day from the start: taken for the last one, it would show.
  const std::string fake = moof(1, 90000ull * 24 * 3600, 30, 3000);
  const std::string fakeWithData = fake + box("mdat", std::string(16, 'v'));
  ASSERT_GT(lastMdat.size, 8 + 64 + fakeWithData.size()) << "the last fragment's media data is too small";
  auto overwrite = [&](uint64_t at, const std::string& with) {
    std::string out = data;
    out.replace(at, with.size(), with);
    return out;
  };
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"fragment box in the media data", overwrite(lastMdat.offset + 8 + 64, fake)},
      {"fragment and media data ending the media data", overwrite(data.size() - fakeWithData.size(), fakeWithData)},
      {"last media data cut short", data.substr(0, data.size() - 1000)},
      {"fragment box in media data cut short", overwrite(lastMdat.offset + 8 + 64, fake).substr(0, data.size() - 1000)},
      {"last fragment box cut short", data.substr(0, lastMoof.offset + lastMoof.size / 2)},
      {"garbage after the last fragment", data + "garbage!garbage!garbage!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir.path / "x.mp4";
    writeText(p, c.data);
    auto got = mp4Duration(p);
    auto want = probed(p);
    if (!got) {
      // Only a cut fragment box is left to ffprobe.
      EXPECT_STREQ(c.name, "last fragment box cut short") << "the header reader has no answer";
      continue;
    }
    ASSERT_TRUE(want) << "ffprobe has no duration, the header reader says " << *got;
    EXPECT_NEAR(*got, *want, 2e-6);
    EXPECT_LT(*got, 60) << "a fragment in the media data was taken for the last one";
  }
}

// A whole fragment, samples and all, at the end of the last one's media
// data: two fragments prove themselves from the tail, one inside the
// other's media data, so the tail cannot tell and the boxes are walked.
TEST(Mp4Duration, TwoFragmentsProvenFromTheTailAreWalked) {
  TempRoot dir;
  const std::string data = fragmentedBare(dir.path, "small", "3", "160x90");
  ASSERT_FALSE(HasFatalFailure());
  const auto boxes = topBoxes(data);
  ASSERT_GE(boxes.size(), 4u);
  ASSERT_EQ(boxes[boxes.size() - 2].type, "moof");
  ASSERT_LT(data.size() - boxes[boxes.size() - 2].offset, 200u * 1024) << "the last fragment is too large";
  auto fragment = [](uint32_t dataOffset) {
    return box("moof", full("mfhd", 0, 0, u32(1)) +
                           box("traf", full("tfhd", 0, 0x020008, u32(1) + u32(3000)) +
                                           full("tfdt", 1, 0, u64(90000ull * 24 * 3600)) +
                                           full("trun", 0, 0x201, u32(1) + u32(dataOffset) + u32(16))));
  };
  const std::string fake = fragment(uint32_t(fragment(0).size() + 8)) + box("mdat", std::string(16, 'v'));
  ASSERT_GT(boxes.back().size, 8 + fake.size());
  std::string tampered = data;
  tampered.replace(data.size() - fake.size(), fake.size(), fake);
  fs::path p = dir.path / "x.mp4";
  writeText(p, tampered);
  auto got = mp4Duration(p);
  ASSERT_TRUE(got) << "the header reader has no answer";
  auto want = probed(p);
  ASSERT_TRUE(want);
  EXPECT_NEAR(*got, *want, 2e-6);
}

}  // namespace

namespace {

// A recording cut short in place: its first seconds, then a box the
// top-level boxes pass over ("free" or "skip") holding the last fragments
// of a longer one, each fragment spread to 1 MB as at a high bitrate. The
// last of those proves itself from the tail, alone in the first megabytes
// read, yet the boxes never reach it: the answer stays ffprobe's.
TEST(Mp4Duration, OldFragmentsInABoxPassedOverAreNotBelieved) {
  TempRoot dir;
  const std::string bare = fragmentedBare(dir.path, "old", "40", "160x90");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(control::testing::writeSpread(bare, dir.path / "spread.mp4", 1'000'000));
  const std::string data = fileBytes(dir.path / "spread.mp4");
  const auto boxes = topBoxes(data);
  std::vector<size_t> moofs;
  for (size_t i = 0; i < boxes.size(); i++)
    if (boxes[i].type == "moof") moofs.push_back(i);
  ASSERT_GE(moofs.size(), 30u);
  // The bytes of fragments [from, to) with their media data.
  auto fragments = [&](size_t from, size_t to) {
    const uint64_t at = boxes[moofs[from]].offset;
    const uint64_t end = to < moofs.size() ? boxes[moofs[to]].offset : data.size();
    return data.substr(at, end - at);
  };
  const std::string kept = data.substr(0, boxes[moofs[0]].offset) + fragments(0, 4);
  const std::string old = fragments(moofs.size() - 3, moofs.size());
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"free box to the end", kept + box("free", old)},
      {"skip box to the end", kept + box("skip", old)},
      {"free box sized 0", kept + u32(0) + "free" + old},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir.path / "x.mp4";
    writeText(p, c.data);
    auto got = mp4Duration(p);
    ASSERT_TRUE(got) << "the header reader has no answer";
    auto want = probed(p);
    ASSERT_TRUE(want);
    EXPECT_NEAR(*got, *want, 2e-6);
    EXPECT_LT(*got, 10) << "the fragments in the box were taken for the last ones";
  }
}

}  // namespace
