// Throughput of dravel-capture's liveview demultiplexer, in MB/s beside
// memcpy over the same bytes in the same run.
//
//   BM_Demux/<read size>   a liveview stream of at least 64 MiB and twice the
//                          last-level cache, so that it streams from memory,
//                          fed in reads of 16, 64
//                          and 256 KiB (copied into the parse buffer as a
//                          read would, then parsed; video goes to a sink
//                          that only counts)
//   BM_Memcpy/<read size>  the same stream copied in the same pieces
//   BM_DemuxNoSps/<MiB>    video without a sequence parameter set, held back
//                          up to the 16 MiB bound (4 and 16 MiB: the rate
//                          must not fall with the size)
#define DRAVEL_CAPTURE_NO_MAIN 1
#pragma GCC diagnostic ignored "-Wunused-function"
#include "../../capture/dravel-capture.cpp"

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void putFrame(Bytes& out, char kind, const uint8_t* p, size_t n) {
  const uint8_t h[8] = {0x55, 0xCC, (uint8_t)kind, 'W', (uint8_t)(n & 0xFF), (uint8_t)(n >> 8), 0, 0};
  out.insert(out.end(), h, h + 8);
  out.insert(out.end(), p, p + n);
}

// Video that looks like an H.264 stream without a sequence parameter set:
// start codes of slices every few hundred bytes, zeros here and there.
Bytes noSpsVideo(size_t n, std::mt19937& rng) {
  Bytes v(n);
  for (auto& b : v) b = (uint8_t)rng();
  for (size_t i = 0; i + 5 < n; i += 200 + rng() % 600) {
    v[i] = 0, v[i + 1] = 0, v[i + 2] = 0, v[i + 3] = 1, v[i + 4] = (rng() & 1) ? 0x41 : 0x65;
  }
  for (size_t i = 0; i + 3 < n; i++)
    if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1 && (v[i + 3] & 0x1F) == 7) v[i + 3] ^= 0x01;
  return v;
}

size_t streamSize() {
  long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
  size_t size = 64u << 20;
  while (l3 > 0 && size < 2 * (size_t)l3 && size < (2048u << 20)) size *= 2;
  return size;
}

// A liveview stream: an SPS first, then video frames of random sizes with
// control frames between them.
const Bytes& stream64() {
  static Bytes s = [] {
    std::mt19937 rng(7);
    Bytes out;
    size_t size = streamSize();
    out.reserve(size + (1 << 20));
    const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E};
    putFrame(out, 'J', sps, sizeof sps);
    Bytes pool = noSpsVideo(1 << 20, rng);
    Bytes ctrl(200, 0x33);
    while (out.size() < size) {
      size_t n = 1 + rng() % 65535;
      size_t off = rng() % (pool.size() - n);
      putFrame(out, 'J', pool.data() + off, n);
      if (rng() % 8 == 0) putFrame(out, 'I', ctrl.data(), 20 + rng() % 180);
    }
    return out;
  }();
  return s;
}

uint64_t g_sunk = 0;
void countingSink(void*, const uint8_t* p, size_t n) { g_sunk += n + p[0]; }

void feedInReads(demux_state* st, const Bytes& s, size_t readSize) {
  for (size_t off = 0; off < s.size(); off += readSize) {
    size_t n = std::min(readSize, s.size() - off);
    uint8_t* dst = demux_space(st, n);
    memcpy(dst, s.data() + off, n);
    demux_commit(st, n);
  }
}

void setRate(benchmark::State& state, size_t bytes) {
  // Bytes per second, shown with decimal prefixes: 9.7G/s is 9,700 MB/s.
  state.counters["bytes"] = benchmark::Counter((double)bytes * (double)state.iterations(),
                                               benchmark::Counter::kIsRate);
  state.counters["MiB"] = (double)(bytes >> 20);
}

void BM_Demux(benchmark::State& state) {
  const Bytes& s = stream64();
  size_t readSize = (size_t)state.range(0);
  for (auto _ : state) {
    demux_state st;
    demux_init(&st);
    st.video_cb = countingSink;
    feedInReads(&st, s, readSize);
    if (!st.started || st.video_frames < 1000) state.SkipWithError("stream not parsed");
    demux_free(&st);
  }
  benchmark::DoNotOptimize(g_sunk);
  setRate(state, s.size());
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes& s = stream64();
  size_t readSize = (size_t)state.range(0);
  Bytes buf(kParseCap);
  for (auto _ : state) {
    for (size_t off = 0; off < s.size(); off += readSize) {
      size_t n = std::min(readSize, s.size() - off);
      memcpy(buf.data(), s.data() + off, n);
      benchmark::ClobberMemory();
    }
  }
  setRate(state, s.size());
}

void BM_DemuxNoSps(benchmark::State& state) {
  size_t mib = (size_t)state.range(0);
  static std::map<size_t, Bytes> streams;
  Bytes& s = streams[mib];
  if (s.empty()) {
    std::mt19937 rng(11);
    Bytes v = noSpsVideo(mib << 20, rng);
    for (size_t off = 0; off < v.size(); off += 60000)
      putFrame(s, 'J', v.data() + off, std::min<size_t>(60000, v.size() - off));
  }
  for (auto _ : state) {
    demux_state st;
    demux_init(&st);
    st.video_cb = countingSink;
    feedInReads(&st, s, 64 * 1024);
    if (st.started != (mib > 16)) state.SkipWithError("unexpected start");
    demux_free(&st);
  }
  setRate(state, s.size());
}

BENCHMARK(BM_Memcpy)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Demux)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemuxNoSps)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
