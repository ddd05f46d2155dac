// Clip requests over HTTP, the file probe, GyroFlow clip bundles and the
// ZIP writer.
#include "clipbundle.h"

#include <sys/stat.h>
#include <time.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "authhttp.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "config.h"
#include "httpbody.h"
#include "recordings.h"

namespace control {

// Shared by both export paths: hClipBundle answers 409 with it when the cut list has no rows, and
// buildClipBundle returns it with the code kNoOutstandingClips, which hClipBundle also maps to
// 409.
const char* const errNoOutstandingClips = "there are no outstanding clip requests to export";

namespace {

const char* const kMethodNotAllowed = "method not allowed";
const char* const kInvalidJSON = "invalid json";
const char* const kNotFound = "404 page not found";
// Byte limit handed to decodeJSONBody for every JSON body read in this file.
constexpr int64_t kBodyLimit = 65536;

// Converts to calendar fields in the process's local zone; localtime_r fills a caller-owned
// struct, so concurrent requests do not share a static buffer.
struct tm localFields(base::WallTime t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm;
}

// stamp formats local time with strftime.
std::string stamp(base::WallTime t, const char* form) {
  // strftime returns 0 when the result does not fit in 64 bytes, which yields an empty string; the
  // formats used here are far shorter.
  struct tm tm = localFields(t);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, form, &tm);
  return std::string(buf, n);
}

// Minute precision, "dravel-cutlist-YYYYMMDD-HHMM" in local time, so two exports within the same
// minute get the same folder and archive name.
std::string folderName(base::WallTime t) { return "dravel-cutlist-" + stamp(t, "%Y%m%d-%H%M"); }

// parseNumber reads a whole text as a number (as a strict float parser
// does: no surrounding space, nothing left over).
std::optional<double> parseNumber(std::string_view s) {
  // A leading space is refused by hand because strtod would skip it; the end check below refuses
  // trailing text. strtod also accepts forms such as "inf" and "nan", which is why
  // parseProbeOutput checks for finite values.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  // Copied because strtod needs a NUL-terminated buffer and a string_view does not promise one.
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

// True only when recordingName, given an empty second argument, returns exactly the same text, so
// any name it rejects or rewrites counts as not a plain recording.
bool plainRecordingName(const std::string& file) {
  auto n = recordingName(file, "");
  return n && *n == file;
}

// ZIP header fields are little-endian: low byte first. get32 builds a 32-bit field from two 16-bit
// halves the same way.
void put16(std::string& z, size_t at, uint16_t v) {
  z[at] = static_cast<char>(v & 0xFF);
  z[at + 1] = static_cast<char>(v >> 8);
}
uint16_t get16(const std::string& z, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(z[at]) | static_cast<unsigned char>(z[at + 1]) << 8);
}
uint32_t get32(const std::string& z, size_t at) { return get16(z, at) | static_cast<uint32_t>(get16(z, at + 2)) << 16; }

// DOS date and time of a ZIP entry: the wall-clock fields as they are
// (two-second steps), 0 and 0 for an entry without a time.
std::pair<uint16_t, uint16_t> dosTime(const std::optional<ZipTime>& t) {
  // Packs DOS fields: date = day | month<<5 | (year-1980)<<9, time = second/2 | minute<<5 |
  // hour<<11. Example 14:30:07 gives 3 + 960 + 28672 = 29635; the odd second is lost to the
  // two-second step.
  if (!t) return {0, 0};
  auto date = static_cast<uint16_t>(t->day + (t->month << 5) + ((t->year - 1980) << 9));
  auto time = static_cast<uint16_t>(t->second / 2 + (t->minute << 5) + (t->hour << 11));
  return {date, time};
}

// setDosTimes writes each entry's DOS date and time into the local and
// central headers of a finished archive. The library stores every time
// through the process's own zone and cannot store "no time" at all; the
// headers are set here from the fields as given.
base::Result<void> setDosTimes(std::string& z, const std::vector<ZipEntry>& entries) {
  // Reads the end record from the last 22 bytes, so an archive carrying an archive comment would
  // fail with "no end record"; zipWrite writes none.
  if (z.size() < 22) return base::Error("zip: archive too short");
  size_t eocd = z.size() - 22;
  if (get32(z, eocd) != 0x06054b50) return base::Error("zip: no end record");
  // The end record holds the total entry count at offset 10 and the central directory's start
  // offset at 16.
  size_t count = get16(z, eocd + 10);
  size_t at = get32(z, eocd + 16);
  // The archive must hold exactly the entries it was built from, or no header is touched.
  if (count != entries.size()) return base::Error("zip: entry count differs");
  std::map<std::string, const ZipEntry*> byName;
  // Headers are matched to entries by name; a name given twice maps to its last entry.
  for (const auto& e : entries) byName[e.name] = &e;
  for (size_t i = 0; i < count; i++) {
    // A central record is 46 fixed bytes with signature 0x02014b50; name, extra and comment
    // lengths sit at 28, 30 and 32, and the local header's offset at 42.
    if (at + 46 > z.size() || get32(z, at) != 0x02014b50) return base::Error("zip: bad central record");
    size_t nameLen = get16(z, at + 28), extraLen = get16(z, at + 30), commentLen = get16(z, at + 32);
    size_t local = get32(z, at + 42);
    // The local header is 30 fixed bytes with signature 0x04034b50; its time and date sit at 10
    // and 12, while the central record's sit at 12 and 14.
    if (at + 46 + nameLen > z.size() || local + 30 > z.size() || get32(z, local) != 0x04034b50)
      return base::Error("zip: bad local record");
    auto it = byName.find(z.substr(at + 46, nameLen));
    if (it == byName.end()) return base::Error("zip: unexpected entry");
    auto [date, time] = dosTime(it->second->time);
    put16(z, at + 12, time);
    put16(z, at + 14, date);
    put16(z, local + 10, time);
    put16(z, local + 12, date);
    // Steps over the variable-length tail to the next central record.
    at += 46 + nameLen + extraLen + commentLen;
  }
  return base::ok();
}

}  // namespace

