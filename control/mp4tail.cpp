// The search for the last fragment from a fragmented file's tail (see
// mp4tail.h).
#include "mp4tail.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace control::mp4 {

namespace {

// The tail of a fragmented file without an index is read in pieces into
// one buffer: first kTailPiece bytes around where the last fragment starts
// when it is as long as the first one, then, in turn below and above what
// is held, a quarter of it more (at least kTailPiece), up to kMaxTailWindow
// before the end of the file. Fragments grow and shrink with the picture,
// and the last one ends wherever the recording stopped, so the last
// fragment may start before or after the guess; growing by a quarter at a
// time reads at most about a quarter more than twice the distance from the
// guess.
constexpr uint64_t kTailPiece = 256u << 10;
// A last fragment found from the tail is believed when the fragments
// before it, numbered on from the first one, average between a quarter and
// four times the length of the first fragment or of the last one (a
// fragment left behind in a box the top-level boxes pass over, or one from
// another recording, rarely lies where its number puts it).
constexpr uint64_t kSpanSlack = 4;
// TailWork counts what the tail search looks at, against kMaxTailSteps.
class TailWork {
 public:
  explicit TailWork(File& f) : f_(f) {}
  // spend notes n more steps; false once the budget is gone.
  bool spend(uint64_t n) {
    f_.step(n);
    used_ += n;
    return used_ <= kMaxTailSteps;
  }
  bool exhausted() const { return used_ > kMaxTailSteps; }

 private:
  File& f_;
  uint64_t used_ = 0;
};

// inMediaData: a movie fragment box (its content in body, the box itself
// at moof in the file) has samples, and they all lie in the media data box
// content [from, to), as a writer lays out a fragment and its media data.
// A layout this does not follow is not proven; nor is one that takes more
// work than the budget has left.
bool inMediaData(Span body, uint64_t moof, uint64_t from, uint64_t to, const Movie& m, TailWork& work) {
  bool any = false, firstTraf = true;
  for (size_t off = 0; off < body.n;) {
    auto traf = boxIn(body, off);
    if (!traf || !work.spend(1)) return false;
    off = traf->first.end;
    if (!traf->first.is("traf")) continue;
    std::optional<unsigned __int128> base;
    std::optional<uint32_t> size;
    bool haveTrack = false;
    unsigned __int128 next = 0;  // where a run without its own offset starts
    const Span t = traf->second;
    for (size_t o = 0; o < t.n;) {
      auto c = boxIn(t, o);
      if (!c || !work.spend(1)) return false;
      o = c->first.end;
      const Span b = c->second;
      if (!c->first.is("tfhd") && !c->first.is("trun")) continue;
      if (b.n < 8) return false;
      const uint32_t flags = be32(b.p) & 0xffffff;
      if (c->first.is("tfhd")) {
        auto it = m.tracks.find(be32(b.p + 4));
        if (it == m.tracks.end()) return false;
        haveTrack = true;
        size = it->second.defaultSize;
        size_t at = 8;
        if (flags & 0x1) {
          if (b.n < at + 8) return false;
          base = be64(b.p + at), at += 8;
        } else if ((flags & 0x020000) || firstTraf) {
          base = moof;
        }
        for (uint32_t bit : {0x2u, 0x8u}) at += (flags & bit) ? 4 : 0;
        if (flags & 0x10) {
          if (b.n < at + 4) return false;
          size = be32(b.p + at);
        }
        if (base) next = *base;
        continue;
      }
      if (!haveTrack || !base) return false;
      const uint64_t count = be32(b.p + 4);
      size_t at = 8;
      unsigned __int128 start = next;
      if (flags & 0x1) {
        if (b.n < at + 4) return false;
        start = *base + static_cast<unsigned __int128>(static_cast<__int128>(int32_t(be32(b.p + at))));
        at += 4;
      }
      at += (flags & 0x4) ? 4 : 0;
      size_t per = 0, sizeAt = 0;
      for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u}) {
        if (bit == 0x200u) sizeAt = per;
        if (flags & bit) per += 4;
      }
      if (at > b.n || (per > 0 && count > (b.n - at) / per)) return false;
      unsigned __int128 bytes = 0;
      if (flags & 0x200) {
        if (!work.spend(count)) return false;
        for (uint64_t i = 0; i < count; i++) bytes += be32(b.p + at + i * per + sizeAt);
      } else {
        if (!size) return false;
        bytes = static_cast<unsigned __int128>(count) * *size;
      }
      if (count > 0) {
        if (start < from || start > to || bytes > to - start) return false;
        any = true;
      }
      next = start + bytes;
    }
    firstTraf = false;
  }
  return any;
}

