/*
 * Starts outside programs with posix_spawn in a new process group, with their standard streams
 * wired to pipes or /dev/null, and reaps them. runProgram drives one child to its end: it feeds
 * the input through a nonblocking pipe and drains output and error with poll until both close,
 * killing the group on timeout or cancellation, then reaps it. Child holds the pid and the
 * parent's pipe ends of a long-running program; moving it hands them over, and destroying it kills
 * the group and reaps through stop. Both paths share spawn and waitReap.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/files.h"

extern char** environ;

namespace base {

namespace {

// Both ends are created close-on-exec, so no spawned child inherits them; only the ends spawn
// dup2s onto descriptors 0, 1 and 2 reach the child.
struct Pipe {
  int r = -1, w = -1;
  bool open() { int fds[2]; if (::pipe2(fds, O_CLOEXEC) != 0) return false; r = fds[0]; w = fds[1]; return true; }
  void close() { if (r >= 0) ::close(r); if (w >= 0) ::close(w); r = w = -1; }
};

// For each "KEY=VALUE" in extra, every inherited entry beginning with "KEY=" is removed before it
// is appended, so "PATH=/x" replaces the inherited PATH instead of sitting beside it.
std::vector<std::string> buildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& kv : extra) {
    auto key = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
    env.push_back(kv);
  }
  return env;
}

// spawn starts argv in its own process group with the given descriptors as
// standard input, output and error (-1 means /dev/null).
Result<pid_t> spawn(const std::vector<std::string>& argv, int in, int out, int err,
                    const std::optional<std::string>& dir, const std::vector<std::string>& extraEnv) {
  if (argv.empty()) return Error("run: empty argument list");
  // A child that exits before it has read its standard input must not take
  // this process with it: writes to its pipe then fail with EPIPE instead of
  // raising SIGPIPE. Children start with every signal at its default again.
  static std::once_flag pipeSignal;
  std::call_once(pipeSignal, [] { ::signal(SIGPIPE, SIG_IGN); });
  // The program is resolved here, before any spawn state is built, so a missing program reads
  // "executable file not found" instead of a bare spawn failure.
  auto path = findProgram(argv[0]);
  if (!path) return errorf("exec: \"{}\": executable file not found in $PATH", argv[0]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child the leader of a new group whose id is its pid, so kill(-pid)
  // reaches it and its descendants; the empty mask and the full default set undo the SIGPIPE
  // ignore above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  // A descriptor of -1 becomes /dev/null opened with the given flags; any other is dup2ed onto the
  // target.
  auto bind = [&](int fd, int target, int flags) {
    if (fd >= 0) posix_spawn_file_actions_adddup2(&fa, fd, target);
    else posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
  };
  bind(in, 0, O_RDONLY);
  bind(out, 1, O_WRONLY);
  bind(err, 2, O_WRONLY);
  if (dir) posix_spawn_file_actions_addchdir_np(&fa, dir->c_str());

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // envp points into envStrings, so the strings must live until posix_spawn returns.
  auto envStrings = buildEnv(extraEnv);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn answers the error number itself instead of setting errno.
  if (rc != 0) return errorf("exec: \"{}\": {}", argv[0], std::strerror(rc));
  return pid;
}

// Retries waitpid while interrupted by a signal; any other failure answers 0.
int waitReap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

}  // namespace

// With a slash the name is only checked for execute permission. Otherwise PATH is split on ':' and
// the first regular executable file wins; an empty entry means ".", and since the loop runs while
// start <= size, "/bin:" tries /bin/name and then ./name.
std::optional<std::string> findProgram(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* pathEnv = std::getenv("PATH");
  std::string path = pathEnv ? pathEnv : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL ? "killed" : sig == SIGTERM ? "terminated" : strsignal(sig);
    return std::string("signal: ") + name;
  }
  return "unknown status";
}

Result<RunResult> runProgram(const RunSpec& run) { return runProgram(run, {}); }

Result<RunResult> runProgram(const RunSpec& run, const std::function<bool()>& cancelled) {
  Pipe in, out, err;
  // errno is saved first because the close calls that follow can change it.
  if (!in.open() || !out.open() || !err.open()) {
    int e = errno;
    in.close(); out.close(); err.close();
    return Error(fmt::format("run {}: pipe: {}", run.argv.empty() ? "" : run.argv[0], std::strerror(e)),
                 outOfDescriptors(e) ? kErrNoDescriptors : 0);
  }
  auto pid = spawn(run.argv, in.r, out.w, err.w, run.dir, run.extraEnv);
  ::close(in.r); ::close(out.w); ::close(err.w);
  in.r = out.w = err.w = -1;
  if (!pid) {
    in.close(); out.close(); err.close();
    return pid.error();
  }

  RunResult res;
  size_t inOff = 0;
  int inFd = in.w;
  // With no input the child sees end of file straight away; otherwise the write end is nonblocking
  // so a child that is not reading cannot stall the loop.
  if (run.input.empty()) { ::close(inFd); inFd = -1; }
  else ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  int outFd = out.r, errFd = err.r;

  auto start = std::chrono::steady_clock::now();
  bool killed = false;
  std::chrono::steady_clock::time_point killedAt;
  char buf[65536];
  // The loop ends when both output pipes close, not when the process exits, so a descendant still
  // holding them keeps it going until the limits below.
  while (outFd >= 0 || errFd >= 0) {
    int waitMs = -1;
    auto now = std::chrono::steady_clock::now();
    if (run.timeout && !killed) {
      // With a 5000 ms timeout and 4200 ms gone, poll waits at most 800 ms, so the deadline is
      // checked in time.
      auto left = *run.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
      if (left.count() <= 0) {
        ::kill(-*pid, SIGKILL);
        killed = true;
        killedAt = now;
        res.timedOut = true;
        continue;
      }
      waitMs = static_cast<int>(left.count());
    }
    if (cancelled && !killed) {
      if (cancelled()) {
        ::kill(-*pid, SIGKILL);
        killed = true;
        killedAt = now;
        res.cancelled = true;
        continue;
      }
      // Capping the wait at 100 ms is what asks cancelled about every 100 ms.
      if (waitMs < 0 || waitMs > 100) waitMs = 100;
    }
    if (killed) {
      // Something outside the group may still hold the pipes; give up soon.
      auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - killedAt).count();
      // After the kill, at most one more second is spent draining; at 300 ms since the kill, poll
      // waits up to 700 ms.
      if (since > 1000) break;
      waitMs = static_cast<int>(1000 - since);
    }
    pollfd fds[3];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (outFd >= 0) { iOut = n; fds[n++] = {outFd, POLLIN, 0}; }
    if (errFd >= 0) { iErr = n; fds[n++] = {errFd, POLLIN, 0}; }
    if (inFd >= 0) { iIn = n; fds[n++] = {inFd, POLLOUT, 0}; }
    int rc = ::poll(fds, n, waitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // POLLHUP and POLLERR also lead to a read so end of file is seen; a read of 0 or a hard error
    // closes the descriptor and drops it from later polls, while EINTR and EAGAIN are retried next
    // round.
    auto drain = [&](int idx, int& fd, std::string& dst) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) dst.append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN)) { ::close(fd); fd = -1; }
    };
    drain(iOut, outFd, res.out);
    drain(iErr, errFd, res.err);
    if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inFd, run.input.data() + inOff, run.input.size() - inOff);
      if (w > 0) inOff += static_cast<size_t>(w);
      // A hard write error, such as EPIPE from a child that closed its input (SIGPIPE is ignored),
      // counts the input as all written so the pipe is closed.
      if (w < 0 && errno != EINTR && errno != EAGAIN) inOff = run.input.size();
      if (inOff >= run.input.size()) { ::close(inFd); inFd = -1; }
    }
  }
  if (inFd >= 0) ::close(inFd);
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  if (killed) ::kill(-*pid, SIGKILL);
  int status = waitReap(*pid);
  // exitCode stays -1 when a signal ended the child.
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

Result<Child> Child::start(const std::vector<std::string>& argv, const Options& opts) {
  Pipe in, out, err;
  // Only requested pipes are opened; the others stay -1 and spawn binds them to /dev/null.
  if ((opts.pipeStdin && !in.open()) || (opts.pipeStdout && !out.open()) || (opts.pipeStderr && !err.open())) {
    in.close(); out.close(); err.close();
    return errorf("start {}: pipe: {}", argv.empty() ? "" : argv[0], std::strerror(errno));
  }
  auto pid = spawn(argv, in.r, out.w, err.w, opts.dir, opts.extraEnv);
  if (in.r >= 0) ::close(in.r);
  if (out.w >= 0) ::close(out.w);
  if (err.w >= 0) ::close(err.w);
  if (!pid) {
    if (in.w >= 0) ::close(in.w);
    if (out.r >= 0) ::close(out.r);
    if (err.r >= 0) ::close(err.r);
    return pid.error();
  }
  Child c;
  c.pid_ = *pid;
  c.in_ = in.w;
  c.out_ = out.r;
  c.err_ = err.r;
  return c;
}

// Members start at their defaults, so the stop inside the assignment finds nothing to kill or
// close.
Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Whatever this object held is killed, reaped and closed before o's state is taken; o is left
    // with pid -1 so its own destructor does nothing.
    stop();
    pid_ = o.pid_; reaped_ = o.reaped_; status_ = o.status_;
    in_ = o.in_; out_ = o.out_; err_ = o.err_;
    o.pid_ = -1; o.reaped_ = false; o.in_ = o.out_ = o.err_ = -1;
  }
  return *this;
}

Child::~Child() { stop(); }

void Child::closeStdin() {
  if (in_ >= 0) { ::close(in_); in_ = -1; }
}

void Child::closeFds() {
  closeStdin();
  if (out_ >= 0) { ::close(out_); out_ = -1; }
  if (err_ >= 0) { ::close(err_); err_ = -1; }
}

void Child::signalGroup(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

// The status is stored on the first reap, so later calls answer the same status without waiting
// again; with no pid it answers 0.
int Child::wait() {
  if (pid_ <= 0) return 0;
  if (!reaped_) {
    status_ = waitReap(pid_);
    reaped_ = true;
  }
  return status_;
}

std::optional<int> Child::tryWait() {
  if (pid_ <= 0) return 0;
  if (reaped_) return status_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
    return status_;
  }
  // When waitpid reports no such child, the child is counted reaped and the stored status (0
  // unless set earlier) is answered.
  if (r < 0 && errno == ECHILD) {
    reaped_ = true;
    return status_;
  }
  return std::nullopt;
}

void Child::stop() {
  // Only an unreaped child is signalled, since after reaping its pid may belong to another
  // process; the descriptors are closed either way.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    wait();
  }
  closeFds();
}

}  // namespace base