// --- ZIP ---------------------------------------------------------------

ZipTime zipTimeLocal(base::WallTime t) {
  // Fields are local wall-clock time; unix carries the absolute seconds that zipWrite stores in
  // the extended timestamp.
  struct tm tm = localFields(t);
  return ZipTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 static_cast<int64_t>(std::chrono::system_clock::to_time_t(t))};
}

// Keeps the fields as written, with no shift into local time; only unix applies the offset.
// Example "…T15:04:05+02:00": offset is 7200, and unix = timegm(fields) - 7200.
std::optional<ZipTime> zipTimeRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; i++) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  ZipTime t;
  // The size check of 20 guarantees that s[19] exists once the seconds have been read; digits()
  // bounds-checks itself.
  if (!digits(0, 4, t.year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, t.month) || s[7] != '-' ||
      !digits(8, 2, t.day) || s[10] != 'T' || !digits(11, 2, t.hour) || s[13] != ':' || !digits(14, 2, t.minute) ||
      s[16] != ':' || !digits(17, 2, t.second))
    return std::nullopt;
  size_t at = 19;
  // Fraction digits are skipped and dropped; a "." with no digit after it is refused.
  if (s[at] == '.') {
    size_t start = ++at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) at++;
    if (at == start) return std::nullopt;
  }
  int offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    at++;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh = 0, om = 0;
    // The at+3 check makes s[at+3] readable; offsets run up to ±23:59 and must be written as
    // hh:mm.
    if (!digits(at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(at + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone designator.
  if (at != s.size()) return std::nullopt;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59)
    return std::nullopt;
  struct tm tm {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // timegm reads the fields as UTC; subtracting the offset gives the true instant.
  t.unix = static_cast<int64_t>(timegm(&tm)) - offset;
  return t;
}

// Builds the archive in memory. The order matters: an empty buffer source, open with truncate,
// keep the source past close, add every entry, close (which writes into the source), read it back,
// free it, then patch the DOS times.
base::Result<std::string> zipWrite(const std::vector<ZipEntry>& entries) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!src) {
    std::string m = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return base::Error("zip: " + m);
  }
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &ze);
  if (!za) {
    std::string m = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    // zip_open_from_source did not take the source on failure, so it is freed here.
    zip_source_free(src);
    return base::Error("zip: " + m);
  }
  zip_error_fini(&ze);
  zip_source_keep(src);  // kept past zip_close to read the archive back
  // Discards the unwritten archive and drops this function's extra reference to the source, then
  // names the entry with libzip's message.
  auto fail = [&](const std::string& what) {
    std::string m = what + ": " + zip_strerror(za);
    zip_discard(za);
    zip_source_free(src);
    return base::Error("zip: " + m);
  };
  for (const auto& e : entries) {
    // With freep 0 the buffer is not copied; e.data must stay alive until zip_close, which the
    // const reference to entries ensures.
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    if (!s) return fail(e.name);
    zip_int64_t i = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      // The failed add did not take ownership of s, so it is freed here.
      zip_source_free(s);
      return fail(e.name);
    }
    auto idx = static_cast<zip_uint64_t>(i);
    // Deflate at libzip's default level (0).
    if (zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 0) != 0) return fail(e.name);
    // Extra field 0x5455: a flags byte of 1 (modification time present), then the unix time as 4
    // little-endian bytes, truncated to 32 bits; set in both local and central headers.
    if (e.time) {
      // Extended timestamp: the modification time in seconds since 1970.
      auto u = static_cast<uint32_t>(e.time->unix);
      const zip_uint8_t ut[5] = {1, static_cast<zip_uint8_t>(u), static_cast<zip_uint8_t>(u >> 8),
                                 static_cast<zip_uint8_t>(u >> 16), static_cast<zip_uint8_t>(u >> 24)};
      if (zip_file_extra_field_set(za, idx, 0x5455, ZIP_EXTRA_FIELD_NEW, ut, sizeof ut, ZIP_FL_LOCAL | ZIP_FL_CENTRAL) < 0)
        return fail(e.name);
    }
  }
  // On a failed close the archive is still open, so fail() can discard it.
  if (zip_close(za) != 0) return fail("close");
  std::string out;
  // Reads in 64 KiB chunks; a read error clears the output, so it is reported like an empty
  // archive.
  if (zip_source_open(src) == 0) {
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_source_close(src);
    if (n < 0) out.clear();
  }
  zip_source_free(src);
  if (out.empty()) return base::Error("zip: could not read the archive back");
  // DOS times are patched last because libzip has rewritten them by the time close finishes.
  if (auto d = setDosTimes(out, entries); !d) return d.error();
  return out;
}

