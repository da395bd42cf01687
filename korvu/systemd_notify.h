// The service manager's view of korvu: readiness, a one-line status, the
// watchdog's keep-alive and, before an early exit, a barrier. These are the
// datagrams of systemd's notification protocol (sd_notify(3)), which systemd
// documents as stable and meant to be spoken directly: korvu writes them
// itself to the socket that NOTIFY_SOCKET names, rather than link a library
// (and what it pulls in) for four kinds of message. Without NOTIFY_SOCKET
// (korvu started by hand, or by a service manager that does not listen),
// each call does nothing. Thread-safe.

#ifndef KORVU_SYSTEMD_NOTIFY_H_
#define KORVU_SYSTEMD_NOTIFY_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvu {

// "READY=1" and "STATUS=<status>" in one message: the configuration is read
// and the daemon runs, or (the nothing-to-do exit) ends at once.
void NotifyReady(std::string_view status);

// NotifyReady for a process about to end, waiting (5 seconds at most) until
// the service manager has read it ("BARRIER=1"): a message whose sender is
// gone may no longer be traced to the service.
void NotifyReadyBeforeExit(std::string_view status);

// "STATUS=<status>": what `systemctl status` shows. A line feed in `status`
// ends it there, since the protocol is one assignment a line.
void NotifyStatus(std::string_view status);

// "WATCHDOG=1": the schedule still runs.
void NotifyWatchdog();

// "STOPPING=1": korvu was asked to stop and is finishing.
void NotifyStopping();

// How often the service manager wants WATCHDOG=1, as sd_watchdog_enabled(3)
// tells it: WATCHDOG_USEC, a whole number of microseconds above 0, when
// WATCHDOG_PID is unset or names this process. Nothing when no watchdog
// watches korvu. A keep-alive is due at half of it.
std::optional<std::chrono::microseconds> WatchdogInterval();

// The socket address that NOTIFY_SOCKET's `value` names, as the bytes of a
// sockaddr_un's path: a path ("/run/systemd/notify") as it is, an abstract
// address ("@name") with its "@" turned into a NUL. Nothing for anything
// else (empty, relative, too long for a socket address, or a kind of address
// korvu does not speak, such as "vsock:..."), and then nothing is sent.
std::optional<std::string> NotifySocketPath(std::string_view value);

}  // namespace korvu

#endif  // KORVU_SYSTEMD_NOTIFY_H_
