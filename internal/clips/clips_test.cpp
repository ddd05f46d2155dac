/*
 * Tests the clip-request store, the cut-list and index CSV writers, and the project writer, using
 * a temporary directory and a fake clock. Store tests go through StoreFixture, which pins wall
 * time so ids and created stamps are predictable, and they reopen "clips.json" to check what was
 * persisted rather than what is in memory. Save failures come from blockSaves and unblockSaves,
 * which must be called as a pair around the calls that should fail. The cut list is checked byte
 * by byte and also read back with Python's csv reader, so that test needs python3 on the PATH.
 */
#include "clips/clips.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <algorithm>

#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"

using namespace clips;
using base::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// A fixed zone for every test: created times read "+02:00".
const bool kZone = [] {
  // Setting TZ and calling tzset fixes the local zone used for created stamps whatever the
  // machine's own zone is; the lambda runs once, when kZone is initialized.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return true;
}();

// 2026-07-25T12:00:00Z, 14:00 in Berlin.
base::WallTime at(int64_t plusSec = 0) { return base::WallTime(std::chrono::seconds(1'784'980'800 + plusSec)); }

// A missing file becomes "<missing>", so it simply compares unequal to any expected content.
std::string fileText(const fs::path& p) { return base::readFile(p).valueOr("<missing>"); }

// Binary mode writes the bytes exactly as given, with no newline translation, so seeded files hold
// precisely the test's text.
void writeText(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Only file, points, requester and note are set; id, status, created and source stay empty, so the
// tests can show that Add fills them in.
Clip req(std::string file, double in, double out, std::string requester = "", std::string note = "") {
  Clip c;
  c.file = std::move(file);
  c.inSec = in;
  c.outSec = out;
  c.requester = std::move(requester);
  c.note = std::move(note);
  return c;
}

// Each test gets a fresh directory and a fake clock at the fixed instant. Ids and created times
// therefore change only when the test moves the clock, and each call to open reads the same file
// into a new Store.
struct StoreFixture : ::testing::Test {
  TempDir dir;
  base::FakeClock clock{at()};
  fs::path path() const { return dir.path / "clips.json"; }
  std::unique_ptr<Store> open() { return Open(path(), Options{&clock}); }
};

// blockSaves makes every later write of "clips.json" fail: the file is put
// aside and a folder that is not empty takes its name, so the durable
// writer cannot rename its temporary file over it (root ignores a
// read-only directory). unblockSaves puts the file back.
void blockSaves(const fs::path& dir) {
  // Renaming the file instead of deleting it keeps the last good contents, so unblockSaves can
  // restore them and the test can compare against them.
  if (fs::exists(dir / "clips.json")) fs::rename(dir / "clips.json", dir / "clips.json.kept");
  fs::create_directories(dir / "clips.json" / "inner");
}
void unblockSaves(const fs::path& dir) {
  // remove_all is needed because the blocking directory is not empty.
  fs::remove_all(dir / "clips.json");
  if (fs::exists(dir / "clips.json.kept")) fs::rename(dir / "clips.json.kept", dir / "clips.json");
}

}  // namespace

// Add ignores the caller's id, status and created, keeps note and contact, and maps the unknown
// source "camera" to "pilot".
TEST_F(StoreFixture, AddStoresRequestAndRoundTrips) {
  auto s = open();
  Clip in = req("lake.mp4", 12.5, 20, "Anna", "the <dive>");
  in.id = "mine";
  in.status = "done";
  in.created = "yesterday";
  in.contact = "anna@example.org";
  auto a = s->Add(in, "camera");
  ASSERT_TRUE(a.ok()) << a.error().message();
  // 1784980800 s in ns, base 36.
  unsigned long long n = 1'784'980'800ULL * 1'000'000'000ULL;
  // Each step takes n mod 36 as the next lower digit and inserts it at the front, so the most
  // significant digit ends up first.
  std::string want36;
  while (n) want36.insert(want36.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]), n /= 36;
  EXPECT_EQ(a->id, "c" + want36);
  EXPECT_EQ(a->status, "pending");
  EXPECT_EQ(a->source, "pilot");
  // Noon UTC is written as local time with the +02:00 offset, in whole seconds.
  EXPECT_EQ(a->created, "2026-07-25T14:00:00+02:00");
  EXPECT_EQ(a->note, "the <dive>");

  // With the clock one second later, the second request has a later created time and comes first
  // in List.
  clock.advance(1s);
  // The in point -3 is raised to 0, and the request still passes because out 5 is after 0.
  auto b = s->Add(req("lake.mp4", -3, 5), "viewer");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->inSec, 0);
  EXPECT_EQ(b->source, "viewer");

  // The file: an indented array in insertion order, HTML characters escaped,
  // whole numbers without a fraction, private mode.
  std::string text = fileText(path());
  // The first 14 bytes pin the layout: the array opens, each level indents by two spaces, and "id"
  // is the first key.
  EXPECT_EQ(text.substr(0, 14), "[\n  {\n    \"id\"");
  EXPECT_NE(text.find("\"note\": \"the \\u003cdive\\u003e\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"outSec\": 20,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"inSec\": 12.5,"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mode is masked with 0777 so file-type bits do not affect the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file keeps insertion order, so the first request (12.5) comes before the second (0), even
  // though List returns newest first.
  EXPECT_LT(text.find("12.5"), text.find("\"inSec\": 0"));

  auto again = open()->List();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].id, b->id);  // newest first
  EXPECT_EQ(again[1].id, a->id);
  // Comparing whole JSON records covers every field, so a field lost or altered on load fails
  // here.
  EXPECT_EQ(toJSON(again[1]), toJSON(*a));
}

// Each case trips a different check, and the expected message shows which check caught it.
TEST_F(StoreFixture, AddRefusesBadPoints) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Clip c;
    const char* err;
  } cases[] = {
      {req("", 1, 2), kFileRequired},
      {req("a.mp4", 5, 5), kOutAfterIn},
      {req("a.mp4", 6, 5), kOutAfterIn},
      {req("a.mp4", -9, -1), kOutAfterIn},
      {req("a.mp4", 1, inf), kPointsNotNumbers},
      {req("a.mp4", -inf, 5), kPointsNotNumbers},
      {req("a.mp4", std::nan(""), 5), kPointsNotNumbers},
      {req("a.mp4", 1, 86400.5), kOutTooLate},
  };
  auto s = open();
  for (const auto& c : cases) {
    auto r = s->Add(c.c, "pilot");
    ASSERT_FALSE(r.ok()) << c.c.file << " " << c.c.inSec << "-" << c.c.outSec;
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_TRUE(s->List().empty());
  // No refused request caused a save, so the file was never created.
  EXPECT_FALSE(fs::exists(path()));
  // The upper bound is inclusive: an out point of exactly 86400 is accepted, while 86400.5 was
  // refused.
  EXPECT_TRUE(s->Add(req("a.mp4", 0, 86400), "pilot").ok());
}