// Entries carry no time, so their DOS fields are 0 and no extended timestamp is written.
base::Result<std::string> zipOf(const BundleEntries& entries) {
  std::vector<ZipEntry> list;
  for (const auto& [name, data] : entries) list.push_back(ZipEntry{name, data, std::nullopt});
  return zipWrite(list);
}

// --- File probe ---------------------------------------------------------

double parseRational(std::string_view text) {
  // "30000/1001" gives about 29.97, and a plain number is read as it is. A bad part or a zero
  // denominator gives 0, which parseProbeOutput refuses as a frame rate.
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return parseNumber(text).value_or(0);
  auto a = parseNumber(text.substr(0, slash));
  auto b = parseNumber(text.substr(slash + 1));
  if (!a || !b || *b == 0) return 0;
  return *a / *b;
}

std::optional<clips::VideoInfo> parseProbeOutput(std::string_view text) {
  // Parsing with exceptions off yields a discarded value on bad JSON rather than throwing.
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto streams = v.find("streams");
  // Only the first stream is read; runVideoProbe asks ffprobe for v:0 alone.
  if (streams == v.end() || !streams->is_array() || streams->empty() || !(*streams)[0].is_object()) return std::nullopt;
  const auto& st = (*streams)[0];
  // Accepts a JSON integer or a string holding a whole decimal number; anything else, including a
  // missing key, counts as 0.
  auto integer = [](const nlohmann::json& o, const char* k) -> int64_t {
    auto it = o.find(k);
    if (it == o.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_string()) {
      const std::string& s = it->get_ref<const std::string&>();
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(s.c_str(), &end, 10);
      if (!s.empty() && end == s.c_str() + s.size() && errno == 0 && !std::isspace(static_cast<unsigned char>(s[0])))
        return n;
    }
    return 0;
  };
  auto text_ = [](const nlohmann::json& o, const char* k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : "";
  };
  clips::VideoInfo info;
  info.Width = integer(st, "width");
  info.Height = integer(st, "height");
  info.FPS = parseRational(text_(st, "r_frame_rate"));
  double duration = 0;
  // A missing format section or duration leaves 0, which fails the check below.
  if (auto f = v.find("format"); f != v.end() && f->is_object()) duration = parseNumber(text_(*f, "duration")).value_or(0);
  // Finite and positive: "inf" or "nan" from the probe would break every
  // later conversion.
  if (info.Width <= 0 || info.Height <= 0 || !std::isfinite(info.FPS) || !(info.FPS > 0) || !std::isfinite(duration) ||
      !(duration > 0))
    return std::nullopt;
  info.NumFrames = integer(st, "nb_frames");
  // When nb_frames is missing or 0, the count is derived: 10.5 s at 29.97 fps gives
  // llround(314.685) = 315.
  if (info.NumFrames <= 0) info.NumFrames = std::llround(duration * info.FPS);
  info.DurationMs = duration * 1000;
  return info;
}

