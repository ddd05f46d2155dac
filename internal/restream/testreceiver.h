// A stand-in destination for the restream tests: a loopback receiver that
// takes a stream at a set rate.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace restream::testing {

// Receiver takes connections on a loopback port with a small receive
// buffer and reads each at `rate` bytes a second (0: as fast as it comes),
// or not at all while paused; it notes how each connection ended.
struct Receiver {
  struct Conn {
    int fd = -1;
    size_t bytes = 0;
    double allowance = 0;
    int end = -1;  // -1 open, 0 a clean end, else the error number
  };
  base::testing::SilentListener listener{4096};
  std::atomic<double> rate{0};
  std::atomic<bool> paused{false};
  std::mutex mu;
  std::vector<Conn> conns;
  std::atomic<bool> done{false};
  std::thread reader{[this] { loop(); }};

  ~Receiver() {
    done = true;
    reader.join();
    for (auto& c : conns) ::close(c.fd);
  }
  int port() const { return listener.port; }
  std::vector<Conn> snapshot() {
    std::lock_guard lock(mu);
    return conns;
  }

 private:
  void loop() {
    using Clock = std::chrono::steady_clock;
    std::vector<char> buf(1 << 16);
    auto last = Clock::now();
    while (!done) {
      const double r = rate;
      std::vector<pollfd> fds{{listener.fd, POLLIN, 0}};
      {
        std::lock_guard lock(mu);
        for (const auto& c : conns)
          if (c.end < 0 && !paused && (r <= 0 || c.allowance >= 1)) fds.push_back({c.fd, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 20);
      auto now = Clock::now();
      double dt = std::chrono::duration<double>(now - last).count();
      last = now;
      std::lock_guard lock(mu);
      // Up to a second's worth carries over: a reader held up for a moment
      // by a busy machine catches up, and the rate holds on average.
      for (auto& c : conns) c.allowance = std::min(c.allowance + r * dt, std::max(r, 1.0));
      if (fds[0].revents & POLLIN) {
        int fd = ::accept(listener.fd, nullptr, nullptr);
        if (fd >= 0) conns.push_back({fd});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        for (auto& c : conns) {
          if (c.fd != fds[i].fd) continue;
          size_t want = r <= 0 ? buf.size() : std::min(buf.size(), static_cast<size_t>(c.allowance));
          auto n = ::read(c.fd, buf.data(), want);
          if (n > 0) {
            c.bytes += static_cast<size_t>(n);
            c.allowance -= static_cast<double>(n);
          } else if (n == 0) {
            c.end = 0;
          } else if (errno != EAGAIN && errno != EINTR) {
            c.end = errno;
          }
        }
      }
    }
  }
};

// Echo stands in for the media server a run reads its source from: it
// sends back on each connection whatever it reads there, so a stand-in
// ffmpeg that passes its made-up source through it receives the source as
// the source delivers it, on a connection that stays open when the source
// goes silent.
struct Echo {
  base::testing::SilentListener listener;
  std::atomic<bool> done{false};
  std::thread worker{[this] { loop(); }};

  ~Echo() {
    done = true;
    worker.join();
  }
  int port() const { return listener.port; }

 private:
  void loop() {
    std::vector<int> conns;
    std::vector<char> buf(1 << 16);
    while (!done) {
      std::vector<pollfd> fds{{listener.fd, POLLIN, 0}};
      for (int fd : conns) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept(listener.fd, nullptr, nullptr);
        if (fd >= 0) conns.push_back(fd);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto n = ::read(fds[i].fd, buf.data(), buf.size());
        bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        for (ssize_t off = 0; n > 0 && off < n && !ended;) {
          auto w = ::write(fds[i].fd, buf.data() + off, static_cast<size_t>(n - off));
          if (w > 0) off += w;
          else if (errno != EINTR) ended = true;
        }
        if (ended) {
          ::close(fds[i].fd);
          conns.erase(std::find(conns.begin(), conns.end(), fds[i].fd));
        }
      }
    }
    for (int fd : conns) ::close(fd);
  }
};

}  // namespace restream::testing
