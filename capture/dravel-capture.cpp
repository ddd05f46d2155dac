// dravel-capture: the device side of the USB link to DJI FPV goggles.
//
// The program supplies a FunctionFS function (descriptors and strings on
// ep0), binds the configfs gadget to the USB device controller, answers the
// control endpoint and, once the goggles enable the function, runs two
// worker threads:
//   control_thread  replays the bring-up frames of duml.bin on ep1, then
//                   repeats the keepalive frames for ever;
//   reader_thread   drains the liveview on ep2, splits it into frames,
//                   writes the H.264 video from its first sequence parameter
//                   set on to the output, and names the connected equipment
//                   from the version replies in the control frames.
// One process serves one USB session: every end of a session ends the
// process with status 0 and the service manager starts the next one.
//
// Usage: dravel-capture <ffs_dir> <gadget_dir> <udc> <duml.bin> <out.h264> [ident.json]
//
// Tests compile this file with DRAVEL_CAPTURE_NO_MAIN defined, so that its
// functions can be driven directly.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

// ---------------------------------------------------------------------------
// Process-wide state

static std::atomic<int> running{1};

static const char* g_ffs = nullptr;
static const char* g_gadget = nullptr;
static const char* g_udc = nullptr;
static const char* g_dumlpath = nullptr;
static const char* g_outpath = nullptr;
static const char* g_identpath = nullptr;  // none without the sixth argument

static int ep0 = -1;
static int ep1 = -1;  // bulk IN 0x81: frames to the goggles
static int ep2 = -1;  // bulk OUT 0x02: liveview from the goggles
static int out_fd = -1;

enum { kMaxFrames = 512 };
static uint8_t* frame_buf[kMaxFrames];
static int frame_len[kMaxFrames];
static int n_frames = 0;
static int keepalive[kMaxFrames];
static int n_keepalive = 0;

static bool threads_started = false;
static pthread_t th_reader, th_control;

static std::atomic<uint64_t> total_written{0};

static uint8_t tmp[4096];

// ---------------------------------------------------------------------------
// Logging: every line goes to standard error in one write.

