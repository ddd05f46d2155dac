/*
 * Runs one ffmpeg child per job and turns its standard error into lines. FfJob::start launches it
 * with that pipe open. readLines polls the pipe next to a CancelFlag's descriptor and an
 * observer's tick, and passes the bytes through FfLineSplitter. finish then reaps the child into
 * an FfJobEnd, so readLines must come first, as run does. Progress lines only set a flag, while
 * every other line replaces the remembered last line, which ffLineSide and ffEnd read to blame the
 * input, the output or neither.
 */
#include "base/ffjob.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"

namespace base {

bool isFfProgressLine(std::string_view line) {
  return line.find("frame=") != std::string_view::npos || line.find("bitrate=") != std::string_view::npos;
}

namespace {

// originOf is "scheme://host:port" of an address; "" without "://".
std::string_view originOf(std::string_view address) {
  auto scheme = address.find("://");
  if (scheme == std::string_view::npos) return "";
  auto end = address.find_first_of("/?#", scheme + 3);
  return address.substr(0, end);
}

// An empty part never matches, so an empty address or origin cannot claim every line.
bool has(std::string_view line, std::string_view part) {
  return !part.empty() && line.find(part) != std::string_view::npos;
}

bool saysAny(std::string_view line, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (line.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

FfSide ffLineSide(std::string_view line, std::string_view input, std::string_view output) {
  if (line.empty()) return FfSide::Unknown;
  // Output is tested before input, so a line naming both addresses counts as Output.
  if (has(line, output)) return FfSide::Output;
  if (has(line, input)) return FfSide::Input;
  // An origin names an end only when the other end does not share it (the
  // broadcast reads and publishes on the same media server).
  auto out = originOf(output), in = originOf(input);
  // Two addresses without "://" both give "", which are equal, so this step is skipped for them.
  if (out != in) {
    if (has(line, out)) return FfSide::Output;
    if (has(line, in)) return FfSide::Input;
  }
  if (saysAny(line, {"Broken pipe", "Connection reset by peer", "Error opening output", "Could not write header",
                     "Error writing trailer"}))
    return FfSide::Output;
  if (saysAny(line, {"[rtsp @", "Invalid data found when processing input", "onotonic", "onotonous"}))
    return FfSide::Input;
  return FfSide::Unknown;
}

FfEnd ffEnd(const FfJobEnd& end, std::string_view input, std::string_view output) {
  // A signal outranks any line, so a killed job is never blamed on either end.
  if (WIFSIGNALED(end.waitStatus)) return FfEnd::Killed;
  switch (ffLineSide(end.lastLine, input, output)) {
    case FfSide::Input:
      return FfEnd::Input;
    case FfSide::Output:
      return FfEnd::Output;
    case FfSide::Unknown:
      break;
  }
  // With no naming line, a clean exit counts as Input and only a failing exit status stays
  // Unknown.
  return end.exitError ? FfEnd::Unknown : FfEnd::Input;
}

bool saysRefused(std::string_view line) { return has(line, "Connection refused"); }

bool sourceServerRefuses(std::string_view address, Duration wait) {
  auto origin = originOf(address);
  if (origin.empty()) return false;
  auto scheme = origin.substr(0, origin.find("://"));
  std::string_view hostPort = origin.substr(scheme.size() + 3);
  // Strips any "user:password@" part so only host and port remain.
  if (auto at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  std::string host, port;
  // For "[::1]:8554" the host becomes "::1" and the port "8554"; anything after "]" other than ":"
  // gives up.
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hostPort.substr(1, close - 1));
    if (close + 1 < hostPort.size()) {
      if (hostPort[close + 1] != ':') return false;
      port = std::string(hostPort.substr(close + 2));
    }
  } else if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = std::string(hostPort.substr(0, colon));
    port = std::string(hostPort.substr(colon + 1));
  } else {
    host = std::string(hostPort);
  }
  if (port.empty()) {
    if (scheme != "rtsp") return false;
    port = "554";
  }
  // At most five digits keeps stoul from throwing; the range check then rejects 0 and 99999.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long n = std::stoul(port);
  if (n == 0 || n > 65535) return false;
  sockaddr_storage a{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(n));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(n));
    len = sizeof *v6;
  } else {
    return false;  // a name: looking it up could wait, and tells nothing of the server
  }
  int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int err = 0;
  // Connecting without blocking can succeed or be refused at once; an immediate success leaves err
  // at 0, so the answer is false.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
      // A timeout, or a poll error, leaves ETIMEDOUT and so answers false; a negative wait is
      // clamped to 0, so poll returns at once.
      err = ETIMEDOUT;
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 0))) > 0) {
        socklen_t el = sizeof err;
        // SO_ERROR holds the delayed connect's own outcome, ECONNREFUSED included.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
      }
    }
  }
  ::close(fd);
  return err == ECONNREFUSED;
}

std::vector<std::string> ffmpegInputArgs(const std::string& source) {
  return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-stats", "-rtsp_transport", "tcp", "-i",
          source};
}

// buf_ is cleared even when the trimmed line is empty, so white-space-only lines vanish.
void FfLineSplitter::emit(const Sink& sink) {
  auto line = trimSpace(buf_);
  buf_.clear();
  if (!line.empty()) sink(line);
}

