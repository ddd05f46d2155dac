// Helpers for the tests of every package: a temporary folder that goes
// away with the test, and waiting for a condition with a time limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace base::testing {

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
    std::string tmpl = (under / "dravel_test.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// kPatience is how long a check waits for what it awaits before it calls
// that a failure. It only detects a hang: on a slow, busy machine a wait
// that would pass takes seconds, so no check asserts against it.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// eventually polls f until it holds or the limit passes; it answers f's
// last value.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(step);
  }
  return f();
}

// fastestOf runs f the given number of times and answers the least
// processor time the calling thread spent on one run: a measure that a busy
// machine's preemptions do not inflate, for comparing two pieces of work in
// the same run.
template <class F>
std::chrono::nanoseconds fastestOf(int rounds, F&& f) {
  auto cpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto best = std::chrono::nanoseconds::max();
  for (int i = 0; i < rounds; i++) {
    auto start = cpu();
    f();
    best = std::min<std::chrono::nanoseconds>(best, cpu() - start);
  }
  return best;
}

// freePort asks the kernel for a free loopback port of the given socket
// type (SOCK_STREAM or SOCK_DGRAM).
inline int freePort(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// SilentListener takes connections on a loopback port and never answers
// or reads them: a peer that hangs. A small receiveBuffer (bytes) makes a
// sender's queue fill soon, as with a destination that stopped taking data.
struct SilentListener {
  int fd = -1;
  int port = 0;
  explicit SilentListener(int receiveBuffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  // close lets go of the port: connections waiting on it fail.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// VideoServer stands at a loopback port for the board's video server:
// listening (up), or bound without listening, so that a connection to it
// is refused (gone).
struct VideoServer {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  explicit VideoServer(bool up) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (up && ::listen(fd, 8) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~VideoServer() { ::close(fd); }
  VideoServer(const VideoServer&) = delete;
  VideoServer& operator=(const VideoServer&) = delete;
};

}  // namespace base::testing
