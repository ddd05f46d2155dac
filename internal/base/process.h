// Running outside programs: a fixed argument list (never a shell), the
// program found on PATH, its own process group, output captured, always
// reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace base {

struct RunSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  // When set, the whole process group is killed once this has passed.
  std::optional<std::chrono::milliseconds> timeout;
  std::string input;                    // written to standard input, then closed
  std::optional<std::string> dir;       // working directory
  std::vector<std::string> extraEnv;    // "KEY=VALUE" added to the environment
};

struct RunResult {
  int exitCode = -1;   // -1 when killed by a signal
  int signal = 0;      // the signal that ended it, if any
  bool timedOut = false;
  bool cancelled = false;
  std::string out;
  std::string err;
  bool success() const { return exitCode == 0 && !timedOut && !cancelled; }
};

// runProgram runs to the end. A program that cannot be started is an error
// (kErrNoDescriptors when no descriptor was left for its pipes); a program
// that ran and failed is a RunResult with its status.
Result<RunResult> runProgram(const RunSpec& run);
// This one also asks cancelled about every 100 ms; true kills the whole
// process group (the client of a request went away) and the result says
// cancelled.
Result<RunResult> runProgram(const RunSpec& run, const std::function<bool()>& cancelled);

// Child is a long-running program whose standard error (and optionally
// output) the owner reads. The destructor kills and reaps it.
class Child {
 public:
  struct Options {
    bool pipeStdout = false;  // otherwise /dev/null
    bool pipeStderr = true;   // otherwise /dev/null
    bool pipeStdin = false;   // otherwise /dev/null
    std::optional<std::string> dir;
    std::vector<std::string> extraEnv;
  };

  static Result<Child> start(const std::vector<std::string>& argv, const Options& opts);
  static Result<Child> start(const std::vector<std::string>& argv) { return start(argv, Options{}); }

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  int stdinFd() const { return in_; }
  void closeStdin();

  // signalGroup sends sig to the whole process group.
  void signalGroup(int sig) const;
  // wait reaps the child and answers its wait status (as waitpid gives it).
  int wait();
  // tryWait reaps without blocking; nullopt while it still runs.
  std::optional<int> tryWait();
  // stop kills the group (SIGKILL) and reaps.
  void stop();
  bool running() const { return pid_ > 0 && !reaped_; }

 private:
  void closeFds();
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int in_ = -1, out_ = -1, err_ = -1;
};

// findProgram looks name up on PATH; names with a slash are taken as given.
std::optional<std::string> findProgram(const std::string& name);

// Describe a wait status as text ("exit status 1", "signal: killed").
std::string describeWaitStatus(int status);

}  // namespace base