static void logline(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void logline(const char* fmt, ...) {
  char line[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
  size_t off = 0;
  while (off < len) {
    ssize_t w = write(2, line + off, len - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += (size_t)w;
  }
}

// Ends the process at once with the given status: nothing of the normal exit
// path runs (the worker threads may still be inside their calls).
[[noreturn]] static void exit_now(int status) {
  fflush(stderr);
  _exit(status);
}

static void sleep_ms_real(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

static double mono_now_real() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// What the reader loop uses to read, pause and tell time; tests replace them.
static ssize_t (*g_read_ep)(int, void*, size_t) = ::read;
static void (*g_sleep_ms)(int) = sleep_ms_real;
static double (*g_mono_now)() = mono_now_real;

// ---------------------------------------------------------------------------
// FunctionFS blobs

// Descriptors, format version 2: one vendor-specific interface with a bulk
// IN (0x81) and a bulk OUT (0x02) endpoint, full and high speed.
static const uint8_t descriptors[66] = {
    0x03, 0x00, 0x00, 0x00,  // magic: descriptors v2
    0x42, 0x00, 0x00, 0x00,  // length 66
    0x03, 0x00, 0x00, 0x00,  // flags: full speed and high speed
    0x03, 0x00, 0x00, 0x00,  // full-speed count
    0x03, 0x00, 0x00, 0x00,  // high-speed count
    // full speed
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0x00, 0x01,
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,
    // high speed
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0x00, 0x01,
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,
    0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,
};

static const uint8_t strings[46] = {
    0x02, 0x00, 0x00, 0x00,  // magic: strings
    0x2E, 0x00, 0x00, 0x00,  // length 46
    0x01, 0x00, 0x00, 0x00,  // string count
    0x01, 0x00, 0x00, 0x00,  // language count
    0x09, 0x04,              // en-US
    'A', 'n', 'd', 'r', 'o', 'i', 'd', ' ', 'A', 'c', 'c', 'e', 's', 's', 'o', 'r', 'y', ' ',
    'I', 'n', 't', 'e', 'r', 'f', 'a', 'c', 'e', 0x00,
};

static_assert(sizeof descriptors == 66 && sizeof strings == 46);

// ---------------------------------------------------------------------------
// Control-endpoint events

enum { EV_BIND = 0, EV_UNBIND = 1, EV_ENABLE = 2, EV_DISABLE = 3, EV_SETUP = 4, EV_SUSPEND = 5, EV_RESUME = 6 };

struct ep0_event {
  uint8_t bRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
  uint8_t type;
};

static const char* event_name(uint8_t type) {
  switch (type) {
    case EV_BIND: return "BIND";
    case EV_UNBIND: return "UNBIND";
    case EV_ENABLE: return "ENABLE";
    case EV_DISABLE: return "DISABLE";
    case EV_SETUP: return "SETUP";
    case EV_SUSPEND: return "SUSPEND";
    case EV_RESUME: return "RESUME";
    default: return "?";
  }
}

static ep0_event decode_event(const uint8_t* b) {
  ep0_event e;
  e.bRequestType = b[0];
  e.bRequest = b[1];
  e.wValue = (uint16_t)(b[2] | b[3] << 8);
  e.wIndex = (uint16_t)(b[4] | b[5] << 8);
  e.wLength = (uint16_t)(b[6] | b[7] << 8);
  e.type = b[8];
  return e;
}

// ---------------------------------------------------------------------------
// Endpoints, output and the gadget's UDC attribute

static int open_ep(const char* name) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s", g_ffs, name);
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0)
    logline("[main] open %s: %s\n", path, strerror(errno));
  else
    logline("[main] opened %s (fd %d)\n", path, fd);
  return fd;
}

// Clears the gadget's binding. The kernel ignores a write of zero bytes, so
// the empty value is written as a single line feed.
static void write_udc() {
  char path[512];
  snprintf(path, sizeof path, "%s/UDC", g_gadget);
  int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t w = write(fd, "\n", 1);
  (void)w;
  close(fd);
}

static int bind_udc() {
  write_udc();
  char path[512];
  snprintf(path, sizeof path, "%s/UDC", g_gadget);
  int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    logline("[main] open UDC: %s\n", strerror(errno));
    return -1;
  }
  size_t len = strlen(g_udc);
  ssize_t w = write(fd, g_udc, len);
  int err = errno;
  close(fd);
  if (w != (ssize_t)len) {
    logline("[main] bind UDC %s: %s\n", g_udc, w < 0 ? strerror(err) : "short write");
    return -1;
  }
  logline("[main] bound gadget to UDC %s\n", g_udc);
  return 0;
}

// Opens the output without ever waiting for its reader: a FIFO that nobody
// reads yet gives ENXIO, and the reader thread waits for it instead of the
// control endpoint. The descriptor that comes back writes blocking.
static int open_output_nowait() {
  int fd = open(g_outpath, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// ---------------------------------------------------------------------------
// duml.bin: records of a 16-bit little-endian length and that many bytes.

static void free_frames() {
  for (int i = 0; i < n_frames; i++) {
    free(frame_buf[i]);
    frame_buf[i] = nullptr;
    frame_len[i] = 0;
  }
  n_frames = 0;
  n_keepalive = 0;
}

static bool read_full(int fd, uint8_t* p, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t r = read(fd, p + off, n - off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    off += (size_t)r;
  }
  return true;
}

static void load_duml(const char* path) {
  free_frames();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logline("[ctrl] open duml.bin: %s\n", strerror(errno));
  } else {
    while (n_frames < kMaxFrames) {
      uint8_t hdr[2];
      if (!read_full(fd, hdr, 2)) break;
      size_t n = (size_t)(hdr[0] | hdr[1] << 8);
      if (n == 0) break;
      uint8_t* f = (uint8_t*)malloc(n);
      if (!f) break;
      if (!read_full(fd, f, n)) {
        free(f);
        break;
      }
      frame_buf[n_frames] = f;
      frame_len[n_frames] = (int)n;
      n_frames++;
    }
    close(fd);
    // A frame content that occurs at least twice is a keepalive frame, once,
    // at its first occurrence.
    for (int i = 0; i < n_frames; i++) {
      bool earlier = false;
      for (int j = 0; j < i && !earlier; j++)
        earlier = frame_len[j] == frame_len[i] && memcmp(frame_buf[j], frame_buf[i], (size_t)frame_len[i]) == 0;
      if (earlier) continue;
      for (int j = i + 1; j < n_frames; j++) {
        if (frame_len[j] == frame_len[i] && memcmp(frame_buf[j], frame_buf[i], (size_t)frame_len[i]) == 0) {
          keepalive[n_keepalive++] = i;
          break;
        }
      }
    }
  }
  logline("[ctrl] loaded %d DUML frames (%d keepalive)\n", n_frames, n_keepalive);
  if (n_frames == 0) logline("[main] WARNING: no DUML frames loaded — stream may not start\n");
}

// ---------------------------------------------------------------------------
// Liveview demultiplexer
//
// A liveview frame: 55 CC, kind 'J' (video) or 'I' (control), 'W', a 16-bit
// little-endian payload length L, two bytes not examined, then L bytes.

enum : size_t {
  kReadSize = 256 * 1024,
  kMaxFrame = 8 + 65535,
  // A whole read plus the largest held partial frame always fit, so a long
  // read never cuts a frame that is waiting for its end.
  kParseCap = kReadSize + kMaxFrame,
  kHoldLimit = 16 * 1024 * 1024,
  kHoldInitial = 64 * 1024,
};

struct ident_entry {
  uint8_t subdevice;
  char id[17];
  uint8_t version[4];
  uint8_t loader[4];
};

typedef void (*video_fn)(void* ctx, const uint8_t* p, size_t n);
typedef void (*ctrl_fn)(void* ctx, const uint8_t* p, size_t n);

struct demux_state {
  // Parse buffer: the unparsed bytes are [start, fill).
  uint8_t* buf = nullptr;
  size_t start = 0;
  size_t fill = 0;

  bool started = false;
  bool started_without_sps = false;  // started at the 16 MiB bound

  // Video held back until the first sequence parameter set.
  uint8_t* held = nullptr;
  size_t held_len = 0;
  size_t held_cap = 0;
  size_t sps_scan = 0;  // first position not yet searched for an SPS

  video_fn video_cb = nullptr;
  void* video_ctx = nullptr;
  ctrl_fn ctrl_cb = nullptr;
  void* ctrl_ctx = nullptr;

  uint64_t ctrl = 0;
  uint64_t video_frames = 0;
  uint64_t video_bytes = 0;
  uint64_t desyncs = 0;

  ident_entry ident[4] = {};
  int n_ident = 0;
};

static bool demux_init(demux_state* s) {
  *s = demux_state{};
  s->buf = (uint8_t*)malloc(kParseCap);
  return s->buf != nullptr;
}

static void demux_free(demux_state* s) {
  free(s->buf);
  free(s->held);
  s->buf = nullptr;
  s->held = nullptr;
  s->held_len = s->held_cap = 0;
}

static inline bool is_marker(const uint8_t* p) {
  return p[0] == 0x55 && p[1] == 0xCC && (p[2] == 'J' || p[2] == 'I') && p[3] == 'W';
}

// First position c in [from, end - 4] where a frame marker stands, or end.
static size_t find_marker(const uint8_t* b, size_t from, size_t end) {
  while (from + 4 <= end) {
    const uint8_t* q = (const uint8_t*)memchr(b + from, 0x55, end - 3 - from);
    if (!q) return end;
    size_t c = (size_t)(q - b);
    if (is_marker(q)) return c;
    from = c + 1;
  }
  return end;
}

// Where the bytes that may begin a marker cut off at the end of [from, end)
// start: at most the last 3 bytes are kept.
static size_t marker_prefix_start(const uint8_t* b, size_t from, size_t end) {
  size_t first = end >= from + 3 ? end - 3 : from;
  for (size_t c = first; c < end; c++) {
    size_t n = end - c;
    if (b[c] != 0x55) continue;
    if (n >= 2 && b[c + 1] != 0xCC) continue;
    if (n >= 3 && b[c + 2] != 'J' && b[c + 2] != 'I') continue;
    return c;
  }
  return end;
}

// Searches the held-back video for the first sequence parameter set,
// resuming where the last search stopped. Returns the write start or -1.
static long find_sps(demux_state* s) {
  const uint8_t* h = s->held;
  size_t len = s->held_len;
  if (len < 4) return -1;
  size_t i = s->sps_scan;
  while (i + 3 < len) {
    const uint8_t* q = (const uint8_t*)memchr(h + i + 2, 0x01, len - 1 - (i + 2));
    if (!q) break;
    size_t k = (size_t)(q - h);  // the 01 of a possible 00 00 01
    if (h[k - 1] == 0 && h[k - 2] == 0 && (h[k + 1] & 0x1F) == 7) {
      size_t pos = k - 2;
      if (pos > 0 && h[pos - 1] == 0) pos--;
      return (long)pos;
    }
    i = k - 1;
  }
  s->sps_scan = len >= 3 ? len - 3 : 0;
  return -1;
}

static void handle_video(demux_state* s, const uint8_t* p, size_t n) {
  s->video_frames++;
  s->video_bytes += n;
  if (s->started) {
    if (s->video_cb) s->video_cb(s->video_ctx, p, n);
    return;
  }
  if (n == 0) return;  // an empty payload holds nothing back
  if (s->held_len + n > kHoldLimit) {
    // No sequence parameter set within the bound: start with this payload
    // and never write what was held back.
    s->started = true;
    s->started_without_sps = true;
    free(s->held);
    s->held = nullptr;
    s->held_len = s->held_cap = 0;
    if (s->video_cb) s->video_cb(s->video_ctx, p, n);
    return;
  }
  if (s->held_len + n > s->held_cap) {
    size_t cap = s->held_cap ? s->held_cap : kHoldInitial;
    while (cap < s->held_len + n) cap *= 2;
    uint8_t* h = (uint8_t*)realloc(s->held, cap);
    if (!h) {
      // Without memory to hold back, start here as at the bound.
      s->started = true;
      s->started_without_sps = true;
      free(s->held);
      s->held = nullptr;
      s->held_len = s->held_cap = 0;
      if (s->video_cb) s->video_cb(s->video_ctx, p, n);
      return;
    }
    s->held = h;
    s->held_cap = cap;
  }
  memcpy(s->held + s->held_len, p, n);
  s->held_len += n;
  long pos = find_sps(s);
  if (pos < 0) return;
  s->started = true;
  if (s->video_cb) s->video_cb(s->video_ctx, s->held + pos, s->held_len - (size_t)pos);
  free(s->held);
  s->held = nullptr;
  s->held_len = s->held_cap = 0;
}

static void ident_scan(demux_state* s, const uint8_t* p, size_t len);

static void handle_ctrl(demux_state* s, const uint8_t* p, size_t n) {
  s->ctrl++;
  if (s->ctrl_cb) s->ctrl_cb(s->ctrl_ctx, p, n);
  if (s->n_ident < 4 && n > 12) ident_scan(s, p, n);
}

// Room for `want` new bytes at the end of the parse buffer. The unparsed
// tail moves to the front when needed; if even then `want` bytes do not fit
// (never for a read of at most kReadSize), the oldest held bytes go.
static uint8_t* demux_space(demux_state* s, size_t want) {
  if (want > kParseCap) want = kParseCap;
  if (kParseCap - s->fill < want) {
    size_t held = s->fill - s->start;
    if (held > kParseCap - want) {
      s->start = s->fill - (kParseCap - want);
      held = kParseCap - want;
    }
    memmove(s->buf, s->buf + s->start, held);
    s->start = 0;
    s->fill = held;
  }
  return s->buf + s->fill;
}

// Parses what is held after `n` new bytes were placed at the fill position.
static void demux_commit(demux_state* s, size_t n) {
  s->fill += n;
  uint8_t* b = s->buf;
  size_t p = s->start;
  const size_t end = s->fill;
  while (end - p >= 8) {
    if (is_marker(b + p)) {
      size_t L = (size_t)(b[p + 4] | b[p + 5] << 8);
      if (end - p - 8 < L) break;
      if (b[p + 2] == 'J')
        handle_video(s, b + p + 8, L);
      else
        handle_ctrl(s, b + p + 8, L);
      p += 8 + L;
      continue;
    }
    s->desyncs++;
    size_t c = find_marker(b, p + 1, end);
    if (c < end) {
      p = c;
      continue;
    }
    p = marker_prefix_start(b, p + 1, end);
    break;
  }
  if (p == end) {
    s->start = s->fill = 0;
  } else {
    s->start = p;
  }
}

// Copies `n` bytes in and parses them (tests and the benchmark feed this way).
[[maybe_unused]] static void demux_feed(demux_state* s, const uint8_t* data, size_t n) {
  if (n > kParseCap) {
    data += n - kParseCap;
    n = kParseCap;
  }
  memcpy(demux_space(s, n), data, n);
  demux_commit(s, n);
}

// ---------------------------------------------------------------------------
// Equipment identification

static void ident_scan(demux_state* s, const uint8_t* p, size_t len) {
  if (len <= 12) return;
  for (size_t j = 0; j + 13 <= len && s->n_ident < 4; j++) {
    const uint8_t* r = p + j;
    if (r[0] != 0x55) continue;
    size_t d = (size_t)r[1] + 256 * (size_t)(r[2] & 0x03);
    if (d < 39 || j + d > len) continue;
    if (!(r[8] & 0x80) || r[9] != 0x00 || r[10] != 0x01 || r[11] != 0x00) continue;
    char id[17];
    size_t k = 0;
    bool ok = true;
    while (k < 16) {
      uint8_t c = r[13 + k];
      if (c == 0) break;
      if (c < 0x20 || c > 0x7E) {
        ok = false;
        break;
      }
      id[k++] = (char)c;
    }
    if (!ok || k == 0) continue;
    id[k] = 0;
    bool known = false;
    for (int e = 0; e < s->n_ident; e++) known = known || s->ident[e].subdevice == r[4];
    if (known) continue;
    ident_entry& e = s->ident[s->n_ident++];
    e.subdevice = r[4];
    memcpy(e.id, id, k + 1);
    memcpy(e.version, r + 29, 4);
    memcpy(e.loader, r + 33, 4);
  }
}

// The identification file's one line, newline included.
static size_t ident_line(const demux_state* s, char* out, size_t cap) {
  size_t n = 0;
  auto put = [&](const char* fmt, auto... args) {
    if (n < cap) {
      int w = snprintf(out + n, cap - n, fmt, args...);
      if (w > 0) n += (size_t)w;
    }
    if (n > cap) n = cap;
  };
  put("%s", "{\"equipment\":[");
  for (int i = 0; i < s->n_ident; i++) {
    const ident_entry& e = s->ident[i];
    char id[40];
    size_t k = 0;
    for (const char* c = e.id; *c; c++) {
      if (*c == '"' || *c == '\\') id[k++] = '\\';
      id[k++] = *c;
    }
    id[k] = 0;
    put("%s{\"subdevice\":%u,\"id\":\"%s\",\"version\":\"%02x%02x%02x%02x\",\"loader\":\"%02x%02x%02x%02x\"}",
        i ? "," : "", (unsigned)e.subdevice, id, e.version[0], e.version[1], e.version[2], e.version[3],
        e.loader[0], e.loader[1], e.loader[2], e.loader[3]);
  }
  put("%s", "]}\n");
  return n;
}

static void ident_report(const demux_state* s, const char* path) {
  for (int i = 0; i < s->n_ident; i++) {
    const ident_entry& e = s->ident[i];
    logline("[ident] subdevice 0x%02x reports \"%s\" ver=%02x%02x%02x%02x ldr=%02x%02x%02x%02x\n", e.subdevice,
            e.id, e.version[0], e.version[1], e.version[2], e.version[3], e.loader[0], e.loader[1], e.loader[2],
            e.loader[3]);
  }
  if (!path || s->n_ident == 0) return;
  char tmppath[512];
  snprintf(tmppath, sizeof tmppath, "%s.tmp", path);
  int fd = open(tmppath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    logline("[ident] open %s: %s\n", tmppath, strerror(errno));
    return;
  }
  char line[1024];
  size_t len = ident_line(s, line, sizeof line);
  size_t off = 0;
  bool ok = true;
  while (off < len) {
    ssize_t w = write(fd, line + off, len - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    off += (size_t)w;
  }
  if (close(fd) != 0) ok = false;
  if (!ok) {
    logline("[ident] write %s failed\n", tmppath);
    unlink(tmppath);
    return;
  }
  if (rename(tmppath, path) != 0) logline("[ident] rename %s: %s\n", path, strerror(errno));
}

// ---------------------------------------------------------------------------
// Output and control dump

static void sink(void*, const uint8_t* p, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = write(out_fd, p + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      logline("[sink] output closed (%s); exiting so systemd republishes\n", w == 0 ? "eof" : strerror(errno));
      running = 0;
      exit_now(0);
    }
    off += (size_t)w;
  }
  total_written += n;
}

static void dump_ctrl_frame(FILE* f, const uint8_t* p, size_t n) {
  if (!f || !p || n == 0) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  fprintf(f, "%lld.%03ld %zu ", (long long)ts.tv_sec, ts.tv_nsec / 1000000L, n);
  static const char hex[] = "0123456789abcdef";
  char chunk[512];
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    chunk[k++] = hex[p[i] >> 4];
    chunk[k++] = hex[p[i] & 15];
    if (k == sizeof chunk) {
      fwrite(chunk, 1, k, f);
      k = 0;
    }
  }
  fwrite(chunk, 1, k, f);
  fputc('\n', f);
  fflush(f);
}

static void dump_cb(void* ctx, const uint8_t* p, size_t n) { dump_ctrl_frame((FILE*)ctx, p, n); }

// Opens the dump named by DRAVEL_DUML_DUMP (private to the owner, mode 0600).
static FILE* open_dump() {
  const char* path = getenv("DRAVEL_DUML_DUMP");
  if (!path || !*path) return nullptr;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!f) {
    int err = errno;
    if (fd >= 0) close(fd);
    logline("[read] WARNING: cannot open %s for the DUML dump: %s — capture continues\n", path, strerror(err));
    return nullptr;
  }
  logline("[read] DUML control dump ON -> %s\n", path);
  return f;
}

