// The capture program's liveview demultiplexer: bytes from the goggles'
// bulk endpoint in reads of any size, through the hold-back until the first
// sequence parameter set and the identification scan.
#define DRAVEL_CAPTURE_NO_MAIN 1
#pragma GCC diagnostic ignored "-Wunused-function"
#include "dravel-capture.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  demux_state s;
  if (!demux_init(&s)) return 0;
  size_t written = 0;
  s.video_cb = [](void* ctx, const uint8_t*, size_t n) { *static_cast<size_t*>(ctx) += n; };
  s.video_ctx = &written;
  // The first byte picks the read size, so reads split packets anywhere.
  size_t step = size ? 1 + data[0] * 7 : 1;
  for (size_t off = size ? 1 : 0; off < size; off += step) {
    size_t n = size - off < step ? size - off : step;
    demux_feed(&s, data + off, n);
  }
  char line[512];
  (void)ident_line(&s, line, sizeof line);
  demux_free(&s);
  return 0;
}
