/*
 * Checks the clip-bundle code from its small parts up to the HTTP routes. Archives and cut lists
 * are read back with Python's zipfile and csv modules rather than with this program's own readers.
 * A real two-second recording, made once with ffmpeg, feeds the probe and project checks. The
 * bundle and route tests run with TZ set to Europe/Berlin, so local export times match the literal
 * names and entry times asserted below. Each route test starts its own service and works under the
 * owner's session cookie.
 */
#include "clipbundle.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "testsupport.h"

using namespace control;
using namespace control::testing;
using njson = nlohmann::json;

namespace {

// Every test here runs in one zone, so local times read the same anywhere.
class ClipBundleInZone : public ::testing::Test {
 protected:
  // The old TZ is saved before it is overwritten so TearDown can put the process back exactly as
  // it found it.
  void SetUp() override {
    const char* tz = getenv("TZ");
    hadTZ_ = tz != nullptr;
    if (tz) oldTZ_ = tz;
    // tzset makes the C library re-read TZ now; without it, local-time conversions could keep
    // using the zone loaded earlier.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ is unset again rather than set to some value, because the two can give different
    // local times.
    if (hadTZ_) setenv("TZ", oldTZ_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Records whether TZ existed at all, since oldTZ_ alone cannot tell an unset variable from one
  // that was set.
  bool hadTZ_ = false;
  std::string oldTZ_;
};

// 2026-07-25T12:34:56Z, 14:34:56 in Berlin.
const base::WallTime kExport = base::WallTime(std::chrono::seconds(1'784'982'896));

// A two-second 640x360 recording at 10 frames a second, made once.
const fs::path& fixtureVideo() {
  // Function-local statics: the directory and file live until the process ends, and the lambda
  // runs on the first call only. If it throws, C++ retries the initialisation on the next call.
  static TempRoot dir;
  static fs::path p = [] {
    fs::path out = dir.path / "lake.mp4";
    base::RunSpec run;
    // 2 s at 10 frames a second gives the 20 frames and 2000 ms, and 640x360 gives the width and
    // height, that ProjectOfProbedRecording expects in the project.
    run.argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=10",
                "-t", "2", "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", out.string()};
    auto r = base::runProgram(run);
    // Failing loudly here beats letting later probes fail with a misleading nullopt.
    if (!r || !r->success()) throw std::runtime_error("ffmpeg could not make the fixture");
    return out;
  }();
  return p;
}

// python runs a Python program with one argument and answers its standard
// output as JSON.
njson python(const std::string& program, const std::string& arg) {
  base::RunSpec run;
  run.argv = {"python3", "-c", program, arg};
  // Failure is reported through EXPECT rather than ASSERT, so the caller still gets a value. parse
  // with exceptions off turns output that is not JSON into a discarded value instead of throwing.
  auto r = base::runProgram(run);
  EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error().message());
  return r.ok() ? njson::parse(r->out, nullptr, false) : njson();
}

// readZip lists an archive as Python's zipfile sees it: names in order,
// entry times, compression and each member's text.
njson readZip(const std::string& zip) {
  static TempRoot dir;
  static int n = 0;
  // The counter gives each archive its own file name inside the one shared directory, so a later
  // call never overwrites an earlier archive.
  fs::path p = dir.path / ("z" + std::to_string(n++) + ".zip");
  writeText(p, zip);
  // testzip reads every member and checks its CRC, so a bad checksum or broken Deflate stream
  // fails the assertion. date_time is the DOS date and time stored in the entry.
  return python(
      "import zipfile,json,sys\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(json.dumps([{'name':i.filename,'time':list(i.date_time),'deflate':i.compress_type==zipfile.ZIP_DEFLATED,"
      "'text':z.read(i).decode('utf-8')} for i in z.infolist()]))",
      p.string());
}

njson readCSV(const std::string& text) {
  static TempRoot dir;
  static int n = 0;
  fs::path p = dir.path / ("c" + std::to_string(n++) + ".csv");
  writeText(p, text);
  // newline='' lets the csv module handle CRLF line ends and line breaks inside quoted fields
  // itself.
  return python("import csv,json,sys\nprint(json.dumps(list(csv.reader(open(sys.argv[1], newline='')))))", p.string());
}

// Builds a pending request. The default created time carries a +02:00 offset, so its clock fields
// can be stored as they stand.
clips::Clip clip(std::string id, std::string file, double in, double out, std::string requester = "",
                 std::string created = "2026-07-25T14:03:05+02:00") {
  clips::Clip c;
  c.id = std::move(id);
  c.file = std::move(file);
  c.inSec = in;
  c.outSec = out;
  c.requester = std::move(requester);
  c.status = "pending";
  c.created = std::move(created);
  return c;
}

}  // namespace

// Trailing separators and surrounding blanks are stripped, so "/" alone cleans to an empty root
// with "/" as its separator. A ".." counts only as a whole path part, so "..b" passes. Bytes 0x01
// and 0x7f are refused as control characters.
TEST(ClipBundleParts, FootageRoot) {
  struct Case {
    const char* in;
    const char* root;
    const char* sep;
    const char* err;
  } cases[] = {
      {"D:\\Shoots\\", "D:\\Shoots", "\\", nullptr},
      {"  /Users/you/Shoots/ ", "/Users/you/Shoots", "/", nullptr},
      {"/", "", "/", nullptr},
      {"\\\\nas\\footage", "\\\\nas\\footage", "\\", nullptr},
      {"c:/Footage", "c:/Footage", "/", nullptr},
      {"   ", nullptr, nullptr, "tell us which folder on your computer holds the footage"},
      {"Shoots/2026", nullptr, nullptr,
       "use the full path to the folder — \"D:\\Shoots\\2026-07-25\" on Windows, \"/Users/you/Shoots\" on a Mac"},
      {"D:Shoots", nullptr, nullptr,
       "use the full path to the folder — \"D:\\Shoots\\2026-07-25\" on Windows, \"/Users/you/Shoots\" on a Mac"},
      {"/a/../b", nullptr, nullptr, "the folder path cannot contain \"..\""},
      {"D:\\a\\..", nullptr, nullptr, "the folder path cannot contain \"..\""},
      {"/a/..b/c", "/a/..b/c", "/", nullptr},
      {"/a\x01" "b", nullptr, nullptr, "that folder path contains characters a folder cannot contain"},
      {"/a\x7f", nullptr, nullptr, "that folder path contains characters a folder cannot contain"},
  };
  for (const auto& c : cases) {
    auto r = cleanFootageRoot(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->root, c.root);
      EXPECT_EQ(r->separator, c.sep);
    }
  }
  // "/" plus 512 letters is 513 bytes and is refused; 512 bytes passes, so 512 is the longest
  // accepted input here.
  EXPECT_EQ(cleanFootageRoot("/" + std::string(512, 'a')).error().message(), "that folder path is too long to be real");
  EXPECT_TRUE(cleanFootageRoot("/" + std::string(511, 'a')).ok());
}

TEST(ClipBundleParts, NamesAndSlugs) {
  // 12.34 prints as "12.3" with one decimal. The recording's ".mp4" is dropped before slugging,
  // while ".MP4" in the third case survives as "-MP4". Numbers above 999 simply widen the field,
  // and "Zoë" slugs to "Zo".
  EXPECT_EQ(projectFileName(2, "lake run.mp4", 12.34, 20, "Anna K."), "002_lake-run_12.3s-20.0s_Anna-K.gyroflow");
  EXPECT_EQ(projectFileName(1, "a.mp4", 0, 1, "  "), "001_a_0.0s-1.0s.gyroflow");
  EXPECT_EQ(projectFileName(1000, "a.MP4", 0.05, 1.25, "Zoë"), "1000_a-MP4_0.1s-1.2s_Zo.gyroflow");
  // The 80 x's are cut to 48 and the 40 y's to 24, which keeps this name under the 100-byte cut.
  std::string longName = projectFileName(7, std::string(80, 'x') + ".mp4", 1234.5, 2345.5, std::string(40, 'y'));
  EXPECT_EQ(longName, "007_" + std::string(48, 'x') + "_1234.5s-2345.5s_" + std::string(24, 'y') + ".gyroflow");
  // At 1e30 the %.1f times run to more than 30 digits each, so only the 100-byte cut applies: 100
  // bytes plus the 9 of ".gyroflow".
  std::string huge = projectFileName(7, std::string(80, 'x') + ".mp4", 1e30, 2e30, std::string(40, 'y'));
  EXPECT_EQ(huge.size(), 100u + 9);

  struct Case {
    const char* in;
    size_t limit;
    const char* out;
  } slugs[] = {{"Anna K.", 24, "Anna-K"},        {"--a--b--", 24, "a-b"},      {"Ünïcødé wörds", 24, "n-c-d-w-rds"},
               {"abcdef", 3, "abc"},              {"ab cdef", 3, "ab"},         {"!!!", 5, ""},
               {"日本語", 10, ""},                {"a日b", 10, "a-b"}};
  for (const auto& s : slugs) EXPECT_EQ(slug(s.in, s.limit), s.out) << s.in;
}

TEST(ClipBundleParts, ProbeOutput) {
  struct Case {
    const char* rate;
    double want;
  } rates[] = {{"30000/1001", 30000.0 / 1001}, {"25", 25}, {"25/0", 0}, {"x/2", 0}, {"", 0}, {"1/x", 0}, {" 5", 0}};
  for (const auto& r : rates) EXPECT_DOUBLE_EQ(parseRational(r.rate), r.want) << r.rate;

  auto info = parseProbeOutput(
      R"({"streams":[{"width":1920,"height":1080,"r_frame_rate":"30000/1001"}],"format":{"duration":"10.010000"}})");
  ASSERT_TRUE(info);
  // 10.01 s at 30000/1001 frames a second is 300.0 frames.
  EXPECT_EQ(info->NumFrames, 300);  // rounded from duration × rate
  EXPECT_EQ(clips::gfFloat(info->FPS), "29.97002997002997");
  EXPECT_DOUBLE_EQ(info->DurationMs, 10010);
  // When nb_frames is given it wins over duration × rate, which here would be 1 × 10 = 10.
  info = parseProbeOutput(R"({"streams":[{"width":4,"height":2,"r_frame_rate":"10/1","nb_frames":"7"}],"format":{"duration":"1"}})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->NumFrames, 7);

  // Refused: no video stream, an infinite or NaN duration, a rate that overflows to infinity, zero
  // width, 0/0 (which reads as 0), a duration of "N/A", and text that is not JSON.
  for (const char* bad : {
           R"({"streams":[],"format":{"duration":"1"}})",
           R"({"streams":[{"width":4,"height":2,"r_frame_rate":"10/1"}],"format":{"duration":"inf"}})",
           R"({"streams":[{"width":4,"height":2,"r_frame_rate":"10/1"}],"format":{"duration":"nan"}})",
           R"({"streams":[{"width":4,"height":2,"r_frame_rate":"1e400/1"}],"format":{"duration":"1"}})",
           R"({"streams":[{"width":0,"height":2,"r_frame_rate":"10/1"}],"format":{"duration":"1"}})",
           R"({"streams":[{"width":4,"height":2,"r_frame_rate":"0/0"}],"format":{"duration":"1"}})",
           R"({"streams":[{"width":4,"height":2,"r_frame_rate":"10/1"}],"format":{"duration":"N/A"}})",
           "not json",
       })
    EXPECT_FALSE(parseProbeOutput(bad)) << bad;
}

// A golden GyroFlow project of a real recording probed with ffprobe.
TEST(ClipBundleParts, ProjectOfProbedRecording) {
  auto info = ffprobeVideo(fixtureVideo());
  ASSERT_TRUE(info);
  // The Windows path becomes a file URL with forward slashes. The in and out points of 0.25 s and
  // 1.5 s appear as trim range 250 to 1500 ms.
  auto p = clips::Project("D:\\Shoots\\lake.mp4", 0.25, 1.5, info);
  ASSERT_TRUE(p.ok());
  const std::string tail = R"(  "light_refraction_coefficient": 1.0,
  "gyro_source": {
    "filepath": "file:///D:/Shoots/lake.mp4"
  },
  "video_info": {
    "width": 640,
    "height": 360,
    "rotation": 0.0,
    "num_frames": 20,
    "fps": 10.0,
    "duration_ms": 2000.0
  },
  "output": {)";
  EXPECT_NE(p->find(tail), std::string::npos) << *p;
  EXPECT_NE(p->find("\"trim_ranges_ms\": [\n    [\n      250,\n      1500\n    ]\n  ],"), std::string::npos);
  // A file that does not exist probes as nullopt.
  EXPECT_FALSE(ffprobeVideo(fixtureVideo().parent_path() / "missing.mp4"));
}

TEST_F(ClipBundleInZone, BundleHoldsProjectsIndexAndReadme) {
  TempRoot captures;
  // The captures folder holds one real recording and a directory named like a recording. The
  // directory must count as not being a recording on the box.
  fs::copy_file(fixtureVideo(), captures.path / "lake.mp4");
  fs::create_directory(captures.path / "dir.mp4");
  int probes = 0;
  BundleTools tools;
  // Counting calls shows which requests reach the probe at all.
  tools.probe = [&](const fs::path& p) {
    probes++;
    return ffprobeVideo(p);
  };
  // Only c2 gets a card deliverable. The others get a reason, and gone.mp4's reason differs so it
  // can be traced to its row.
  tools.deliverableFor = [](const clips::Clip& c) {
    clips::DeliverableOrReason d;
    if (c.id == "c2") d.deliverable = clips::Deliverable{"card-A", "DCIM/DJI_0001.MP4", 5, 7.5};
    else d.reason = c.file == "gone.mp4" ? "not-recorded" : "no-card-yet";
    return d;
  };
  // Newest first, as the store answers.
  std::vector<clips::Clip> rs = {
      clip("c5", "sub/evil.mp4", 1, 2, "Mallory"),
      clip("c4", "gone.mp4", 3, 4, ""),
      clip("c3", "lake.mp4", 1.25, 1.75, "=Bob", "not a time"),
      clip("c2", "lake.mp4", 0.5, 1.5, "Anna K.", "2026-01-10T08:09:11+01:00"),
      clip("c1", "dir.mp4", 0, 1, "Cy"),
  };
  // The recording filter is empty, so every request is considered. The footage root keeps its
  // trailing backslash here and is cleaned by the builder.
  auto b = buildClipBundle(rs, "D:\\Shoots\\", "", captures.path, kExport, tools);
  ASSERT_TRUE(b.ok()) << b.error().message();
  // The name carries the export time in Berlin, 14:34, not in UTC.
  EXPECT_EQ(b->name, "dravel-cutlist-20260725-1434.zip");
  // Four of five: c5 is left out because its file has a folder part. Requests whose file is
  // missing or is a directory still get a project, only without video information.
  EXPECT_EQ(b->projects, 4);
  EXPECT_EQ(probes, 1);  // lake.mp4 once; not-on-box recordings are not probed
  ASSERT_EQ(b->leftOut.size(), 1u);
  EXPECT_EQ(b->leftOut[0], "Mallory (c5) — left out: \"sub/evil.mp4\" is not a recording on this box");

  auto z = readZip(b->zip);
  ASSERT_EQ(z.size(), 6u) << z.dump(1);
  const std::string f = "dravel-cutlist-20260725-1434/";
  std::vector<std::string> names;
  for (const auto& e : z) {
    names.push_back(e["name"]);
    EXPECT_TRUE(e["deflate"].get<bool>()) << e["name"];
  }
  // Projects are numbered after sorting by file and then in point, so c1 comes first although it
  // is the oldest. "=Bob" slugs to "Bob", and 1.75 prints as "1.8".
  EXPECT_EQ(names, (std::vector<std::string>{f + "projects/001_dir_0.0s-1.0s_Cy.gyroflow",
                                             f + "projects/002_gone_3.0s-4.0s.gyroflow",
                                             f + "projects/003_lake_0.5s-1.5s_Anna-K.gyroflow",
                                             f + "projects/004_lake_1.2s-1.8s_Bob.gyroflow",
                                             f + "dravel-cutlist.csv", f + "README.txt"}));
  // Entry times: the request's created time in its own offset (two-second
  // steps), else the export time.
  EXPECT_EQ(z[0]["time"], njson::parse("[2026,7,25,14,3,4]"));
  EXPECT_EQ(z[2]["time"], njson::parse("[2026,1,10,8,9,10]"));
  // c3's created text is not a time, so its entry falls back to the export time.
  EXPECT_EQ(z[3]["time"], njson::parse("[2026,7,25,14,34,56]"));
  EXPECT_EQ(z[5]["time"], njson::parse("[2026,7,25,14,34,56]"));

  // Video information only for the recording on the box.
  std::string lake = z[2]["text"], gone = z[1]["text"];
  // Inside the project's JSON the Windows footage path has its backslashes escaped.
  EXPECT_NE(lake.find("\"videofile\": \"D:\\\\Shoots\\\\lake.mp4\""), std::string::npos);
  EXPECT_NE(lake.find("\"num_frames\": 20"), std::string::npos);
  // gone.mp4 is not on the box, so its project carries neither video_info nor gyro_source.
  EXPECT_EQ(gone.find("video_info"), std::string::npos);
  EXPECT_EQ(gone.find("gyro_source"), std::string::npos);

  auto rows = readCSV(z[4]["text"]);
  // A header plus five rows: left-out requests still get a row.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0][10], "gyroflow_project");
  auto col = [&](size_t row, size_t c) { return rows[row][c].get<std::string>(); };
  // Sorted by file, then in point; the left-out request keeps its row.
  EXPECT_EQ(col(1, 0), "dir.mp4");
  EXPECT_EQ(col(1, 11), "no");  // a directory is not a recording on the box
  EXPECT_EQ(col(2, 0), "gone.mp4");
  EXPECT_EQ(col(2, 17), "not-recorded");
  EXPECT_EQ(col(3, 10), "003_lake_0.5s-1.5s_Anna-K.gyroflow");
  EXPECT_EQ(col(3, 11), "yes");
  EXPECT_EQ(col(3, 12), "card-A");
  EXPECT_EQ(col(3, 16), "file");
  // A requester starting with "=" is written with a leading apostrophe in the CSV.
  EXPECT_EQ(col(4, 6), "'=Bob");
  EXPECT_EQ(col(5, 0), "sub/evil.mp4");
  // c5 has no project, so its project column is empty.
  EXPECT_EQ(col(5, 10), "");
  EXPECT_EQ(col(5, 11), "no");
  EXPECT_EQ(col(5, 17), "no-card-yet");

  std::string readme = z[5]["text"];
  // The GyroFlow README uses CRLF line ends. Its count reads "4 of 5", projects against considered
  // requests.
  EXPECT_EQ(readme.substr(0, readme.find("WHAT IS IN HERE")),
            "Dravel Vevaruri — clip requests as GyroFlow projects\r\nExported 2026-07-25 14:34\r\n\r\n"
            "4 of 5 outstanding requests are in here.\r\n\r\n");
  EXPECT_NE(readme.find("\r\n  Each project points at:\r\n     D:\\Shoots\\<recording name>\r\n"), std::string::npos);
  const std::string leftOutTail =
      "  as the exact shot list and cut the card footage to the same timings.\r\n\r\nLEFT OUT\r\n"
      "  Mallory (c5) — left out: \"sub/evil.mp4\" is not a recording on this box\r\n";
  ASSERT_GE(readme.size(), leftOutTail.size());
  // The LEFT OUT section closes the file and repeats each leftOut description, indented by two
  // spaces.
  EXPECT_EQ(readme.substr(readme.size() - leftOutTail.size()), leftOutTail);
  // Pins the README's whole length in lines, so any added or dropped line fails here.
  EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 34);
}

TEST_F(ClipBundleInZone, BundleRefusals) {
  TempRoot captures;
  BundleTools none;
  auto err = [&](const std::vector<clips::Clip>& rs, std::string_view root, std::string_view rec) {
    auto b = buildClipBundle(rs, root, rec, captures.path, kExport, none);
    return b.ok() ? std::string("ok") : b.error().message();
  };
  // An empty list gives the no-requests error, and its code sets it apart from the other refusals.
  EXPECT_EQ(err({}, "/f", ""), errNoOutstandingClips);
  EXPECT_EQ(buildClipBundle({}, "/f", "", captures.path, kExport, none).error().code(), kNoOutstandingClips);
  // The footage root is checked even though the request itself would be fine.
  EXPECT_EQ(err({clip("c1", "a.mp4", 0, 1)}, "rel", ""),
            "use the full path to the folder — \"D:\\Shoots\\2026-07-25\" on Windows, \"/Users/you/Shoots\" on a Mac");
  // A recording filter that matches nothing counts as having no outstanding requests.
  EXPECT_EQ(err({clip("c1", "a.mp4", 0, 1)}, "/f", "b.mp4"), errNoOutstandingClips);
  std::vector<clips::Clip> many;
  // 501 requests, of which only the first is for one.mp4.
  for (int i = 0; i < 501; i++) many.push_back(clip("c" + std::to_string(i), i == 0 ? "one.mp4" : "a.mp4", 0, 1));
  EXPECT_EQ(err(many, "/f", ""),
            "that is 501 outstanding requests — more than one export can carry (500). Mark some done, or export one "
            "recording at a time");
  // The 500 cap applies after narrowing by recording, so the one request for one.mp4 exports.
  EXPECT_EQ(err(many, "/f", "one.mp4"), "ok");
  // Nothing could be made into a project.
  EXPECT_EQ(err({clip("c1", "a/b.mp4", 0, 1, " Ann "), clip("c2", "q\"\\\n.mp4", 0, 1)}, "/f", ""),
            "none of the 2 outstanding requests could be exported: Ann (c1) — left out: \"a/b.mp4\" is not a recording "
            "on this box; a request (c2) — left out: \"q\\\"\\\\\\n.mp4\" is not a recording on this box");
  // An out point before the in point is also a reason to leave a request out.
  EXPECT_EQ(err({clip("c1", "a.mp4", 2, 1)}, "/f", ""),
            "none of the 1 outstanding requests could be exported: a request (c1) — left out: out point must be after "
            "in point");
}

TEST_F(ClipBundleInZone, CutlistOnlyBundle) {
  clips::Clip c = clip("c1", "lake.mp4", 1, 2, "Ann");
  std::string csv = clips::CutListCSV({c}, {});
  auto b = cutlistOnlyBundle(csv, kExport);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->folder, "dravel-cutlist-20260725-1434");
  auto zip = zipOf(b->entries);
  ASSERT_TRUE(zip.ok());
  auto z = readZip(*zip);
  ASSERT_EQ(z.size(), 2u);
  // Byte order puts "R" before "d", so README.txt precedes the CSV.
  EXPECT_EQ(z[0]["name"], "dravel-cutlist-20260725-1434/README.txt");  // ascending names
  EXPECT_EQ(z[1]["name"], "dravel-cutlist-20260725-1434/dravel-cutlist.csv");
  // The DOS date and time of 0 reads in Python as month 0 and day 0.
  EXPECT_EQ(z[0]["time"], njson::parse("[1980,0,0,0,0,0]"));  // no modification time
  EXPECT_EQ(z[1]["text"], csv);
  std::string readme = z[0]["text"];
  // This README uses LF line ends, unlike the GyroFlow bundle's CRLF.
  EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 13);
  EXPECT_EQ(readme.substr(0, 51), "Dravel Vevaruri cut list\n========================\n\n");
  EXPECT_EQ(readme.substr(readme.size() - 67), "folder filled in - GyroFlow needs the complete path to each video.\n");

  // A cut list that is only its header, or blank text, makes no bundle.
  EXPECT_FALSE(cutlistOnlyBundle(clips::CutListCSV({}, {}), kExport));
  EXPECT_FALSE(cutlistOnlyBundle("  \n", kExport));
}