// Uses the full overload with 30 s as its millisecond limit, no cancel check and no stopped flag.
std::optional<clips::VideoInfo> ffprobeVideo(const fs::path& path) {
  // A file that keeps ffprobe busy must not hold the request for ever.
  return ffprobeVideo(path, std::chrono::seconds(30), {}, nullptr);
}

std::optional<clips::VideoInfo> ffprobeVideoWithin(const fs::path& path, std::chrono::seconds limit) {
  return ffprobeVideo(path, limit, {}, nullptr);
}

namespace {

// Arguments run ffprobe -v error, then the caller's input options, then the stream and format
// selection and JSON output, with the path last so the input options apply to it.
std::optional<clips::VideoInfo> runVideoProbe(const fs::path& path, const std::vector<std::string>& input,
                                              std::chrono::milliseconds limit, const std::function<bool()>& cancelled,
                                              bool* stopped) {
  base::RunSpec run;
  run.argv = {"ffprobe", "-v", "error"};
  run.argv.insert(run.argv.end(), input.begin(), input.end());
  run.argv.insert(run.argv.end(), {"-select_streams", "v:0", "-show_entries", "stream=width,height,r_frame_rate,nb_frames",
                                   "-show_entries", "format=duration", "-of", "json", path.string()});
  run.timeout = limit;
  auto r = base::runProgram(run, cancelled);
  // Set before the success check so a caller can tell a timeout or cancel from an unreadable file;
  // it is false when the program could not be run.
  if (stopped) *stopped = r && (r->timedOut || r->cancelled);
  if (!r || !r->success()) return std::nullopt;
  return parseProbeOutput(r->out);
}

}  // namespace

std::optional<clips::VideoInfo> ffprobeVideo(const fs::path& path, std::chrono::milliseconds limit,
                                             const std::function<bool()>& cancelled, bool* stopped) {
  // Every file probed here is a recording.
  return runVideoProbe(path, recordingInputArgs(), limit, cancelled, stopped);
}

std::optional<clips::VideoInfo> ffprobeOutsideVideo(const fs::path& path, std::string_view kind,
                                                    std::chrono::milliseconds limit) {
  // An empty argument list means the kind is not recognised, and no probe runs.
  auto input = outsideInputArgs(kind);
  if (input.empty()) return std::nullopt;
  return runVideoProbe(path, input, limit, {}, nullptr);
}

// --- Bundles -------------------------------------------------------------

base::Result<FootageRoot> cleanFootageRoot(std::string_view text) {
  // Rules in order: trimmed, non-empty, at most 512 bytes, no control bytes, absolute (drive, UNC
  // share or "/"), and no ".." component.
  std::string t = base::trimSpace(text);
  if (t.empty()) return base::Error("tell us which folder on your computer holds the footage");
  if (t.size() > 512) return base::Error("that folder path is too long to be real");
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7f) return base::Error("that folder path contains characters a folder cannot contain");
  // The ASCII check keeps a locale's isalpha from accepting a high byte as a drive letter.
  bool drive = t.size() >= 3 && std::isalpha(static_cast<unsigned char>(t[0])) && static_cast<unsigned char>(t[0]) < 0x80 &&
               t[1] == ':' && (t[2] == '\\' || t[2] == '/');
  // The literal is two backslashes, the start of a UNC share path.
  bool share = t.rfind("\\\\", 0) == 0;
  if (!drive && !share && t[0] != '/')
    return base::Error(
        "use the full path to the folder — \"D:\\Shoots\\2026-07-25\" on Windows, \"/Users/you/Shoots\" on a Mac");
  // A backslash anywhere makes the separator "\"; otherwise "/".
  std::string sep = t.find('\\') != std::string::npos ? "\\" : "/";
  size_t start = 0;
  // Splits on both separators; only a component that is exactly ".." is refused, so "..." or
  // "a..b" pass.
  for (size_t i = 0; i <= t.size(); i++) {
    if (i == t.size() || t[i] == '/' || t[i] == '\\') {
      if (t.compare(start, i - start, "..") == 0 && i - start == 2)
        return base::Error("the folder path cannot contain \"..\"");
      start = i + 1;
    }
  }
  // Trailing separators are stripped: "D:\Shoots\" gives root "D:\Shoots". "/" alone gives an
  // empty root, so projects point at "/<recording>".
  size_t end = t.find_last_not_of("/\\");
  return FootageRoot{end == std::string::npos ? "" : t.substr(0, end + 1), sep};
}

