// The schedule: a cycle at once and then once per period, each in a thread
// of its own, on a clock that tests can hand in.

#ifndef KORVU_SCHEDULE_H_
#define KORVU_SCHEDULE_H_

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace korvu {

// The schedule's view of time: the steady clock and a sleep until a point on
// it, which returns false instead when the schedule is to stop (the daemon's
// stops when korvu is asked to end). Tests hand in a clock of their own.
struct ScheduleClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<bool(std::chrono::steady_clock::time_point)> sleepUntil =
      [](std::chrono::steady_clock::time_point until) {
        std::this_thread::sleep_until(until);
        return true;
      };
};

// Runs `cycle` at once and then once per `period`, each run in a detached
// thread of its own, never waiting for one to end. Ticks fall at whole periods
// after the start, so a long cycle never shifts later ones. Like a periodic
// timer, it drops the ticks it missed: after waking late (the process was
// held), it starts one cycle and waits for the next whole period still
// ahead. Returns after `ticks` ticks, or once the clock's sleep says the
// schedule is to stop; without either it never returns. Each
// run is given its tick: the time on `clock` it was due, never later than
// it began (the first run's, the time the schedule began). `onTick`, when
// given, is called on the schedule's own thread at each tick, the first
// included, before its cycle starts: a sign that the schedule itself still
// runs, whatever its cycles do.
void RunSchedule(const std::function<void(std::chrono::steady_clock::time_point tick)>& cycle,
                 std::chrono::steady_clock::duration period,
                 std::optional<long> ticks = std::nullopt, const ScheduleClock& clock = {},
                 const std::function<void()>& onTick = nullptr);
// The same for a cycle that needs no tick.
void RunSchedule(const std::function<void()>& cycle, std::chrono::steady_clock::duration period,
                 std::optional<long> ticks = std::nullopt, const ScheduleClock& clock = {},
                 const std::function<void()>& onTick = nullptr);

}  // namespace korvu

#endif  // KORVU_SCHEDULE_H_