// TailSearch finds the last fragment of a file without an index from its
// end: the tail is read in pieces (see kTailPiece), each newly read piece
// is searched backwards for a fragment box that proves to be the last one,
// and the one found is believed only where its number puts it (see
// kSpanSlack). The work does not grow faster than the bytes read: whether
// the top-level boxes from an offset chain to the end of the file is found
// once per offset, and the search gives up when its budget (kMaxTailSteps)
// is spent.
class TailSearch {
 public:
  // first is the first fragment's offset, firstSpan its length with its
  // media data (0 when unknown), firstNumber its sequence number.
  TailSearch(File& f, const Movie& m, uint64_t first, uint64_t firstSpan, std::optional<uint32_t> firstNumber)
      : f_(f), m_(m), work_(f), first_(first), firstSpan_(firstSpan), firstNumber_(firstNumber) {}

  // find answers the last fragment's offset. nullopt when there is none,
  // or more than one in the piece it was found in (one would sit inside
  // the other's media data, so the tail does not tell which is real), or
  // it is not where its number puts it, or the tail does not read, or the
  // budget ran out: the boxes are to be walked.
  std::optional<uint64_t> find() {
    const uint64_t end = f_.size();
    if (first_ >= end) return std::nullopt;
    const uint64_t floor = end - std::min(end - first_, kMaxTailWindow);
    f_.holdFrom(floor);
    const uint64_t guess = end - std::min(firstSpan_ > 0 ? firstSpan_ : kTailPiece / 2, end - floor);
    uint64_t lo = std::max(floor, guess - std::min(guess, kTailPiece / 2));
    lo = std::max(floor, lo - lo % kBlock);
    uint64_t hi = std::min(end, lo + kTailPiece);
    lo = hi - std::min(kTailPiece, hi - floor);
    std::vector<std::pair<uint64_t, uint32_t>> found;  // offset and number
    if (!f_.hold(lo, hi) || !search(lo, hi, found)) return std::nullopt;
    for (bool down = true; found.empty(); down = !down) {
      if (lo == floor && hi == end) return std::nullopt;
      const uint64_t more = std::max(kTailPiece, (hi - lo) / 4);
      if ((down && lo > floor) || hi == end) {
        const uint64_t from = lo - std::min(more, lo - floor);
        if (!f_.hold(from, hi) || !search(from, lo, found)) return std::nullopt;
        lo = from;
      } else {
        // Box starts just below the old top could not be read before.
        const uint64_t was = hi, to = hi + std::min(more, end - hi);
        if (!f_.hold(lo, to)) return std::nullopt;
        hi = to;
        if (!search(std::max(lo, was - std::min<uint64_t>(was, 7)), to, found)) return std::nullopt;
      }
    }
    if (found.size() > 1 || !whereItsNumberPutsIt(found[0].first, found[0].second)) return std::nullopt;
    return found[0].first;
  }

 private:
  // search looks backwards over the box starts in [from, to) whose header
  // is held for fragment boxes that prove to be the last (provenLast);
  // false once the budget is spent.
  bool search(uint64_t from, uint64_t to, std::vector<std::pair<uint64_t, uint32_t>>& found) {
    const uint64_t top = std::min(to + 7, f_.heldTo());  // after the last byte a type may end at
    if (top < from + 8) return true;
    const unsigned char* p = f_.held(from, top - from);
    if (!p) return false;
    // Backwards over each "f" that can end a box type "moof".
    for (size_t end = static_cast<size_t>(top - from); end > 7;) {
      const void* hit = ::memrchr(p + 7, 'f', end - 7);
      if (!hit) break;
      end = static_cast<size_t>(static_cast<const unsigned char*>(hit) - p);
      const size_t i = end - 7;
      if (std::memcmp(p + i + 4, "moof", 4) != 0) continue;
      uint32_t number = 0;
      const bool last = provenLast(from + i, number);
      if (work_.exhausted()) return false;
      if (last) found.emplace_back(from + i, number);
    }
    return true;
  }

  // whereItsNumberPutsIt: the fragments between the first and the one at
  // at, numbered number, average a length within kSpanSlack of the first
  // fragment's or of this one's (to the end of the file).
  bool whereItsNumberPutsIt(uint64_t at, uint32_t number) const {
    if (!firstNumber_ || number <= *firstNumber_ || firstSpan_ == 0 || at <= first_) return false;
    using U = unsigned __int128;
    const U count = number - *firstNumber_, bytes = at - first_, own = f_.size() - at;
    const U shortest = std::min<U>(firstSpan_, own), longest = std::max<U>(firstSpan_, own);
    return bytes * kSpanSlack >= count * shortest && bytes <= count * longest * kSpanSlack;
  }