// Example "DJI 0042 (copy)" gives "DJI-0042-copy": the space and "(" fold into one "-", and the
// trailing "-" from ")" is trimmed. The limit is checked before each byte is added, so the result
// never exceeds it.
std::string slug(std::string_view text, size_t limit) {
  // Byte by byte: every byte of a non-ASCII character is "other", and a run
  // of others gives one "-", so this is the same as walking characters.
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < limit; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && std::isalnum(c)) out.push_back(static_cast<char>(c));
    else if (!out.empty() && out.back() != '-') out.push_back('-');
  }
  size_t a = out.find_first_not_of('-');
  if (a == std::string::npos) return "";
  size_t b = out.find_last_not_of('-');
  return out.substr(a, b - a + 1);
}

// Example: number 3, "flight.mp4", 12.34 s, 18 s, requester "crew 2" gives
// "003_flight_12.3s-18.0s_crew-2.gyroflow". The part before ".gyroflow" is cut to 100 bytes.
std::string projectFileName(int number, std::string_view recording, double inSec, double outSec,
                            std::string_view requester) {
  std::string_view stem = recording;
  if (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".mp4") stem.remove_suffix(4);
  std::string name = fmt::format("{:03d}_{}_{:.1f}s-{:.1f}s", number, slug(stem, 48), inSec, outSec);
  // An empty or all-symbol requester adds no suffix.
  if (auto who = slug(requester, 24); !who.empty()) name += "_" + who;
  if (name.size() > 100) name.resize(100);
  return name + ".gyroflow";
}

