/*
 * Gives the real clock its blocking sleep and one shared, process-wide instance.
 */
#include "base/clock.h"

#include <thread>

namespace base {

void Clock::sleepFor(Duration d) const { std::this_thread::sleep_for(d); }

const Clock& systemClock() {
  static const Clock clock;
  return clock;
}

}  // namespace base