// Five adds at one clock instant still need distinct ids, so the store must move past the last id
// it issued instead of using the clock value alone.
TEST_F(StoreFixture, IdsNeverRepeatWithinOneTick) {
  auto s = open();
  std::set<std::string> ids;
  for (int i = 0; i < 5; i++) ids.insert(s->Add(req("a.mp4", 0, 1), "pilot")->id);
  EXPECT_EQ(ids.size(), 5u);
  // After the clock was set back, too, and against ids loaded from the file.
  clock.setWall(at(-60));
  auto reopened = open();
  // The reopened store issues ids at the same instant the first store used, so they stay distinct
  // only if it takes the ids already in the file into account.
  clock.setWall(at());
  for (int i = 0; i < 3; i++) ids.insert(reopened->Add(req("a.mp4", 0, 1), "pilot")->id);
  // 5 + 3 = 8 distinct ids means no id repeated across the two stores.
  EXPECT_EQ(ids.size(), 8u);
}

// Requests a, b and c are created one second apart, so their created order is a, b, c.
TEST_F(StoreFixture, UpdateDeleteAndClear) {
  auto s = open();
  auto a = *s->Add(req("a.mp4", 0, 1, "", "first"), "pilot");
  clock.advance(1s);
  auto b = *s->Add(req("b.mp4", 0, 1), "pilot");
  clock.advance(1s);
  auto c = *s->Add(req("c.mp4", 0, 1), "pilot");

  // A status outside the four and an empty note change nothing.
  auto u = s->Update(a.id, Patch{"lost", ""});
  // ok means the save succeeded, and has_value means the id matched; both must hold.
  ASSERT_TRUE(u.ok() && u->has_value());
  EXPECT_EQ((*u)->status, "pending");
  EXPECT_EQ((*u)->note, "first");
  u = s->Update(a.id, Patch{"", "second"});
  EXPECT_EQ((*u)->note, "second");
  EXPECT_EQ((*u)->status, "pending");
  u = s->Update(a.id, Patch{"done", ""});
  EXPECT_EQ((*u)->status, "done");
  // An unknown id is not an error: the result is ok and holds no value.
  EXPECT_FALSE(s->Update("nope", Patch{"done", ""})->has_value());
  ASSERT_TRUE(s->Update(b.id, Patch{"rejected", ""}).ok());

  // a is done and b rejected, so only c is outstanding.
  auto out = s->Outstanding();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, c.id);

  // Deleting a missing id answers false instead of an error.
  EXPECT_FALSE(*s->Delete("nope"));
  EXPECT_TRUE(*s->Delete(c.id));
  EXPECT_TRUE(s->Outstanding().empty());
  // Only done and rejected requests are left: the cut list is the header.
  std::string csv = s->CSV();
  // A single line feed means only the header was written, because the cut list covers outstanding
  // requests only.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1);

  EXPECT_EQ(*s->ClearResolved(), 2);
  // With both resolved requests gone, the empty store is written as "null", not "[]".
  EXPECT_EQ(fileText(path()), "null");
  EXPECT_TRUE(open()->List().empty());

  // Clearing with nothing to clear leaves the file alone.
  writeText(path(), "[]");
  // The modification time is taken first, so an unchanged time shows that nothing was written, not
  // just that the content matches.
  auto t = fs::last_write_time(path());
  EXPECT_EQ(*open()->ClearResolved(), 0);
  EXPECT_EQ(fileText(path()), "[]");
  EXPECT_EQ(fs::last_write_time(path()), t);
}

