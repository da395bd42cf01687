// The daemon proper: what one run of korvu owns, and the run itself.

#ifndef KORVU_DAEMON_H_
#define KORVU_DAEMON_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "korvu/config.h"
#include "korvu/log.h"
#include "korvu/net/echo.h"
#include "korvu/notify/channel.h"
#include "korvu/notify/sender.h"
#include "korvu/notify/watcher.h"
#include "korvu/provider.h"
#include "korvu/updater.h"

namespace korvu {

// The wings' rules for the settings that are theirs (SettingChecks): the
// echo services' and the interface's (korvu/net), the channels'
// (korvu/notify). What start-up reads the configuration with.
SettingChecks WingSettingChecks();

// The client of the provider account that `config` names, chosen once at
// start: the token API's for a token, API 3.0's for an API key. The one place
// where a provider is picked. `logger` takes the client's own lines and must
// outlive it.
std::unique_ptr<Provider> MakeProvider(const Config& config, Logger& logger);

// The sender of the channels that `config` names, each with its name for the
// log; null without channels, so that a file without [notify<...>] starts no
// thread. `seams` is for tests.
std::unique_ptr<Sender> MakeSender(const Config& config, Logger& logger,
                                   const ChannelSeams& seams = {});

// Everything the update cycles of one run use: its own copy of the
// configuration, the log, the provider client, the echo services, the
// notifications' sender and watcher, and the state the cycles share. The
// members refer to one another, so it is never copied or moved; the
// schedule's detached cycles share its ownership, so it outlives every one of
// them.
class Daemon {
 public:
  // Starts the sender's thread when there are channels. The watcher's status
  // line goes to the service manager (korvu/systemd_notify.h).
  explicit Daemon(Config config);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // One update cycle (Updater::UpdateDdnsRecords), for the schedule's
  // `tick`. Thread-safe.
  void UpdateDdnsRecords(std::chrono::steady_clock::time_point tick) {
    updater_.UpdateDdnsRecords(tick);
  }

  // For a stop, once the schedule has ended: the sender gets a few seconds
  // to deliver what it holds, and one line tells how many messages were
  // left undelivered. Nothing without channels.
  void Stop();

 private:
  // In construction order: each member uses only those above it.
  const Config config_;
  Logger logger_;
  const std::unique_ptr<Provider> provider_;
  EchoServices echo_;
  // The IPv6 echo services; none when the AAAA entries take the address from
  // ipv6_interface.
  const std::unique_ptr<EchoServices> ipv6Echo_;
  // Null without channels.
  const std::unique_ptr<Sender> sender_;
  Watcher watcher_;
  // What the plain AAAA records held at start (AddressKeptAtStart), listed once,
  // before the first choice of the interface's address, which keeps it until
  // something has been published.
  std::once_flag startListing_;
  std::string keptAtStart_;  // written once, under startListing_
  Updater updater_;

  const std::string& keptAtStart();
};

// Runs the daemon for `config`: cycles every 30 seconds, log lines on
// standard error, READY=1 to the service manager once the schedule starts and
// WATCHDOG=1 at each of its ticks and at half the watchdog's interval. On
// SIGTERM or SIGINT (CatchStopSignals, korvu/stop_signal.h) the schedule
// stops, the notifications get their few seconds (Daemon::Stop) and the
// process ends with status 0. Never returns.
[[noreturn]] void RunDaemon(const Config& config);

}  // namespace korvu

#endif  // KORVU_DAEMON_H_
