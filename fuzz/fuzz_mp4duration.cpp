// The durations reader: a recording's bytes, read from a file as a listing
// reads it (the box reader, the fragment reader, the fragment index and the
// search of the tail). The first three bytes say how the rest is laid out:
// as it is when the first is even; else its media data boxes are grown to
// the second byte times 16 KiB (the first one to the third byte times
// 16 KiB) with holes after their samples, and its fragment index left out,
// so that the tail is searched in pieces as in a long recording. The seeds
// are small whole and fragmented MP4 files (fragment index at the end,
// none, cut short, the first fragment in the movie box, a second track)
// made with ffmpeg from a 16x16 test picture, each once as it is and once
// grown; the fuzzer damages them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mp4boxes_testing.h"
#include "mp4duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("recording.mp4", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || size < 3) return 0;
  const std::string mp4(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (data[0] % 2 == 0) {
    if (::ftruncate(fd, 0) != 0) std::abort();
    for (size_t off = 0; off < mp4.size();) {
      ssize_t n = ::pwrite(fd, mp4.data() + off, mp4.size() - off, static_cast<off_t>(off));
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
  } else if (!control::testing::writeSpread(mp4, path, uint32_t(data[1]) << 14, uint32_t(data[2]) << 14)) {
    std::abort();
  }
  // A tail buffer of the call's own, as long as the tail it holds (see
  // fuzz/CMakeLists.txt), so that a read past the file's end through it is
  // one past the buffer's end.
  auto seconds = control::mp4Duration(path);
  if (seconds && !(*seconds > 0 && *seconds <= control::kMaxRecordingSeconds)) __builtin_trap();
  return 0;
}
