// The service manager's view of korvu: readiness, a one-line status and the
// watchdog's keep-alive, through sd_notify(3). Without NOTIFY_SOCKET (korvu
// started by hand) and on the BSDs, where the build leaves libsystemd out,
// each call does nothing.

#ifndef KORVU_SYSTEMD_NOTIFY_H_
#define KORVU_SYSTEMD_NOTIFY_H_

#include <string_view>

namespace korvu {

// "READY=1" and "STATUS=<status>" in one message: the configuration is read
// and the daemon runs, or (the nothing-to-do exit) ends at once.
void NotifyReady(std::string_view status);

// NotifyReady for a process about to end, waiting (5 seconds at most) until
// the service manager has read it: a message whose sender is gone may no
// longer be traced to the service.
void NotifyReadyBeforeExit(std::string_view status);

// "STATUS=<status>": what `systemctl status` shows. A line feed in `status`
// ends it there, since the protocol is one assignment a line.
void NotifyStatus(std::string_view status);

// "WATCHDOG=1": the schedule still ticks.
void NotifyWatchdog();

}  // namespace korvu

#endif  // KORVU_SYSTEMD_NOTIFY_H_
