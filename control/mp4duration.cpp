// Reads an MP4 file's duration from its boxes with a handful of small
// positioned reads: the top-level box headers, the movie box's headers and
// its few small boxes, and each movie fragment box whole. Media data is
// skipped by its size and never read.
#include "mp4duration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace control {

namespace {

// A fragment box larger than this is not one the device writes.
constexpr uint64_t kMaxFragmentBox = 16u << 20;
// A walk this long is not a recording but a crafted file.
constexpr int kMaxTopBoxes = 4'000'000;
constexpr int kMaxChildBoxes = 4096;

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t be64(const unsigned char* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

class File {
 public:
  explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool ok() const { return fd_ >= 0 && size_ > 0; }
  uint64_t size() const { return size_; }
  // read fills buf with n bytes at off; false when they are not all there.
  bool read(uint64_t off, void* buf, size_t n) const {
    if (off > size_ || n > size_ - off) return false;
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
      ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(off));
      if (got <= 0) return false;
      p += got, off += static_cast<uint64_t>(got), n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

struct Box {
  char type[4];
  uint64_t body = 0;  // offset of the content after the header
  uint64_t end = 0;   // offset after the box, as its size declares
  bool cut = false;   // the box reaches past its parent (or the file)
  bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

// boxAt reads the header of the box at off inside a parent ending at limit:
// a 32-bit size, a 64-bit size after the type when that is 1, or to the
// end of the parent when it is 0. nullopt for a header that does not fit or
// a size smaller than its own header.
std::optional<Box> boxAt(const File& f, uint64_t off, uint64_t limit) {
  unsigned char h[16];
  if (limit < off || limit - off < 8 || !f.read(off, h, 8)) return std::nullopt;
  Box b;
  std::memcpy(b.type, h + 4, 4);
  uint64_t size = be32(h), header = 8;
  if (size == 1) {
    if (limit - off < 16 || !f.read(off + 8, h + 8, 8)) return std::nullopt;
    size = be64(h + 8), header = 16;
  } else if (size == 0) {
    size = limit - off;
  }
  if (size < header) return std::nullopt;
  b.body = off + header;
  b.cut = size > limit - off;
  b.end = b.cut ? limit : off + size;
  return b;
}

// The same over a box already in memory.
struct Span {
  const unsigned char* p;
  size_t n;
};
std::optional<std::pair<Box, Span>> boxIn(Span s, size_t off) {
  if (off > s.n || s.n - off < 8) return std::nullopt;
  const unsigned char* h = s.p + off;
  Box b;
  std::memcpy(b.type, h + 4, 4);
  uint64_t size = be32(h), header = 8;
  if (size == 1) {
    if (s.n - off < 16) return std::nullopt;
    size = be64(h + 8), header = 16;
  } else if (size == 0) {
    size = s.n - off;
  }
  if (size < header || size > s.n - off) return std::nullopt;
  b.body = off + header;
  b.end = off + size;
  return std::make_pair(b, Span{s.p + b.body, static_cast<size_t>(size - header)});
}

struct Track {
  uint32_t timescale = 0;
  uint64_t end = 0;  // decode time after the last sample seen
  uint32_t defaultDuration = 0;  // from trex
  bool video = false;
};

struct Movie {
  bool header = false;
  uint32_t timescale = 0;
  uint64_t duration = 0;
  bool fragmented = false;  // has mvex
  std::map<uint32_t, Track> tracks;
};

// readFull reads a box's content whole (for the small boxes only).
bool readBody(const File& f, const Box& b, unsigned char* buf, size_t want) {
  return b.end - b.body >= want && f.read(b.body, buf, want);
}

// The time scale and duration of a movie or media header (same layout).
bool readTimes(const File& f, const Box& b, uint32_t& timescale, uint64_t& duration) {
  unsigned char v[32];
  if (!readBody(f, b, v, 1)) return false;
  if (v[0] == 1) {
    if (!readBody(f, b, v, 32)) return false;
    timescale = be32(v + 20), duration = be64(v + 24);
  } else {
    if (!readBody(f, b, v, 20)) return false;
    timescale = be32(v + 12), duration = be32(v + 16);
    if (duration == 0xffffffffu) duration = 0;  // "unknown"
  }
  return true;
}

// children calls fn for each child box of parent; false when a child
// header is malformed or reaches past the parent.
template <typename Fn>
bool children(const File& f, const Box& parent, Fn&& fn) {
  uint64_t off = parent.body;
  for (int n = 0; off < parent.end; n++) {
    if (n >= kMaxChildBoxes) return false;
    auto c = boxAt(f, off, parent.end);
    if (!c || c->cut) return false;
    if (!fn(*c)) return false;
    off = c->end;
  }
  return true;
}

bool readTrack(const File& f, const Box& trak, Movie& m) {
  uint32_t id = 0, timescale = 0;
  uint64_t duration = 0;
  bool haveId = false, haveMedia = false, video = false;
  bool ok = children(f, trak, [&](const Box& b) {
    if (b.is("tkhd")) {
      unsigned char v[24];
      if (!readBody(f, b, v, 1)) return false;
      size_t at = v[0] == 1 ? 20 : 12;
      if (!readBody(f, b, v, at + 4)) return false;
      id = be32(v + at), haveId = true;
    } else if (b.is("mdia")) {
      return children(f, b, [&](const Box& c) {
        if (c.is("mdhd")) {
          if (!readTimes(f, c, timescale, duration)) return false;
          haveMedia = true;
        } else if (c.is("hdlr")) {
          unsigned char v[12];
          if (!readBody(f, c, v, 12)) return false;
          video = std::memcmp(v + 8, "vide", 4) == 0;
        }
        return true;
      });
    }
    return true;
  });
  if (!ok || !haveId || !haveMedia) return false;
  Track& t = m.tracks[id];
  t.timescale = timescale;
  t.end = duration;  // samples in the movie box itself come first
  t.video = video;
  return true;
}

bool readMovie(const File& f, const Box& moov, Movie& m) {
  return children(f, moov, [&](const Box& b) {
    if (b.is("mvhd")) {
      if (!readTimes(f, b, m.timescale, m.duration)) return false;
      m.header = true;
    } else if (b.is("trak")) {
      return readTrack(f, b, m);
    } else if (b.is("mvex")) {
      m.fragmented = true;
      return children(f, b, [&](const Box& c) {
        if (!c.is("trex")) return true;
        unsigned char v[16];
        if (!readBody(f, c, v, 16)) return false;
        // After the mvex a track's default may be read before its trak.
        m.tracks[be32(v + 4)].defaultDuration = be32(v + 12);
        return true;
      });
    }
    return true;
  });
}

// One track fragment: where its samples start and how long they last.
struct Run {
  uint32_t track = 0;
  std::optional<uint64_t> start;  // tfdt
  unsigned __int128 ticks = 0;
};

// readFragment takes the end of each track fragment of a complete moof
// into the tracks; false (and nothing taken) when the moof is malformed.
bool readFragment(const File& f, const Box& moof, Movie& m) {
  uint64_t len = moof.end - moof.body;
  if (len > kMaxFragmentBox) return false;
  std::string buf(static_cast<size_t>(len), '\0');
  if (!f.read(moof.body, buf.data(), buf.size())) return false;
  Span all{reinterpret_cast<const unsigned char*>(buf.data()), buf.size()};
  std::vector<Run> runs;
  for (size_t off = 0; off < all.n;) {
    auto traf = boxIn(all, off);
    if (!traf) return false;
    off = traf->first.end;
    if (!traf->first.is("traf")) continue;
    Run run;
    bool haveTrack = false;
    uint32_t defaultDuration = 0;
    const Span t = traf->second;
    for (size_t o = 0; o < t.n;) {
      auto c = boxIn(t, o);
      if (!c) return false;
      o = c->first.end;
      const Span b = c->second;
      if (b.n < 4) continue;
      const uint32_t flags = be32(b.p) & 0xffffff;
      const unsigned char version = b.p[0];
      if (c->first.is("tfhd")) {
        if (b.n < 8) return false;
        run.track = be32(b.p + 4), haveTrack = true;
        auto it = m.tracks.find(run.track);
        defaultDuration = it != m.tracks.end() ? it->second.defaultDuration : 0;
        size_t at = 8 + ((flags & 0x1) ? 8 : 0) + ((flags & 0x2) ? 4 : 0);
        if (flags & 0x8) {
          if (b.n < at + 4) return false;
          defaultDuration = be32(b.p + at);
        }
      } else if (c->first.is("tfdt")) {
        if (b.n < (version == 1 ? 12u : 8u)) return false;
        run.start = version == 1 ? be64(b.p + 4) : be32(b.p + 4);
      } else if (c->first.is("trun")) {
        if (!haveTrack || b.n < 8) return false;
        const uint64_t count = be32(b.p + 4);
        size_t at = 8 + ((flags & 0x1) ? 4 : 0) + ((flags & 0x4) ? 4 : 0);
        size_t per = 0;
        for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
          if (flags & bit) per += 4;
        if (at > b.n || (per > 0 && count > (b.n - at) / per)) return false;
        if (flags & 0x100) {
          for (uint64_t i = 0; i < count; i++) run.ticks += be32(b.p + at + i * per);
        } else {
          run.ticks += static_cast<unsigned __int128>(count) * defaultDuration;
        }
      }
    }
    if (haveTrack) runs.push_back(run);
  }
  for (const auto& r : runs) {
    auto it = m.tracks.find(r.track);
    if (it == m.tracks.end() || it->second.timescale == 0) continue;
    unsigned __int128 end = r.start.value_or(it->second.end) + r.ticks;
    it->second.end = end > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(end);
  }
  return true;
}

// microseconds rounds a count of ticks to whole microseconds, half up.
uint64_t microseconds(uint64_t ticks, uint32_t timescale) {
  unsigned __int128 us = (static_cast<unsigned __int128>(ticks) * 1000000u + timescale / 2) / timescale;
  return us > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(us);
}

// asProbed gives the very number the ffprobe answer turns into: seconds
// with six decimals, read back through milliseconds.
double asProbed(uint64_t us) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(us) * 1e-6);
  double ms = std::strtod(text, nullptr) * 1000;
  return ms / 1000;
}

}  // namespace

std::optional<double> mp4Duration(const std::filesystem::path& path) {
  File f(path);
  if (!f.ok()) return std::nullopt;
  Movie m;
  bool haveMovie = false;
  int fragments = 0;
  uint64_t off = 0;
  for (int n = 0; off < f.size() && n < kMaxTopBoxes; n++) {
    auto b = boxAt(f, off, f.size());
    if (!b) break;  // a cut header or a broken size: the walk ends here
    if (b->is("moov")) {
      // A cut or second movie box, or one that does not read: no answer.
      if (b->cut || haveMovie || !readMovie(f, *b, m)) return std::nullopt;
      haveMovie = true;
    } else if (b->is("moof")) {
      // A fragment header cut short by a power loss, or one that does not
      // read: whether its samples count is ffprobe's to say (it may also
      // refuse the whole file), so no answer here.
      if (b->cut || !haveMovie || !readFragment(f, *b, m)) return std::nullopt;
      fragments++;
    }
    if (b->cut) break;
    off = b->end;
  }
  if (!haveMovie || !m.header) return std::nullopt;
  bool video = false;
  for (const auto& [id, t] : m.tracks) video = video || (t.video && t.timescale > 0);
  if (!video) return std::nullopt;

  uint64_t us = 0;
  if (m.fragmented && fragments > 0) {
    for (const auto& [id, t] : m.tracks)
      if (t.timescale > 0) us = std::max(us, microseconds(t.end, t.timescale));
  } else if (m.timescale > 0) {
    us = microseconds(m.duration, m.timescale);
  }
  if (us == 0) return std::nullopt;
  return asProbed(us);
}

}  // namespace control
