#include "korvu/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace korvu {
namespace {

// The self-pipe: the handler writes a byte to its end, which wakes the
// schedule's poll in whatever thread the signal lands.
int pipeEnds[2] = {-1, -1};
std::atomic<bool> stopAsked{false};

void OnStopSignal(int) {
  const int saved = errno;
  stopAsked.store(true);
  const char byte = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] ssize_t written = write(pipeEnds[1], &byte, 1);
  errno = saved;
}

}  // namespace

void CatchStopSignals() {
  if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the signals keep their default
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Other threads' system calls go on where they stood.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

bool SleepUnlessStopped(std::chrono::steady_clock::time_point until) {
  using std::chrono::steady_clock;
  for (;;) {
    if (stopAsked.load()) return false;
    const steady_clock::time_point now = steady_clock::now();
    if (now >= until) return true;
    // Rounded up, so that a wake is never early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    pollfd wake{pipeEnds[0], POLLIN, 0};
    const int timeout = left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
    poll(pipeEnds[0] >= 0 ? &wake : nullptr, pipeEnds[0] >= 0 ? 1 : 0, timeout);
  }
}

}  // namespace korvu