// Values of the wrong type become empty fields, unknown keys such as "extra" are ignored, and
// every record is still loaded.
TEST_F(StoreFixture, LenientLoaderLeavesWronglyTypedFieldsEmpty) {
  writeText(path(), R"([
  {"id": "c1", "file": "a.mp4", "inSec": "12", "outSec": 20, "note": 5, "requester": "Bo",
   "status": "approved", "created": "2026-07-25T14:00:00+02:00", "source": "viewer", "extra": true},
  {"id": "c2", "file": ["x"], "inSec": 1, "outSec": 2, "status": "pending", "created": "2026-07-25T15:00:00+02:00"}
])");
  auto s = open();
  auto l = s->List();
  ASSERT_EQ(l.size(), 2u);
  // c2 comes first because its created time is later, even though it is second in the file.
  EXPECT_EQ(l[0].id, "c2");
  EXPECT_EQ(l[0].file, "");
  // The string "12" is not converted to a number, so inSec stays 0.
  EXPECT_EQ(l[1].inSec, 0);
  EXPECT_EQ(l[1].outSec, 20);
  EXPECT_EQ(l[1].note, "");
  EXPECT_EQ(l[1].requester, "Bo");
  EXPECT_EQ(l[1].source, "viewer");
  // The loader only reads; nothing was written.
  EXPECT_NE(fileText(path()).find("\"inSec\": \"12\""), std::string::npos);
}

TEST_F(StoreFixture, UnparsableFileIsKeptAsideBeforeTheFirstWrite) {
  // The three bad files are truncated JSON, an object instead of an array, and text that is not
  // JSON.
  for (std::string bad : {"[{\"id\": \"c1\", ", "{\"id\": \"c1\"}", "garbage"}) {
    // The copy from the previous round is removed, so each round checks its own move.
    fs::remove(dir.path / "clips.json.bad");
    writeText(path(), bad);
    auto s = open();
    EXPECT_TRUE(s->List().empty());
    EXPECT_FALSE(fs::exists(dir.path / "clips.json.bad"));  // opening moves nothing
    ASSERT_TRUE(s->Add(req("a.mp4", 0, 1), "pilot").ok());
    // The moved-aside file keeps the original bytes exactly.
    EXPECT_EQ(fileText(dir.path / "clips.json.bad"), bad);
    // The new file holds only the new request, so reopening it sees one.
    EXPECT_EQ(open()->List().size(), 1u);
  }
}

