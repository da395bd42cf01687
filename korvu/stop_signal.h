// How the daemon learns that it is to stop: SIGTERM (a service manager's
// stop) or SIGINT (Ctrl-C at a terminal). Either ends the schedule's wait at
// once, so that korvu can let its notifications out before it ends.

#ifndef KORVU_STOP_SIGNAL_H_
#define KORVU_STOP_SIGNAL_H_

#include <chrono>

namespace korvu {

// Installs the handlers for SIGTERM and SIGINT. Once per process, before any
// thread starts: from then on these signals no longer end korvu at once.
void CatchStopSignals();

// Sleeps until `until` on the steady clock (the sleep goes through poll(2),
// so that a test's faster clock also shortens it). Returns false at once, and
// ever after, when a stop has been asked for since CatchStopSignals; true
// once `until` has come.
bool SleepUnlessStopped(std::chrono::steady_clock::time_point until);

}  // namespace korvu

#endif  // KORVU_STOP_SIGNAL_H_
