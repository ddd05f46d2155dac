// The duration reader's box reader (mp4duration.h): an MP4 file's boxes
// read with small positioned reads, and what the movie box tells of its
// tracks. Shared by the duration reader and its search of a fragmented
// file's tail (mp4tail.h); no one else's to use.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "mp4duration.h"

namespace control::mp4 {

// A fragment box larger than this is not one the device writes.
inline constexpr uint64_t kMaxFragmentBox = 16u << 20;
inline constexpr int kMaxChildBoxes = 4096;
// Small reads are served from one cached block of the file, so walking
// many small boxes costs one read per block.
inline constexpr uint64_t kBlock = 4096;
inline constexpr size_t kSmallRead = 256;

inline uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t be64(const unsigned char* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

// File is one MP4 file open for the reader: its reads, a cached block for
// the small ones, and the part of its tail held in memory.
class File {
 public:
  File(const std::filesystem::path& path, Mp4Reads* counts, Mp4TailBuffer& tail)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), counts_(counts), tail_(tail) {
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
  bool read(uint64_t off, void* buf, size_t n) {
    if (off > size_ || n > size_ - off) return false;
    if (const unsigned char* p = held(off, n)) {
      std::memcpy(buf, p, n);
      return true;
    }
    if (n <= kSmallRead) {
      if (!(off >= blockAt_ && off + n <= blockAt_ + block_.size())) {
        // The block holding off, or one starting at off when the read
        // crosses the block's end.
        uint64_t start = off - off % kBlock;
        if (off + n > start + kBlock) start = off;
        block_.resize(static_cast<size_t>(std::min<uint64_t>(kBlock, size_ - start)));
        if (!readAt(start, block_.data(), block_.size())) {
          block_.clear();
          return false;
        }
        blockAt_ = start;
      }
      std::memcpy(buf, block_.data() + (off - blockAt_), n);
      return true;
    }
    return readAt(off, buf, n);
  }

  // holdFrom makes the tail buffer stand for the file from base to its end
  // (at most kMaxTailWindow bytes); nothing is held yet.
  void holdFrom(uint64_t base) {
    base_ = base;
    lo_ = hi_ = base;
  }
  // hold reads what is missing of [lo, hi) (a range around the one held,
  // inside the tail) into the tail buffer, and serves later reads inside it
  // from memory; false when it could not be read. Only the pages read into
  // are touched.
  bool hold(uint64_t lo, uint64_t hi) {
    if (lo < base_ || hi > size_ || size_ - base_ > kMaxTailWindow) return false;
    unsigned char* buf = tail_.bytes(static_cast<size_t>(size_ - base_));
    if (lo_ == hi_) lo_ = hi_ = lo;
    if (lo > lo_ || hi < hi_) return false;
    if (lo < lo_ && !readAt(lo, buf + (lo - base_), static_cast<size_t>(lo_ - lo))) return false;
    lo_ = lo;
    if (hi > hi_ && !readAt(hi_, buf + (hi_ - base_), static_cast<size_t>(hi - hi_))) return false;
    hi_ = hi;
    return true;
  }
  // held answers the n bytes at off when they are held, else nullptr.
  const unsigned char* held(uint64_t off, uint64_t n) const {
    if (lo_ == hi_ || off < lo_ || off > hi_ || n > hi_ - off) return nullptr;
    return tail_.bytes(0) + (off - base_);
  }
  uint64_t heldTo() const { return hi_; }

  // step counts n box headers or sample entries looked at.
  void step(uint64_t n = 1) {
    if (counts_) counts_->steps += n;
  }

 private:
  bool readAt(uint64_t off, void* buf, size_t n) {
    if (counts_) counts_->reads++, counts_->bytes += n;
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
      ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(off));
      if (got <= 0) return false;
      p += got, off += static_cast<uint64_t>(got), n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_;
  Mp4Reads* counts_;
  Mp4TailBuffer& tail_;
  uint64_t size_ = 0;
  std::vector<unsigned char> block_;
  uint64_t blockAt_ = 0;
  // The tail buffer's first byte stands for the file's byte base_; the
  // bytes [lo_, hi_) are held.
  uint64_t base_ = 0, lo_ = 0, hi_ = 0;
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
std::optional<Box> boxAt(File& f, uint64_t off, uint64_t limit);

// The same over a box already in memory.
struct Span {
  const unsigned char* p;
  size_t n;
};
std::optional<std::pair<Box, Span>> boxIn(Span s, size_t off);

struct Track {
  uint32_t timescale = 0;
  bool video = false;
  uint32_t defaultDuration = 0;  // from trex
  std::optional<uint32_t> defaultSize;  // from trex
  // Samples in the movie box itself: their duration, and the first one's
  // composition offset.
  uint64_t moovTicks = 0;
  int64_t moovFirstOffset = 0;
  bool edited = false;  // an edit list that moves the track in time
  std::optional<int64_t> start;  // presentation time of the first sample
  std::optional<uint64_t> end;   // decode time after the last sample
};

struct Movie {
  bool header = false;
  uint32_t timescale = 0;
  uint64_t duration = 0;
  bool fragmented = false;  // has mvex
  std::map<uint32_t, Track> tracks;
};

}  // namespace control::mp4