TEST_F(StoreFixture, FailedSavesAreReportedAndChangeNothing) {
  auto s = open();
  auto a = *s->Add(req("a.mp4", 0, 1, "", "kept"), "pilot");
  clock.advance(1s);
  auto b = *s->Add(req("b.mp4", 0, 1), "pilot");
  ASSERT_TRUE(s->Update(b.id, Patch{"done", ""}).ok());
  // before is the file after three successful saves; it is used to show that the failed calls
  // leave it byte for byte unchanged.
  std::string before = fileText(path());

  blockSaves(dir.path);
  clock.advance(1s);
  auto add = s->Add(req("c.mp4", 0, 1), "pilot");
  ASSERT_FALSE(add.ok());
  // The message is a fixed prefix followed by the system error text.
  EXPECT_EQ(add.error().message(), "could not save the clip requests: Is a directory");
  // The error is classified as a save failure as well as worded as one, which separates it from
  // the validation errors of AddRefusesBadPoints.
  EXPECT_TRUE(base::saveFailed(add.error()));
  EXPECT_FALSE(s->Update(a.id, Patch{"approved", "changed"}).ok());
  EXPECT_FALSE(s->Delete(a.id).ok());
  EXPECT_FALSE(s->ClearResolved().ok());
  unblockSaves(dir.path);

  auto l = s->List();
  ASSERT_EQ(l.size(), 2u);  // the failed add is not kept, the delete and clear undone
  // l[1] is request a; its status and note are unchanged, so the failed Update altered nothing in
  // memory either.
  EXPECT_EQ(l[1].status, "pending");
  EXPECT_EQ(l[1].note, "kept");
  EXPECT_EQ(fileText(path()), before);
  // A retry after the failure stores the request once.
  ASSERT_TRUE(s->Add(req("c.mp4", 0, 1), "pilot").ok());
  EXPECT_EQ(open()->List().size(), 3u);
}

