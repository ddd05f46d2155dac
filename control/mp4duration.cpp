// Reads an MP4 file's duration from its boxes with small positioned reads:
// the top-level box headers (many to a read when they sit close), the movie
// box's small boxes, and the first and last movie fragment boxes whole.
// Media data is skipped by its size; only a fragmented file without an
// index has its tail read, in pieces, to find its last fragment (the tail
// search, mp4tail.cpp). The box reader itself is declared in mp4box.h.
#include "mp4duration.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mp4box.h"
#include "mp4tail.h"

namespace control {

namespace mp4 {

// boxAt reads the header of the box at off inside a parent ending at limit:
// a 32-bit size, a 64-bit size after the type when that is 1, or to the
// end of the parent when it is 0. nullopt for a header that does not fit or
// a size smaller than its own header.
std::optional<Box> boxAt(File& f, uint64_t off, uint64_t limit) {
  unsigned char h[16];
  f.step();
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

}  // namespace mp4

namespace {

using namespace mp4;

// A fragment index larger than this is not one the device writes.
constexpr uint64_t kMaxIndexBox = 16u << 20;
// How many fragments back from the last one a track's end is looked for.
constexpr size_t kMaxFragmentsBack = 16;

// readBody reads the first bytes of a box's content (for the small boxes).
bool readBody(File& f, const Box& b, unsigned char* buf, size_t want) {
  return b.end - b.body >= want && f.read(b.body, buf, want);
}

// The time scale and duration of a movie or media header (same layout).
bool readTimes(File& f, const Box& b, uint32_t& timescale, uint64_t& duration) {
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
bool children(File& f, const Box& parent, Fn&& fn) {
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

// editMoves: an edit list other than one edit that plays the media from
// its start.
bool editMoves(File& f, const Box& elst) {
  unsigned char v[28];
  if (!readBody(f, elst, v, 8)) return true;
  const uint32_t count = be32(v + 4);
  if (count == 0) return false;
  if (count > 1) return true;
  if (v[0] == 1) return !readBody(f, elst, v, 28) || be64(v + 16) != 0;
  return !readBody(f, elst, v, 20) || be32(v + 12) != 0;
}

bool readTrack(File& f, const Box& trak, Movie& m) {
  uint32_t id = 0, timescale = 0;
  uint64_t duration = 0;
  int64_t firstOffset = 0;
  bool haveId = false, haveMedia = false, video = false, edited = false;
  bool ok = children(f, trak, [&](const Box& b) {
    if (b.is("tkhd")) {
      unsigned char v[24];
      if (!readBody(f, b, v, 1)) return false;
      size_t at = v[0] == 1 ? 20 : 12;
      if (!readBody(f, b, v, at + 4)) return false;
      id = be32(v + at), haveId = true;
    } else if (b.is("edts")) {
      return children(f, b, [&](const Box& c) {
        if (c.is("elst") && editMoves(f, c)) edited = true;
        return true;
      });
    } else if (b.is("mdia")) {
      return children(f, b, [&](const Box& c) {
        if (c.is("mdhd")) {
          if (!readTimes(f, c, timescale, duration)) return false;
          haveMedia = true;
        } else if (c.is("hdlr")) {
          unsigned char v[12];
          if (!readBody(f, c, v, 12)) return false;
          video = std::memcmp(v + 8, "vide", 4) == 0;
        } else if (c.is("minf")) {
          return children(f, c, [&](const Box& s) {
            if (!s.is("stbl")) return true;
            return children(f, s, [&](const Box& t) {
              if (!t.is("ctts")) return true;
              // The first sample's composition offset (signed in version 1).
              unsigned char v[16];
              if (!readBody(f, t, v, 8)) return false;
              if (be32(v + 4) == 0) return true;
              if (!readBody(f, t, v, 16)) return false;
              firstOffset = v[0] == 1 ? int64_t(int32_t(be32(v + 12))) : int64_t(be32(v + 12));
              return true;
            });
          });
        }
        return true;
      });
    }
    return true;
  });
  if (!ok || !haveId || !haveMedia) return false;
  Track& t = m.tracks[id];
  t.timescale = timescale;
  t.video = video;
  t.edited = edited;
  t.moovTicks = duration;  // samples in the movie box itself come first
  t.moovFirstOffset = firstOffset;
  return true;
}

bool readMovie(File& f, const Box& moov, Movie& m) {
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
        unsigned char v[20];
        if (!readBody(f, c, v, 16)) return false;
        // After the mvex a track's default may be read before its trak.
        Track& t = m.tracks[be32(v + 4)];
        t.defaultDuration = be32(v + 12);
        if (readBody(f, c, v, 20)) t.defaultSize = be32(v + 16);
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
  std::optional<int64_t> firstOffset;  // the first sample's composition offset
};

// readFragment reads a complete moof and answers its track fragments in
// order; nullopt when it is malformed.
std::optional<std::vector<Run>> readFragment(File& f, uint64_t at, const Movie& m) {
  auto moof = boxAt(f, at, f.size());
  if (!moof || moof->cut || !moof->is("moof")) return std::nullopt;
  uint64_t len = moof->end - moof->body;
  if (len > kMaxFragmentBox) return std::nullopt;
  std::string buf(static_cast<size_t>(len), '\0');
  if (!f.read(moof->body, buf.data(), buf.size())) return std::nullopt;
  Span all{reinterpret_cast<const unsigned char*>(buf.data()), buf.size()};
  std::vector<Run> runs;
  for (size_t off = 0; off < all.n;) {
    auto traf = boxIn(all, off);
    if (!traf) return std::nullopt;
    off = traf->first.end;
    if (!traf->first.is("traf")) continue;
    Run run;
    bool haveTrack = false;
    uint32_t defaultDuration = 0;
    const Span t = traf->second;
    for (size_t o = 0; o < t.n;) {
      auto c = boxIn(t, o);
      if (!c) return std::nullopt;
      o = c->first.end;
      const Span b = c->second;
      if (b.n < 4) continue;
      const uint32_t flags = be32(b.p) & 0xffffff;
      const unsigned char version = b.p[0];
      if (c->first.is("tfhd")) {
        if (b.n < 8) return std::nullopt;
        run.track = be32(b.p + 4), haveTrack = true;
        auto it = m.tracks.find(run.track);
        defaultDuration = it != m.tracks.end() ? it->second.defaultDuration : 0;
        size_t at = 8 + ((flags & 0x1) ? 8 : 0) + ((flags & 0x2) ? 4 : 0);
        if (flags & 0x8) {
          if (b.n < at + 4) return std::nullopt;
          defaultDuration = be32(b.p + at);
        }
      } else if (c->first.is("tfdt")) {
        if (b.n < (version == 1 ? 12u : 8u)) return std::nullopt;
        run.start = version == 1 ? be64(b.p + 4) : be32(b.p + 4);
      } else if (c->first.is("trun")) {
        if (!haveTrack || b.n < 8) return std::nullopt;
        const uint64_t count = be32(b.p + 4);
        size_t at = 8 + ((flags & 0x1) ? 4 : 0) + ((flags & 0x4) ? 4 : 0);
        size_t per = 0;
        for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
          if (flags & bit) per += 4;
        if (at > b.n || (per > 0 && count > (b.n - at) / per)) return std::nullopt;
        if (count > 0 && !run.firstOffset) {
          int64_t cto = 0;
          if (flags & 0x800) {
            size_t ctoAt = at + per - 4;
            cto = version == 0 ? int64_t(be32(b.p + ctoAt)) : int64_t(int32_t(be32(b.p + ctoAt)));
          }
          run.firstOffset = cto;
        }
        if (flags & 0x100) {
          for (uint64_t i = 0; i < count; i++) run.ticks += be32(b.p + at + i * per);
        } else {
          run.ticks += static_cast<unsigned __int128>(count) * defaultDuration;
        }
      }
    }
    if (haveTrack) runs.push_back(run);
  }
  return runs;
}

// lastIndexedFragment reads the fragment index at the end of the file
// ("mfra", found through the "mfro" box that ends it) and answers the
// offset of the last fragment it lists.
std::optional<uint64_t> lastIndexedFragment(File& f) {
  unsigned char tail[16];
  if (f.size() < 16 || !f.read(f.size() - 16, tail, 16)) return std::nullopt;
  if (be32(tail) != 16 || std::memcmp(tail + 4, "mfro", 4) != 0) return std::nullopt;
  const uint64_t size = be32(tail + 12);
  if (size < 24 || size > f.size() || size > kMaxIndexBox) return std::nullopt;
  auto mfra = boxAt(f, f.size() - size, f.size());
  if (!mfra || mfra->cut || !mfra->is("mfra") || mfra->end != f.size()) return std::nullopt;
  std::string buf(static_cast<size_t>(mfra->end - mfra->body), '\0');
  if (!f.read(mfra->body, buf.data(), buf.size())) return std::nullopt;
  Span all{reinterpret_cast<const unsigned char*>(buf.data()), buf.size()};
  std::optional<uint64_t> last;
  for (size_t off = 0; off < all.n;) {
    auto c = boxIn(all, off);
    if (!c) return std::nullopt;
    off = c->first.end;
    if (!c->first.is("tfra")) continue;
    const Span b = c->second;
    if (b.n < 16) return std::nullopt;
    const bool wide = b.p[0] == 1;
    const uint32_t lengths = be32(b.p + 8);
    const size_t numbers = ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3;
    const size_t per = (wide ? 16 : 8) + numbers;
    const uint64_t count = be32(b.p + 12);
    if (count > (b.n - 16) / per) return std::nullopt;
    for (uint64_t i = 0; i < count; i++) {
      const unsigned char* e = b.p + 16 + i * per;
      uint64_t moof = wide ? be64(e + 8) : be32(e + 4);
      if (!last || moof > *last) last = moof;
    }
  }
  return last;
}

// microseconds rounds a count of ticks to whole microseconds, half away
// from zero.
int64_t microseconds(__int128 ticks, uint32_t timescale) {
  __int128 scaled = ticks * 1000000;
  __int128 us = (scaled >= 0 ? scaled + timescale / 2 : scaled - timescale / 2) / timescale;
  constexpr __int128 kMax = INT64_MAX, kMin = INT64_MIN;
  return static_cast<int64_t>(us > kMax ? kMax : us < kMin ? kMin : us);
}

// asProbed gives the very number the ffprobe answer turns into: seconds
// with six decimals, read back through milliseconds.
double asProbed(int64_t us) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(us) * 1e-6);
  double ms = std::strtod(text, nullptr) * 1000;
  return ms / 1000;
}

struct Walk {
  bool haveMovie = false;
  std::vector<uint64_t> fragments;  // offsets of the fragments passed
  bool jumped = false;              // fragments were skipped
};

// walkTop goes over the top-level boxes reading only their headers (and
// the movie box); with skipAhead, a fragment index at the end, or else the
// file's tail, takes it from the first fragment straight to the last.
// false: no answer.
bool walkTop(File& f, Movie& m, Walk& w, bool skipAhead) {
  uint64_t off = 0;
  bool triedIndex = !skipAhead;
  for (int n = 0; off < f.size(); n++) {
    if (n >= kMaxTopBoxes) return false;
    auto b = boxAt(f, off, f.size());
    if (!b) break;  // a cut header or a broken size: the walk ends here
    if (b->is("moov")) {
      // A cut or second movie box, or one that does not read: no answer.
      if (b->cut || w.haveMovie || !readMovie(f, *b, m)) return false;
      w.haveMovie = true;
    } else if (b->is("moof")) {
      // A fragment header cut short by a power loss: whether its samples
      // count is ffprobe's to say (it may also refuse the whole file).
      if (b->cut || !w.haveMovie) return false;
      w.fragments.push_back(off);
      if (!triedIndex && m.fragmented) {
        triedIndex = true;
        auto last = lastIndexedFragment(f);
        if (last && *last > off && *last < f.size()) {
          auto target = boxAt(f, *last, f.size());
          if (!target || !target->is("moof")) last.reset();
        } else {
          last.reset();
        }
        // No usable index: the last fragment as its tail shows it, looked
        // for in windows sized from the first fragment with its media data.
        if (!last) {
          uint64_t span = 0;
          if (auto data = boxAt(f, b->end, f.size()); data && !data->cut && data->is("mdat")) span = data->end - off;
          std::optional<uint32_t> number;
          unsigned char h[16];
          if (b->end - b->body >= 16 && f.read(b->body, h, 16) && be32(h) >= 16 && std::memcmp(h + 4, "mfhd", 4) == 0)
            number = be32(h + 12);
          last = lastFragmentFromTail(f, m, off, span, number);
        }
        if (last && *last > off) {
          w.jumped = true;
          off = *last;
          continue;
        }
      }
    }
    if (b->cut) break;
    off = b->end;
  }
  return true;
}

// fragmentedMicroseconds: from the earliest track start to the latest
// track end as ffprobe sums them up (each stream's start, and its end as
// its start plus its decode end, in microseconds). The tracks are those of
// the first and the last fragment; each one's start is taken from the
// first fragments that hold it and its end from the last ones, never
// across the fragments skipped. nullopt: no answer.
std::optional<int64_t> fragmentedMicroseconds(File& f, Movie& m, const Walk& w) {
  const size_t count = w.fragments.size();
  // Fragments known to follow each other from the first on, and from the
  // last back.
  const size_t headRun = w.jumped ? 1 : count;
  const size_t tailRun = w.jumped ? count - 1 : count;
  std::map<size_t, std::vector<Run>> read;
  auto fragment = [&](size_t i) -> const std::vector<Run>* {
    auto it = read.find(i);
    if (it == read.end()) {
      auto runs = readFragment(f, w.fragments[i], m);
      if (!runs) return nullptr;
      it = read.emplace(i, std::move(*runs)).first;
    }
    return &it->second;
  };
  const auto* first = fragment(0);
  const auto* last = fragment(count - 1);
  if (!first || !last) return std::nullopt;
  std::map<uint32_t, Track*> wanted;
  for (const auto* runs : {first, last})
    for (const auto& r : *runs) {
      auto it = m.tracks.find(r.track);
      if (it != m.tracks.end() && it->second.timescale > 0) wanted[r.track] = &it->second;
    }
  for (auto& [id, t] : wanted) {
    if (t->edited) return std::nullopt;
    if (t->moovTicks > 0) t->start = t->moovFirstOffset;
  }
  for (size_t i = 0; i < headRun && i < kMaxFragmentsBack; i++) {
    const auto* runs = fragment(i);
    if (!runs) return std::nullopt;
    for (const auto& r : *runs) {
      auto it = wanted.find(r.track);
      if (it == wanted.end() || it->second->start) continue;
      if (!r.start) return std::nullopt;
      it->second->start = static_cast<int64_t>(std::min<uint64_t>(*r.start, INT64_MAX / 4)) + r.firstOffset.value_or(0);
    }
  }
  for (size_t back = 0; back < tailRun && back < kMaxFragmentsBack; back++) {
    const auto* runs = fragment(count - 1 - back);
    if (!runs) return std::nullopt;
    std::map<uint32_t, unsigned __int128> ends;
    for (const auto& r : *runs) {
      std::optional<unsigned __int128> from;
      if (r.start) from = *r.start;
      else if (ends.count(r.track)) from = ends[r.track];  // continues the track's previous run
      if (!from) return std::nullopt;
      ends[r.track] = *from + r.ticks;
    }
    for (const auto& [id, end] : ends) {
      auto it = wanted.find(id);
      if (it == wanted.end() || it->second->end) continue;
      it->second->end = end > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(end);
    }
  }
  std::optional<int64_t> start, end, longest;
  for (const auto& [id, t] : wanted) {
    if (!t->start || !t->end) return std::nullopt;
    const int64_t s = microseconds(*t->start, t->timescale), d = microseconds(*t->end, t->timescale);
    if (s > INT64_MAX / 4 || d > INT64_MAX / 4) return std::nullopt;
    start = start ? std::min(*start, s) : s;
    end = end ? std::max(*end, s + d) : s + d;
    longest = longest ? std::max(*longest, d) : d;
  }
  if (!start) return std::nullopt;
  return std::max(*longest, *end - *start);
}

std::optional<double> durationOf(File& f, bool skipAhead) {
  Movie m;
  Walk w;
  if (!walkTop(f, m, w, skipAhead)) return std::nullopt;
  if (!w.haveMovie || !m.header) return std::nullopt;
  bool video = false;
  for (const auto& [id, t] : m.tracks) video = video || (t.video && t.timescale > 0);
  if (!video) return std::nullopt;

  int64_t us = 0;
  if (m.fragmented && !w.fragments.empty()) {
    auto frag = fragmentedMicroseconds(f, m, w);
    // A track missing from the fragments the skip let us read: walk them
    // all.
    if (!frag && w.jumped) return durationOf(f, false);
    if (!frag) return std::nullopt;
    us = *frag;
  } else if (m.timescale > 0) {
    us = microseconds(m.duration, m.timescale);
  }
  if (us <= 0 || static_cast<double>(us) > kMaxRecordingSeconds * 1e6) return std::nullopt;
  return asProbed(us);
}

}  // namespace

unsigned char* Mp4TailBuffer::bytes(size_t n) {
  if (n > n_) {
    // Made uninitialised: the pages no read reaches are never touched. A
    // fuzzing build makes it as long as asked, so that the sanitizer sees a
    // read past the tail.
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    n = std::max<size_t>(n, kMaxTailWindow);
#endif
    p_.reset(new unsigned char[n]);
    n_ = n;
  }
  return p_.get();
}

std::optional<double> mp4Duration(const std::filesystem::path& path, Mp4Reads* reads, Mp4TailBuffer* tail) {
  Mp4TailBuffer own;
  File f(path, reads, tail ? *tail : own);
  if (!f.ok()) return std::nullopt;
  return durationOf(f, true);
}

}  // namespace control