void FfLineSplitter::feed(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty()) {
    // A CR ends a line as an LF does, so each CR-separated progress update becomes its own line.
    size_t cut = bytes.find_first_of("\r\n");
    std::string_view part = bytes.substr(0, cut);
    if (!overflow_) {
      // With 65530 bytes held and a 10-byte part, room is 6: six bytes complete a 65536-byte line,
      // it is emitted, and the rest up to the next CR or LF is dropped.
      size_t room = kFfLineMax - buf_.size();
      if (part.size() > room) {
        // Keep the first kFfLineMax bytes as the line and drop the rest.
        buf_.append(part.substr(0, room));
        emit(sink);
        overflow_ = true;
      } else {
        buf_.append(part);
      }
    }
    // Without a terminator the partial line stays in buf_ for the next feed.
    if (cut == std::string_view::npos) return;
    // An over-long line was already emitted when it overflowed, so its terminator only ends the
    // dropping.
    if (overflow_) overflow_ = false;
    else emit(sink);
    // Only one separator byte is skipped; for CR LF the LF is found next with an empty part, which
    // emit ignores.
    bytes.remove_prefix(cut + 1);
  }
}

void FfLineSplitter::finish(const Sink& sink) {
  // A dropped tail is never handed over, and the reset lets the splitter be used again.
  if (!overflow_) emit(sink);
  buf_.clear();
  overflow_ = false;
}

// If eventfd fails, fd_ is -1 and readLines falls back to checking the flag every 200 ms.
CancelFlag::CancelFlag() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

CancelFlag::~CancelFlag() {
  if (fd_ >= 0) ::close(fd_);
}

// Only the first call writes the eventfd; the counter is never read back, so the descriptor stays
// readable and every later poll wakes at once.
void CancelFlag::cancel() {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
  }
  if (fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  cv_.notify_all();
}

bool CancelFlag::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool CancelFlag::waitFor(Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return cancelled_; });
}

std::string FfJobEnd::failureText() const {
  if (!lastLine.empty()) return lastLine;
  return exitError.value_or("");
}

Result<FfJob> FfJob::start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  Child::Options opts;
  opts.pipeStderr = true;
  opts.extraEnv = extraEnv;
  auto child = Child::start(argv, opts);
  if (!child) return child.error();
  FfJob job;
  job.child_ = std::move(*child);
  return job;
}

bool FfJob::readLines(const CancelFlag* cancel, FfJobObserver* observer) {
  FfLineSplitter split;
  auto sink = [&](std::string_view line) {
    if (isFfProgressLine(line)) {
      progressed_ = true;
      if (observer) observer->onProgress(line);
    } else {
      lastLine_ = std::string(line);
      if (observer) observer->onLine(line);
    }
  };
  int errFd = child_.stderrFd();
  char buf[16384];
  const auto tick = observer ? observer->tickEvery() : Duration::zero();
  // Without a tick, poll waits indefinitely when the cancel has a descriptor, or when there is no
  // cancel at all.
  int timeoutMs = cancel && cancel->fd() < 0 ? 200 : -1;
  if (tick > Duration::zero()) {
    // A 1.5 ms tick rounds up to 2 ms and 0.3 ms to the 1 ms minimum; with the 200 ms fallback the
    // smaller timeout wins.
    auto ms = static_cast<int>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(tick).count()));
    timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
  }
  auto nextTick = MonoClock::now() + tick;
  while (errFd >= 0) {
    pollfd fds[2];
    int n = 0;
    fds[n++] = {errFd, POLLIN, 0};
    if (cancel && cancel->fd() >= 0) fds[n++] = {cancel->fd(), POLLIN, 0};
    int rc = ::poll(fds, n, timeoutMs);
    // EINTR falls through to the checks below; any other poll error stops reading.
    if (rc < 0 && errno != EINTR) break;
    // Cancel is checked after every wake, timeouts included, before any further read.
    if (cancel && cancel->cancelled()) {
      cancelled_ = true;
      child_.signalGroup(SIGKILL);
      break;
    }
    // A false onTick kills the group but leaves cancelled_ false, so finish reports an ordinary
    // end.
    if (tick > Duration::zero() && MonoClock::now() >= nextTick) {
      nextTick = MonoClock::now() + tick;
      if (!observer->onTick()) {
        child_.signalGroup(SIGKILL);
        break;
      }
    }
    // A timeout or interrupted poll has nothing to read.
    if (rc <= 0) continue;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t r = ::read(errFd, buf, sizeof buf);
    if (r > 0) {
      split.feed(std::string_view(buf, static_cast<size_t>(r)), sink);
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;
    }
  }
  // On cancel an unfinished last line is dropped.
  if (!cancelled_) split.finish(sink);
  return cancelled_;
}

FfJobEnd FfJob::finish() {
  FfJobEnd end;
  // Blocks until the child exits, which follows once readLines has seen end of file or killed the
  // group.
  end.waitStatus = child_.wait();
  child_.stop();  // closes the pipes; the process is already reaped
  end.lastLine = lastLine_;
  end.progressed = progressed_;
  end.cancelled = cancelled_;
  // Any non-zero exit status or signal sets exitError.
  if (!(WIFEXITED(end.waitStatus) && WEXITSTATUS(end.waitStatus) == 0))
    end.exitError = describeWaitStatus(end.waitStatus);
  return end;
}

FfJobEnd FfJob::run(const CancelFlag* cancel, FfJobObserver* observer) {
  // The returned flag is not needed here, since finish copies cancelled_ into the result.
  readLines(cancel, observer);
  return finish();
}

}  // namespace base