// Each value is checked in both forms: tc truncates to milliseconds while threeDecimals rounds, so
// 83.9999 gives 00:01:23.999 and 84.000. tc clamps -2 to zero while threeDecimals keeps the sign,
// and 360000.25 needs a three-digit hour.
TEST(Timecode, Forms) {
  struct Case {
    double v;
    const char* tc;
    const char* three;
  } cases[] = {
      {83.9999, "00:01:23.999", "84.000"}, {-2, "00:00:00.000", "-2.000"},  {0, "00:00:00.000", "0.000"},
      {12.5, "00:00:12.500", "12.500"},    {360000.25, "100:00:00.250", "360000.250"},
      {0.0005, "00:00:00.000", "0.001"},   {3723.004, "01:02:03.004", "3723.004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tc(c.v), c.tc) << c.v;
    EXPECT_EQ(threeDecimals(c.v), c.three) << c.v;
  }
}

TEST(CSV, GuardAndQuoting) {
  struct Case {
    const char* in;
    const char* guarded;
  } cases[] = {{"=SUM(A1)", "'=SUM(A1)"}, {"+1", "'+1"},   {"-x", "'-x"},      {"@a", "'@a"},
               {"\tx", "'\tx"},           {"\rx", "'\rx"}, {"a=b", "a=b"},      {"", ""}};
  // Only the first byte counts: "a=b" is left alone, and the empty string stays empty.
  for (const auto& c : cases) EXPECT_EQ(guard(c.in), c.guarded) << c.in;

  std::string out;
  // Embedded quotes are doubled. Fields with a comma, quote, line feed, carriage return or leading
  // space are quoted, and so is the field that starts with a multi-byte character; the empty field
  // stays bare.
  csvRow(out, {"plain", "a,b", "say \"hi\"", "two\nlines", " lead", "\xC2\xA0nbsp", "", "x\ry"});
  EXPECT_EQ(out, "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\" lead\",\"\xC2\xA0nbsp\",,\"x\ry\"\n");
}

// The cut list read back by Python's csv reader.
TEST(CSV, CutListReadsBackInPython) {
  std::vector<Clip> rs;
  // Ids are sequential, c0, c1 and c2, so the deliverable function can choose a row's outcome by
  // id.
  auto add = [&](std::string file, double in, double out, std::string who, std::string note, std::string contact) {
    Clip c = req(std::move(file), in, out, std::move(who), std::move(note));
    c.contact = std::move(contact);
    c.status = "pending";
    c.id = "c" + std::to_string(rs.size());
    rs.push_back(c);
  };
  add("lake.mp4", 83.9999, 90.5, "=HYPERLINK(\"x\")", "from the left, please", "@anna");
  add("lake.mp4", 1, 2.0004, "Bo", "first line\nsecond line", "");
  add("-x.mp4", 0, 1, " Cy", "", "+44 1");
  // c0 gets a deliverable, c1 only a reason, and c2 neither, which covers the three forms the
  // deliverable columns can take.
  DeliverableFunc df = [](const Clip& c) {
    DeliverableOrReason d;
    if (c.id == "c0") d.deliverable = Deliverable{"card-1", "DCIM/100MEDIA/DJI_0001.MP4", 10.25, 16.75};
    else if (c.id == "c1") d.reason = "no-card-yet";
    return d;
  };
  TempDir dir;
  writeText(dir.path / "cut.csv", CutListCSV(rs, df));
  base::RunSpec run;
  // An independent parser checks quoting and embedded line feeds the way an import would see them,
  // not just as bytes.
  run.argv = {"python3", "-c",
              "import csv,json,sys\n"
              "print(json.dumps(list(csv.reader(open(sys.argv[1], newline='')))))",
              (dir.path / "cut.csv").string()};
  auto r = base::runProgram(run);
  ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error().message());
  auto rows = nlohmann::json::parse(r->out);
  // Row one shows rounding: 83.9999 prints as 84.000 in seconds, and the duration is 90.5 -
  // 83.9999 = 6.5001, printed as 6.500. The recording, requester and contact are guarded, " Cy" is
  // not, and the timebase is "file" only when there is a deliverable.
  nlohmann::json want = nlohmann::json::parse(R"JSON([
    ["recording","in_tc","out_tc","in_sec","out_sec","duration_sec","requester","contact","note","status",
     "deliverable_card","deliverable_file","deliverable_in_sec","deliverable_out_sec","deliverable_timebase","unmapped_reason"],
    ["lake.mp4","00:01:23.999","00:01:30.500","84.000","90.500","6.500","'=HYPERLINK(\"x\")","'@anna",
     "from the left, please","pending","card-1","DCIM/100MEDIA/DJI_0001.MP4","10.250","16.750","file",""],
    ["lake.mp4","00:00:01.000","00:00:02.000","1.000","2.000","1.000","Bo","","first line\nsecond line","pending",
     "","","","","","no-card-yet"],
    ["'-x.mp4","00:00:00.000","00:00:01.000","0.000","1.000","1.000"," Cy","'+44 1","","pending","","","","","",""]
  ])JSON");
  EXPECT_EQ(rows, want) << rows.dump(1);

  // The bundle index: two more columns after "status".
  std::vector<IndexEntry> idx = {{rs[0], "001_lake_84.0s-90.5s.gyroflow", true, std::nullopt, "unknown"},
                                 {rs[2], "", false, Deliverable{"=c", "f", 1, 2}, ""}};
  std::string text = IndexCSV(idx);
  auto lines = text.substr(0, text.find('\n'));
  EXPECT_EQ(lines,
            "recording,in_tc,out_tc,in_sec,out_sec,duration_sec,requester,contact,note,status,gyroflow_project,"
            "recording_on_box,deliverable_card,deliverable_file,deliverable_in_sec,deliverable_out_sec,"
            "deliverable_timebase,unmapped_reason");
  // OnBox is written as "yes" or "no".
  EXPECT_NE(text.find(",pending,001_lake_84.0s-90.5s.gyroflow,yes,,,,,,unknown\n"), std::string::npos) << text;
  EXPECT_NE(text.find(",pending,,no,'=c,f,1.000,2.000,file,\n"), std::string::npos) << text;
}

