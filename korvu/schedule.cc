#include "korvu/schedule.h"

#include <system_error>
#include <thread>

namespace korvu {

void RunSchedule(const std::function<void(std::chrono::steady_clock::time_point tick)>& cycle,
                 std::chrono::steady_clock::duration period, std::optional<long> ticks,
                 const ScheduleClock& clock, const std::function<void()>& onTick) {
  auto start = [&cycle, &onTick](std::chrono::steady_clock::time_point due) {
    if (onTick) onTick();
    try {
      std::thread(cycle, due).detach();
    } catch (const std::system_error&) {
      // No thread to be had (the system is out of them): this tick is lost,
      // the next one tries again.
    }
  };
  auto next = clock.now();
  start(next);
  next += period;
  for (long tick = 1; !ticks || tick <= *ticks; ++tick) {
    if (!clock.sleepUntil(next)) return;
    start(next);
    // A wake later than a whole period (SIGSTOP, a paused machine) would
    // otherwise find every missed tick due at once, each starting a cycle
    // that sends the same requests.
    const auto now = clock.now();
    next += period;
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
}

void RunSchedule(const std::function<void()>& cycle, std::chrono::steady_clock::duration period,
                 std::optional<long> ticks, const ScheduleClock& clock,
                 const std::function<void()>& onTick) {
  RunSchedule([cycle](std::chrono::steady_clock::time_point) { cycle(); }, period, ticks, clock,
              onTick);
}

}  // namespace korvu
