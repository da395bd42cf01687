#include "korvu/systemd_notify.h"

#include <string>

#if KORVU_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace korvu {
namespace {

void Send(const std::string& state) {
#if KORVU_HAVE_SYSTEMD
  // Its result is of no use: without a service manager listening, korvu
  // runs as it would by hand.
  sd_notify(0, state.c_str());
#else
  (void)state;
#endif
}

std::string StatusAssignment(std::string_view status) {
  return "STATUS=" + std::string(status.substr(0, status.find('\n')));
}

}  // namespace

void NotifyReady(std::string_view status) { Send("READY=1\n" + StatusAssignment(status)); }

void NotifyReadyBeforeExit(std::string_view status) {
  NotifyReady(status);
#if KORVU_HAVE_SYSTEMD
  sd_notify_barrier(0, 5'000'000);
#endif
}

void NotifyStatus(std::string_view status) { Send(StatusAssignment(status)); }

void NotifyWatchdog() { Send("WATCHDOG=1"); }

}  // namespace korvu