std::string bundleReadme(const FootageRoot& root, int projects, int considered, const std::vector<std::string>& leftOut,
                         base::WallTime exportTime) {
  std::vector<std::string> lines = {
      "Dravel Vevaruri — clip requests as GyroFlow projects",
      "Exported " + stamp(exportTime, "%Y-%m-%d %H:%M"),
      "",
      fmt::format("{} of {} outstanding requests are in here.", projects, considered),
      "",
      "WHAT IS IN HERE",
      "  dravel-cutlist.csv   every request, with its timings and who asked.",
      "                       The gyroflow_project column says which file below is which.",
      "  projects/*.gyroflow  one GyroFlow project per request, with the clip's",
      "                       start and end already set.",
      "",
      "HOW TO USE IT",
      "  1. Open GyroFlow.",
      "  2. Drag the whole projects folder onto its render queue (or open one file",
      "     at a time). Each opens with the video loaded and the range already marked.",
      "  3. Render.",
      "",
      "THE FILE PATHS",
      "  Each project points at:",
      "     " + root.root + root.separator + "<recording name>",
      "  That is the folder you gave the Vevaruri when you exported. If you move",
      "  the footage, export again — GyroFlow will not tell you a path is wrong,",
      "  it just comes up empty and asks you to load a video.",
      "",
      "IMPORTANT — WHICH FOOTAGE THIS POINTS AT",
      "  These projects reference the LIVEVIEW recordings from the Vevaruri — the",
      "  ones the in/out marks were made on. Liveview footage carries no motion",
      "  data, so GyroFlow can cut it but cannot stabilise it.",
      "  Stabilised deliverables come from the drone's own memory card, and lining",
      "  those files up with these timings is not built yet. Until it is, use this",
      "  as the exact shot list and cut the card footage to the same timings.",
  };
  if (!leftOut.empty()) {
    lines.push_back("");
    lines.push_back("LEFT OUT");
    for (const auto& d : leftOut) lines.push_back("  " + d);
  }
  std::string out;
  // Every line, the last included, ends with CRLF.
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Copies the app's probe and deliverable mapping; either may be empty, and buildClipBundle checks
// both.
BundleTools bundleTools(App& app) { return BundleTools{app.probeVideo, app.deliverableFor}; }

base::Result<ClipBundle> buildClipBundle(const std::vector<clips::Clip>& requests, std::string_view footageRoot,
                                         std::string_view recording, const fs::path& capturesDir,
                                         base::WallTime exportTime, const BundleTools& tools) {
  auto root = cleanFootageRoot(footageRoot);
  if (!root) return root.error();
  std::vector<clips::Clip> list;
  for (const auto& c : requests)
    if (recording.empty() || c.file == recording) list.push_back(c);
  if (list.empty()) return base::Error(errNoOutstandingClips, kNoOutstandingClips);
  // The limit applies after filtering and before any file is probed.
  if (list.size() > kMaxBundleRequests)
    return base::errorf(
        "that is {} outstanding requests — more than one export can carry ({}). Mark some done, or export one "
        "recording at a time",
        list.size(), kMaxBundleRequests);
  // Stable, so requests with the same file and in-point keep the store's order; project numbers
  // follow this order.
  std::stable_sort(list.begin(), list.end(), [](const clips::Clip& a, const clips::Clip& b) {
    if (a.file != b.file) return a.file < b.file;
    return a.inSec < b.inSec;
  });

  const std::string folder = folderName(exportTime);
  const ZipTime exportZipTime = zipTimeLocal(exportTime);
  std::vector<ZipEntry> zipEntries;
  std::vector<clips::IndexEntry> index;
  std::vector<std::string> leftOut;
  // Caches one probe per recording for this export, a failed probe as well, so many requests on
  // one file probe it once.
  std::map<std::string, std::optional<clips::VideoInfo>> probed;
  int projects = 0;
  auto mapping = [&](const clips::Clip& c) {
    return tools.deliverableFor ? tools.deliverableFor(c) : clips::DeliverableOrReason{};
  };
  auto who = [](const clips::Clip& c) {
    std::string r = base::trimSpace(c.requester);
    return r.empty() ? std::string("a request") : r;
  };
  for (const auto& c : list) {
    // Such a request gets no stat, probe or project, yet stays in the index so the CSV lists every
    // considered request.
    if (!plainRecordingName(c.file)) {
      leftOut.push_back(fmt::format("{} ({}) — left out: {} is not a recording on this box", who(c), c.id, base::quoteText(c.file)));
      auto m = mapping(c);
      index.push_back(clips::IndexEntry{c, "", false, m.deliverable, m.reason});
      continue;
    }
    struct stat st {};
    // stat follows symlinks; a directory does not count as a recording on the box.
    bool onBox = ::stat((capturesDir / c.file).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    std::optional<clips::VideoInfo> info;
    if (onBox) {
      auto it = probed.find(c.file);
      if (it == probed.end()) it = probed.emplace(c.file, tools.probe ? tools.probe(capturesDir / c.file) : std::nullopt).first;
      info = it->second;
    }
    // Without info (file absent, or no probe tool), clips::Project decides whether a project can
    // still be made.
    auto project = clips::Project(root->root + root->separator + c.file, c.inSec, c.outSec, info);
    if (!project) {
      leftOut.push_back(fmt::format("{} ({}) — left out: {}", who(c), c.id, project.error().message()));
      // A failed project gets no deliverable mapping in the index.
      index.push_back(clips::IndexEntry{c, "", onBox, std::nullopt, ""});
      continue;
    }
    projects++;
    // Numbered by built projects, so left-out requests leave no gaps.
    std::string name = projectFileName(projects, c.file, c.inSec, c.outSec, c.requester);
    auto created = zipTimeRFC3339(c.created);
    // The entry's time is the request's creation time when it parses as RFC 3339, otherwise the
    // export time.
    zipEntries.push_back(ZipEntry{folder + "/projects/" + name, std::move(*project), created ? *created : exportZipTime});
    auto m = mapping(c);
    index.push_back(clips::IndexEntry{c, name, onBox, m.deliverable, m.reason});
  }
  // With no project there is no archive; the error joins every reason with "; ".
  if (projects == 0) {
    std::string all;
    for (size_t i = 0; i < leftOut.size(); i++) all += (i ? "; " : "") + leftOut[i];
    return base::errorf("none of the {} outstanding requests could be exported: {}", list.size(), all);
  }
  // The CSV and README come last because the README needs the final project count and left-out
  // list.
  zipEntries.push_back(ZipEntry{folder + "/dravel-cutlist.csv", clips::IndexCSV(index), exportZipTime});
  zipEntries.push_back(ZipEntry{folder + "/README.txt",
                                bundleReadme(*root, projects, static_cast<int>(list.size()), leftOut, exportTime),
                                exportZipTime});
  auto zip = zipWrite(zipEntries);
  if (!zip) return zip.error();
  // The archive is named after its top folder.
  return ClipBundle{std::move(*zip), folder + ".zip", projects, std::move(leftOut)};
}

std::optional<CutlistBundle> cutlistOnlyBundle(std::string_view cutlistCSV, base::WallTime t) {
  std::string trimmed = base::trimSpace(cutlistCSV);
  // At least one newline after trimming, that is, two or more lines. The CSV is stored untrimmed,
  // and this README uses LF line ends, unlike bundleReadme's CRLF.
  if (std::count(trimmed.begin(), trimmed.end(), '\n') < 1) return std::nullopt;
  static const char* const readme =
      "Dravel Vevaruri cut list\n"
      "========================\n"
      "\n"
      "dravel-cutlist.csv lists every requested clip with its recording,\n"
      "timecodes and who asked for it.\n"
      "\n"
      "Open it with the Dravel Batch Exporter and point it at this card's\n"
      "footage - it matches the files itself and cuts every request.\n"
      "\n"
      "Ready-made GyroFlow project files are not in this bundle because no\n"
      "footage folder was set when it was written. To get them, use the\n"
      "export on the Vevaruri's Post & Delivery page with the footage\n"
      "folder filled in - GyroFlow needs the complete path to each video.\n";
  CutlistBundle b;
  b.folder = folderName(t);
  b.entries[b.folder + "/dravel-cutlist.csv"] = std::string(cutlistCSV);
  b.entries[b.folder + "/README.txt"] = readme;
  return b;
}

// --- Routes ---------------------------------------------------------------

void initClips(App& app) {
  app.clipStore = clips::Open(app.cfg.clipsPath(), clips::Options{&app.clock});
  // A probe set beforehand is kept; only an empty one gets the ffprobe default.
  if (!app.probeVideo) app.probeVideo = [](const fs::path& p) { return ffprobeVideo(p); };
}

std::optional<clips::Clip> decodeClipBody(httpd::Request& req) {
  // Any decode failure or wrongly typed field makes the whole body invalid, answered with 400 by
  // addClip.
  auto body = decodeJSONBody(req, kBodyLimit, true,
                             {"id", "file", "inSec", "outSec", "note", "requester", "contact", "status", "created", "source"});
  clips::Clip c;
  if (!body || !optText(*body, "id", c.id) || !optText(*body, "file", c.file) || !optNumber(*body, "inSec", c.inSec) ||
      !optNumber(*body, "outSec", c.outSec) || !optText(*body, "note", c.note) || !optText(*body, "requester", c.requester) ||
      !optText(*body, "contact", c.contact) || !optText(*body, "status", c.status) || !optText(*body, "created", c.created) ||
      !optText(*body, "source", c.source))
    return std::nullopt;
  return c;
}

void registerClipRoutes(App& app) {
  // Both forms are registered so "/api/clips/<id>" and the export paths reach hClips; app is
  // captured by reference and must outlive the routes.
  auto h = guardConfigured(app, [&app](httpd::Request& q, httpd::Response& s) { hClips(app, q, s); });
  app.routes.handle("/api/clips", h);
  app.routes.handle("/api/clips/", h);
}

namespace {

void addClip(App& app, httpd::Request& req, httpd::Response& res) {
  auto c = decodeClipBody(req);
  if (!c) {
    httpError(res, 400, kInvalidJSON);
    return;
  }
  auto stored = app.clipStore->Add(*c, "pilot");
  if (!stored) {
    const auto& e = stored.error();
    // Save failures keep their own status; any other refusal from Add is treated as bad input
    // (400).
    httpError(res, base::saveFailed(e) ? base::saveFailureStatus(e) : 400, e.message());
    return;
  }
  writeJSON(res, clips::toJSON(*stored));
}

void exportCSV(App& app, httpd::Response& res) {
  std::string csv = app.clipStore->CSV(app.deliverableFor);
  res.headers().set("Content-Type", "text/csv");
  res.headers().set("Content-Disposition", "attachment; filename=\"dravel-cutlist.csv\"");
  res.write(csv);
}

void patchClip(App& app, httpd::Request& req, httpd::Response& res, const std::string& id) {
  auto body = decodeJSONBody(req, kBodyLimit, true, {"status", "note"});
  clips::Patch p;
  if (!body || !optText(*body, "status", p.status) || !optText(*body, "note", p.note)) {
    httpError(res, 400, kInvalidJSON);
    return;
  }
  // An empty status skips the check and is passed to Update as it is.
  if (!p.status.empty() && !clips::validStatus(p.status)) {
    httpError(res, 400, "unknown status");
    return;
  }
  auto u = app.clipStore->Update(id, p);
  if (!u) {
    httpError(res, base::saveFailureStatus(u.error()), u.error().message());
    return;
  }
  // Success with nothing inside means no request has that id.
  if (!*u) {
    httpError(res, 404, kNotFound);
    return;
  }
  writeJSON(res, clips::toJSON(**u));
}

void deleteClip(App& app, httpd::Response& res, const std::string& id) {
  auto d = app.clipStore->Delete(id);
  if (!d) {
    httpError(res, base::saveFailureStatus(d.error()), d.error().message());
    return;
  }
  if (!*d) {
    httpError(res, 404, kNotFound);
    return;
  }
  writeJSON(res, json{{"ok", true}});
}

void answerZip(httpd::Response& res, const std::string& name, const std::string& zip) {
  res.headers().set("Content-Type", "application/zip");
  res.headers().set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  // Content-Length is set from the whole archive, which is already in memory.
  res.headers().set("Content-Length", std::to_string(zip.size()));
  res.headers().set("Cache-Control", "no-store");
  res.write(zip);
}

}  // namespace

void hClips(App& app, httpd::Request& req, httpd::Response& res) {
  // Strips the prefix and surrounding slashes: "/api/clips//abc/" gives "abc".
  std::string_view rest = req.path;
  rest.remove_prefix(std::min(rest.size(), std::string_view("/api/clips").size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::string& m = req.method;
  if (rest.empty()) {
    if (m == "GET") {
      json list = json::array();
      for (const auto& c : app.clipStore->List()) list.push_back(clips::toJSON(c));
      writeJSON(res, list);
    } else if (m == "POST") {
      addClip(app, req, res);
    } else {
      httpError(res, 405, kMethodNotAllowed);
    }
    return;
  }
  // Other methods on these words fall through to the id handling below.
  if (rest == "export.csv" && m == "GET") return exportCSV(app, res);
  if (rest == "export.zip" && m == "POST") return hClipBundle(app, req, res);
  if (rest == "clear" && m == "POST") {
    auto n = app.clipStore->ClearResolved();
    if (!n) {
      httpError(res, base::saveFailureStatus(n.error()), "could not clear finished requests");
      return;
    }
    writeJSON(res, json{{"cleared", *n}});
    return;
  }
  // Anything else names a request.
  std::string id(rest);
  if (m == "PATCH") return patchClip(app, req, res, id);
  if (m == "DELETE") return deleteClip(app, res, id);
  httpError(res, 405, kMethodNotAllowed);
}

void hClipBundle(App& app, httpd::Request& req, httpd::Response& res) {
  // Only footageRoot and recording are read; an unknown recording name is refused before any work.
  auto body = decodeJSONBody(req, kBodyLimit, true, {"footageRoot", "recording"});
  std::string footageRoot, recording;
  if (!body || !optText(*body, "footageRoot", footageRoot) || !optText(*body, "recording", recording)) {
    httpError(res, 400, kInvalidJSON);
    return;
  }
  if (!recording.empty() && !plainRecordingName(recording)) {
    httpError(res, 400, "that is not a recording on this box");
    return;
  }
  // A single clock reading names the folder and stamps the README.
  base::WallTime now = app.clock.now();
  if (base::trimSpace(footageRoot).empty()) {
    // The cut list alone; the recording does not narrow it.
    auto bundle = cutlistOnlyBundle(app.clipStore->CSV(app.deliverableFor), now);
    if (!bundle) {
      httpError(res, 409, errNoOutstandingClips);
      return;
    }
    auto zip = zipOf(bundle->entries);
    if (!zip) {
      httpError(res, 500, "the export could not be packaged");
      return;
    }
    answerZip(res, bundle->folder + ".zip", *zip);
    return;
  }
  auto bundle =
      buildClipBundle(app.clipStore->Outstanding(), footageRoot, recording, app.cfg.capturesDir(), now, bundleTools(app));
  if (!bundle) {
    // Every other bundle error, bad footage roots included, is answered with 400.
    httpError(res, bundle.error().code() == kNoOutstandingClips ? 409 : 400, bundle.error().message());
    return;
  }
  answerZip(res, bundle->name, bundle->zip);
}

}  // namespace control