// 30000/1001 keeps all significant digits, and 1e21 and 2.25e-7 are written out in full with no
// exponent.
TEST(GyroFlow, NumbersAndURLs) {
  struct F {
    double v;
    const char* s;
  } floats[] = {{1, "1.0"},        {0.5, "0.5"},     {130, "130.0"},
                {1e-05, "0.00001"}, {0, "0.0"},       {30000.0 / 1001, "29.97002997002997"},
                {1e21, "1000000000000000000000.0"}, {2.25e-7, "0.000000225"}};
  for (const auto& f : floats) EXPECT_EQ(gfFloat(f.v), f.s);

  struct U {
    const char* path;
    const char* url;
  } urls[] = {
      {"D:\\Shoots\\clip one.mp4", "file:///D:/Shoots/clip%20one.mp4"},
      {"D:\\Shoots\\lake.mp4", "file:///D:/Shoots/lake.mp4"},
      {"/Users/you/Shoots/a&b=c;d@e,f+g$h~i.mp4", "file:///Users/you/Shoots/a&b=c;d@e,f+g$h~i.mp4"},
      {"\\\\nas\\share\\100%#?.mp4", "file:///nas/share/100%25%23%3F.mp4"},
      {"/Vid\xC3\xA9os/a'b\".mp4", "file:///Vid%C3%A9os/a%27b%22.mp4"},
  };
  for (const auto& u : urls) EXPECT_EQ(fileURL(u.path), u.url) << u.path;
}

TEST(GyroFlow, ProjectWithoutVideoInfo) {
  // The trim range is in whole milliseconds, rounded to nearest: 12.3456 s gives 12346 and 20.0005
  // s gives 20001. Without video info, the document holds only the fixed settings shown.
  auto p = Project("D:\\Shoots\\lake.mp4", 12.3456, 20.0005, std::nullopt);
  ASSERT_TRUE(p.ok());
  const std::string want = R"({
  "title": "Gyroflow data file",
  "version": 3,
  "videofile": "D:\\Shoots\\lake.mp4",
  "trim_ranges_ms": [
    [
      12346,
      20001
    ]
  ],
  "stabilization": {
    "fov": 1.0,
    "method": "Default",
    "smoothing_params": [
      {
        "name": "smoothness",
        "value": 0.5
      },
      {
        "name": "max_smoothness",
        "value": 1.0
      }
    ],
    "adaptive_zoom_window": 4.0,
    "adaptive_zoom_center_offset": [
      0.0,
      0.0
    ],
    "adaptive_zoom_method": 1,
    "additional_rotation": [
      0.0,
      0.0,
      0.0
    ],
    "additional_translation": [
      0.0,
      0.0,
      0.0
    ],
    "lens_correction_amount": 1.0,
    "horizon_lock_amount": 0.0,
    "horizon_lock_roll": 0.0,
    "use_gravity_vectors": false,
    "video_speed": 1.0,
    "video_speed_affects_smoothing": true,
    "video_speed_affects_zooming": true,
    "video_speed_affects_zooming_limit": true,
    "max_zoom": 130.0,
    "max_zoom_iterations": 5
  },
  "background_color": [
    0.0,
    0.0,
    0.0,
    0.0
  ],
  "background_mode": 0,
  "background_margin": 0.0,
  "background_margin_feather": 0.0,
  "light_refraction_coefficient": 1.0,
  "output": {
    "codec": "H.264/AVC",
    "codec_options": "",
    "bitrate": 100.0,
    "use_gpu": true,
    "audio": true,
    "pixel_format": "",
    "encoder_options": "",
    "keyframe_distance": 1.0,
    "preserve_other_tracks": false,
    "pad_with_black": false,
    "export_trims_separately": false,
    "audio_codec": "AAC",
    "interpolation": "Lanczos4"
  }
})";
  EXPECT_EQ(*p, want);
  EXPECT_TRUE(nlohmann::json::accept(*p));

  // A negative in point counts as 0 in the trim range; the path is kept
  // untrimmed.
  auto neg = Project(" /a.mp4", -1, 0.0005, std::nullopt);
  ASSERT_TRUE(neg.ok());
  EXPECT_NE(neg->find("\"videofile\": \" /a.mp4\""), std::string::npos);
  EXPECT_NE(neg->find("[\n      0,\n      1\n    ]"), std::string::npos) << *neg;

  // A path made only of spaces counts as no path, although a leading space in a real path is kept.
  EXPECT_EQ(Project("  ", 0, 1, std::nullopt).error().message(), "no video path for the project");
  EXPECT_EQ(Project("/a.mp4", 2, 2, std::nullopt).error().message(), "out point must be after in point");
}
