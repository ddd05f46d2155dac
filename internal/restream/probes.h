// What a restream runner sees of its ffmpeg from outside: how long the
// process waited for a CPU, and copies of the TCP connections it sends on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "restream/pace.h"

namespace restream {

// sourcePeer is the "host:port" of an RTSP source address (port 554 when
// it names none) as peerOf writes it; "" when its host is not numeric.
std::string sourcePeer(const std::string& source);

// peerOf is the "host:port" a connected socket talks to (as base::addrText
// writes it); "" when not connected.
std::string peerOf(int fd);

// CpuWait tells how long a process's threads waited for a CPU (runnable,
// not running) since it was last asked.
class CpuWait {
 public:
  explicit CpuWait(pid_t pid);
  base::Duration sinceLast();

 private:
  unsigned long long read() const;
  std::string dir_;
  unsigned long long total_ = 0;
};

// SentConnections holds on to the TCP connections an ffmpeg run sends on.
// The kernel keeps sending what a process left queued on a socket after
// the process is gone, so a destination that stopped reading would get
// minutes-old video once it reads again. Holding a copy of each socket,
// the runner closes it itself when the run has ended: one of a run stopped
// because its destination did not take the stream, with data still unsent,
// is reset, which drops that data; any other ends cleanly.
//
// The copies also show how the destination takes what it is sent: whether
// a connection to it (any but the one to the source) has its send queue
// full, so that ffmpeg waits for the destination, and how many bytes were
// written to it and how many it has acknowledged.
//
// Copying another process's descriptor needs the right to trace it; where
// the system refuses that (a stricter ptrace scope, a missing capability),
// refused() is called once.
class SentConnections {
 public:
  // source is the source's "host:port" as peerOf writes it.
  SentConnections(pid_t pid, std::string source, std::function<void()> refused);
  ~SentConnections();
  SentConnections(const SentConnections&) = delete;
  SentConnections& operator=(const SentConnections&) = delete;

  // collect takes a copy of every TCP socket the process holds that is not
  // held yet. Without the system's support (no pidfd) it does nothing.
  void collect();

  struct Seen {
    std::optional<bool> full;  // a connection to the destination has its send queue full
    std::optional<Sent> sent;  // summed over the connections to the destination
  };
  // destination tells what the connections to the destination show; none
  // of either without such a connection held (or where the system does
  // not tell the bytes acknowledged).
  Seen destination() const;

  // What the connection to the source shows: the bytes it has received in
  // all, and of those how many ffmpeg has not read yet. None without such
  // a connection held (or where the system does not tell). Of several
  // connections to the source's address (an encoder that also publishes to
  // the server it reads from), the one that has received the most.
  struct Source {
    uint64_t received = 0;
    uint64_t unread = 0;
  };
  std::optional<Source> source() const;

  // release closes the held sockets; call it once the process has ended.
  // With reset, a socket with data still unsent is reset.
  void release(bool reset);

 private:
  void refuse();

  pid_t pid_;
  std::string source_;
  std::function<void()> refused_;
  bool refusedSaid_ = false;
  int pidfd_ = -1;
  std::set<std::string> seen_;
  std::vector<int> held_;
};

}  // namespace restream