  // boxAt reads the header of the top-level box at at that ends by the end
  // of the file (a size of 0 runs to it).
  std::optional<Box> boxAt(uint64_t at) {
    unsigned char h[16];
    if (at > f_.size() || f_.size() - at < 8 || !f_.read(at, h, 8)) return std::nullopt;
    const uint64_t left = f_.size() - at;
    uint64_t size = be32(h), header = 8;
    if (size == 1) {
      if (left < 16 || !f_.read(at + 8, h + 8, 8)) return std::nullopt;
      size = be64(h + 8), header = 16;
    } else if (size == 0) {
      size = left;
    }
    if (size < header || size > left) return std::nullopt;
    Box b;
    std::memcpy(b.type, h + 4, 4);
    b.body = at + header;
    b.end = at + size;
    return b;
  }

  // chainsToEnd: the top-level boxes from the file offset at follow each
  // other exactly to the end of the file, with no fragment or movie box
  // among them. Each offset is looked at once per search.
  bool chainsToEnd(uint64_t at) {
    std::vector<uint64_t> path;
    bool ok = false;
    for (uint64_t pos = at;;) {
      if (pos == f_.size()) {
        ok = true;
        break;
      }
      if (auto it = chains_.find(pos); it != chains_.end()) {
        ok = it->second;
        break;
      }
      if (!work_.spend(1)) return false;
      path.push_back(pos);
      auto b = boxAt(pos);  // also refuses a box past the end
      if (!b || b->is("moof") || b->is("moov")) break;
      pos = b->end;
    }
    for (uint64_t p : path) chains_[p] = ok;
    return ok;
  }

  // lastMediaData: the box at the file offset at is a media data box from
  // whose end the top-level boxes chain to the end of the file
  // (chainsToEnd), or one cut short by the end of the file (a recording
  // stopped by a power loss while its last fragment was written). Its
  // content's start and its end as declared.
  std::optional<std::pair<uint64_t, uint64_t>> lastMediaData(uint64_t at) {
    unsigned char h[16];
    if (at > f_.size() || f_.size() - at < 8 || !f_.read(at, h, 8) || std::memcmp(h + 4, "mdat", 4) != 0)
      return std::nullopt;
    uint64_t size = be32(h), header = 8;
    if (size == 1) {
      if (f_.size() - at < 16 || !f_.read(at + 8, h + 8, 8)) return std::nullopt;
      size = be64(h + 8), header = 16;
    } else if (size == 0) {
      size = f_.size() - at;
    }
    if (size < header || size > UINT64_MAX - at) return std::nullopt;
    if (at + size <= f_.size() && !chainsToEnd(at + size)) return std::nullopt;
    return std::make_pair(at + header, at + size);
  }

  // provenLast: the box at the file offset at is a movie fragment box
  // whose first child is its header ("mfhd", its sequence number goes to
  // number), whose children fill it exactly and hold track fragments, and
  // whose samples lie in the media data box right after it, which is the
  // last (lastMediaData). The cheap checks come first.
  bool provenLast(uint64_t at, uint32_t& number) {
    if (!work_.spend(1)) return false;
    unsigned char h[4];
    if (!f_.read(at, h, 4) || be32(h) == 0) return false;
    auto moof = boxAt(at);
    if (!moof || !moof->is("moof") || moof->end - at > kMaxFragmentBox) return false;
    auto mdat = lastMediaData(moof->end);
    if (!mdat) return false;
    const uint64_t n = moof->end - moof->body;
    const unsigned char* p = f_.held(moof->body, n);
    std::vector<unsigned char> read;
    if (!p) {
      read.resize(static_cast<size_t>(n));
      if (!f_.read(moof->body, read.data(), read.size())) return false;
      p = read.data();
    }
    const Span body{p, static_cast<size_t>(n)};
    size_t trafs = 0, pos = 0;
    for (int k = 0; pos < body.n; k++) {
      auto c = boxIn(body, pos);
      if (!c || k >= kMaxChildBoxes || (k == 0 && !c->first.is("mfhd")) || !work_.spend(1)) return false;
      if (k == 0) {
        if (c->second.n < 8) return false;
        number = be32(c->second.p + 4);
      }
      trafs += c->first.is("traf");
      pos = c->first.end;
    }
    return trafs > 0 && inMediaData(body, at, mdat->first, mdat->second, m_, work_);
  }

  File& f_;
  const Movie& m_;
  TailWork work_;
  const uint64_t first_, firstSpan_;
  const std::optional<uint32_t> firstNumber_;
  std::unordered_map<uint64_t, bool> chains_;
};

}  // namespace

std::optional<uint64_t> lastFragmentFromTail(File& f, const Movie& m, uint64_t first, uint64_t firstSpan,
                                             std::optional<uint32_t> firstNumber) {
  return TailSearch(f, m, first, firstSpan, firstNumber).find();
}

}  // namespace control::mp4