// ---------------------------------------------------------------------------
// reader_thread

static const char kAdvice[] =
    "[read] no picture 15s after the goggles connected. The goggles did not respond as expected. Common causes, "
    "most likely first: \"Share Liveview to Mobile Device via Wi-Fi\" is switched on in the goggles (it disables "
    "the USB connection); the goggles are showing Real View or the Album; another phone or tablet is already "
    "receiving the liveview; or this is a goggles firmware we have not tested.%s\n";
static const char kAdviceNoIdent[] =
    " No equipment identified itself, so the control link may not have come up at all.";

struct reader_loop {
  demux_state st;
  FILE* dump = nullptr;
  double t0 = 0;
  bool announced = false;
  int reported = 0;
  bool advised = false;
  int down = 0;
};

static void advice_test(reader_loop* r) {
  if (r->announced || r->advised) return;
  if (g_mono_now() - r->t0 > 15.0) {
    logline(kAdvice, r->st.n_ident == 0 ? kAdviceNoIdent : "");
    r->advised = true;
  }
}

// One read of the endpoint and what follows from it.
static void reader_step(reader_loop* r) {
  uint8_t* dst = demux_space(&r->st, kReadSize);
  ssize_t n = g_read_ep(ep2, dst, kReadSize);
  if (n < 0) {
    int err = errno;
    if (err == EINTR) return;
    if (err == ECONNRESET || err == ESHUTDOWN) {
      if (++r->down > 200) {
        logline("[read] endpoint down; exiting\n");
        running = 0;
        exit_now(0);
      }
      g_sleep_ms(10);
      return;
    }
    logline("[read] ep2 err: %s\n", strerror(err));
    g_sleep_ms(20);
    advice_test(r);
    return;
  }
  if (n == 0) {
    g_sleep_ms(2);
    advice_test(r);
    return;
  }
  r->down = 0;
  demux_commit(&r->st, (size_t)n);
  if (r->st.started && !r->announced) {
    if (r->st.started_without_sps)
      logline("[read] H.264 started without a sequence parameter set (none within 16 MiB of video)\n");
    else
      logline("[read] clean H.264 started (first SPS reached)\n");
    r->announced = true;
  }
  if (r->st.n_ident != r->reported) {
    ident_report(&r->st, g_identpath);
    r->reported = r->st.n_ident;
  }
  if (!r->st.started) advice_test(r);
}