// The routes, against a running service.
class ClipRoutes : public ClipBundleInZone {
 protected:
  // Each test gets a fresh service, and with it a fresh clip store, started after the zone is set.
  void SetUp() override {
    ClipBundleInZone::SetUp();
    svc.start();
    cookie = svc.owner();
  }
  std::optional<Answer> call(const std::string& method, const std::string& path, const std::string& body = "") {
    // The JSON content type is sent only with a body, so bodiless calls go without it.
    return svc.req(method, path, cookie + (body.empty() ? "" : "Content-Type: application/json\r\n"), body);
  }
  Service svc;
  std::string cookie;
};

TEST_F(ClipRoutes, RequestsExportsAndRefusals) {
  // The body's id, status and source are not kept: the server assigns an id and sets pending and
  // pilot itself. The in point comes back 0.
  auto a = call("POST", "/api/clips",
                R"({"file":"lake.mp4","INSEC":-3,"outSec":5.5,"requester":"=Anna","note":"left, then right",)"
                R"("status":"done","id":"x","source":"camera"})");
  ASSERT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
  auto made = njson::parse(a->body);
  EXPECT_EQ(made["inSec"], 0);
  EXPECT_EQ(made["status"], "pending");
  EXPECT_EQ(made["source"], "pilot");
  EXPECT_NE(made["id"], "x");
  std::string id = made["id"];
  // The record's keys in their fixed order.
  EXPECT_EQ(a->body.substr(0, 7), "{\"id\":\"");
  EXPECT_NE(a->body.find("\"requester\":\"=Anna\",\"contact\":\"\",\"status\":\"pending\",\"created\":"), std::string::npos)
      << a->body;

  struct Case {
    std::string method, path, body;
    int status;
    std::string text;
  } cases[] = {
      {"POST", "/api/clips", R"({"file":"","inSec":0,"outSec":1})", 400, "file is required\n"},
      {"POST", "/api/clips", R"({"file":"a.mp4","inSec":2,"outSec":2})", 400, "out point must be after in point\n"},
      {"POST", "/api/clips", R"({"file":"a.mp4","inSec":0,"outSec":1e999})", 400, "invalid json\n"},
      {"POST", "/api/clips", R"({"file":"a.mp4","inSec":0,"outSec":90000})", 400, std::string(clips::kOutTooLate) + "\n"},
      {"POST", "/api/clips", R"({"file":"a.mp4","inSec":"0","outSec":1})", 400, "invalid json\n"},
      {"POST", "/api/clips", R"({"file":"a.mp4","outSec":1,"colour":"red"})", 400, "invalid json\n"},
      {"POST", "/api/clips", R"({"file":"a.mp4","outSec":1}{})", 400, "invalid json\n"},
      {"PUT", "/api/clips", "", 405, "method not allowed\n"},
      {"GET", "/api/clips/clear", "", 405, "method not allowed\n"},
      {"POST", "/api/clips/export.csv", "", 405, "method not allowed\n"},
      {"GET", "/api/clips/export.zip", "", 405, "method not allowed\n"},
      {"GET", "/api/clips/" + id, "", 405, "method not allowed\n"},
      {"PATCH", "/api/clips/" + id, R"({"status":"lost"})", 400, "unknown status\n"},
      {"PATCH", "/api/clips/" + id, R"({"status":"done","extra":1})", 400, "invalid json\n"},
      {"PATCH", "/api/clips/nope", R"({"status":"done"})", 404, "404 page not found\n"},
      {"DELETE", "/api/clips/nope", "", 404, "404 page not found\n"},
      {"POST", "/api/clips/export.zip", R"({"recording":"../lake.mp4"})", 400, "that is not a recording on this box\n"},
      {"POST", "/api/clips/export.zip", R"({"footageRoot":"Shoots"})", 400,
       "use the full path to the folder — \"D:\\Shoots\\2026-07-25\" on Windows, \"/Users/you/Shoots\" on a Mac\n"},
      {"POST", "/api/clips/export.zip", R"({"footageRoot":"/f","recording":"other.mp4"})", 409,
       std::string(errNoOutstandingClips) + "\n"},
      {"POST", "/api/clips/export.zip", R"({"footage":"/f"})", 400, "invalid json\n"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r->body;
    EXPECT_EQ(r->body, c.text) << c.method << " " << c.path << " " << c.body;
  }
  // Without a session nothing is answered.
  EXPECT_EQ(svc.req("GET", "/api/clips")->status, 401);

  // PATCH with only a note keeps the status.
  auto p = call("PATCH", "/api/clips/" + id, R"({"note":"only the dive"})");
  ASSERT_TRUE(p && p->status == 200) << (p ? p->body : "");
  EXPECT_EQ(njson::parse(p->body)["note"], "only the dive");
  EXPECT_EQ(njson::parse(p->body)["status"], "pending");

  // The request is in the cut list and in both ZIP bundles.
  auto csv = call("GET", "/api/clips/export.csv");
  ASSERT_TRUE(csv && csv->status == 200);
  EXPECT_EQ(csv->header("content-type"), "text/csv");
  EXPECT_EQ(csv->header("content-disposition"), "attachment; filename=\"dravel-cutlist.csv\"");
  auto rows = readCSV(csv->body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "lake.mp4");
  EXPECT_EQ(rows[1][6], "'=Anna");
  EXPECT_EQ(rows[1][8], "only the dive");

  // An empty footage root falls back to the cut-list-only bundle of two entries. A real root adds
  // the one project, for three.
  for (std::string root : {"", "/Users/you/Shoots"}) {
    auto z = call("POST", "/api/clips/export.zip", "{\"footageRoot\":\"" + root + "\",\"recording\":\"lake.mp4\"}");
    ASSERT_TRUE(z && z->status == 200) << (z ? z->body : "");
    EXPECT_EQ(z->header("content-type"), "application/zip");
    EXPECT_EQ(z->header("cache-control"), "no-store");
    // content-length must match the body actually sent.
    EXPECT_EQ(z->header("content-length"), std::to_string(z->body.size()));
    std::string disp = z->header("content-disposition");
    EXPECT_EQ(disp.rfind("attachment; filename=\"dravel-cutlist-", 0), 0u) << disp;
    auto entries = readZip(z->body);
    bool found = false;
    for (const auto& e : entries) {
      std::string name = e["name"];
      // 18 is the length of "dravel-cutlist.csv", so this matches the CSV whatever folder it sits
      // in.
      if (name.size() > 18 && name.substr(name.size() - 18) == "dravel-cutlist.csv") {
        auto r = readCSV(e["text"]);
        ASSERT_EQ(r.size(), 2u) << root;
        EXPECT_EQ(r[1][0], "lake.mp4");
        found = true;
      }
    }
    EXPECT_TRUE(found) << root << ": " << entries.dump(1);
    EXPECT_EQ(entries.size(), root.empty() ? 2u : 3u);
  }

  // Done and rejected requests leave the exports; clear removes them.
  ASSERT_EQ(call("PATCH", "/api/clips/" + id, R"({"status":"done"})")->status, 200);
  // After the only request is marked done, an export finds nothing outstanding.
  auto none = call("POST", "/api/clips/export.zip", "{}");
  EXPECT_EQ(none->status, 409);
  EXPECT_EQ(none->body, std::string(errNoOutstandingClips) + "\n");
  // Clear counts the finished requests it removed; a second clear finds none.
  auto cleared = call("POST", "/api/clips/clear");
  EXPECT_EQ(cleared->body, "{\"cleared\":1}\n");
  EXPECT_EQ(call("POST", "/api/clips/clear")->body, "{\"cleared\":0}\n");
  EXPECT_EQ(call("GET", "/api/clips")->body, "[]\n");
}

TEST_F(ClipRoutes, FailedSavesAnswerErrors) {
  auto a = call("POST", "/api/clips", R"({"file":"a.mp4","inSec":0,"outSec":1})");
  ASSERT_TRUE(a && a->status == 200);
  std::string id = njson::parse(a->body)["id"];
  ASSERT_EQ(call("POST", "/api/clips", R"({"file":"b.mp4","inSec":0,"outSec":1})")->status, 200);
  // The list answers newest first, so index 0 is the b.mp4 request.
  std::string b = njson::parse(call("GET", "/api/clips")->body)[0]["id"];
  ASSERT_EQ(call("PATCH", "/api/clips/" + b, R"({"status":"rejected"})")->status, 200);

  // Saves fail from here: the file is put aside and a folder that is not
  // empty takes its name, so the durable writer cannot rename over it (root
  // ignores a read-only directory).
  fs::path data = svc.cfg().dataDir;
  // The real file is kept aside and put back after the four calls, so the final list reads the
  // saved data.
  fs::rename(data / "clips.json", data / "clips.json.kept");
  fs::create_directories(data / "clips.json" / "inner");
  auto add = call("POST", "/api/clips", R"({"file":"c.mp4","inSec":0,"outSec":1})");
  auto patch = call("PATCH", "/api/clips/" + id, R"({"status":"done"})");
  auto del = call("DELETE", "/api/clips/" + id);
  auto clear = call("POST", "/api/clips/clear");
  fs::remove_all(data / "clips.json");
  fs::rename(data / "clips.json.kept", data / "clips.json");

  // The data drive's trouble is the server's, and the answer names the
  // file in words.
  EXPECT_EQ(add->status, 500);
  EXPECT_EQ(add->body, "could not save the clip requests: Is a directory\n");
  EXPECT_EQ(patch->status, 500);
  EXPECT_EQ(patch->body, "could not save the clip requests: Is a directory\n");
  EXPECT_EQ(del->status, 500);
  EXPECT_EQ(clear->status, 500);
  EXPECT_EQ(clear->body, "could not clear finished requests\n");
  // Nothing changed: two requests, the first still pending.
  auto list = njson::parse(call("GET", "/api/clips")->body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["status"], "pending");
}
