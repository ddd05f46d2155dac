// Log lines caused by requests that anyone may send: each line is cut to
// 200 bytes and one address gets at most one line a second for the same
// cause, so that no client can fill the log.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/log.h"

namespace control {

inline constexpr size_t kRequestLogLineBytes = 200;

class RequestLog {
 public:
  explicit RequestLog(const base::Clock& clock = base::systemClock()) : clock_(clock) {}

  // allow answers whether a line for (address, cause) may be written now,
  // and notes it when so.
  bool allow(std::string_view address, std::string_view cause);

  // log writes line through logf when allow says so, cut to
  // kRequestLogLineBytes with control bytes replaced.
  void log(const base::Logger& logf, std::string_view address, std::string_view cause, std::string_view line);

 private:
  const base::Clock& clock_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, base::MonoTime> last_;
};

// cutLogLine makes one log line of text: control bytes become "?" and the
// text is cut to at most max bytes, on a UTF-8 character boundary, with
// "…" at the end when it was cut.
std::string cutLogLine(std::string_view text, size_t max = kRequestLogLineBytes);

}  // namespace control
