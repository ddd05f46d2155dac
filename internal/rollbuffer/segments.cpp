/*
 * Turns ffmpeg's segment list into buffered footage on the wall clock. ParseSegmentList reads the
 * list a line at a time through parseEntry, and Anchor fixes offset 0 so that the newest end falls
 * at now. Materialise uses that epoch to build Segments for the files that really exist, which
 * Describe summarises, Evict trims to a byte budget and filterKept narrows by name. All time
 * arithmetic goes through secondsToDuration and addSaturating, so huge or damaged times clamp
 * instead of wrapping.
 */
#include "rollbuffer/segments.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/files.h"

namespace rollbuffer {

namespace {

// baseName is the last element of a slash-separated path: trailing slashes
// are dropped, "" becomes "." and a path of slashes only becomes "/".
std::string baseName(std::string_view p) {
  // Examples: "dir/sub/" gives "sub", "///" gives "/" and "a.ts" stays "a.ts".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// Answers a value only when the whole field is one finite number. "4s" is refused by the end
// check, and "1e400", which strtod turns into infinity, is refused with nan and inf.
std::optional<double> parseFloat(const std::string& s) {
  if (s.empty()) return std::nullopt;
  // strtod would skip leading blanks; the field is trimmed already, so a
  // blank here means something odd inside the field.
  if (std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  if (std::isnan(v) || std::isinf(v)) return std::nullopt;
  return v;
}

// Empty fields are kept: "a,,b" yields three fields and "" yields one empty field, so the field
// count is always the number of commas plus one.
std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto c = s.find(',', start);
    out.emplace_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

}  // namespace

base::Duration secondsToDuration(double sec) {
  // NaN has no sensible duration, and converting it to an integer would be undefined.
  if (std::isnan(sec)) return base::Duration(0);
  // Truncation toward zero: 4.004 as a double is just under 4.004, so this gives 4,003,999,999 ns.
  double ns = std::trunc(sec * 1e9);
  constexpr auto lo = std::numeric_limits<base::Duration::rep>::min();
  constexpr auto hi = std::numeric_limits<base::Duration::rep>::max();
  // The comparison happens in double, before any cast, because casting an out-of-range double to
  // an integer is undefined.
  if (ns <= static_cast<double>(lo)) return base::Duration(lo);
  if (ns >= static_cast<double>(hi)) return base::Duration(hi);
  return base::Duration(static_cast<base::Duration::rep>(ns));
}

base::WallTime addSaturating(base::WallTime t, base::Duration d) {
  using Rep = base::WallTime::duration::rep;
  // Both operands are converted to WallTime's own units so a single integer addition decides
  // overflow.
  Rep a = std::chrono::duration_cast<base::WallTime::duration>(t.time_since_epoch()).count();
  Rep b = std::chrono::duration_cast<base::WallTime::duration>(d).count();
  Rep r;
  // Overflow can only happen when both operands share a sign, so the sign of b picks the bound.
  if (__builtin_add_overflow(a, b, &r))
    r = b > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  return base::WallTime(base::WallTime::duration(r));
}

std::optional<Entry> parseEntry(std::string_view line) {
  auto trimmed = base::trimSpace(line);
  auto fields = splitCommas(trimmed);
  if (fields.size() != 3) return std::nullopt;
  // A full path such as "/run/.../buf00003.ts" reduces to its base name. A bare "/" survives as
  // "/" and is then refused by the slash check.
  auto name = baseName(base::trimSpace(fields[0]));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos)
    return std::nullopt;
  auto start = parseFloat(base::trimSpace(fields[1]));
  auto end = parseFloat(base::trimSpace(fields[2]));
  if (!start || !end) return std::nullopt;
  // This also refuses an end equal to the start: "4,4" is not an entry.
  if (*start < 0 || !(*end > *start)) return std::nullopt;
  return Entry{name, *start, *end};
}

base::Result<std::vector<Entry>> ParseSegmentList(std::istream& in) {
  std::vector<Entry> out;
  std::string line;
  line.reserve(4096);
  int count = 0;
  // Every line counts toward the cap, blank and invalid ones included, and the lines beyond it are
  // left unread.
  while (count < kMaxListLines) {
    line.clear();
    bool any = false, ended = false;
    // Read one LF-terminated line, refusing lines over the limit.
    int c;
    while ((c = in.get()) != std::char_traits<char>::eof()) {
      any = true;
      if (c == '\n') {
        ended = true;
        break;
      }
      // With a limit of 65,536, the 65,536th character before a line feed fails the call. A line
      // of 65,535 characters plus its line feed is exactly the limit and passes. A carriage return
      // counts toward the length before it is stripped.
      if (line.size() + 1 >= kMaxListLine) return base::Error("a line of the segment list is too long");
      line.push_back(static_cast<char>(c));
    }
    // Only bad() means a read error. Reaching the end sets eof and fail, which mark the normal
    // last line.
    if (in.bad()) return base::Error("could not read the segment list");
    if (!any) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++count;
    if (auto e = parseEntry(line)) {
      // A repeated name keeps its first position and takes the later times. The search is linear
      // in the entries kept so far.
      auto it = std::find_if(out.begin(), out.end(), [&](const Entry& x) { return x.Name == e->Name; });
      if (it == out.end()) out.push_back(std::move(*e));
      else *it = std::move(*e);
    }
    // A last line without a line feed has been parsed above, and there is nothing after it.
    if (!ended) break;
  }
  return out;
}

std::optional<base::WallTime> Anchor(const std::vector<Entry>& entries, base::WallTime now) {
  if (entries.empty()) return std::nullopt;
  double maxEnd = entries.front().End;
  for (const auto& e : entries) maxEnd = std::max(maxEnd, e.End);
  auto d = secondsToDuration(maxEnd);
  // Example: ends of 12 and 12.5 with now at T0+12.5 s give T0. Negating Duration::min would
  // overflow, so its mirror, max, is used instead.
  return addSaturating(now, d == base::Duration::min() ? base::Duration::max() : -d);
}

std::vector<Segment> Materialise(const fs::path& dir, const std::vector<Entry>& entries, base::WallTime epoch) {
  std::vector<Segment> out;
  for (const auto& e : entries) {
    auto path = dir / e.Name;
    struct stat st {};
    // stat follows symbolic links. A row whose file is missing, is not a regular file or is empty
    // is dropped, and the rest keep the row order.
    if (::stat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size == 0) continue;
    Segment s;
    s.Path = path.string();
    s.Start = addSaturating(epoch, secondsToDuration(e.Start));
    s.Duration = secondsToDuration(e.End - e.Start);
    s.Bytes = st.st_size;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Segment> sorted(std::vector<Segment> segs) {
  // A stable sort, so segments with equal starts keep their input order.
  std::stable_sort(segs.begin(), segs.end(), [](const Segment& a, const Segment& b) { return a.Start < b.Start; });
  return segs;
}

base::Result<Span> Describe(const std::vector<Segment>& segs, base::Duration tolerance) {
  if (segs.empty()) return base::Error("the buffer is empty");
  auto s = sorted(segs);
  Span span;
  span.From = s[0].Start;
  span.To = addSaturating(s[0].Start, s[0].Duration);
  for (const auto& x : s) span.Bytes += x.Bytes;
  for (size_t i = 1; i < s.size(); ++i) {
    // With a 250 ms tolerance, segments at 0–4, 4.1–8.1 and 8.5–12.5 s give no gap at 4.1, because
    // 4.1 is within 4 + 0.25. They give one gap from 8.1 to 8.5, because 8.5 is past 8.35.
    if (s[i].Start > addSaturating(span.To, tolerance)) span.Gaps.push_back(Gap{span.To, s[i].Start});
    auto end = addSaturating(s[i].Start, s[i].Duration);
    // A segment that ends inside the span so far does not pull To back.
    if (end > span.To) span.To = end;
  }
  return span;
}

std::vector<Segment> Evict(const std::vector<Segment>& segs, int64_t budget) {
  auto s = sorted(segs);
  int64_t total = 0;
  for (const auto& x : s) total += x.Bytes;
  std::vector<Segment> out;
  // Stopping at i + 1 < size keeps the newest segment even when it alone exceeds the budget.
  // Example: five files of 100 with a budget of 250 evict the first three, taking the total from
  // 500 to 400, 300 and then 200.
  for (size_t i = 0; i + 1 < s.size() && total > budget; ++i) {
    out.push_back(s[i]);
    total -= s[i].Bytes;
  }
  return out;
}

std::vector<Segment> filterKept(const std::vector<Segment>& segs, const std::set<std::string>& names) {
  std::vector<Segment> out;
  for (const auto& s : segs)
    if (names.count(fs::path(s.Path).filename().string())) out.push_back(s);
  return out;
}

}  // namespace rollbuffer
