#include "korvu/schedule.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvu {
namespace {

TEST(RunScheduleTest, FirstCycleAtOnceAndNoneWaitsForAnother) {
  struct Shared {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> starts;
    std::atomic<int> running = 0;
    std::atomic<int> maxRunning = 0;
    std::atomic<int> finished = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto begin = std::chrono::steady_clock::now();
  // Each cycle lasts far longer than the period; ticks must not wait for it.
  RunSchedule(
      [shared] {
        {
          std::lock_guard<std::mutex> lock(shared->mutex);
          shared->starts.push_back(std::chrono::steady_clock::now());
        }
        int now = ++shared->running;
        for (int m = shared->maxRunning;
             now > m && !shared->maxRunning.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        --shared->running;
        ++shared->finished;
      },
      std::chrono::milliseconds(20), 4);
  auto returned = std::chrono::steady_clock::now();
  while (shared->finished < 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::lock_guard<std::mutex> lock(shared->mutex);
  ASSERT_EQ(shared->starts.size(), 5u);
  // Four ticks of 20 ms passed before the schedule returned, and all of them
  // started a cycle while the first (500 ms long) was still running.
  EXPECT_GE(returned - begin, std::chrono::milliseconds(80));
  EXPECT_GT(shared->maxRunning.load(), 1);
  EXPECT_LT(shared->starts.front() - begin, std::chrono::milliseconds(400));
}

// A clock that only moves when the schedule sleeps: each sleep ends at the
// time asked for, plus a hold (the process stopped) where the test puts one.
// A stop (the clock's sleep says so) ends the schedule at that wait: no
// cycle starts after it, whatever count of ticks was asked for.
TEST(RunScheduleTest, AStopEndsTheScheduleAtItsWait) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{};
  int sleeps = 0;
  std::atomic<int> started = 0;
  ScheduleClock clock{.now = [&] { return now; },
                      .sleepUntil =
                          [&](Clock::time_point until) {
                            now = until;
                            return ++sleeps < 3;
                          }};
  int ticks = 0;
  RunSchedule([&] { ++started; }, std::chrono::seconds(30), 10, clock, [&] { ++ticks; });
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(ticks, 3);  // at the start and after the two sleeps that came to their time
  while (started < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started, 3);
}

TEST(RunScheduleTest, AfterAHoldOneCycleStartsAndTheGridKeepsItsPhase) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const milliseconds period(1000);
  struct Case {
    const char* name;
    std::map<int, milliseconds> holds;  // sleep number -> how long it overran
    std::vector<long> wakeTargets;      // in periods after the start
  } cases[] = {
      {"no hold", {}, {1, 2, 3, 4, 5}},
      // Stopped for 3.6 s during the second sleep: woken at 5.6 s, one
      // cycle, then on at 6 s, not four cycles at once.
      {"held 3.6 periods", {{1, milliseconds(3600)}}, {1, 2, 6, 7, 8}},
      {"held just under a period", {{0, milliseconds(999)}}, {1, 2, 3, 4, 5}},
      {"held exactly a period", {{0, period}}, {1, 3, 4, 5, 6}},
      {"held twice", {{0, milliseconds(2500)}, {2, milliseconds(10'000)}}, {1, 4, 5, 16, 17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point begin{};
    Clock::time_point now = begin;
    std::vector<long> targets;
    ScheduleClock clock{
        .now = [&] { return now; },
        .sleepUntil =
            [&](Clock::time_point until) {
              auto hold = c.holds.find(static_cast<int>(targets.size()));
              targets.push_back((until - begin) / period);
              EXPECT_EQ((until - begin) % period, Clock::duration(0)) << "off the grid";
              now = std::max(now, until) + (hold == c.holds.end() ? milliseconds(0) : hold->second);
              return true;
            }};
    // Each cycle is given the tick it was due at, in periods after the start.
    struct Started {
      std::mutex mutex;
      std::vector<long> ticks;
    };
    auto started = std::make_shared<Started>();
    // The tick (the watchdog's keep-alive) comes from the schedule's own
    // thread, once for each cycle started, held or not.
    int ticks = 0;
    const std::thread::id schedule = std::this_thread::get_id();
    RunSchedule(
        [started, begin, period](Clock::time_point tick) {
          std::lock_guard<std::mutex> lock(started->mutex);
          started->ticks.push_back((tick - begin) / period);
        },
        period, 5, clock,
        [&] {
          EXPECT_EQ(std::this_thread::get_id(), schedule);
          ++ticks;
        });
    EXPECT_EQ(ticks, 6);
    EXPECT_EQ(targets, c.wakeTargets);
    // One cycle at once, then exactly one per wake, for the tick it woke for.
    auto count = [&] {
      std::lock_guard<std::mutex> lock(started->mutex);
      return started->ticks.size();
    };
    for (int i = 0; i < 1000 && count() < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(started->mutex);
    std::sort(started->ticks.begin(), started->ticks.end());
    std::vector<long> due = {0};
    due.insert(due.end(), c.wakeTargets.begin(), c.wakeTargets.end());
    EXPECT_EQ(started->ticks, due);
  }
}

}  // namespace
}  // namespace korvu