static void reader_run(reader_loop* r) {
  while (running) reader_step(r);
}

static void* reader_thread(void*) {
  static reader_loop r;
  FILE* dump = open_dump();
  if (!demux_init(&r.st)) {
    logline("[read] out of memory for the parse buffer; exiting\n");
    running = 0;
    exit_now(0);
  }
  r.st.video_cb = sink;
  r.dump = dump;
  if (r.dump) {
    r.st.ctrl_cb = dump_cb;
    r.st.ctrl_ctx = r.dump;
  }
  logline("[read] draining ep2 -> demux -> %s\n", g_outpath);
  r.t0 = g_mono_now();
  if (out_fd < 0) {
    // A FIFO without a reader yet: wait here for the publisher, never on
    // the control endpoint's thread.
    logline("[read] waiting for a reader of %s\n", g_outpath);
    int fd;
    do {
      fd = open(g_outpath, O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR && running);
    if (fd < 0) {
      logline("[sink] output closed (%s); exiting so systemd republishes\n", strerror(errno));
      running = 0;
      exit_now(0);
    }
    out_fd = fd;
  }
  reader_run(&r);
  logline("[read] stopped. ctrl=%llu video_frames=%llu video_bytes=%llu written=%llu desyncs=%llu\n",
          (unsigned long long)r.st.ctrl, (unsigned long long)r.st.video_frames,
          (unsigned long long)r.st.video_bytes, (unsigned long long)total_written.load(),
          (unsigned long long)r.st.desyncs);
  demux_free(&r.st);
  return nullptr;
}

// ---------------------------------------------------------------------------
// control_thread: bring-up, then keepalive

static void* control_thread(void*) {
  logline("[ctrl] replaying %d-frame bring-up on ep1\n", n_frames);
  for (int i = 0; i < n_frames && running; i++) {
    ssize_t w = write(ep1, frame_buf[i], (size_t)frame_len[i]);
    if (w < 0 && errno != EINTR) logline("[ctrl] frame %d: %s\n", i, strerror(errno));
    g_sleep_ms(4);
  }
  logline("[ctrl] bring-up sent; keepalive loop\n");
  while (running) {
    for (int k = 0; k < n_keepalive && running; k++) {
      int i = keepalive[k];
      ssize_t w = write(ep1, frame_buf[i], (size_t)frame_len[i]);
      if (w < 0 && errno != EINTR) g_sleep_ms(20);
    }
    g_sleep_ms(500);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// ep0 events

// Starts a worker thread with SIGINT and SIGTERM blocked, so that they
// reach the main thread, which ends the process.
static int start_worker(pthread_t* th, void* (*fn)(void*)) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int rc = pthread_create(th, nullptr, fn, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

static void on_enable() {
  if (threads_started) return;
  ep1 = open_ep("ep1");
  ep2 = open_ep("ep2");
  if (ep1 < 0 || ep2 < 0) {
    logline("[main] endpoint open failed\n");
    if (ep1 >= 0) close(ep1);
    if (ep2 >= 0) close(ep2);
    ep1 = ep2 = -1;
    return;
  }
  int fd = open_output_nowait();
  if (fd < 0 && errno != ENXIO) {
    logline("[main] open %s: %s\n", g_outpath, strerror(errno));
    close(ep1);
    close(ep2);
    ep1 = ep2 = -1;
    return;
  }
  out_fd = fd;  // -1: the reader thread waits for the FIFO's reader
  threads_started = true;
  int rc = start_worker(&th_reader, reader_thread);
  if (rc == 0) rc = start_worker(&th_control, control_thread);
  if (rc != 0) {
    logline("[main] cannot start a worker thread: %s\n", strerror(rc));
    running = 0;
    write_udc();
    exit_now(1);
  }
}

static void on_setup(const ep0_event& e) {
  logline("[ep0] SETUP type=0x%02x req=0x%02x val=0x%04x idx=0x%04x len=%u\n", e.bRequestType, e.bRequest,
          e.wValue, e.wIndex, (unsigned)e.wLength);
  size_t n = e.wLength > sizeof tmp ? sizeof tmp : e.wLength;
  if (e.bRequestType & 0x80) {
    memset(tmp, 0, n);
    ssize_t w = write(ep0, tmp, n);
    (void)w;
  } else {
    ssize_t r = read(ep0, tmp, n);
    (void)r;
  }
}

// Handles the whole events in one read from ep0, in order.
static void handle_ep0_events(const uint8_t* buf, size_t len) {
  for (size_t off = 0; off + 12 <= len; off += 12) {
    ep0_event e = decode_event(buf + off);
    logline("[ep0] %s\n", event_name(e.type));
    switch (e.type) {
      case EV_ENABLE:
        on_enable();
        break;
      case EV_SETUP:
        on_setup(e);
        break;
      case EV_DISABLE:
      case EV_UNBIND:
        logline("[main] session ended (%s) — exiting for clean restart\n", event_name(e.type));
        running = 0;
        write_udc();
        exit_now(0);
      default:
        break;
    }
  }
}

// The event loop. A signal clears `running`; the poll time-out bounds how
// long a signal that lands between the check and the wait can go unnoticed.
static void ep0_loop() {
  uint8_t buf[96];
  while (running) {
    struct pollfd pfd = {ep0, POLLIN, 0};
    int pr = poll(&pfd, 1, 1000);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) continue;
    ssize_t n = read(ep0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      logline("[ep0] read: %s\n", strerror(errno));
      break;
    }
    if (n == 0) {
      logline("[ep0] read: %s\n", "eof");
      break;
    }
    handle_ep0_events(buf, (size_t)n);
  }
}

// ---------------------------------------------------------------------------
// Start-up

static void on_sig(int) { running = 0; }

static void install_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sig;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

static bool write_blob(const uint8_t* p, size_t n) {
  ssize_t w;
  do {
    w = write(ep0, p, n);
  } while (w < 0 && errno == EINTR);
  if (w >= 0 && (size_t)w != n) errno = EIO;
  return w >= 0 && (size_t)w == n;
}

static int capture_main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "usage: %s <ffs_dir> <gadget_dir> <udc> <duml.bin> <out.h264> [ident.json]\n", argv[0]);
    return 2;
  }
  g_ffs = argv[1];
  g_gadget = argv[2];
  g_udc = argv[3];
  g_dumlpath = argv[4];
  g_outpath = argv[5];
  g_identpath = argc == 7 ? argv[6] : nullptr;

  install_signals();
  load_duml(g_dumlpath);

  ep0 = open_ep("ep0");
  if (ep0 < 0) return 1;
  if (!write_blob(descriptors, sizeof descriptors)) {
    logline("[main] write descriptors: %s\n", strerror(errno));
    return 1;
  }
  if (!write_blob(strings, sizeof strings)) {
    logline("[main] write strings: %s\n", strerror(errno));
    return 1;
  }
  logline("[main] descriptors+strings written (%zu+%zu B)\n", sizeof descriptors, sizeof strings);
  if (bind_udc() != 0) return 1;

  logline("[main] waiting for goggles to enumerate...\n");
  ep0_loop();

  running = 0;
  write_udc();
  logline("[main] exit. written %llu bytes -> %s\n", (unsigned long long)total_written.load(), g_outpath);
  // The worker threads are never joined; end the process without running
  // destructors under their feet.
  exit_now(0);
}

#ifndef DRAVEL_CAPTURE_NO_MAIN
int main(int argc, char** argv) { return capture_main(argc, argv); }
#endif
