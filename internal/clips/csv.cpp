// Cut lists and bundle indexes as CSV.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "clips/clips.h"

namespace clips {

namespace {

// startsWithSpace tells whether the text begins with a white-space
// character (ASCII or Unicode), which makes a CSV field need quotes.
bool startsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // ASCII white space here is the space plus the control range tab through carriage return (tab,
  // LF, VT, FF, CR).
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // Any other byte below 0x80 is an ASCII character that is not white space.
  if (c < 0x80) return false;
  // Decode the first UTF-8 character.
  uint32_t cp = 0;
  size_t n = 0;
  // The lead byte gives the count of continuation bytes (110xxxxx one, 1110xxxx two, 11110xxx
  // three); a stray continuation byte or an invalid lead byte ends the check as not-space.
  if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 1;
  else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 2;
  else if ((c & 0xF8) == 0xF0) cp = c & 0x07, n = 3;
  else return false;
  // A sequence cut short by the end of the text counts as not-space.
  if (s.size() <= n) return false;
  for (size_t i = 1; i <= n; i++) {
    unsigned char d = static_cast<unsigned char>(s[i]);
    if ((d & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (d & 0x3F);
  }
  // These are the Unicode White_Space code points above ASCII; for example the bytes C2 A0 give cp
  // 0x02, then (0x02 << 6) | 0x20 = 0xA0, so the field is quoted.
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// An empty field is written as nothing between the commas; a comma, a double quote, CR or LF, or
// leading white space forces quotes.
bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return startsWithSpace(f);
}

// Sixteen columns, built once on first call; IndexCSV copies it and inserts two more.
const std::vector<std::string>& cutListHeader() {
  static const std::vector<std::string> h = {
      "recording", "in_tc",       "out_tc",           "in_sec",           "out_sec",
      "duration_sec", "requester", "contact",          "note",             "status",
      "deliverable_card", "deliverable_file", "deliverable_in_sec", "deliverable_out_sec",
      "deliverable_timebase", "unmapped_reason"};
  return h;
}

// The first ten cells of a row, shared by both layouts.
std::vector<std::string> requestCells(const Clip& c) {
  // Ten cells: recording, two timecodes, in and out seconds, and the duration (out minus in), then
  // the four text fields, each text value passed through guard.
  return {guard(c.file),          tc(c.inSec),           tc(c.outSec),        threeDecimals(c.inSec),
          threeDecimals(c.outSec), threeDecimals(c.outSec - c.inSec), guard(c.requester), guard(c.contact),
          guard(c.note),          guard(c.status)};
}

// The six deliverable cells.
void deliverableCells(std::vector<std::string>& row, const std::optional<Deliverable>& d, const std::string& reason) {
  // Both branches add six cells, so every row keeps the header's width; a missing deliverable
  // leaves five blanks and puts only the reason in the last column.
  if (d) {
    row.insert(row.end(), {guard(d->Card), guard(d->File), threeDecimals(d->InSec), threeDecimals(d->OutSec), "file", ""});
  } else {
    row.insert(row.end(), {"", "", "", "", "", guard(reason)});
  }
}

}  // namespace

std::string tc(double seconds) {
  if (!(seconds > 0)) seconds = 0;  // negative (and NaN) count as 0
  // Truncation drops partial milliseconds, so 1.9996 s becomes 1999 ms.
  double msf = std::trunc(seconds * 1000);
  // Far beyond any recording; keeps the conversion defined.
  if (msf > 9e15) msf = 9e15;
  int64_t ms = static_cast<int64_t>(msf);
  // Hours are not wrapped at 24; for example 3725.5 s gives 3725500 ms, so h=1, m=2, s=5, f=500
  // and "01:02:05.500".
  int64_t h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, f = ms % 1000;
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", h, m, s, f);
}

std::string threeDecimals(double v) { return fmt::format("{:.3f}", v); }

// Text starting with =, +, -, @, tab or CR gets a leading apostrophe so a spreadsheet reads it as
// text rather than a formula; "-5" becomes "'-5".
std::string guard(std::string_view text) {
  if (!text.empty()) {
    char c = text[0];
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') return "'" + std::string(text);
  }
  return std::string(text);
}

void csvRow(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out.push_back(',');
    const std::string& f = fields[i];
    if (!needsQuotes(f)) {
      out += f;
      continue;
    }
    // Inside quotes each double quote is doubled, so a"b is written as "a""b".
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out += "\"\"";
      else out.push_back(c);
    }
    out.push_back('"');
  }
  // Rows end with a bare LF.
  out.push_back('\n');
}

std::string CutListCSV(const std::vector<Clip>& requests, const DeliverableFunc& deliverableFor) {
  std::string out;
  csvRow(out, cutListHeader());
  for (const auto& c : requests) {
    auto row = requestCells(c);
    DeliverableOrReason d;
    // Without a callback, d stays default-constructed and the row gets its blank deliverable
    // cells.
    if (deliverableFor) d = deliverableFor(c);
    deliverableCells(row, d.deliverable, d.reason);
    csvRow(out, row);
  }
  return out;
}

std::string IndexCSV(const std::vector<IndexEntry>& entries) {
  std::string out;
  auto header = cutListHeader();
  // The two index columns go after the ten request cells and before the six deliverable cells,
  // matching the order in which each row below is built.
  header.insert(header.begin() + 10, {"gyroflow_project", "recording_on_box"});
  csvRow(out, header);
  for (const auto& e : entries) {
    auto row = requestCells(e.clip);
    row.push_back(guard(e.Project));
    row.push_back(e.OnBox ? "yes" : "no");
    deliverableCells(row, e.Deliverable, e.UnmappedReason);
    csvRow(out, row);
  }
  return out;
}

}  // namespace clips
