/*
 * Converts a wall time to the seconds-and-microseconds form ::settimeofday takes and asks the
 * system to set its clock. On refusal it returns the errno text as the error.
 */
#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include "clock.h"

namespace control {

base::Result<void> settimeofday(base::WallTime t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (tv.tv_usec < 0) {  // before 1970: carry the negative part into the seconds
    tv.tv_usec += 1000000;
    tv.tv_sec -= 1;
  }
  if (::settimeofday(&tv, nullptr) != 0) return base::Error(strerror(errno));
  return base::ok();
}

}  // namespace control
